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
#' \eqn{Z} normalises the mass function ([dcomp()]); `Y / Z` is the mean of
#' \eqn{X} and `W / Z` the mean of \eqn{\log X!}{log(X!)} under the
#' distribution truncated at `maxTerm`.
#'
#' Each sum carries a running factorial and a running power through its
#' loop and adds its terms one at a time in increasing \eqn{j}, each term
#' being its numerator divided by `pow(j!, nu)`; the result is the same to
#' the last bit on every platform whose C library gives the same `pow()` and
#' `log()`. The rates and dispersions are not validated: negative, infinite
#' and `NaN` values are summed as they come (`zcomp(-1, 1)` is
#' \eqn{e^{-1}}{exp(-1)}).
#'
#' @section Recycling:
#' `lam` and `nu` are recycled to the longer of their lengths; if either is
#' empty the result is empty. (Called directly, the native entry points
#' recycle a shorter `nu` to the length of `lam`, ignore the extra elements of
#' a longer one, and refuse an empty `nu` next to a non-empty `lam`.)
#'
#' @inheritSection tailcomp Choosing `maxTerm`
#' @inheritSection tailcomp Rule of thumb
#'
#' @section Errors:
#' * "'maxTerm' must be a single number", "'maxTerm' must not be NA",
#'   "'maxTerm' must lie between -2147483647 and 2147483647": `maxTerm` of a
#'   length other than one, not numeric or logical, `NA`, or out of range.
#' * "not compatible with requested type": `lam` or `nu` not logical,
#'   integer, double, complex or raw (complex values lose their imaginary
#'   parts with R's warning).
#' * "input 'lam' has more than 2147483647 elements", and the same for `nu`.
#'
#' @section The log-space method:
#' `method = "logspace"` (see [Tevarin]) sums the same truncated series on
#' the log scale, where nothing overflows. `maxTerm = Inf` is the
#' untruncated distribution; it is refused for a series that does not
#' converge (`nu = 0` with `lam >= 1`). The rates and dispersions are then
#' validated (non-negative: "input 'lam' should be >= 0"), and `NaN` or
#' infinite ones give `NaN`. With the direct method the functions warn,
#' naming the log-space method, where a result is `Inf` or `NaN` for finite
#' non-negative parameters or the series lost its terms past
#' \eqn{j = 170}.
#'
#' @param lam Rates: a numeric vector (not validated by the direct method).
#' @param nu Dispersions: a numeric vector (not validated by the direct
#'   method), recycled with `lam`.
#' @param maxTerm `Inf` (the default) for the untruncated distribution, or
#'   the index of the last term of the series, one whole number (a fraction
#'   is truncated toward zero); 0 or less leaves only the term \eqn{j = 0}
#'   (\eqn{Z = 1}).
#' @param method `"logspace"` (on the log scale, for the whole parameter
#'   range) or `"direct"` (the terms as doubles, bit for bit). By default
#'   the log-space method when `maxTerm` is `Inf` and the direct one when it
#'   is a number; `"direct"` with `maxTerm = Inf` is an error.
#' @param log If `TRUE`, the natural logarithms of the series: with the
#'   log-space method log Z, log Y and log W, which stay finite where the
#'   series overflow; with the direct method the logarithm of the direct
#'   value.
#' @return A numeric vector of the common length of `lam` and `nu` (empty if
#'   either is empty), with the names, `dim` and `dimnames` of the first argument of that
#'   length (as [dpois()] keeps them). Overflow gives `Inf` and invalid
#'   operations `NaN`, never an error.
#' @seealso [dcomp()] for the mass function, [ecomp()] for the moments,
#'   [Tevarin] for the distribution.
#' @examples
#' zcomp(c(0, 1, 2), 1)                 # 1, e, e^2: the Poisson case
#' ycomp(2, 1) / zcomp(2, 1)            # the mean, 2 for the Poisson
#' nu <- c(0.5, 1, 2)                  # over-, equi- and under-dispersed
#' ycomp(2, nu) / zcomp(2, nu)          # means
#' wcomp(2, nu) / zcomp(2, nu)          # means of log(X!)
#' # A maxTerm far too small: the mean is cut at the last term ...
#' ycomp(10, 1, maxTerm = 5) / zcomp(10, 1, maxTerm = 5)
#' # ... which is not negligible against Z
#' dcomp(5, 10, 1, maxTerm = 5)
#' # A maxTerm too large: 3^j overflows from j = 647, j! from j = 171
#' zcomp(3, 1, maxTerm = 1000)
#' wcomp(3, 1, maxTerm = 171)
#' # ... which the log-space method sums in full, truncated or (the
#' # default) not
#' zcomp(3, 1, maxTerm = 1000, method = "logspace")
#' wcomp(3, 1)
#' zcomp(100, 1, log = TRUE)             # 100
#' @name series
NULL

#' @rdname series
#' @export
zcomp <- function(lam, nu, maxTerm = Inf, method = c("logspace", "direct"), log = FALSE) {
  seriesByMethod("Z", lam, nu, maxTerm, if (!missing(method)) method, log)
}

#' @rdname series
#' @export
ycomp <- function(lam, nu, maxTerm = Inf, method = c("logspace", "direct"), log = FALSE) {
  seriesByMethod("Y", lam, nu, maxTerm, if (!missing(method)) method, log)
}

#' @rdname series
#' @export
wcomp <- function(lam, nu, maxTerm = Inf, method = c("logspace", "direct"), log = FALSE) {
  seriesByMethod("W", lam, nu, maxTerm, if (!missing(method)) method, log)
}

# A series by either method; `series` is "Z", "Y" or "W".  The direct entry
# points recycle only a shorter nu, so the rates are recycled here; the
# log-space ones recycle both and return logarithms.
seriesByMethod <- function(series, lam, nu, maxTerm, method, log) {
  method <- pickMethod(method, maxTerm)
  checkLogFlag(log)
  lam <- numberArgument(lam, "lam")
  nu <- numberArgument(nu, "nu")
  onLogScale <- method == "logspace"
  v <- callMethod(method, paste0("Tevarin_", series), paste0("Tevarin_log", series),
                  if (onLogScale) lam else recycleRates(lam, nu), nu, maxTerm)
  v <- if (log == onLogScale) v else if (log) base::log(v) else exp(v)
  # at lam = Inf the series diverge
  shapeLike(atInfiniteRate(v, method, lam, nu, maxTerm, Inf), lam, nu)
}
