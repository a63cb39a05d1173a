#' The zero-inflated, zero-truncated and hurdle CMP distributions
#'
#' Mass function, distribution function, quantiles and random variates of
#' the zero-inflated CMP distribution (`dzicomp()` and friends), of the
#' zero-truncated CMP distribution (`dztcomp()`, the law of a CMP count
#' given that it is positive) and of the hurdle CMP distribution
#' (`dhcomp()`, 0 with probability `zprob` and otherwise zero-truncated).
#' The zero-inflated distribution: with probability `zprob` the count is
#' a structural zero, and otherwise it is drawn from the CMP distribution
#' with rate `lam` and dispersion `nu` (see [dcomp()]), whose mass is
#' \eqn{f}{f}:
#' \deqn{P(Y = 0) = \pi + (1 - \pi) f(0), \qquad
#'   P(Y = y) = (1 - \pi) f(y) \quad (y > 0),}{P(Y = 0) = zprob + (1 - zprob) f(0),
#'   P(Y = y) = (1 - zprob) f(y) (y > 0),}
#' with \eqn{\pi}{zprob} = `zprob`. Hence for \eqn{q \ge 0}{q >= 0}
#' \deqn{P(Y \le q) = \pi + (1 - \pi) F(q), \qquad
#'   P(Y > q) = (1 - \pi) \bar F(q),}{P(Y <= q) = zprob + (1 - zprob) F(q),
#'   P(Y > q) = (1 - zprob) (1 - F(q)),}
#' where \eqn{F}{F} and \eqn{\bar F}{1 - F} are the lower and upper tails of
#' [pcomp()], each computed from its own terms with the log-space method.
#' The mean of the mixture is \eqn{(1 - \pi) E[X]}{(1 - zprob) E[X]}, X
#' the CMP count.
#'
#' The CMP part is computed by [dcomp()], [pcomp()] and [qcomp()] with the
#' same `maxTerm` and `method`, so the direct method gives the truncated
#' series bit for bit there too, and `zprob = 0` gives exactly the values of
#' those functions. On the log scale nothing cancels: \eqn{\log P(Y = 0)}{log P(Y = 0)}
#' is the log-sum-exp of \eqn{\log\pi}{log zprob} and
#' \eqn{\log(1 - \pi) + \log f(0)}{log(1 - zprob) + log f(0)}, and the
#' upper tail is \eqn{\log(1 - \pi)}{log(1 - zprob)} (by [log1p()]) plus the
#' logarithm of the CMP upper tail, so tails far below the smallest double
#' keep their digits.
#'
#' @section Quantiles:
#' `qzicomp()` inverts `pzicomp()` exactly: for `lower.tail = TRUE` it gives
#' the smallest count \eqn{k \ge 0}{k >= 0} whose value of `pzicomp()`,
#' with the same arguments, reaches \eqn{p (1 - 64\epsilon)}{p * (1 - 64 * eps)};
#' for `lower.tail = FALSE` the smallest count whose upper tail is at most
#' \eqn{p (1 + 64\epsilon)}{p * (1 + 64 * eps)}, the fuzz against rounding
#' of R's discrete quantiles (\eqn{\epsilon}{eps} = `.Machine$double.eps`).
#' With `log.p = TRUE` the comparison is made on the log scale, against
#' \eqn{\log p + \log(1 \mp 64\epsilon)}{log p + log(1 -/+ 64 eps)}. So a
#' `p` at or below the mass at zero gives 0, and `qzicomp(pzicomp(x, ...), ...)`
#' gives back `x` wherever the mass at `x` exceeds the fuzz. The count is
#' found by [qcomp()] on the matching probability of the CMP part and then
#' checked against `pzicomp()` itself. Where no count reaches `p` the
#' result follows [qcomp()]: the last count whose mass still moved the tail,
#' `maxTerm` (or `Inf`) for an upper tail of 0, `NaN` where the tail is
#' `NaN`. `zprob = 0` gives exactly [qcomp()]; `zprob = 1` gives 0 for every
#' `p` in range.
#'
#' @section Random variates:
#' Draw i takes two uniforms from R's generator, \eqn{u_{2i-1}}{u[2i - 1]}
#' and then \eqn{u_{2i}}{u[2i]}, structural zeros included: it is 0 if
#' \eqn{u_{2i-1} < \pi_i}{u[2i - 1] < zprob[i]}, and otherwise the CMP count
#' `qcomp(u[2i], lam[i], nu[i])`, by inversion. So `n` draws advance the
#' stream by exactly `2 n` uniforms and [set.seed()] reproduces them.
#' `lam`, `nu` and `zprob` are recycled to length `n`.
#'
#' @section The zero-truncated distribution:
#' `dztcomp()`, `pztcomp()`, `qztcomp()` and `rztcomp()` give the law of
#' the CMP count X given X > 0:
#' \deqn{P(X = x \mid X > 0) = \frac{f(x)}{1 - f(0)} \quad (x \ge 1),
#'   \qquad P(X > q \mid X > 0) = \frac{\bar F(q)}{\bar F(0)} \quad (q \ge 1),}{P(X = x | X > 0) = f(x) / (1 - f(0)) (x >= 1),
#'   P(X > q | X > 0) = (1 - F(q)) / (1 - F(0)) (q >= 1),}
#' with mass 0 at 0 (lower tail 0 and upper tail 1 for \eqn{q < 1}{q < 1}).
#' \eqn{1 - f(0) = \bar F(0)}{1 - f(0)} is the upper tail of [pcomp()] at 0, summed from
#' its own terms, never \eqn{1 - f(0)}{1 - f(0)} itself: a tiny rate, whose \eqn{f(0)}{f(0)}
#' rounds to 1, keeps every digit of \eqn{P(X > 0) = \lambda/Z}{P(X > 0) = lam / Z}. The lower tail is
#' \eqn{1 - \bar F(q)/\bar F(0)}{1 - (1 - F(q)) / (1 - F(0))} where that ratio is below 1/2, and
#' \eqn{(F(q) - F(0))/\bar F(0)}{(F(q) - F(0)) / (1 - F(0))} otherwise, so neither tail cancels.
#' `mu` is the mean of the untruncated distribution, as in [dcomp()]; the
#' mean of the truncated one is \eqn{\mu / (1 - f(0))}{mu / (1 - f(0))}. `maxTerm` and
#' `method` act on the untruncated CMP distribution, as there. `qztcomp()`
#' inverts `pztcomp()` exactly, by the rule of the quantiles above; its
#' smallest value is 1. `rztcomp()` draws by inversion, one uniform per
#' draw: draw i is `qztcomp(u[i], lam[i], nu[i])`, so `n` draws advance the
#' stream by exactly `n` uniforms and [set.seed()] reproduces them. A
#' rate of 0 leaves no positive count: the result is `NaN` (an `NA` draw)
#' with a warning.
#'
#' @section The hurdle distribution:
#' `dhcomp()`, `phcomp()`, `qhcomp()` and `rhcomp()`: with
#' \eqn{f_T}{fT} the zero-truncated mass,
#' \deqn{P(Y = 0) = \pi, \qquad P(Y = y) = (1 - \pi) f_T(y) \quad (y > 0),}{P(Y = 0) = zprob,
#'   P(Y = y) = (1 - zprob) fT(y) (y > 0),}
#' so \eqn{P(Y \le q) = \pi + (1 - \pi) F_T(q)}{P(Y <= q) = zprob + (1 - zprob) FT(q)} and
#' \eqn{P(Y > q) = (1 - \pi) \bar F_T(q)}{P(Y > q) = (1 - zprob) (1 - FT(q))} for \eqn{q \ge 0}{q >= 0},
#' and the mean is \eqn{(1 - \pi) \mu_T}{(1 - zprob) muT}, \eqn{\mu_T}{muT} the truncated mean.
#' Unlike zero inflation, every zero comes from `zprob`: the count part
#' has none. The quantiles and draws follow those of the zero-inflated
#' functions with the zero-truncated part in place of the CMP one (two
#' uniforms per draw, the zero decision first).
#'
#' @section Arguments and recycling:
#' `x` (or `q`, `p`), `lam`, `nu` and `zprob` are recycled to the longest
#' length; if any of them is empty the result is empty. The result keeps
#' the names, `dim` and `dimnames` of the first of them whose length it
#' has. Given `mu`, the rates are found for the recycled `mu` and `nu`
#' (and the result takes the attributes of `mu` in place of those of
#' `lam`); exactly one of `lam` and `mu` must be given. Counts and limits
#' are read as [dcomp()] and [pcomp()] read them
#' (non-integer counts have mass 0 with a warning, `q` is rounded down), and
#' a `q` below 0 has lower tail 0 and upper tail 1. A `zprob` outside
#' \eqn{[0, 1]} gives `NaN` (an `NA` draw), with the warning "NaNs produced"
#' ("NAs produced" for draws), as [dbinom()] does with a bad `prob`; `NA`
#' gives `NA`. Rates, dispersions, `maxTerm`, `method` and the flags are
#' checked as by the CMP functions, with their messages; `rzicomp()` checks
#' them before it draws.
#'
#' @inheritParams CMP
#' @param x,q Counts (for `dzicomp()`) and upper limits (for `pzicomp()`).
#' @param p Probabilities (log probabilities for `log.p = TRUE`).
#' @param lam Rates of the CMP part, non-negative.
#' @param mu Means of the CMP part, instead of `lam` (with `maxTerm = Inf`
#'   and the log-space method): the rate is the one whose CMP distribution
#'   has the mean `mu` ([lamcomp()]). This is not the mean of the mixture, which is
#'   \eqn{(1 - \pi)\mu}{(1 - zprob) mu}, nor, for the zero-truncated and
#'   hurdle functions, that of the truncated law, \eqn{\mu / (1 - f(0))}{mu / (1 - f(0))}:
#'   it is the mean of the untruncated CMP distribution. For the zero-inflated
#'   functions, a mean whose rate lies beyond the largest double is carried by
#'   its log rate, as in [dcomp()].
#' @param nu Dispersions of the CMP part, non-negative.
#' @param zprob Probabilities of a structural zero (for the hurdle, of
#'   the zero: P(Y = 0)), in \eqn{[0, 1]}.
#' @return `dzicomp()`, `pzicomp()`, `qzicomp()` and their zero-truncated
#'   and hurdle counterparts: a numeric vector of the recycled length.
#'   `rzicomp()`, `rztcomp()` and `rhcomp()`: an integer vector of `n` counts
#'   (`NA` where no count can be drawn, with the warning "NAs produced"),
#'   or doubles where a count exceeds the integer range, as from [rpois()].
#' @seealso [dcomp()] for the CMP distribution, [compreg()] for the
#'   regression, [compreg-zero] and [compreg-hurdle] for the zero-inflated,
#'   hurdle and zero-truncated regressions.
#' @examples
#' # the zero-truncated law: the CMP masses above 0, rescaled
#' dztcomp(0:4, lam = 3, nu = 1.2)
#' dcomp(1:4, 3, 1.2) / (1 - dcomp(0, 3, 1.2))
#' # a tiny rate: P(X = 2 | X > 0) is lam / 2^nu, to all digits
#' dztcomp(2, 1e-12, 1.5)
#' 1e-12 / 2^1.5
#' # a hurdle: 30% zeros, the rest zero-truncated
#' dhcomp(0:3, 2, 1, 0.3)
#' c(0.3, 0.7 * dpois(1:3, 2) / ppois(0, 2, lower.tail = FALSE))
#' set.seed(1)
#' rhcomp(10, 2, 1, 0.3)
#'
#' # a fifth of structural zeros on top of CMP(3, 1.2)
#' dzicomp(0:4, lam = 3, nu = 1.2, zprob = 0.2)
#' dcomp(0:4, 3, 1.2)
#' pzicomp(0:4, 3, 1.2, 0.2)
#' qzicomp(c(0.1, 0.3, 0.9), 3, 1.2, 0.2)   # 0.1 and 0.3 fall in the zero mass
#'
#' # the Poisson case, against its closed form
#' dzicomp(0:3, 2, 1, 0.3)
#' 0.3 * (0:3 == 0) + 0.7 * dpois(0:3, 2)
#'
#' # far tails on the log scale
#' pzicomp(80, 3, 1, 0.5, lower.tail = FALSE, log.p = TRUE)
#' log(0.5) + ppois(80, 3, lower.tail = FALSE, log.p = TRUE)
#'
#' # by the mean of the CMP part: 0.2 structural zeros on a mean of 2,
#' # so the count has the mean 0.8 * 2
#' k <- 0:60
#' sum(k * dzicomp(k, mu = 2, nu = 0.7, zprob = 0.2))
#'
#' set.seed(1)
#' y <- rzicomp(1000, 3, 1.2, 0.2)
#' mean(y == 0)                       # about 0.2 + 0.8 * dcomp(0, 3, 1.2)
#' @name ZICMP
NULL

