# Speed and memory of the CMP regression (make bench): fits of simulated
# data with log lam = 0.5 + 0.4 x1 - 0.3 x2 and nu = 1.5, at 1e5 and 1e6
# rows, beside the Poisson glm() of the same data in the same run; and a
# fit whose counts are in the thousands.
suppressPackageStartupMessages(library(Tevarin))

simulated <- function(n, seed = 1) {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  lam <- exp(0.5 + 0.4 * x1 - 0.3 * x2)
  y <- qcomp(runif(n), lam, 1.5, maxTerm = Inf, method = "logspace")
  data.frame(y, x1, x2)
}

# The median elapsed time of `times` calls of f(), after one warm-up call.
medianTime <- function(f, times) {
  f()
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

# The peak of R's memory (MB of vector and cons cells) while f() runs,
# above what was in use before it: gc()'s "max used" after a reset.
peakMemory <- function(f) {
  before <- gc(reset = TRUE)
  inUse <- sum(before[, 2L])
  f()
  after <- gc()
  sum(after[, 6L]) - inUse
}

fitRate <- function(d) compreg(y ~ x1 + x2, data = d)
fitMean <- function(d) compreg(y ~ x1 + x2, data = d, param = "mean")
fitGlm <- function(d) glm(y ~ x1 + x2, family = poisson, data = d)
hasMean <- "param" %in% names(formals(compreg))

cat("CMP regression against the Poisson glm() (median elapsed times in one run)\n")
row <- function(label, value, goal, met)
  cat(sprintf("%-58s %8s   goal %-8s %s\n", label, value, goal, if (met) "met" else "NOT met"))
# The median times of glm() and of the rate fit of d (n rows), printed with
# the fit's dispersion and steps (the line left open for more).
againstGlm <- function(d, n) {
  times <- if (n > 1e5) 3L else 5L
  tGlm <- medianTime(function() fitGlm(d), times)
  tRate <- medianTime(function() fitRate(d), times)
  fit <- fitRate(d)
  cat(sprintf("%g rows: glm %.3f s, compreg rate %.3f s (nu = %.4f, %d steps, converged = %s)",
              n, tGlm, tRate, fit$nu[[1L]], fit$iter, fit$converged))
  list(glm = tGlm, rate = tRate, times = times, converged = fit$converged)
}
for (n in c(1e5, 1e6)) {
  d <- simulated(n)
  a <- againstGlm(d, n)
  tGlm <- a$glm
  tRate <- a$rate
  times <- a$times
  if (hasMean) {
    tMean <- medianTime(function() fitMean(d), times)
    cat(sprintf(", compreg mean %.3f s", tMean))
  }
  cat("\n")
  row(sprintf("C1 rate fit / glm, %g rows", n), sprintf("%.2f", tRate / tGlm), "<= 2.5",
      tRate / tGlm <= 2.5)
  if (hasMean)
    row(sprintf("C2 mean fit / rate fit, %g rows", n), sprintf("%.2f", tMean / tRate), "<= 2",
        tMean / tRate <= 2)
  if (n == 1e6) {
    data <- as.numeric(object.size(d)) / 2^20
    mGlm <- peakMemory(function() fitGlm(d))
    mRate <- peakMemory(function() fitRate(d))
    cat(sprintf("1e6 rows: peak memory above the data (%.0f MB): glm %.0f MB, compreg %.0f MB\n",
                data, mGlm, mRate))
    row("C3 peak memory of the rate fit / glm, 1e6 rows", sprintf("%.2f", mRate / mGlm),
        "<= 1.5", mRate / mGlm <= 1.5)
  }
  rm(d)
}

# Over-dispersed counts with a binary covariate: log mu = 1 + 0.3 x1 - 0.5 x2,
# nu = 0.6, x2 a fair coin, fitted in the rate form beside glm(poisson)
overDispersed <- function(n, seed = 2) {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1L, 0.5)
  data.frame(y = rcomp(n, mu = exp(1 + 0.3 * x1 - 0.5 * x2), nu = 0.6), x1, x2)
}
cat("Over-dispersed counts (nu = 0.6, a binary covariate): the rate fit against glm()\n")
for (n in c(1e5, 1e6)) {
  d <- overDispersed(n)
  a <- againstGlm(d, n)
  cat("\n")
  goal <- if (n > 1e5) 1.5 else 2
  row(sprintf("C%d rate fit / glm, nu = 0.6, %g rows", if (n > 1e5) 6L else 5L, n),
      sprintf("%.2f", a$rate / a$glm), sprintf("<= %g", goal), a$rate / a$glm <= goal && a$converged)
  rm(d)
}

set.seed(5)
d <- data.frame(x = rnorm(400))
d$y <- qcomp(runif(400), exp(17 + 0.1 * d$x), 2, maxTerm = Inf, method = "logspace")
tLarge <- system.time(large <- suppressWarnings(compreg(y ~ x, data = d)))[["elapsed"]]
row(sprintf("C4 counts near 5000, 400 rows: %.2f s, logLik %.2f, converged = %s",
            tLarge, large$loglik, large$converged),
    sprintf("%.2f s", tLarge), "< 2 s", tLarge < 2 && large$converged)
