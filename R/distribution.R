#' The Conway-Maxwell-Poisson distribution
#'
#' Mass function, distribution function and random variates of the
#' Conway-Maxwell-Poisson distribution with rate `lam` and dispersion `nu`,
#' its normalising series truncated after the term `maxTerm`:
#' \deqn{P(X = x) = \frac{\lambda^x}{(x!)^\nu Z(\lambda, \nu)}, \qquad
#'   Z(\lambda, \nu) = \sum_{j=0}^{m} \frac{\lambda^j}{(j!)^\nu}.}{
#'   P(X = x) = lam^x / ((x!)^nu Z),  Z = sum_{j=0}^m lam^j / (j!)^nu.}
#'
#' `dcomp()` forms \eqn{\lambda^x}{lam^x} by one `pow()`, \eqn{x!} by the
#' left-to-right product and divides once by the product
#' \eqn{Z (x!)^\nu}{Z (x!)^nu}. `pcomp()` adds the masses at
#' \eqn{0, 1, \dots, q} in increasing order; the upper tail is `1` minus
#' that sum, and logarithms are taken of the finished values. Nothing is
#' clamped to \[0, 1\]: for a limit past `maxTerm` the lower tail sums masses
#' that Z does not contain and can exceed 1 (see Choosing `maxTerm`).
#'
#' `rcomp()` draws by inversion of the table of masses at
#' \eqn{0, \dots, m}: each draw takes exactly one uniform from R's generator
#' and returns the first count whose cumulative mass exceeds it, so
#' [set.seed()] reproduces the draws and `n` draws advance the stream by
#' exactly `n` uniforms. A uniform that no cumulative sum exceeds (rounding)
#' gives the largest count with a positive mass; where the table has no such
#' count (a `NaN` rate or dispersion) the draw is `NA`, with a warning.
#'
#' @section Arguments that are not whole counts:
#' * `dcomp()`: a non-integer `x` has mass 0 (`-Inf` on the log scale), with
#'   one warning per call; a count beyond the integer range (`Inf`
#'   included) has mass 0; an `NA` or `NaN` count gives `NA`.
#' * `pcomp()`: `q` is rounded down with [floor()]; `NA` or `NaN` gives `NA`;
#'   `q = Inf`, or a `q` above the integer range, gives the lower tail 1 and
#'   the upper tail 0; `q = -Inf` gives 0 and 1.
#' * `rcomp()`: an `n` of length above 1 means `length(n)` draws.
#'
#' @section Recycling:
#' `x` (or `q`), `lam` and `nu` are recycled to the longest length; if any
#' of them is empty the result is empty.
#'
#' @section Choosing `maxTerm`:
#' The series is cut after the term `maxTerm`: the distribution is that of X
#' given \eqn{X \le m}. A `maxTerm` well past the bulk makes this immaterial;
#' a too small one shows as a lower tail above 1 at limits past `maxTerm`
#' and as a mean `ycomp() / zcomp()` near `maxTerm`. Past \eqn{j = 170}
#' \eqn{j!} overflows, so the terms vanish (`nu > 0`) and large rates give
#' `Inf` or `NaN`.
#'
#' @section Errors:
#' A negative rate or dispersion is refused with "input 'lam' should be >= 0"
#' or "input 'nu' should be >= 0" (every rate is checked before any
#' dispersion); arguments of a type that is not numeric or logical with
#' "not compatible with requested type"; a flag, `maxTerm`, or a `lam`, `nu`
#' of `rcomp()` with a length other than one with "expecting a single
#' value"; a negative or `NA` `n` with "input 'n' should be >= 0".
#'
#' @param x,q Counts (for `dcomp()`) and upper limits (for `pcomp()`).
#' @param n Number of draws (or a vector whose length is the number).
#' @param lam Rates, non-negative; a single value for `rcomp()`.
#' @param nu Dispersions, non-negative; a single value for `rcomp()`.
#' @param maxTerm The index of the last term of the series, one whole
#'   number; 0 or less leaves \eqn{Z = 1}.
#' @param log,log.p If `TRUE`, natural logarithms of the probabilities.
#' @param lower.tail If `TRUE`, \eqn{P(X \le q)}{P(X <= q)}; otherwise
#'   \eqn{P(X > q)}.
#' @return `dcomp()` and `pcomp()`: a numeric vector of the recycled length.
#'   `rcomp()`: an integer vector of `n` counts. No attributes.
#' @seealso [zcomp()] for the series.
#' @examples
#' dcomp(0:4, lam = 2, nu = 1)          # the Poisson(2) masses
#' dcomp(0:4, lam = 2, nu = c(0.5, 2))  # over- and under-dispersed
#' pcomp(3, 2, 1.5)
#' pcomp(3, 2, 1.5, lower.tail = FALSE, log.p = TRUE)
#' set.seed(1)
#' table(rcomp(1000, 3, 1.2))
#' # A maxTerm that is far too small: Z stops at j = 2, so the lower tail
#' # at q = 3 is above 1
#' pcomp(3, 1, 1, maxTerm = 2)
#' @name CMP
NULL

#' @rdname CMP
#' @export
dcomp <- function(x, lam, nu, maxTerm = 100L, log = FALSE) {
  checkMaxTerm(maxTerm)
  counts <- prepareCounts(x)
  if (any(counts$nonint))
    warning(sprintf("non-integer x = %f", x[which(counts$nonint)[1L]]), call. = FALSE)
  res <- .Call("Tevarin_dcomp", counts$value, lam, nu, maxTerm, log,
               PACKAGE = "Tevarin")
  res <- setAt(res, counts$high, if (nativeFlag(log)) -Inf else 0)
  setAt(res, counts$na, NA_real_)
}

#' @rdname CMP
#' @export
pcomp <- function(q, lam, nu, maxTerm = 100L, lower.tail = TRUE, log.p = FALSE) {
  checkMaxTerm(maxTerm)
  limits <- prepareCounts(if (is.double(q)) floor(q) else q)
  res <- .Call("Tevarin_pcomp", limits$value, lam, nu, maxTerm, lower.tail,
               log.p, PACKAGE = "Tevarin")
  whole <- if (nativeFlag(lower.tail)) 1 else 0
  res <- setAt(res, limits$high, if (nativeFlag(log.p)) base::log(whole) else whole)
  setAt(res, limits$na, NA_real_)
}

#' @rdname CMP
#' @export
rcomp <- function(n, lam, nu, maxTerm = 100L) {
  checkMaxTerm(maxTerm)
  if (length(n) != 1L) n <- length(n)
  if (is.numeric(n) && !is.na(n) && n > .Machine$integer.max)
    stop("'n' must not exceed 2147483647", call. = FALSE)
  draws <- .Call("Tevarin_rcomp", n, lam, nu, maxTerm, PACKAGE = "Tevarin")
  if (anyNA(draws)) warning("NAs produced", call. = FALSE)
  draws
}