#' @rdname ZICMP
#' @export
dzicomp <- function(x, lam, nu, zprob, maxTerm = Inf, log = FALSE,
                    method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  logScale <- nativeFlag(checkFlag(log, "log"))
  rates <- ratesOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  a <- zeroArgs(withRates(list(x = x), rates, nu), zprob)
  f <- cmpPart("mass", a$args$x, argRates(a), a$args$nu, maxTerm, method, log = log)
  z <- a$zprob
  zero <- isZeroCount(a$args$x, length(f))
  if (logScale) {
    res <- log1p(-z) + f
    res[zero] <- logSumExp(base::log(z[zero]), res[zero])
  } else {
    res <- (1 - z) * f
    res[zero] <- z[zero] + res[zero]
  }
  finishZero(res, a)
}

#' @rdname ZICMP
#' @export
pzicomp <- function(q, lam, nu, zprob, maxTerm = Inf, lower.tail = TRUE, log.p = FALSE,
                    method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  rates <- ratesOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  mixtureTail(q, rates, nu, zprob, maxTerm, lower.tail, log.p, method, NULL)
}

# The tails of a mixture of a zero with probability zprob and a count part:
# the CMP distribution (truncated = NULL, the zero-inflated family, with
# `rates` as ratesOf() gives them) or the zero-truncated one (truncated =
# TRUE, the hurdle family).
mixtureTail <- function(q, rates, nu, zprob, maxTerm, lower.tail, log.p, method, truncated) {
  a <- zeroArgs(withRates(list(q = q), rates, nu), zprob)
  tail <- if (is.null(truncated))
            cmpPart("tail", a$args$q, argRates(a), a$args$nu, maxTerm, method,
                    lower.tail = lower.tail, log.p = log.p)
          else pztcomp(a$args$q, a$args$lam, a$args$nu, maxTerm = maxTerm,
                       lower.tail = lower.tail, log.p = log.p, method = method)
  finishZero(zeroTail(tail, a$zprob, inSupport(a$args$q, length(tail)),
                      nativeFlag(lower.tail), nativeFlag(log.p)), a)
}

