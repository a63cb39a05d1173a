#' The Conway-Maxwell-Poisson distribution
#'
#' Mass function, distribution function and random variates of the
#' Conway-Maxwell-Poisson distribution with rate `lam` and dispersion `nu`,
#' its normalising series truncated after the term \eqn{m} (`maxTerm`):
#' \deqn{P(X = x) = \frac{\lambda^x}{(x!)^\nu Z(\lambda, \nu)}, \qquad
#'   Z(\lambda, \nu) = \sum_{j=0}^{m} \frac{\lambda^j}{(j!)^\nu},}{
#'   P(X = x) = lam^x / ((x!)^nu Z),  Z = sum_{j=0}^m lam^j / (j!)^nu,}
#' \deqn{F(q) = P(X \le q) = \sum_{k=0}^{q} P(X = k), \qquad
#'   P(X > q) = 1 - F(q),}{F(q) = P(X <= q) = sum_{k=0}^q P(X = k),  P(X > q) = 1 - F(q),}
#' and `rcomp()` returns, for each uniform \eqn{u} from R's generator,
#' \deqn{\min\{k \in \{0, \dots, m\} : u < F(k)\}.}{min {k in 0, ..., m : u < F(k)}.}
#' `nu < 1` is over-dispersed, `nu = 1` the Poisson distribution, `nu > 1`
#' under-dispersed (see [Tevarin]).
#'
#' `dcomp()` forms \eqn{\lambda^x}{lam^x} by one `pow()`, \eqn{x!} by the
#' left-to-right product and divides once by the product
#' \eqn{Z (x!)^\nu}{Z (x!)^nu}. The formula is applied to any count, also
#' one past `maxTerm`, whose mass Z does not contain. `pcomp()` adds the
#' masses at \eqn{0, 1, \dots, q} in increasing order; the upper tail is `1`
#' minus that sum, and logarithms are taken of the finished values
#' (`lower.tail = FALSE, log.p = TRUE` is the logarithm of the upper tail).
#' Nothing is clamped to \[0, 1\]: for a limit past `maxTerm` the lower tail
#' sums masses that Z does not contain and can exceed 1, the upper tail can
#' be negative and its logarithm `NaN`.
#'
#' `rcomp()` draws by inversion of the table of masses at
#' \eqn{0, \dots, m}, the whole support of the truncated distribution (so
#' the count `maxTerm` itself can be drawn): each draw takes exactly one
#' uniform from R's generator and returns the first count whose cumulative
#' mass exceeds it, so [set.seed()] reproduces the draws and `n` draws
#' advance the stream by exactly `n` uniforms. A uniform that no cumulative
#' sum exceeds (rounding) gives the largest count with a positive mass;
#' where the table has no such count (a `NaN` mass, as from a `NaN` rate or
#' dispersion) the draw is `NA`, with the warning "NAs produced". A
#' `maxTerm` of 0 or less leaves \eqn{Z = 1} and the draws 0.
#'
#' @section Draws with a pair each:
#' `lam` and `nu` are recycled to `n`, as in [rpois()]: draw \eqn{i} has
#' the rate `lam[(i - 1) %% length(lam) + 1]` and the dispersion likewise,
#' in the order \eqn{i = 1, \dots, n}, so [set.seed()] reproduces them. With
#' a single rate and dispersion the draws are by inversion as above. With
#' more, every draw may have a pair of its own, and they come from an exact
#' rejection sampler that needs no normalising constant: the logarithm of
#' \eqn{\lambda^x / (x!)^\nu}{lam^x / (x!)^nu} is concave in \eqn{x}, so a
#' flat core about the mode and two geometric tails (tangent on the log
#' scale) bound it; a proposal is accepted with the ratio of the mass to the
#' bound. About 0.8 to 1 of the proposals are accepted over the whole
#' parameter range. A proposal takes one uniform to choose the piece and
#' the count in the core, one more in a tail, and one for the test (the
#' first two from two uniforms each where the bound is wider than
#' \eqn{2^{20}}{2^20} counts): a draw takes at least two uniforms, about
#' three on average, so `n` draws do not advance the stream by a fixed
#' count. With a finite `maxTerm` the draws are those of the truncated
#' distribution (the law of X given \eqn{X \le m}{X <= m}, by either
#' method). An `NA` or infinite rate or dispersion gives `NA` for that draw,
#' with the warning "NAs produced", as does an untruncated law too wide for
#' the sampler's bound (`lam = 1` with `nu` below about 4e-309, whose spread
#' passes the doubles; a single pair refuses it with an error); such draws
#' take no uniform. A negative rate or dispersion, or `nu = 0` with
#' `lam >= 1` and no truncation, stops the call before any uniform is drawn.
#' Counts beyond the integer range come back as doubles, as from [rpois()].
#'
#' With `method = "logspace"`, `dcomp()` computes the log mass
#' \eqn{x \log\lambda - \nu \log x! - \log Z}{x log(lam) - nu log(x!) - log Z}
#' with log Z once per distinct (`lam`, `nu`) pair; as with the direct
#' method, a count past `maxTerm` gets that formula's value. The mass itself
#' is the exponential of the log mass, except for the laws with a closed
#' form, Poisson (`nu = 1`, untruncated) and geometric (`nu = 0`): there it
#' is formed as [stats::dpois()] forms it, with its exponent carried in two
#' doubles, or as (1 - lam) lam^x over 1 - lam^(maxTerm + 1), and keeps its
#' last bits where the log mass is large. `pcomp()` sums
#' each tail of the truncated distribution from its own terms, the upper one
#' over \eqn{q < k \le m}{q < k <= m}, never as `1 - p`, so tails far below
#' the doubles keep their digits on the log scale; a limit at or above
#' `maxTerm` gives exactly 1 and 0. `rcomp()` inverts the cumulative
#' probabilities with one uniform per draw.
#'
#' @section Arguments that are not whole counts:
#' * `dcomp()`: a non-integer `x` has mass 0 (`-Inf` on the log scale), with
#'   one warning per call; with the direct method a count beyond the integer
#'   range (`Inf` included) has mass 0, with the log-space method counts are
#'   doubles (as for [dpois()]) and only `Inf` has mass 0; an `NA` or `NaN`
#'   count gives `NA`.
#' * `pcomp()`: `q` is rounded down with [floor()]; `NA` or `NaN` gives `NA`;
#'   `q = Inf`, or (direct method) a `q` above the integer range, gives the
#'   lower tail 1 and the upper tail 0; `q = -Inf` gives 0 and 1.
#' * `rcomp()`: the log-space draws are integers, or doubles when one exceeds
#'   the integer range (as for [rpois()]).
#' * `rcomp()`: an `n` of length above 1 means `length(n)` draws; a fraction
#'   is truncated toward zero.
#'
#' @section Recycling:
#' `x` (or `q`), `lam` and `nu` are recycled to the longest length; if any
#' of them is empty the result is empty.
#'
#' @inheritSection tailcomp Choosing `maxTerm`
#' @inheritSection tailcomp Rule of thumb
#'
#' @section Errors:
#' * "input 'lam' should be >= 0", "input 'nu' should be >= 0": a negative
#'   rate or dispersion (`-Inf` included; `NA` and `NaN` pass). Every rate
#'   is checked before any dispersion.
#' * "input 'n' should be >= 0": a negative or `NA` `n`; "'n' must not
#'   exceed 2147483647".
#' * "expecting a single value": a flag (`log`, `lower.tail`, `log.p`), or
#'   the `lam` or `nu` of `rcomp()`, of a length other than one.
#' * "'maxTerm' must be a single number", "'maxTerm' must not be NA",
#'   "'maxTerm' must lie between -2147483647 and 2147483647".
#' * "not compatible with requested type": an argument that is not logical,
#'   integer, double, complex or raw (a character `x`, a list, ...).
#'   Arguments are converted, last first, before any is validated.
#' * "input 'x' has more than 2147483647 elements" (likewise for `q`, `lam`
#'   and `nu`).
#'
#' @inheritSection series The log-space method
#'
#' @param x,q Counts (for `dcomp()`) and upper limits (for `pcomp()`).
#' @param n Number of draws (or a vector whose length is the number).
#' @param lam Rates, non-negative.
#' @param nu Dispersions, non-negative.
#' @inheritParams moments
#' @inheritParams series
#' @param log,log.p If `TRUE`, natural logarithms of the probabilities.
#'   `NA` counts as `TRUE`.
#' @param lower.tail If `TRUE`, \eqn{P(X \le q)}{P(X <= q)}; otherwise
#'   \eqn{P(X > q)}. `NA` counts as `TRUE`.
#' @return `dcomp()` and `pcomp()`: a numeric vector of the recycled length.
#'   `rcomp()`: an integer vector of `n` counts between 0 and `maxTerm`
#'   (`NA` where no count can be drawn; doubles where a draw exceeds the
#'   integer range), without attributes. `dcomp()` and `pcomp()` keep the
#'   names, `dim` and `dimnames` of the first argument of the result's
#'   length, as [dpois()] does.
#' @seealso [zcomp()] for the series, [qcomp()] for the quantiles, [Tevarin]
#'   for the distribution and its numerical range.
#' @examples
#' dcomp(0:4, lam = 2, nu = 1)          # the Poisson(2) masses
#' dcomp(0:4, lam = 2, nu = c(0.5, 2))  # over- and under-dispersed, recycled
#' dcomp(3, 2, 1.5, log = TRUE)
#' pcomp(0:4, 2, 1.5)
#' pcomp(3, 2, 1.5, lower.tail = FALSE, log.p = TRUE)  # log P(X > 3)
#' set.seed(1)
#' table(rcomp(1000, 3, 1.2))
#' # a pair per draw, recycled as in rpois(); and the mean instead of the rate
#' rcomp(6, lam = c(1, 10, 100), nu = c(0.5, 1.5))
#' dcomp(0:4, mu = 2, nu = 1.5)
#'
#' # A maxTerm far too small for lam = 10 (the Poisson mean is 10):
#' # the mass at maxTerm is not negligible ...
#' dcomp(5, 10, 1, maxTerm = 5)
#' # ... the lower tail past the cut is above 1 ...
#' pcomp(6, 10, 1, maxTerm = 5)
#' # ... and no draw exceeds maxTerm
#' set.seed(1)
#' table(rcomp(1000, 10, 1, maxTerm = 5))
#'
#' # Counts in the hundreds: the direct method overflows (with a warning),
#' # the default does not
#' dcomp(300, 300, 1, maxTerm = 400)
#' dcomp(300, 300, 1)
#' dpois(300, 300)
#' pcomp(400, 300, 1, lower.tail = FALSE)
#' @name CMP
NULL

