# Writes tests/testthat/fixtures/geometric-reference.csv: the moments of the
# geometric series (nu = 0) near lam = 1, untruncated and truncated, summed
# term by term with 200-bit arithmetic (Rmpfr), for the tests of the
# log-space method's geometric route.
#
# Run once by hand from the repository root (it needs Rmpfr, which the
# package itself does not):
#   Rscript tools/geometric-reference.R
#
# The terms are lam^j, j = 0 ... n, with lam the double itself (exact in
# binary).  An untruncated series is cut where t j passes 110 (t = -log
# lam), a truncated one with lam > 1 below n - 110 / log lam: the terms
# left out, weighted by up to (log j!)^2, are then below 1e-30 of the sums.  The terms are summed in chunks, so that a million
# 200-bit terms need not be held at once.
suppressPackageStartupMessages(library(Rmpfr))

bits <- 200
# untruncated, then truncated: within the first terms, a few terms past
# them, where the end holds much of the mass (t n from 1e-4 to 2.5), and
# where it holds none; then lam >= 1, the mass at the limit: uniform, the
# first terms holding some of it, and none, up to limits near 2^31 (where
# log j! - log n! must not be the difference of two numbers near 4e10)
cases <- data.frame(
  lam = c(0.5, 0.99, 0.999, 0.9999,
          0.99, 0.9999, 0.999, 0.9999, 1 - 1e-5, 1 - 2^-30, 0.999,
          1, 1, 1 + 1e-6, 1 + 1e-4, 1 + 1e-3, 1 + 1e-3, 1.01, 2),
  maxTerm = c(Inf, Inf, Inf, Inf,
              700, 300, 1500, 25000, 3000, 1e5, 1e5,
              3000, 1e5, 3000, 1e5, 1e7, 2e9, 1e5, 2e9))

chunk <- 100000
rows <- list()
for (i in seq_len(nrow(cases))) {
  lamD <- cases$lam[i]
  maxTerm <- cases$maxTerm[i]
  lam <- mpfr(lamD, bits)
  logLam <- log(lam)
  n <- if (is.finite(maxTerm)) maxTerm else ceiling(110 / -as.numeric(logLam))
  # lam > 1: the terms below the limit by more than 110 / log lam are cut
  first <- if (lamD > 1) max(0, n - ceiling(110 / as.numeric(logLam))) else 0
  s <- rep(list(mpfr(0, bits)), 6)  # 1, j, g, j^2, j g, g^2
  for (from in seq(first, n, by = chunk)) {
    j <- mpfr(seq(from, min(n, from + chunk - 1)), bits)
    e <- exp((j - n) * logLam)  # scaled by the last term (lam > 1 would overflow)
    g <- lgamma(j + 1)
    ge <- g * e
    s[[1]] <- s[[1]] + sum(e)
    s[[2]] <- s[[2]] + sum(j * e)
    s[[3]] <- s[[3]] + sum(ge)
    s[[4]] <- s[[4]] + sum(j * j * e)
    s[[5]] <- s[[5]] + sum(j * ge)
    s[[6]] <- s[[6]] + sum(g * ge)
  }
  z <- s[[1]]
  mean <- s[[2]] / z
  mlf <- s[[3]] / z
  rows[[i]] <- data.frame(
    lam = sprintf("%.17g", lamD), maxTerm = maxTerm,
    logZ = sprintf("%.17g", as.numeric(log(z) + n * logLam)),
    logW = sprintf("%.17g", as.numeric(log(s[[3]]) + n * logLam)),
    mean = sprintf("%.17g", as.numeric(mean)),
    var = sprintf("%.17g", as.numeric(s[[4]] / z - mean^2)),
    meanLogFact = sprintf("%.17g", as.numeric(mlf)),
    varLogFact = sprintf("%.17g", as.numeric(s[[6]] / z - mlf^2)),
    covLogFact = sprintf("%.17g", as.numeric(s[[5]] / z - mean * mlf)))
  message(lamD, " ", maxTerm, ": ", n + 1 - first, " terms")
}
out <- do.call(rbind, rows)
dir.create("tests/testthat/fixtures", showWarnings = FALSE, recursive = TRUE)
write.csv(out, "tests/testthat/fixtures/geometric-reference.csv", row.names = FALSE, quote = FALSE)
