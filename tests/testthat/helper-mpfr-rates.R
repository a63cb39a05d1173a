# 200-bit sums of the CMP series at a rate given by its logarithm t (which
# may lie far beyond the doubles), over a window of +-20 spreads about the
# mode exp(t / nu).  Independent of the package: plain sums of
# exp(j t - nu log j!) in Rmpfr.  The callers skip when Rmpfr is missing.
mpfrAtLogRate <- function(t, nu, bits = 200) {
  mpfr <- getExportedValue("Rmpfr", "mpfr")
  t <- mpfr(t, bits)
  nu <- mpfr(nu, bits)
  mode <- floor(as.numeric(exp(t / nu)))
  half <- ceiling(20 * sqrt((mode + 1) / as.numeric(nu)) + 40)
  j <- mpfr(seq(max(0, mode - half), mode + half), bits)
  l <- j * t - nu * lgamma(j + 1)
  top <- max(l)
  w <- exp(l - top)
  z <- sum(w)
  p <- w / z
  mean <- sum(j * p)
  lf <- lgamma(j + 1)
  list(j = as.numeric(j), logp = as.numeric(l - top - log(z)), p = p, mean = mean,
       var = sum((j - mean)^2 * p), meanLogFact = sum(lf * p), logZ = top + log(z))
}

# The 200-bit log rate whose mean is mu (Newton's method in t, whose
# derivative of the mean is the variance), from the asymptotic start.
mpfrLogRateOfMean <- function(mu, nu, bits = 200) {
  mpfr <- getExportedValue("Rmpfr", "mpfr")
  t <- nu * log(mpfr(mu, bits) + (nu - 1) / (2 * nu))
  for (i in 1:40) {
    m <- mpfrAtLogRate(t, nu, bits)
    step <- (m$mean - mu) / m$var
    t <- t - step
    if (abs(as.numeric(step)) < 2^-120 * abs(as.numeric(t))) break
  }
  t
}