#' @rdname CMP
#' @export
dcomp <- function(x, lam, nu, maxTerm = Inf, log = FALSE, method = c("logspace", "direct"),
                  mu) {
  a <- distributionArgs(if (!missing(method)) method, maxTerm, x, "x", if (!missing(lam)) lam,
                        if (!missing(mu)) mu, nu, list(log = log))
  massOf(a, maxTerm, log, sys.call())
}

# dcomp() on the arguments that distributionArgs() read.
massOf <- function(a, maxTerm, log, caller = NULL) {
  method <- a$method
  x <- a$lead
  lam <- a$lam
  nu <- a$nu
  counts <- prepareCounts(x, wide = method == "logspace")
  if (any(counts$nonint))
    warning(sprintf("non-integer x = %f", x[which(counts$nonint)[1L]]), call. = FALSE)
  res <- callMethod(method, "Tevarin_dcomp", "Tevarin_dcompLog", lam, nu, maxTerm, log,
                    lead = counts$value, caller = caller, vanished = function(res) {
                      warnVanished(res, nativeFlag(log), function(i) {
                        .Call("Tevarin_dcompLog", recycledAt(counts$value, i),
                              recycledAt(lam, i), recycledAt(nu, i), as.double(maxTerm),
                              TRUE, PACKAGE = "Tevarin")
                      })
                    })
  res <- atInfiniteRate(res, method, lam, nu, maxTerm, if (nativeFlag(log)) -Inf else 0)
  res <- beyondDoubles(res, a$rates, nu, function(x, t, v)
    .Call("Tevarin_dcompLogRate", x, t, v, Inf, log, PACKAGE = "Tevarin"), counts$value)
  res <- setAt(res, counts$high, if (nativeFlag(log)) -Inf else 0)
  shapeLike(setAt(res, counts$na, NA_real_), x, lam, nu)
}

