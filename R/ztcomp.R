# The zero-truncated and the hurdle CMP distributions.  Their help is in
# the page of the zero-inflated family (zicomp.R).
#
# Everything is built from the two tails of the untruncated CMP
# distribution, each summed from its own terms by pcomp(): with
# a0 = log P(X > 0) = log(1 - f(0)),
#   log P(X = x | X > 0) = log f(x) - a0                         (x >= 1),
#   log P(X > q | X > 0) = log P(X > q) - a0                     (q >= 1).
# a0 comes from the upper tail at 0, never from 1 - f(0), so a tiny rate,
# whose f(0) rounds to 1, keeps every digit of P(X > 0) = lam + ...
# The lower tail P(1 <= X <= q) / P(X > 0) is 1 minus the upper one where
# that is below 1/2 (nothing cancels), and otherwise
# (F(q) - F(0)) / P(X > 0): there the upper ratio P(X > q) / P(X > 0) is
# at least 1/2, which needs lam / 2^nu above about 1/2, so that f(0) is at
# most a small multiple of f(1) and the difference loses at most a few
# digits' worth of eps.

#' @rdname ZICMP
#' @export
dztcomp <- function(x, lam, nu, maxTerm = Inf, log = FALSE,
                    method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  logScale <- nativeFlag(checkFlag(log, "log"))
  lam <- rateOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  f <- dcomp(x, lam, nu, maxTerm = maxTerm, log = TRUE, method = method)
  n <- length(f)
  if (!n) return(f)
  a0 <- positiveLogProb(lam, nu, n, maxTerm, method)
  res <- f - a0
  zero <- isZeroCount(x, n) & !is.na(a0)
  res[zero] <- -Inf
  res[!is.na(a0) & a0 == -Inf] <- NaN          # no positive counts to condition on
  if (!logScale) res <- exp(res)
  nanWarning(res, f, a0)
  res
}

#' @rdname ZICMP
#' @export
pztcomp <- function(q, lam, nu, maxTerm = Inf, lower.tail = TRUE, log.p = FALSE,
                    method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  lower <- nativeFlag(checkFlag(lower.tail, "lower.tail"))
  logp <- nativeFlag(checkFlag(log.p, "log.p"))
  lam <- rateOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  up <- logUpperTail(q, lam, nu, maxTerm, method)
  n <- length(up)
  if (!n) return(up)
  lam <- rep_len(lam, n)
  nu <- rep_len(nu, n)
  a0 <- positiveLogProb(lam, nu, n, maxTerm, method)
  res <- truncatedTail(q, up, a0, lam, nu, maxTerm, lower, logp, method)
  nanWarning(res, up, a0)
  attributes(res) <- attributes(up)
  res
}

# The tails of the zero-truncated law at q from the untruncated log upper
# tail `up` at q and a0 = log P(X > 0), all of one length.
truncatedTail <- function(q, up, a0, lam, nu, maxTerm, lower, logp, method) {
  n <- length(up)
  qq <- floor(rep_len(suppressWarnings(as.double(q)), n))
  logUp <- pmin(up - a0, 0)
  logUp[!is.na(qq) & qq < 1] <- 0              # every positive count lies above q < 1
  logUp[!is.na(a0) & a0 == -Inf] <- NaN
  if (lower) {
    res <- log1mexp(logUp)
    close <- which(!is.na(logUp) & logUp >= -log(2) & qq >= 1)
    if (length(close)) {
      lo <- pcomp(qq[close], lam[close], nu[close], maxTerm = maxTerm, log.p = TRUE,
                  method = method)
      lo0 <- pcomp(0, lam[close], nu[close], maxTerm = maxTerm, log.p = TRUE, method = method)
      res[close] <- lo + log1mexp(lo0 - lo) - a0[close]
    }
  } else {
    res <- logUp
  }
  if (!logp) res <- exp(res)
  as.vector(res)
}

#' @rdname ZICMP
#' @export
qztcomp <- function(p, lam, nu, maxTerm = Inf, lower.tail = TRUE, log.p = FALSE,
                    method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  lam <- rateOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  mixtureQuantile(p, list(lam = lam), nu, 0, maxTerm, lower.tail, log.p, method,
                  truncatedQuantile)
}

#' @rdname ZICMP
#' @export
rztcomp <- function(n, lam, nu, maxTerm = Inf, method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  lam <- rateOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  mixtureDraws(n, list(lam = lam), nu, NULL, maxTerm, method, truncatedQuantile, zeroPart = FALSE)
}

#' @rdname ZICMP
#' @export
dhcomp <- function(x, lam, nu, zprob, maxTerm = Inf, log = FALSE,
                   method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  logScale <- nativeFlag(checkFlag(log, "log"))
  lam <- rateOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  a <- zeroArgs(list(x = x, lam = lam, nu = nu), zprob)
  f <- dztcomp(a$args$x, a$args$lam, a$args$nu, maxTerm = maxTerm, log = log, method = method)
  z <- a$zprob
  zero <- isZeroCount(a$args$x, length(f))
  res <- if (logScale) log1p(-z) + f else (1 - z) * f
  # the mass at 0 is zprob itself, whatever the count part
  res[zero] <- if (logScale) base::log(z[zero]) else z[zero]
  finishZero(res, a)
}