#' @rdname ZICMP
#' @export
qzicomp <- function(p, lam, nu, zprob, maxTerm = Inf, lower.tail = TRUE, log.p = FALSE,
                    method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  rates <- ratesOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  mixtureQuantile(p, rates, nu, zprob, maxTerm, lower.tail, log.p, method, NULL)
}

# The quantiles of a mixture of a zero with probability zprob and a count
# part: the CMP distribution (truncated = NULL, the zero-inflated family)
# or, with truncated = truncatedQuantile, the zero-truncated one (the
# hurdle family; zprob = 0 is the zero-truncated distribution itself), with
# `rates` as ratesOf() gives them.
mixtureQuantile <- function(p, rates, nu, zprob, maxTerm, lower.tail, log.p, method,
                            truncated) {
  # every argument but p and zprob is checked, with the CMP messages, by a
  # call that computes nothing
  p <- numberArgument(p, "p")
  qcomp(if (is.atomic(p)) p[0L] else p, rates$lam, nu, maxTerm = maxTerm,
        lower.tail = lower.tail, log.p = log.p, method = method)
  a <- zeroArgs(withRates(list(p = p), rates, nu), zprob)
  n <- a$n
  lower <- nativeFlag(lower.tail)
  logp <- nativeFlag(log.p)
  pr <- rep_len(as.double(a$args$p), n)
  rates <- ratesAt(argRates(a), rep_len(seq_along(a$args$lam), n))
  nu <- rep_len(a$args$nu, n)
  z <- a$zprob
  # the count part's tails and quantiles at the rates r of some rows
  countTail <- if (is.null(truncated))
      function(k, r, nu) cmpPart("tail", k, r, nu, maxTerm, method, lower.tail = lower,
                                 log.p = logp)
    else function(k, r, nu) pztcomp(k, r$lam, nu, maxTerm = maxTerm, lower.tail = lower,
                                    log.p = logp, method = method)
  countQuantile <- if (is.null(truncated))
      function(pc, r, nu) cmpPart("quantile", pc, r, nu, maxTerm, method, lower.tail = lower,
                                  log.p = logp)
    else function(pc, r, nu) truncated(quantileTarget(pc, lower, logp), r$lam, nu, maxTerm,
                                       method, lower, logp)

  out <- pr                                   # NA and NaN are kept
  outside <- !is.na(pr) & (if (logp) pr > 0 else pr < 0 | pr > 1)
  out[outside] <- NaN
  if (any(outside)) a$bad <- TRUE
  todo <- !is.na(pr) & !outside
  out[todo & is.na(z)] <- z[todo & is.na(z)]
  todo <- todo & !is.na(z)
  # the untruncated CMP part reaches a lower tail of 1 (an upper tail of 0)
  # only at Inf, as qcomp() and qpois() say, although its double tails round
  # to 1 at a finite count
  if (maxTerm == Inf) {
    edge <- if (lower) (if (logp) 0 else 1) else (if (logp) -Inf else 0)
    ends <- todo & z < 1 & pr == edge
    out[ends] <- Inf
    todo <- todo & !ends
  }

  plain <- todo & z == 0
  if (any(plain))
    out[plain] <- countQuantile(pr[plain], ratesAt(rates, plain), nu[plain])
  out[todo & z == 1] <- 0
  mixed <- which(todo & z > 0 & z < 1)
  if (length(mixed)) {
    target <- quantileTarget(pr[mixed], lower, logp)
    cand <- zeroQuantileStart(target, z[mixed], ratesAt(rates, mixed), nu[mixed], lower, logp,
                              countQuantile)
    tailAt <- function(k, rows)
      zeroTail(countTail(k, ratesAt(rates, mixed[rows]), nu[mixed[rows]]),
               z[mixed[rows]], k >= 0, lower, logp)
    out[mixed] <- zeroQuantileAdjust(cand, target, tailAt, lower)
  }
  finishZero(out, a)
}

