# Writes tests/testthat/fixtures/slow-series-reference.csv: log Z, the
# moments, log masses and both log tails of series with a small mode whose
# terms lam^j / (j!)^nu fall so slowly (nu of 1e-5 and 1e-6, lam within
# 1e-3 of 1, one truncated where its end holds some of the mass) that the
# log-space method sums them by Euler-Maclaurin, summed here term by term
# with 200-bit arithmetic (Rmpfr).
#
# Run once by hand from the repository root (it needs Rmpfr, which the
# package itself does not; a few minutes):
#   Rscript tools/slow-series-reference.R
#
# Each series is summed over j = 0 ... n with n where the log term has
# fallen by more than 70 below its largest (or the limit): the terms left
# out, weighted by up to (log j!)^2, are below 1e-25 of every sum and of
# every tail asked for.  A row with x = NA holds the series, the others one
# count each.
suppressPackageStartupMessages(library(Rmpfr))

bits <- 200
cases <- list(
  list(lam = 0.999, nu = 1e-6, n = 130000, limit = Inf, x = c(0, 1, 10, 300, 5000, 50000)),
  list(lam = 0.9999, nu = 1e-6, n = 70000, limit = 70000, x = c(0, 10, 5000, 50000, 69999)),
  list(lam = 1, nu = 1e-5, n = 700000, limit = Inf, x = c(0, 1, 10, 300, 5000, 50000, 3e5)),
  list(lam = 1.00002, nu = 1e-5, n = 900000, limit = Inf, x = c(0, 7, 300, 5000, 50000, 3e5)))

rows <- list()
for (cs in cases) {
  j <- mpfr(0:cs$n, bits)
  lf <- lgamma(j + 1)
  lt <- j * log(mpfr(cs$lam, bits)) - mpfr(cs$nu, bits) * lf
  top <- max(lt)
  e <- exp(lt - top)
  z <- sum(e)
  mean <- sum(j * e) / z
  g <- sum(lf * e) / z
  cum <- cumsum(e)
  key <- data.frame(lam = sprintf("%.17g", cs$lam), nu = sprintf("%.17g", cs$nu),
                    maxTerm = cs$limit)
  rows[[length(rows) + 1]] <- cbind(key, x = NA,
    logZ = as.numeric(top + log(z)), mean = as.numeric(mean),
    var = as.numeric(sum((j - mean)^2 * e) / z), meanLogFact = as.numeric(g),
    varLogFact = as.numeric(sum((lf - g)^2 * e) / z),
    covLogFact = as.numeric(sum((j - mean) * (lf - g) * e) / z),
    logPmf = NA, logLower = NA, logUpper = NA)
  i <- cs$x + 1
  rows[[length(rows) + 1]] <- cbind(key, x = cs$x, logZ = NA, mean = NA, var = NA,
    meanLogFact = NA, varLogFact = NA, covLogFact = NA,
    logPmf = as.numeric(lt[i] - top - log(z)), logLower = as.numeric(log(cum[i] / z)),
    logUpper = as.numeric(log((z - cum[i]) / z)))
}
out <- do.call(rbind, rows)
# every digit of the doubles (write.csv alone would keep 15)
num <- vapply(out, is.numeric, logical(1))
out[num] <- lapply(out[num], function(v) ifelse(is.na(v), NA, sprintf("%.17g", v)))
utils::write.csv(out, "tests/testthat/fixtures/slow-series-reference.csv", row.names = FALSE, quote = FALSE)
