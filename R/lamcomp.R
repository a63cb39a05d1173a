#' The rate of a given mean
#'
#' `lamcomp(mu, nu)` is the rate \eqn{\lambda}{lam} whose (untruncated)
#' Conway-Maxwell-Poisson distribution with dispersion `nu` has the mean
#' `mu`: the inverse of `ecomp(lam, nu)` in `lam`. The other functions of
#' the package take `mu =` in place of `lam =` through it.
#'
#' The mean rises with \eqn{t = \log\lambda}{t = log(lam)}, and its
#' derivative there is the variance: \eqn{dE[X]/dt = Var X}{d E[X] / dt =
#' Var X}. Newton's method in \eqn{t} therefore needs one evaluation of the
#' mean and the variance per step (by the log-space method, one series per
#' distinct (`mu`, `nu`) pair still moving), from the start that the
#' asymptotic mean \eqn{\mu \approx \lambda^{1/\nu} - (\nu - 1) / (2\nu)}{mu
#' ~ lam^(1/nu) - (nu - 1) / (2 nu)} gives (or \eqn{\lambda = \mu / (1 +
#' \mu)}{lam = mu / (1 + mu)} where that is not positive, the value at
#' \eqn{\nu = 0}{nu = 0}). A step that would leave the bracket of rates
#' already known to give a mean below and above `mu` is replaced by a
#' bisection of it. The iteration stops once the mean is within two units
#' in the last place of `mu` or the step no longer moves the rate, and
#' returns the best rate it met. The mean at the returned rate then equals
#' `mu` to the accuracy of the mean itself plus what one rounding of the
#' rate moves it, about \eqn{1/\nu}{1 / nu} units in the last place.
#'
#' `nu = 0` is the geometric distribution, whose rate is `mu / (1 + mu)` in
#' closed form. `mu = 0` gives 0 and `mu = Inf` gives `Inf` (1 for `nu =
#' 0`); `NA` gives `NA`; an infinite `nu` gives `NaN`.
#'
#' A finite mean whose rate lies beyond the largest double (`mu = 1e4` at
#' `nu = 100`, whose rate is about 1e400) has the rate `Inf`, and its
#' logarithm with `log = TRUE` (about 921.03): there the iteration runs on
#' log lam itself, with the series summed from log lam, so no step needs
#' the rate as a double. The other functions take such a mean through its
#' log rate as well: `ecomp(mu = 1e4, nu = 100)` is 1e4.
#'
#' @param mu Means, non-negative.
#' @param nu Dispersions, non-negative.
#' @param log If `TRUE`, the natural logarithms of the rates: `log(lam)`
#'   where the rate is a double, and the log rate itself where the rate
#'   lies beyond the doubles.
#' @return A numeric vector of rates (or their logarithms), of the common
#'   length of `mu` and `nu` (recycled), with the attributes of the longer
#'   argument as [dpois()] keeps them.
#' @seealso [ecomp()], and the argument `mu` of [dcomp()].
#' @examples
#' lamcomp(4, 1)                  # Poisson: the rate is the mean
#' lam <- lamcomp(10, c(0.5, 2))
#' ecomp(lam, c(0.5, 2))          # 10 and 10
#' dcomp(0:3, mu = 2, nu = 1.5)   # the same as dcomp(0:3, lamcomp(2, 1.5), 1.5)
#' lamcomp(1e4, 100, log = TRUE)  # a rate of about 1e400: its log
#' @export
lamcomp <- function(mu, nu, log = FALSE) {
  log <- checkLogFlag(log)
  r <- meanRates(mu, nu)
  if (!log) return(r$lam)
  out <- base::log(r$lam)
  if (!is.null(r$logLam)) out[] <- r$logLam
  out
}

# The rates of the means `mu` at the dispersions `nu`, as lamcomp() gives
# them: a list of `lam` (with the attributes of the longer argument) and,
# where some rate lies beyond the doubles (lam = Inf, a finite mean),
# `logLam`, the logarithms of all the rates (else NULL).
meanRates <- function(mu, nu) {
  like <- if (length(mu) >= length(nu)) mu else nu
  mu <- asNumbers(mu, "mu")
  nu <- asNumbers(nu, "nu")
  n <- if (length(mu) && length(nu)) max(length(mu), length(nu)) else 0L
  m <- rep_len(mu, n)
  v <- rep_len(nu, n)
  if (any(m < 0, na.rm = TRUE)) stop("input 'mu' should be >= 0", call. = FALSE)
  if (any(v < 0, na.rm = TRUE)) stop("input 'nu' should be >= 0", call. = FALSE)

  out <- rep_len(NA_real_, n)
  known <- !is.na(m) & !is.na(v)
  out[known & v == Inf] <- NaN
  geometric <- known & v == 0
  out[geometric] <- ifelse(m[geometric] == Inf, 1, m[geometric] / (1 + m[geometric]))
  rest <- known & v > 0 & v < Inf
  out[rest & m == 0] <- 0
  out[rest & m == Inf] <- Inf
  solve <- which(rest & m > 0 & m < Inf)
  logLam <- NULL
  if (length(solve)) {
    # one Newton iteration per distinct pair: a pair is a complex number
    key <- complex(real = m[solve], imaginary = v[solve])
    first <- !duplicated(key)
    mf <- m[solve][first]
    vf <- v[solve][first]
    lam <- rateOfMean(mf, vf)
    beyond <- which(lam == Inf)
    if (length(beyond)) {
      t <- base::log(lam)
      t[beyond] <- logRateOfMean(mf[beyond], vf[beyond])
      logLam <- base::log(out)
      logLam[solve] <- t[match(key, key[first])]
    }
    out[solve] <- lam[match(key, key[first])]
  }
  list(lam = keepAttributes(out, like), logLam = logLam)
}