#' @rdname CMP
#' @export
pcomp <- function(q, lam, nu, maxTerm = Inf, lower.tail = TRUE, log.p = FALSE,
                  method = c("logspace", "direct"), mu) {
  a <- distributionArgs(if (!missing(method)) method, maxTerm, q, "q", if (!missing(lam)) lam,
                        if (!missing(mu)) mu, nu, list(lower.tail = lower.tail, log.p = log.p))
  tailOf(a, maxTerm, lower.tail, log.p, sys.call())
}

# pcomp() on the arguments that distributionArgs() read.
tailOf <- function(a, maxTerm, lower.tail, log.p, caller = NULL) {
  method <- a$method
  q <- a$lead
  lam <- a$lam
  nu <- a$nu
  limits <- prepareCounts(if (is.double(q)) fuzzyFloor(q) else q, wide = method == "logspace")
  res <- callMethod(method, "Tevarin_pcomp", "Tevarin_pcompLog", lam, nu, maxTerm,
                    lower.tail, log.p, lead = limits$value, caller = caller, vanished = function(res) {
                      warnVanished(res, nativeFlag(log.p), function(i) {
                        .Call("Tevarin_pcompLog", recycledAt(limits$value, i),
                              recycledAt(lam, i), recycledAt(nu, i), as.double(maxTerm),
                              lower.tail, TRUE, PACKAGE = "Tevarin")
                      })
                    })
  whole <- if (nativeFlag(lower.tail)) 1 else 0
  res <- atInfiniteRate(res, method, lam, nu, maxTerm, if (nativeFlag(log.p)) base::log(1 - whole)
                                              else 1 - whole)
  res <- beyondDoubles(res, a$rates, nu, function(q, t, v)
    .Call("Tevarin_pcompLogRate", q, t, v, Inf, lower.tail, log.p, PACKAGE = "Tevarin"),
    limits$value)
  res <- setAt(res, limits$high, if (nativeFlag(log.p)) base::log(whole) else whole)
  shapeLike(setAt(res, limits$na, NA_real_), q, lam, nu)
}