#' @rdname ZICMP
#' @export
rzicomp <- function(n, lam, nu, zprob, maxTerm = Inf, method = c("logspace", "direct"),
                    mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  rates <- ratesOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  mixtureDraws(n, rates, nu, zprob, maxTerm, method, NULL)
}

# Draws of a mixture of a zero and a count part (see mixtureQuantile()),
# by inversion: two uniforms per draw where there is a zero part, the first
# deciding the zero, one where there is none (zeroPart = FALSE, and zprob
# unused).  The zero part is told by the caller, never by zprob itself: a
# zprob of NULL is refused as any other non-number.  `rates` as ratesOf()
# gives them.
mixtureDraws <- function(n, rates, nu, zprob, maxTerm, method, truncated, zeroPart = TRUE) {
  lam <- rates$lam
  if (length(n) != 1L) n <- length(n)
  if (!is.numeric(n) || is.na(n) || n < 0)
    stop("input 'n' should be >= 0", call. = FALSE)
  if (n > .Machine$integer.max)
    stop("'n' must not exceed 2147483647", call. = FALSE)
  n <- as.integer(n)
  # the parameters are checked before a single uniform is drawn
  qcomp(numeric(0), lam, nu, maxTerm = maxTerm, method = method)
  if (zeroPart) checkZprob(zprob)
  if (!n) return(integer(0))
  if (!length(lam) || !length(nu) || (zeroPart && !length(zprob))) {
    warning("NAs produced", call. = FALSE)
    return(rep(NA_integer_, n))
  }
  z <- if (zeroPart) rep_len(as.double(zprob), n) else numeric(n)
  z[!is.na(z) & (z < 0 | z > 1)] <- NA
  draws <- streamKeptOnFailure({
    u <- stats::runif(if (zeroPart) 2 * n else n)
    decide <- if (zeroPart) u[c(TRUE, FALSE)] else rep(1, n)
    count <- if (zeroPart) u[c(FALSE, TRUE)] else u
    if (is.null(truncated))
      cmpPart("quantile", count, ratesAt(rates, rep_len(seq_along(lam), n)), rep_len(nu, n),
              maxTerm, method)
    else suppressWarnings(truncated(quantileTarget(count, TRUE, FALSE), rep_len(lam, n),
                                    rep_len(nu, n), maxTerm, method, TRUE, FALSE))
  })
  # a structural zero needs a count part that is defined
  draws[!is.na(z) & decide < z & !is.na(draws)] <- 0
  draws[is.na(z) | !is.finite(draws)] <- NA
  if (anyNA(draws)) warning("NAs produced", call. = FALSE)
  # integers where they all fit, doubles past the integer range, as rcomp()
  # and rpois() give them
  if (!any(draws > .Machine$integer.max, na.rm = TRUE)) storage.mode(draws) <- "integer"
  draws
}

