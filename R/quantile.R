#' Quantiles of the Conway-Maxwell-Poisson distribution
#'
#' `qcomp()` gives, for each probability `p`, the smallest count \eqn{k} in
#' \eqn{0, 1, \dots, \max(m, 0)}{0, 1, ..., max(m, 0)} (`m` = `maxTerm`, the
#' counts of the truncated distribution) whose lower tail reaches `p`:
#' \deqn{s_k \ge p \, (1 - 64 \epsilon),}{s_k >= p * (1 - 64 * eps),}
#' where \eqn{s_k}{s_k} is the running sum of the masses at
#' \eqn{0, \dots, k}{0, ..., k}, bit for bit the lower tail that [pcomp()]
#' returns, and \eqn{\epsilon}{eps} is `.Machine$double.eps`. The factor is
#' the fuzz against rounding that R's own discrete quantiles use: a `p`
#' that is itself a value of `pcomp()` gives back its count. The result is a
#' double vector.
#'
#' @section Conventions:
#' * `p = 0` gives 0. `p = 1` follows the same rule: the count at which the
#'   running sum reaches 1 within the fuzz (20 for `lam = 3`, `nu = 1.2`,
#'   `maxTerm = 100`), never `Inf` as [qpois()] gives, since the truncated
#'   distribution ends at `maxTerm`.
#' * If no count reaches the target (rounding, or a tail whose masses
#'   vanish), the result is the last count whose mass still increased the
#'   running sum. It is `NaN` where the sum becomes `NaN` before it reaches
#'   the target, or where no mass is positive (an infinite `Z`); a `NaN`
#'   rate or dispersion gives `NaN` for every `p` in range.
#' * `lower.tail` and `log.p` are read as [qpois()] reads them: `p` is
#'   first turned into a lower-tail probability exactly as R does, `p` itself,
#'   `0.5 - p + 0.5` for the upper tail, `exp(p)` on the log scale and
#'   `-expm1(p)` for the upper tail on the log scale; the search above then
#'   runs on that probability.
#' * A `p` outside \eqn{[0, 1]} (above 0 with `log.p = TRUE`) gives `NaN`,
#'   with one warning "NaNs produced" per call; a `NaN` or `NA` `p` is
#'   returned as it is, without a warning.
#' * `qcomp(pcomp(x, ...), ...)` returns `x` wherever `pcomp(x, ...)` is at
#'   most 1 and the mass at `x` exceeds the fuzz, about
#'   \eqn{64 \epsilon}{64 eps} times `pcomp(x, ...)`: for `lam = 3`,
#'   `nu = 1.2` that is `x = 0:20`.
#'
#' The masses are summed once for each distinct pair of rate and
#' dispersion, however many probabilities share it, and only as far as the
#' largest of them needs (up to `maxTerm` when one of them is never
#' reached).
#'
#' @section Recycling and errors:
#' `p`, `lam` and `nu` are recycled to the longest length; if any of them
#' is empty the result is empty. A negative rate or dispersion is refused
#' with "input 'lam' should be >= 0" or "input 'nu' should be >= 0", an
#' argument that is not numeric or logical with "not compatible with
#' requested type", a flag of a length other than one with "expecting a
#' single value", and `maxTerm` as [zcomp()] refuses it ("'maxTerm' must be
#' a single number", "'maxTerm' must not be NA", "'maxTerm' must lie between
#' -2147483647 and 2147483647").
#'
#' @inheritSection tailcomp Choosing `maxTerm`
#'
#' @param p Probabilities (log probabilities for `log.p = TRUE`).
#' @param lam Rates, non-negative.
#' @param nu Dispersions, non-negative.
#' @inheritParams series
#' @param method `"logspace"` (the default for `maxTerm = Inf`) or
#'   `"direct"` (the default for a numeric `maxTerm`: the running sum of the
#'   direct [pcomp()], bit for bit). The log-space method is a bisection on the tails of
#'   `pcomp(method = "logspace")`, compared on the log scale. The lower tail
#'   is 1 from the count where the series stopped, so every `p` finds its
#'   count; the upper tail is searched on itself, as [qpois()] does (the
#'   smallest count whose upper tail is at most \eqn{p (1 + 64 \epsilon)}{p * (1 + 64 * eps)}),
#'   so that `qcomp(1e-30, 2, 1, Inf, lower.tail = FALSE, method = "logspace")`
#'   is 34, and `p = 0` gives `maxTerm` (`Inf` for `maxTerm = Inf`).
#' @param lower.tail If `TRUE`, `p` is \eqn{P(X \le x)}{P(X <= x)};
#'   otherwise \eqn{P(X > x)}.
#' @param log.p If `TRUE`, `p` is given as its natural logarithm.
#' @inheritParams moments
#' @return A numeric vector of the recycled length, with the names, `dim` and `dimnames` of the first argument of that
#'   length (as [dpois()] keeps them).
#' @seealso [pcomp()], whose lower tail is searched.
#' @examples
#' qcomp(c(0.1, 0.5, 0.9), lam = 3, nu = 1.2)
#' qcomp(pcomp(0:20, 3, 1.2), 3, 1.2)     # 0:20
#' qcomp(1, 3, 1.2)                       # Inf, as qpois(1, 3)
#' qcomp(1, 3, 1.2, maxTerm = 100)        # 20: the truncated lower tail reaches 1 there
#' qcomp(0.1, 3, 1.2, lower.tail = FALSE) # the upper 10% point
#' qcomp(log(0.5), 3, 1.2, log.p = TRUE)
#' # nu = 1 is the Poisson distribution
#' qcomp(c(0.1, 0.5, 0.9), 4, 1)
#' qpois(c(0.1, 0.5, 0.9), 4)
#' @export
qcomp <- function(p, lam, nu, maxTerm = Inf, lower.tail = TRUE, log.p = FALSE,
                  method = c("logspace", "direct"), mu) {
  a <- distributionArgs(if (!missing(method)) method, maxTerm, p, "p", if (!missing(lam)) lam,
                        if (!missing(mu)) mu, nu, list(lower.tail = lower.tail, log.p = log.p))
  quantileOf(a, maxTerm, lower.tail, log.p, sys.call())
}