#' @rdname CMP
#' @export
rcomp <- function(n, lam, nu, maxTerm = Inf, method = c("logspace", "direct"), mu) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  nu <- numberArgument(nu, "nu")
  rates <- ratesOf(if (!missing(lam)) lam, if (!missing(mu)) mu, nu, maxTerm)
  lam <- rates$lam
  if (length(n) != 1L) n <- length(n)
  if (is.numeric(n) && !is.na(n) && n > .Machine$integer.max)
    stop("'n' must not exceed 2147483647", call. = FALSE)
  # means whose rates lie beyond the doubles draw from their log rates
  beyond <- !is.null(rates$logLam) && any(lam == Inf & is.finite(rates$logLam), na.rm = TRUE)
  # A call that ends by an interrupt or an error has drawn some uniforms,
  # and its native frame writes the advanced state back as it unwinds;
  # R's interrupt and error conditions are signalled after that, so the
  # state from before the call put back then is the one that stays.
  draws <- streamKeptOnFailure(
    if (length(lam) == 1L && length(nu) == 1L) {
      # NA draws come from a table with NaN masses: the one pair failed
      if (beyond) .Call("Tevarin_rcompLogRate", n, rates$logLam, nu, Inf, PACKAGE = "Tevarin")
      else callMethod(method, "Tevarin_rcomp", "Tevarin_rcompLog", lam, nu, maxTerm,
                      lead = n, failed = anyNA)
    } else if (beyond) {
      .Call("Tevarin_rcompPairsLogRate", n, lam, rates$logLam, nu, Inf, PACKAGE = "Tevarin")
    } else {
      .Call("Tevarin_rcompPairs", n, lam, nu, as.double(maxTerm), PACKAGE = "Tevarin")
    })
  if (anyNA(draws)) warning("NAs produced", call. = FALSE)
  # the log-space draws come as doubles: integers where they all fit, as
  # rpois() gives them
  if (is.double(draws) && !any(draws > .Machine$integer.max, na.rm = TRUE))
    storage.mode(draws) <- "integer"
  draws
}