#' @rdname ZICMP
#' @export
phcomp <- function(q, lam, nu, zprob, maxTerm = Inf, lower.tail = TRUE, log.p = FALSE,
                   method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  lam <- rateOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  mixtureTail(q, list(lam = lam), nu, zprob, maxTerm, lower.tail, log.p, method, TRUE)
}

#' @rdname ZICMP
#' @export
qhcomp <- function(p, lam, nu, zprob, maxTerm = Inf, lower.tail = TRUE, log.p = FALSE,
                   method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  lam <- rateOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  mixtureQuantile(p, list(lam = lam), nu, zprob, maxTerm, lower.tail, log.p, method,
                  truncatedQuantile)
}

#' @rdname ZICMP
#' @export
rhcomp <- function(n, lam, nu, zprob, maxTerm = Inf, method = c("logspace", "direct"),
                   mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  lam <- rateOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  mixtureDraws(n, list(lam = lam), nu, zprob, maxTerm, method, truncatedQuantile)
}

# log P(X > 0) for the (recycled) rates and dispersions, from the upper tail
# at 0.
positiveLogProb <- function(lam, nu, n, maxTerm, method) {
  as.vector(logUpperTail(0, rep_len(lam, n), rep_len(nu, n), maxTerm, method))
}

# log P(X > q).  The direct method's upper tail is 1 minus the running sum,
# which rounding can take below 0 past the last count: there it is 0.
logUpperTail <- function(q, lam, nu, maxTerm, method) {
  if (method == "logspace")
    return(pcomp(q, lam, nu, maxTerm = maxTerm, lower.tail = FALSE, log.p = TRUE,
                 method = method))
  up <- pcomp(q, lam, nu, maxTerm = maxTerm, lower.tail = FALSE, method = method)
  up[] <- log(pmax(up, 0))
  up
}

# log(1 - exp(a)) for a <= 0, accurate at both ends (Maechler's rule).
log1mexp <- function(a) {
  ifelse(!is.na(a) & a > -log(2), log(-expm1(a)), log1p(-exp(a)))
}

# The warning of R's distribution functions for NaN results that the
# untruncated values did not already carry (and warn about).
nanWarning <- function(res, f, a0) {
  if (any(is.nan(res) & !is.na(f) & !is.na(a0)))
    warning("NaNs produced", call. = FALSE)
}

# The quantile function of the zero-truncated part for mixtureQuantile():
# qztcomp() of the rows that need a search.  The candidate comes from
# qcomp() on the untruncated tail that matches the target, and is then
# moved to the exact inverse of pztcomp() by zeroQuantileAdjust().  A lower
# tail t below 1/2 matches F(k) >= F(0) + t P(X > 0); above it the upper
# form P(X > k) <= (1 - t) P(X > 0), which stays accurate where P(X > 0)
# is tiny.  The smallest count of the support is 1.
truncatedQuantile <- function(target, lam, nu, maxTerm, method, lower, logp) {
  n <- length(target)
  a0 <- positiveLogProb(lam, nu, n, maxTerm, method)
  lt <- if (logp) target else base::log(target)
  useLower <- lower & lt < -log(2)
  lc <- rep(NA_real_, n)
  if (lower) {
    lo0 <- pcomp(0, lam, nu, maxTerm = maxTerm, log.p = TRUE, method = method)
    lc[useLower] <- logSumExp(lo0[useLower], lt[useLower] + a0[useLower])
    lc[!useLower] <- log1mexp(lt[!useLower]) + a0[!useLower]
  } else {
    lc <- lt + a0
  }
  lc <- pmin(lc, 0)
  k <- rep(NaN, n)
  ok <- !is.na(lc) & !is.na(a0) & a0 > -Inf
  for (side in c(TRUE, FALSE)) {
    rows <- which(ok & (if (lower) useLower == side else side == FALSE))
    if (length(rows))
      k[rows] <- qcomp(lc[rows], lam[rows], nu[rows], maxTerm = maxTerm,
                       lower.tail = side, log.p = TRUE, method = method)
  }
  k <- pmax(k, 1)
  # the exact tails, with P(X > 0) of the rows formed once
  tailAt <- function(kk, rows)
    truncatedTail(kk, logUpperTail(kk, lam[rows], nu[rows], maxTerm, method), a0[rows],
                  lam[rows], nu[rows], maxTerm, lower, logp, method)
  k[ok] <- pmax(zeroQuantileAdjust(k[ok], target[ok], function(kk, rows) tailAt(kk, which(ok)[rows]),
                                   lower), 1)
  k
}