# Newton's method in log(lam) for the positive finite means `mu` at the
# positive finite dispersions `nu` (one element per pair, all distinct).
rateOfMean <- function(mu, nu) {
  shift <- (nu - 1) / (2 * nu)
  # a start past the doubles (mu = 1e200 at nu = 2) starts at the largest
  # double: a mean still below mu there has its rate beyond the doubles, Inf;
  # one that underflows (0.8^nu at nu = 1e300) starts where it would not
  top <- .Machine$double.xmax
  lam <- pmin(ifelse(mu + shift > 0, (mu + shift)^nu, 0), top)
  lam <- ifelse(lam > 0, lam, mu / (1 + mu))
  meanNewton(mu, nu, lam, rep_len(0, length(mu)), onLog = FALSE)
}

# The same in t = log(lam) itself for the means whose rates lie beyond the
# doubles (the mean at the largest double is still below mu, so nu > 1 and
# the mode lam^(1/nu) is a double): the moments are summed from t.  t is as
# fine as the doubles allow: the mean moves by its variance times an ulp of
# t between neighbouring log rates, which bounds how close it comes to mu.
logRateOfMean <- function(mu, nu) {
  lo <- rep_len(base::log(.Machine$double.xmax), length(mu))
  t <- meanNewton(mu, nu, pmax(nu * base::log(mu + (nu - 1) / (2 * nu)), lo), lo, onLog = TRUE)
  # a series that cannot be summed from its log rate (a mode past 2^53
  # narrower than the spacing of the doubles there: mu = 1e300 at
  # nu = 1e300) leaves the rate beyond the doubles without a log, Inf
  t[is.nan(t)] <- Inf
  t
}

# Newton's method for the means `mu` from the starts `x`, rates or (onLog)
# log rates, with `lo` the largest ones known to give a mean below mu.
# Returns the best x met: Inf where the mean at the largest double x is
# still below mu (a rate beyond the doubles, or beyond them as a log), NaN
# where the moments are not numbers.
meanNewton <- function(mu, nu, x, lo, onLog) {
  top <- .Machine$double.xmax
  hi <- rep_len(Inf, length(mu))     # ... and above it
  best <- x
  bestErr <- rep_len(Inf, length(mu))
  active <- seq_along(mu)
  for (iteration in 1:100) {
    mo <- if (onLog) logRateMoments(x[active], nu[active])
          else .Call("Tevarin_moments", x[active], nu[active], Inf, PACKAGE = "Tevarin")
    k <- length(active)
    mean <- mo[k + seq_len(k)]
    f <- mean - mu[active]
    variance <- mo[2L * k + seq_len(k)]
    # a pair whose moments are not numbers (a dispersion so large that its
    # series has no sum) has no rate; one whose mean is still below mu at the
    # largest double has its rate beyond the doubles
    lost <- is.na(f) | is.na(variance)
    beyond <- !lost & f < 0 & x[active] == top
    if (any(lost | beyond)) {
      best[active[lost]] <- NaN
      best[active[beyond]] <- Inf
      keep <- !(lost | beyond)
      active <- active[keep]
      f <- f[keep]
      variance <- variance[keep]
      mean <- mean[keep]
      if (!length(active)) break
    }
    err <- abs(f)
    better <- err < bestErr[active]
    best[active[better]] <- x[active][better]
    bestErr[active[better]] <- err[better]
    below <- f < 0
    lo[active[below]] <- pmax(lo[active[below]], x[active][below])
    hi[active[!below]] <- pmin(hi[active[!below]], x[active][!below])

    # Newton's step for log(mean) - log(mu), whose derivative in log(lam) is
    # var / mean: the same step as for mean - mu near the root, and far from
    # it a step that a mean near lam (small rates) or near lam^(1/nu) (large
    # ones) does not overshoot
    step <- log1p(f / mu[active]) * (mean / variance)
    next_ <- if (onLog) pmin(x[active] - step, top) else pmin(x[active] * exp(-step), top)
    outside <- !(next_ > lo[active] & next_ < hi[active]) | is.na(next_)
    if (any(outside)) {
      a <- lo[active][outside]
      b <- hi[active][outside]
      # with one side of the bracket still open, a step by 16 or, beyond 1,
      # by half the exponent (from 1e300 to 1 in ten steps, not 250); in
      # log rates beyond the doubles, a bisection or a doubling of t
      next_[outside] <- if (onLog) ifelse(is.finite(b), a + (b - a) / 2, pmin(a + a, top))
                        else ifelse(is.finite(b), ifelse(a > 0, sqrt(a) * sqrt(b),
                                                         ifelse(b > 1, sqrt(b), b / 16)),
                                    ifelse(a < 1, sqrt(a), pmin(a * 16, top)))
    }
    done <- err <= 2 * ulpOf(mu[active]) | next_ == x[active] | !is.finite(next_)
    x[active] <- next_
    active <- active[!done]
    if (!length(active)) break
  }
  best
}

# The moments at the untruncated log rates t and dispersions nu, NaN for a
# pair whose series is refused (each pair is tried alone once the batch fails).
logRateMoments <- function(t, nu) {
  tryCatch(.Call("Tevarin_momentsLogRate", t, nu, Inf, PACKAGE = "Tevarin"), error = function(e) {
    k <- length(t)
    out <- rep_len(NaN, 6L * k)
    for (i in seq_len(k)) {
      m <- tryCatch(.Call("Tevarin_momentsLogRate", t[i], nu[i], Inf, PACKAGE = "Tevarin"),
                    error = function(e) NULL)
      if (!is.null(m)) out[(0:5) * k + i] <- m
    }
    out
  })
}

# The spacing of the doubles at x > 0: the unit in the last place.
ulpOf <- function(x) 2^(floor(log2(x)) - 52)