# The arguments of zeroArgs() with the rates as ratesOf() gives them: lam
# and nu after `args`, and the log rates (where some rate lies beyond the
# doubles) last, recycled with them; argRates() reads them back.
withRates <- function(args, rates, nu) {
  args <- c(args, list(lam = rates$lam, nu = nu))
  if (!is.null(rates$logLam)) args$logLam <- rates$logLam
  args
}
argRates <- function(a) list(lam = a$args$lam, logLam = a$args$logLam)

# Elements i of rates as ratesOf() gives them.
ratesAt <- function(rates, i) list(lam = rates$lam[i], logLam = rates$logLam[i])

# The CMP part, dcomp(), pcomp() or qcomp() (`kind` "mass", "tail" or
# "quantile"), at `lead` and the rates as ratesOf() gives them: with rates
# beyond the doubles through their logs, as the mean form of those
# functions takes them.
cmpPart <- function(kind, lead, rates, nu, maxTerm, method, log = FALSE, lower.tail = TRUE,
                    log.p = FALSE) {
  if (is.null(rates$logLam)) {
    lam <- rates$lam
    return(switch(kind,
      mass = dcomp(lead, lam, nu, maxTerm = maxTerm, log = log, method = method),
      tail = pcomp(lead, lam, nu, maxTerm = maxTerm, lower.tail = lower.tail, log.p = log.p,
                   method = method),
      quantile = qcomp(lead, lam, nu, maxTerm = maxTerm, lower.tail = lower.tail,
                       log.p = log.p, method = method)))
  }
  flags <- if (kind == "mass") list(log = log) else list(lower.tail = lower.tail, log.p = log.p)
  a <- distributionArgs(method, maxTerm, lead, c(mass = "x", tail = "q", quantile = "p")[[kind]],
                        NULL, NULL, nu, flags, rates = rates)
  switch(kind,
    mass = massOf(a, maxTerm, log),
    tail = tailOf(a, maxTerm, lower.tail, log.p),
    quantile = quantileOf(a, maxTerm, lower.tail, log.p))
}

