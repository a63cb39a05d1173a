#' The CMP normalising series and its companions
#'
#' `zcomp()`, `ycomp()` and `wcomp()` sum, for each rate and dispersion, the
#' three series of the Conway-Maxwell-Poisson distribution up to and
#' including the term \eqn{j = m} (`maxTerm`):
#' \deqn{Z = \sum_{j=0}^{m} \frac{\lambda^j}{(j!)^\nu}, \quad
#'   Y = \sum_{j=0}^{m} j \frac{\lambda^j}{(j!)^\nu}, \quad
#'   W = \sum_{j=0}^{m} \log(j!) \frac{\lambda^j}{(j!)^\nu}.}{
#'   Z = sum_{j=0}^m lam^j / (j!)^nu,  Y = sum_{j=0}^m j lam^j / (j!)^nu,
#'   W = sum_{j=0}^m log(j!) lam^j / (j!)^nu.}
#' `Y / Z` is the mean and `W / Z` the mean of \eqn{\log X!}{log(X!)} under
#' the distribution truncated at `maxTerm`.
#'
#' Each sum carries a running factorial and a running power through its
#' loop and adds its terms one at a time in increasing \eqn{j}; the result is
#' the same to the last bit on every platform whose C library gives the same
#' `pow()` and `log()`. The rates and dispersions are not validated: negative,
#' infinite and `NaN` values are summed as they come.
#'
#' @section Choosing `maxTerm`:
#' The series are cut after the term `maxTerm` and never stopped early. The
#' cut is harmless when the last term is negligible against the sum; a
#' `ycomp() / zcomp()` near `maxTerm` says that the distribution has been
#' cut in its bulk. Beyond the range of doubles the sums become `Inf` or
#' `NaN`: \eqn{j!} overflows from \eqn{j = 171}, so every term past 170 is 0
#' for `nu > 0` (and `NaN` once its numerator overflows too), and `wcomp()`
#' is `NaN` for every `maxTerm >= 171`.
#'
#' @param lam Rates: a numeric vector.
#' @param nu Dispersions: a numeric vector, recycled with `lam` to the
#'   longer length.
#' @param maxTerm The index of the last term summed, one whole number; a
#'   value of 0 or less leaves only the \eqn{j = 0} term (`Z = 1`,
#'   `Y = W = 0`).
#' @return A numeric vector of the common length of `lam` and `nu` (empty if
#'   either is empty), without attributes.
#' @seealso [dcomp()] for the mass function.
#' @examples
#' zcomp(c(0, 1, 2), 1, maxTerm = 30)   # 1, e, e^2
#' ycomp(2, 1) / zcomp(2, 1)            # the mean, 2 for the Poisson
#' wcomp(3, c(0.5, 1, 2)) / zcomp(3, c(0.5, 1, 2))
#' # A maxTerm far too small: the mean is cut at the last term
#' ycomp(10, 1, maxTerm = 5) / zcomp(10, 1, maxTerm = 5)
#' @name series
NULL

#' @rdname series
#' @export
zcomp <- function(lam, nu, maxTerm = 100L) {
  checkMaxTerm(maxTerm)
  .Call("Tevarin_Z", recycleRates(lam, nu), nu, maxTerm, PACKAGE = "Tevarin")
}

#' @rdname series
#' @export
ycomp <- function(lam, nu, maxTerm = 100L) {
  checkMaxTerm(maxTerm)
  .Call("Tevarin_Y", recycleRates(lam, nu), nu, maxTerm, PACKAGE = "Tevarin")
}

#' @rdname series
#' @export
wcomp <- function(lam, nu, maxTerm = 100L) {
  checkMaxTerm(maxTerm)
  .Call("Tevarin_W", recycleRates(lam, nu), nu, maxTerm, PACKAGE = "Tevarin")
}
