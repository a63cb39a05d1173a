# Writes tests/testthat/fixtures/logspace-reference.csv: reference values
# of the CMP series, moments, log pmf and log cdf, summed with 200-bit
# arithmetic (Rmpfr), for the accuracy tests of the log-space method.
#
# Run once by hand from the repository root (it needs Rmpfr, which the
# package itself does not):
#   Rscript tools/logspace-reference.R
#
# Every sum is taken over a window of terms around its largest term,
# widened until a geometric bound on everything outside is below 2^-80 of
# the sum: past the mode the ratio t_(k+1) / t_k = lam / (k + 1)^nu only
# falls, before it t_(k-1) / t_k = k^nu / lam only falls as k does.
suppressPackageStartupMessages(library(Rmpfr))

bits <- 200
lamGrid <- c("1e-3", "0.5", "2", "10", "100", "1e3", "1e5", "9e7")
nuGrid <- c("0.05", "0.3", "1", "2.5", "6", "20")
negligible <- mpfr(2, bits)^-80

logTerms <- function(j, lam, nu) {
  jm <- mpfr(j, bits)
  jm * log(lam) - nu * lgamma(jm + 1)
}

logSumExp <- function(l) {
  m <- max(l)
  m + log(sum(exp(l - m)))
}

# Sum over [a, b] (b may be Inf) of weight(j) * t_j, as a list of the
# log-sum and of the window of log terms used, for the pair's mode `peak`.
windowTerms <- function(a, b, lam, nu, peak) {
  p <- min(max(peak, a), b)
  lo <- p
  hi <- p
  step <- 64
  repeat {
    j <- seq(lo, hi)
    l <- logTerms(j, lam, nu)
    s <- logSumExp(l)
    okLow <- lo == a || {
      r <- exp(nu * log(mpfr(lo, bits)) - log(lam))     # t_(k-1) / t_k at k = lo
      r < 1 && l[1] + log(r / (1 - r)) < s + log(negligible)
    }
    okHigh <- hi == b || {
      r <- exp(log(lam) - nu * log(mpfr(hi + 1, bits)))  # t_(k+1) / t_k at k = hi
      r < 1 && l[length(l)] + log(r / (1 - r)) < s + log(negligible)
    }
    if (okLow && okHigh) return(list(j = j, l = l, logSum = s))
    if (!okLow) lo <- max(a, lo - step)
    if (!okHigh) hi <- min(b, hi + step)
    step <- step * 2
  }
}

asNum <- function(x) as.numeric(x)

rows <- list()
countRows <- list()
for (lamText in lamGrid) for (nuText in nuGrid) {
  lamD <- as.numeric(lamText)
  nuD <- as.numeric(nuText)
  mode <- floor(lamD^(1 / nuD))
  for (maxTerm in c(1000, Inf)) {
    if (maxTerm == Inf && mode > 1e6) next
    lam <- mpfr(lamD, bits)
    nu <- mpfr(nuD, bits)
    peak <- min(mode, maxTerm)
    w <- windowTerms(0, maxTerm, lam, nu, peak)
    logZ <- w$logSum
    pr <- exp(w$l - logZ)
    jm <- mpfr(w$j, bits)
    lf <- lgamma(jm + 1)
    mean <- sum(jm * pr)
    mlf <- sum(lf * pr)
    var <- sum((jm - mean)^2 * pr)
    vlf <- sum((lf - mlf)^2 * pr)
    cov <- sum((jm - mean) * (lf - mlf) * pr)
    logY <- if (max(w$j) >= 1) log(sum(jm * exp(w$l - logZ))) + logZ else mpfr(-Inf, bits)
    logW <- if (max(w$j) >= 2) log(sum(lf * exp(w$l - logZ))) + logZ else mpfr(-Inf, bits)
    rows[[length(rows) + 1]] <- data.frame(
      lam = lamText, nu = nuText, maxTerm = maxTerm, x = NA_real_,
      logZ = asNum(logZ), logY = asNum(logY), logW = asNum(logW),
      mean = asNum(mean), var = asNum(var), meanLogFact = asNum(mlf),
      varLogFact = asNum(vlf), covLogFact = asNum(cov),
      logPmf = NA_real_, logLower = NA_real_, logUpper = NA_real_)

    # counts: the ends, around the mode, and 3, 10, 30 and 40 standard
    # deviations into both tails (the last far below the doubles)
    sd <- sqrt(asNum(var))
    x <- c(0, 1, 2, peak + (-1:1), round(peak + c(-1, 1) %o% c(3, 10, 30, 40) * max(sd, 1)))
    if (is.finite(maxTerm)) x <- c(x, maxTerm - 1, maxTerm)
    x <- sort(unique(x[x >= 0 & x <= min(maxTerm, 2147483647)]))
    for (k in x) {
      logPmf <- logTerms(k, lam, nu) - logZ
      lower <- windowTerms(0, k, lam, nu, mode)$logSum - logZ
      upper <- if (k < maxTerm) windowTerms(k + 1, maxTerm, lam, nu, mode)$logSum - logZ
               else mpfr(-Inf, bits)
      countRows[[length(countRows) + 1]] <- data.frame(
        lam = lamText, nu = nuText, maxTerm = maxTerm, x = k,
        logZ = asNum(logZ), logY = NA_real_, logW = NA_real_, mean = NA_real_,
        var = NA_real_, meanLogFact = NA_real_, varLogFact = NA_real_,
        covLogFact = NA_real_, logPmf = asNum(logPmf), logLower = asNum(lower),
        logUpper = asNum(upper))
    }
    message(lamText, " ", nuText, " ", maxTerm, ": ", length(x), " counts")
  }
}

out <- do.call(rbind, c(rows, countRows))
dir.create("tests/testthat/fixtures", showWarnings = FALSE, recursive = TRUE)
num <- vapply(out, is.numeric, logical(1))
out[num] <- lapply(out[num], function(v) ifelse(is.na(v), NA, sprintf("%.17g", v)))
write.csv(out, "tests/testthat/fixtures/logspace-reference.csv", row.names = FALSE, quote = FALSE)
message("wrote ", nrow(out), " rows")