# Evaluates `expr`, a call that draws uniforms, so that a call that fails
# (an error, such as memory that cannot be allocated, or an interrupt) draws
# nothing: R's saved random-number state is put back as it was before the
# condition goes on.  A native call has written its state back before R
# signals its condition (the scope of its random numbers is left as its
# frame unwinds), so the restored state is the one that stays.
streamKeptOnFailure <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  restore <- function(condition) {
    if (had) assign(".Random.seed", seed, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
  }
  withCallingHandlers(expr, error = restore, interrupt = restore)
}

# The shared argument handling of the zero-inflated functions.  `args` is
# the named list of the first argument, lam and nu; the result has them
# stretched, where zprob is the longest argument, to the common length (by
# indexing, so that a factor or a character vector reaches the CMP function
# as it is and is refused there), zprob as doubles of that length with the
# values outside [0, 1] turned into NaN, and the attributes the result
# inherits: those of the first argument whose length it takes.
zeroArgs <- function(args, zprob) {
  checkZprob(zprob)
  lens <- c(lengths(args), length(zprob))
  n <- if (all(lens > 0L)) max(lens) else 0L
  template <- if (n) c(args, list(zprob))[[which(lens == n)[1L]]]
  attrs <- attributes(template)
  attrs <- attrs[intersect(names(attrs), c("names", "dim", "dimnames"))]
  # only vectors are stretched: an object of another kind (a function, an
  # environment, a symbol) is not subsettable, and goes to the CMP function
  # as it is, to be refused there with its message
  if (!n || max(lengths(args)) < n)
    args <- lapply(args, function(a) if (is.atomic(a)) a[rep_len(seq_along(a), n)] else a)
  z <- rep_len(as.double(zprob), n)
  bad <- !is.na(z) & (z < 0 | z > 1)
  z[bad] <- NaN
  list(args = args, zprob = z, n = n, bad = any(bad), nan = bad, attrs = attrs)
}

