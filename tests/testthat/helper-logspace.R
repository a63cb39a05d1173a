# The high-precision reference of the log-space method (written by
# tools/logspace-reference.R): one row per series (x is NA) with log Z,
# log Y, log W and the moments, and one row per count with the log pmf and
# both log tails.
logspaceReference <- function() {
  ref <- utils::read.csv(testthat::test_path("fixtures", "logspace-reference.csv"),
                         stringsAsFactors = FALSE)
  list(series = ref[is.na(ref$x), ], counts = ref[!is.na(ref$x), ])
}

# |got - want| / scale, 0 where both are the same infinity.
scaledError <- function(got, want, scale) {
  ifelse(!is.na(got) & got == want, 0, abs(got - want) / scale)
}

# Masses from their closed forms in Rmpfr (which the tests that call these
# skip without): the Poisson mass exp(x log lam - lam - log x!) and the
# geometric (1 - lam) lam^x of the double lam (over 1 - lam^(maxTerm + 1)
# when truncated), at `bits` bits (the Poisson
# exponent cancels terms of size x log lam, so a large rate needs more).
poissonMassReference <- function(x, lam, bits = 1400) {
  mpfr <- getExportedValue("Rmpfr", "mpfr")
  l <- mpfr(lam, bits)
  k <- mpfr(x, bits)
  exp(k * log(l) - l - lgamma(k + 1))
}
geometricMassReference <- function(x, lam, maxTerm = Inf, bits = 200) {
  l <- getExportedValue("Rmpfr", "mpfr")(lam, bits)
  if (is.finite(maxTerm)) {
    if (lam == 1) return(1 / getExportedValue("Rmpfr", "mpfr")(maxTerm + 1, bits))
    return((1 - l) * l^x / (1 - l^(maxTerm + 1)))
  }
  (1 - l) * l^x
}

# The error of doubles against an Rmpfr reference, in ulps of the reference.
ulpsFrom <- function(got, ref) {
  asNumeric <- getExportedValue("Rmpfr", "asNumeric")
  r <- asNumeric(ref)
  asNumeric(abs(got - ref)) / 2^(floor(log2(r)) - 52)
}

# log P[X = x] of the untruncated series, at `bits` bits, with log Z summed
# over the mode +- 45 spreads (the rest is below e^-1000 of it).
logMassReference <- function(x, lam, nu, bits = 200) {
  mpfr <- getExportedValue("Rmpfr", "mpfr")
  mu <- lam^(1 / nu)
  s <- sqrt(mu / nu)
  j <- mpfr(seq(max(0, floor(mu - 45 * s - 20)), ceiling(mu + 45 * s + 20)), bits)
  l <- mpfr(lam, bits)
  n <- mpfr(nu, bits)
  lt <- j * log(l) - n * lgamma(j + 1)
  top <- max(lt)
  logZ <- top + log(sum(exp(lt - top)))
  k <- mpfr(x, bits)
  k * log(l) - n * lgamma(k + 1) - logZ
}
