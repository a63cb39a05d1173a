# Writes tests/testthat/fixtures/logspace-reference.csv: reference values
# of the CMP series, moments, log pmf and log cdf, summed with 200-bit
# arithmetic (Rmpfr), for the accuracy tests of the log-space method.
#
# Run once by hand from the repository root (it needs Rmpfr, which the
# package itself does not):
#   Rscript tools/logspace-reference.R         # both fixtures
#   Rscript tools/logspace-reference.R grid    # only the grid of the second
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

onlyGrid <- "grid" %in% commandArgs(TRUE)
rows <- list()
countRows <- list()
if (!onlyGrid) for (lamText in lamGrid) for (nuText in nuGrid) {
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

dir.create("tests/testthat/fixtures", showWarnings = FALSE, recursive = TRUE)
if (!onlyGrid) {
  out <- do.call(rbind, c(rows, countRows))
  num <- vapply(out, is.numeric, logical(1))
  out[num] <- lapply(out[num], function(v) ifelse(is.na(v), NA, sprintf("%.17g", v)))
  write.csv(out, "tests/testthat/fixtures/logspace-reference.csv", row.names = FALSE,
            quote = FALSE)
  message("wrote ", nrow(out), " rows")
}

# ---------------------------------------------------------------------------
# The untruncated series over the whole parameter range, written to
# tests/testthat/fixtures/logspace-grid.csv: log Z, the mean and the
# variance of every pair of the grid below, and the log pmf and both log
# tails at the mode, about 5 standard deviations below and above it, and at
# counts whose upper (and, where the mode is far enough from 0, lower) tail
# is below 1e-300.
#
# Where the series is short enough it is summed with 200-bit terms about
# its largest term, as above.  Where it is not (a spread beyond
# sumLimit), log Z, the mean and the variance come from the trapezoid rule
# with a step h of a quarter of the spread applied to the smooth term
# function t -> lam^t / Gamma(t + 1)^nu: the sum over the integers is the
# same rule with step 1, and by Poisson summation both differ from the
# integral by terms of order exp(-2 pi^2 sigma^2 / h^2), below 1e-130 for
# h = sigma / 4 (the mode lies hundreds of spreads above 0 there, so the
# term function is negligible where it leaves the integers' support).  The
# precision grows with nu * mu so that every log term keeps 200 bits after
# its integer part.  The two ways are compared where both are affordable,
# and the trapezoid rule with h = sigma / 4 against h = sigma / 8.  Where
# the spread is too large even for the tails to be summed (beyond
# tailLimit) the tails are left NA: at nu = 1 the tests compare with ppois.
# Counts beyond 2^53 (modes that doubles cannot count to) are not listed.

gridLam <- c("1e-3", "0.1", "0.9", "1", "3", "10", "50", "300", "1e4", "1e6", "9e7",
             "1e12", "1e100", "1e300")
gridNu <- c("0.05", "0.2", "0.5", "1", "1.5", "3", "10", "30")
sumLimit <- 1500     # spreads up to which log Z is summed term by term
tailLimit <- 6000    # spreads up to which the tails are summed
farLog <- log(mpfr(10, 64)) * -300

precisionFor <- function(lamD, nuD) {
  logMu <- log(lamD) / nuD
  size <- if (logMu > 0) nuD * exp(logMu) * max(1, logMu) else 1
  as.integer(200 + max(0, ceiling(log2(size + 1))))
}

# Sum of the terms k = a, a + 1, ... (a past the mode) or k = b, b - 1, ...,
# 0 (b before it), outward from the boundary until a geometric bound on the
# rest is below 2^-100 of the sum, as a log.
outwardSum <- function(from, up, lam, nu, prec) {
  s <- NULL
  k <- from
  step <- 256
  repeat {
    j <- if (up) seq(k, k + step - 1) else seq(k, max(0, k - step + 1))
    l <- mpfr(j, prec) * log(lam) - nu * lgamma(mpfr(j, prec) + 1)
    s <- if (is.null(s)) logSumExp(l) else logSumExp(c(s, l))
    last <- tail(j, 1)
    if (!up && last == 0) return(s)
    r <- if (up) exp(log(lam) - nu * log(mpfr(last + 1, prec)))
         else exp(nu * log(mpfr(last, prec)) - log(lam))
    if (r < 1 && tail(l, 1) + log(r / (1 - r)) < s - 100 * log(mpfr(2, prec))) return(s)
    k <- if (up) last + 1 else last - 1
    step <- step * 2
  }
}

gridRows <- list()
addRow <- function(...) gridRows[[length(gridRows) + 1]] <<- data.frame(...)
pointList <- c(lapply(gridLam, function(l) lapply(gridNu, function(n) c(l, n))),
               list(list(c("1e-3", "0"), c("0.1", "0"), c("0.9", "0"), c("0.999999", "0"))))
pointList <- unlist(pointList, recursive = FALSE)
# and pairs on both sides of the switches of the log-space method: from the
# sum about the mode to quadrature at a spread of 4 (nu = 3 and 30), and
# from quadrature to the expansion for log Z (nu = 1.5, mu = 62500)
pointList <- c(pointList, list(c("1.1e5", "3"), c("1.12e5", "3"), c("2.5e80", "30"),
                               c("2.7e80", "30"), c("1.5e7", "1.5"), c("1.6e7", "1.5")))
for (pt in pointList) {
  lamText <- pt[1]
  nuText <- pt[2]
  lamD <- as.numeric(lamText)
  nuD <- as.numeric(nuText)
  if (nuD > 0 && !is.finite(lamD^(1 / nuD))) {  # log Z and the moments beyond the doubles
    addRow(lam = lamText, nu = nuText, method = "overflow", x = NA_real_, logZ = Inf,
           mean = Inf, var = Inf, logPmf = NA_real_, logLower = NA_real_, logUpper = NA_real_)
    next
  }
  prec <- precisionFor(lamD, nuD)
  lam <- mpfr(lamD, prec)
  nu <- mpfr(nuD, prec)
  logPmfAt <- function(k) mpfr(k, prec) * log(lam) - nu * lgamma(mpfr(k, prec) + 1) - logZ
  method <- "sum"
  if (nuD == 0) {
    method <- "geometric"
    logZ <- -log1p(-lam)
    mean <- lam / (1 - lam)
    var <- lam / (1 - lam)^2
    sd <- asNum(sqrt(var))
    logPmfAt <- function(k) mpfr(k, prec) * log(lam) + log1p(-lam)
    lowerAt <- function(k) log1p(-exp((k + 1) * log(lam)))
    upperAt <- function(k) (k + 1) * log(lam)
    mode <- 0
  } else {
    mu <- exp(log(lam) / nu)
    muD <- asNum(mu)
    sdGuess <- sqrt(muD / nuD)
    mode <- if (muD < 2^62) floor(muD) else muD
    summed <- sdGuess <= sumLimit
    if (summed) {
      w <- windowTerms(0, Inf, lam, nu, mode)
      logZ <- w$logSum
      pr <- exp(w$l - logZ)
      jm <- mpfr(w$j, prec)
      mean <- sum(jm * pr)
      var <- sum((jm - mean)^2 * pr)
      mode <- w$j[which.max(asNum(w$l))]
    }
    if (!summed || (sdGuess >= 200 && muD > 25 * sdGuess)) {
      stopifnot(muD > 25 * sdGuess)
      trap <- function(h) {
        t0 <- mu - 0.5
        k <- seq(-ceiling(20 * sdGuess / h), ceiling(20 * sdGuess / h))
        t <- t0 + mpfr(k, prec) * h
        l <- t * log(lam) - nu * lgamma(t + 1)
        lz <- logSumExp(l)
        p <- exp(l - lz)
        # the moments about t0: p keeps 200 bits relative to itself, not
        # to mu, so sum(t * p) would lose the digits of the spread
        dt <- mpfr(k, prec) * h
        dm <- sum(dt * p)
        list(logZ = lz + log(mpfr(h, prec)), mean = t0 + dm, var = sum((dt - dm)^2 * p))
      }
      a <- trap(sdGuess / 4)
      b <- trap(sdGuess / 8)
      message(sprintf("%s %s: trapezoid h = sd/4 vs sd/8: %.3g", lamText, nuText,
                      asNum(abs(a$logZ - b$logZ) / abs(b$logZ))))
      if (summed) {
        message(sprintf("%s %s: trapezoid vs sum: log Z %.3g, mean %.3g, var %.3g", lamText,
                        nuText, asNum(abs(a$logZ - logZ) / abs(logZ)),
                        asNum(abs(a$mean / mean - 1)), asNum(abs(a$var / var - 1))))
      } else {
        method <- "trapezoid"
        logZ <- a$logZ
        mean <- a$mean
        var <- a$var
      }
    }
    sd <- asNum(sqrt(var))
    tails <- sd <= tailLimit
    lowerAt <- function(k) {
      if (!tails) return(mpfr(NA, prec))
      if (k < asNum(mean)) outwardSum(k, FALSE, lam, nu, prec) - logZ
      else log1p(-exp(outwardSum(k + 1, TRUE, lam, nu, prec) - logZ))
    }
    upperAt <- function(k) {
      if (!tails) return(mpfr(NA, prec))
      if (k + 1 > asNum(mean)) outwardSum(k + 1, TRUE, lam, nu, prec) - logZ
      else log1p(-exp(outwardSum(k, FALSE, lam, nu, prec) - logZ))
    }
  }
  addRow(lam = lamText, nu = nuText, method = method, x = NA_real_, logZ = asNum(logZ),
         mean = asNum(mean), var = asNum(var), logPmf = NA_real_, logLower = NA_real_,
         logUpper = NA_real_)
  # the counts, by their log pmf: the first count past the mode whose pmf
  # is below 1e-300 / (1 + sd) (its upper tail is then below 1e-300), and
  # the last one before it, where the pmf at 0 is that small
  far <- farLog - log(mpfr(1 + sd, 64))
  firstBelow <- function(lo, hi, up) {  # bisection on a monotone side of the pmf
    while (hi - lo > 1) {
      mid <- floor((lo + hi) / 2)
      below <- logPmfAt(mid) < far
      if (up == below) hi <- mid else lo <- mid
    }
    if (up) hi else lo
  }
  x <- c(mode, round(mode + c(-5, 5) * max(sd, 1)))
  if (mode <= 2^53) {
    hi <- mode + 1
    while (logPmfAt(hi) >= far) hi <- mode + 2 * (hi - mode)
    x <- c(x, firstBelow(mode, hi, TRUE))
    if (mode > 0 && logPmfAt(0) < far) x <- c(x, firstBelow(0, mode, FALSE))
  }
  x <- sort(unique(x[x >= 0 & x <= 2^53]))
  for (k in x) {
    addRow(lam = lamText, nu = nuText, method = method, x = k, logZ = asNum(logZ),
           mean = NA_real_, var = NA_real_, logPmf = asNum(logPmfAt(k)),
           logLower = asNum(lowerAt(k)), logUpper = asNum(upperAt(k)))
  }
  message(lamText, " ", nuText, " (", method, ", ", prec, " bits): ", length(x), " counts")
}

grid <- do.call(rbind, gridRows)
num <- vapply(grid, is.numeric, logical(1))
grid[num] <- lapply(grid[num], function(v) ifelse(is.na(v), NA, sprintf("%.17g", v)))
write.csv(grid, "tests/testthat/fixtures/logspace-grid.csv", row.names = FALSE, quote = FALSE)
message("wrote ", nrow(grid), " grid rows")