checkZprob <- function(zprob) {
  if (is.factor(zprob) || !(is.numeric(zprob) || is.logical(zprob)))
    stop("'zprob' must be numeric", call. = FALSE)
}

# The result with the NaN of a zprob out of range, one warning, and the
# inherited attributes.
finishZero <- function(res, a) {
  if (length(res) && any(a$nan)) res[a$nan] <- NaN
  if (a$bad) warning("NaNs produced", call. = FALSE)
  if (length(a$attrs) && length(res)) attributes(res) <- a$attrs
  res
}

# The rows whose count is 0 (where the structural zeros add their mass), in
# a result of length n.
isZeroCount <- function(x, n) {
  if (!n) return(logical(0))
  x <- rep_len(suppressWarnings(as.double(x)), n)
  !is.na(x) & x == 0
}

# The rows whose limit includes the count 0.
inSupport <- function(q, n) {
  if (!n) return(logical(0))
  q <- rep_len(suppressWarnings(as.double(q)), n)
  !is.na(q) & q >= 0
}

# log(exp(a) + exp(b)) without overflow or cancellation; -Inf where both are.
logSumExp <- function(a, b) {
  hi <- pmax(a, b)
  res <- hi + log1p(exp(pmin(a, b) - hi))
  res[!is.na(hi) & hi == -Inf] <- -Inf
  res
}

# The tail of the mixture from the tail of the CMP part: the structural zero
# adds zprob to the lower tail of every limit q >= 0, the upper tail of such
# a limit is (1 - zprob) times that of the CMP part, and a limit below 0
# keeps the tails 0 and 1.
zeroTail <- function(tail, z, support, lower, logp) {
  if (lower && logp) {
    res <- log1p(-z) + tail
    res[support] <- logSumExp(base::log(z[support]), res[support])
  } else if (lower) {
    res <- (1 - z) * tail
    res[support] <- z[support] + res[support]
  } else {
    res <- tail
    res[support] <- if (logp) log1p(-z[support]) + tail[support]
                    else (1 - z[support]) * tail[support]
  }
  res
}