# qcomp() on the arguments that distributionArgs() read.
quantileOf <- function(a, maxTerm, lower.tail, log.p, caller = NULL) {
  method <- a$method
  p <- a$lead
  lam <- a$lam
  nu <- a$nu
  res <- callMethod(method, "Tevarin_qcomp", "Tevarin_qcompLog", lam, nu, maxTerm, lower.tail, log.p,
             lead = p, caller = caller, failed = function(res) {
               # a NaN quantile for a p in range says the running sum overflowed
               pp <- if (length(res)) rep_len(suppressWarnings(as.double(p)), length(res))
                     else numeric(0)
               given <- !is.na(pp) & (if (nativeFlag(log.p)) pp <= 0 else pp >= 0 & pp <= 1)
               given & leftDoubles(res)
             })
  # at lam = Inf every count has probability 0: the quantile is Inf, except
  # the lower-tail quantile of probability 0
  pp <- if (length(res)) rep_len(suppressWarnings(as.double(p)), length(res)) else numeric(0)
  zero <- nativeFlag(lower.tail) & pp == (if (nativeFlag(log.p)) -Inf else 0)
  limit <- ifelse(is.na(pp), pp, ifelse(!is.na(zero) & zero, 0, Inf))
  res <- atInfiniteRate(res, method, lam, nu, maxTerm, limit)
  # (a p out of range has had its warning from the call above)
  res <- beyondDoubles(res, a$rates, nu, function(p, t, v) suppressWarnings(
    .Call("Tevarin_qcompLogRate", p, t, v, Inf, lower.tail, log.p, PACKAGE = "Tevarin")), p)
  shapeLike(res, p, lam, nu)
}