# The value that the tail of a quantile must reach: p with the fuzz of R's
# discrete quantiles, on the scale of p.
quantileTarget <- function(p, lower, logp) {
  fuzz <- 64 * .Machine$double.eps
  if (logp) p + (if (lower) log1p(-fuzz) else log1p(fuzz))
  else p * (if (lower) 1 - fuzz else 1 + fuzz)
}

# The quantile of the mixture from qcomp() on the CMP part, for zprob in
# (0, 1): the lower tail reaches t where the CMP part's reaches
# (t - zprob) / (1 - zprob), and any t at or below zprob is reached at 0;
# the upper tail falls to t where the CMP part's falls to t / (1 - zprob).
# The probability handed to qcomp() is divided by its own fuzz, so that its
# search looks for the same tail; rounding is mended by zeroQuantileAdjust().
zeroQuantileStart <- function(target, z, rates, nu, lower, logp, countQuantile) {
  fuzz <- 64 * .Machine$double.eps
  atZero <- if (!lower) rep(FALSE, length(z))
            else if (logp) target <= base::log(z) else target <= z
  k <- numeric(length(z))
  rest <- which(!atZero)
  if (!length(rest)) return(k)
  t <- target[rest]
  z <- z[rest]
  pc <- if (lower && logp) t + log1p(-exp(base::log(z) - t)) - log1p(-z) - log1p(-fuzz)
        else if (lower) (t - z) / (1 - z) / (1 - fuzz)
        else if (logp) t - log1p(-z) - log1p(fuzz)
        else t / (1 - z) / (1 + fuzz)
  pc <- pmin(pc, if (logp) 0 else 1)
  k[rest] <- countQuantile(pc, ratesAt(rates, rest), nu[rest])
  k
}

# Moves each finite candidate count to the smallest count whose tail, as
# tailAt(k, rows) gives it, reaches the target: down while the count below
# reaches it too, up while the count does not and the next one moves the
# tail towards it.  The neighbours of a count are the adjacent doubles where
# those are wider apart than 1: past 2^53, k - 1 is k itself, and a step by
# 1 would never leave it.
zeroQuantileAdjust <- function(k, target, tailAt, lower) {
  reaches <- function(v, t) if (lower) v >= t else v <= t
  rows <- which(is.finite(k) & k > 0)
  while (length(rows)) {
    below <- countBelow(k[rows])
    ok <- reaches(tailAt(below, rows), target[rows])
    ok[is.na(ok)] <- FALSE
    rows <- rows[ok]
    k[rows] <- below[ok]
    rows <- rows[k[rows] > 0]
  }
  rows <- which(is.finite(k))
  if (length(rows)) {
    here <- tailAt(k[rows], rows)
    short <- !reaches(here, target[rows])
    short[is.na(short)] <- FALSE
    rows <- rows[short]
    here <- here[short]
  }
  while (length(rows)) {
    above <- countAbove(k[rows])
    nxt <- tailAt(above, rows)
    moves <- if (lower) nxt > here else nxt < here
    moves[is.na(moves)] <- FALSE
    rows <- rows[moves]
    k[rows] <- above[moves]
    here <- nxt[moves]
    short <- !reaches(here, target[rows])
    rows <- rows[short]
    here <- here[short]
  }
  k
}

# The counts next to the counts k >= 0 (finite), below (k > 0) and above:
# k - 1 and k + 1, or past 2^53, where those round back to k, the adjacent
# doubles (a step of the spacing of the doubles at k, which below a power
# of two is twice the spacing there and so still lands on a double).
countBelow <- function(k) k - pmax(1, ulpOf(k))
countAbove <- function(k) k + pmax(1, ulpOf(k))
