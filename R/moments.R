#' Moments of the truncated Conway-Maxwell-Poisson distribution
#'
#' For each rate and dispersion, the mean of \eqn{X}, its variance and the
#' mean of \eqn{\log X!}{log(X!)} under the distribution truncated at `maxTerm`
#' (\eqn{X \le m}{X <= m}), formed from the series of [zcomp()]:
#' * `ecomp()` is \eqn{Y / Z}, `ycomp() / zcomp()`;
#' * `elogfact()` is \eqn{W / Z}, `wcomp() / zcomp()`;
#' * `vcomp()` sums the companion series
#'   \eqn{V = \sum_{j=1}^{m} j^2 \lambda^j / (j!)^\nu}{V = sum_{j=1}^m j^2 lam^j / (j!)^nu}
#'   with the running factorial and power that Z, Y and W use (the numerator
#'   of term \eqn{j} is \eqn{(j \cdot j) \cdot \lambda^j}{(j * j) * lam^j},
#'   the power being the running product), and returns
#'   `second - mean * mean` with `second = V / Z` and `mean = Y / Z`, the
#'   square rounded before the subtraction. Where the variance is small
#'   against the squared mean (a large `nu`) this difference loses relative
#'   accuracy, and it can come out slightly negative.
#'
#' Each series is summed in full for every element, in the fixed order of
#' [zcomp()], so the results are reproducible to the last bit. Unlike the
#' series functions, these validate their parameters as [dcomp()] does: a
#' negative rate or dispersion is an error ("input 'lam' should be >= 0" or
#' "input 'nu' should be >= 0", every rate checked before any dispersion),
#' while `NaN` and `Inf` pass and give what the series give. `lam` and `nu`
#' are recycled to the longer length; if either is empty the result is empty.
#' A `maxTerm` of 0 or less leaves the count 0 alone (mean and variance 0).
#'
#' With `method = "logspace"` the moments come from the log-space sums: the
#' means are Y / Z and W / Z, the variance is the sum of
#' \eqn{(j - c)^2 t_j}{(j - c)^2 t_j} about the mode \eqn{c} over Z less the
#' squared distance of the mean from \eqn{c}, which keeps its digits where
#' the variance is small against the squared mean.
#'
#' @inheritSection tailcomp Choosing `maxTerm`
#' @inheritSection series The log-space method
#'
#' @param lam Rates, non-negative.
#' @param nu Dispersions, non-negative.
#' @inheritParams series
#' @param mu Means, in place of `lam` (with `maxTerm = Inf` only): the
#'   rate is [lamcomp()]`(mu, nu)`, carried as its logarithm where it lies
#'   beyond the largest double (`mu = 1e4` at `nu = 100`, a rate of about
#'   1e400), so that such means have their masses, tails, quantiles, draws
#'   and moments as any other.
#' @return A numeric vector of the common length of `lam` and `nu`,
#'   with the names, `dim` and `dimnames` of the first argument of that
#'   length (as [dpois()] keeps them).
#' @seealso [zcomp()] for the series, [tailcomp()] for the truncation.
#' @examples
#' ecomp(3, c(0.5, 1, 2))          # the mean falls as nu grows
#' vcomp(3, c(0.5, 1, 2))          # over-, equi- and under-dispersed
#' ecomp(4, 1); vcomp(4, 1)        # Poisson: both 4
#' ecomp(0.5, 0)                   # geometric: lam / (1 - lam) = 1
#' ecomp(mu = 7, nu = 0.3)         # 7: the mean instead of the rate
#' elogfact(3, 1.2)
#' @name moments
NULL

#' @rdname moments
#' @export
ecomp <- function(lam, nu, maxTerm = Inf, method = c("logspace", "direct"), mu) {
  momentByMethod("mean", if (!missing(lam)) lam, nu, maxTerm, if (!missing(method)) method,
                 if (!missing(mu)) mu)
}

#' @rdname moments
#' @export
vcomp <- function(lam, nu, maxTerm = Inf, method = c("logspace", "direct"), mu) {
  momentByMethod("var", if (!missing(lam)) lam, nu, maxTerm, if (!missing(method)) method,
                 if (!missing(mu)) mu)
}

#' @rdname moments
#' @export
elogfact <- function(lam, nu, maxTerm = Inf, method = c("logspace", "direct"), mu) {
  momentByMethod("meanLogFact", if (!missing(lam)) lam, nu, maxTerm, if (!missing(method)) method,
                 if (!missing(mu)) mu)
}

#' Is `maxTerm` large enough? The last term of the series
#'
#' `tailcomp()` gives, for each rate and dispersion, the last term that the
#' series Z really contains, relative to Z: the term at \eqn{j = m}
#' (`maxTerm`), or at \eqn{j = 170} when `nu > 0` and `maxTerm > 170`
#' (past 170 the factorial overflows and every term is 0, which cuts the
#' series there whatever `maxTerm` says). It is the mass of that count,
#' `dcomp(j, lam, nu, maxTerm)` bit for bit (1 for `maxTerm <= 0`), and `NA`
#' where Z is not finite. Parameters are validated and recycled as in
#' [ecomp()]. With `method = "logspace"` the series has no cut at 170, and
#' `maxTerm = Inf` (nothing left out beyond the proven \eqn{2^{-60}} of Z)
#' gives 0.
#'
#' @section Choosing `maxTerm`:
#' The default, `maxTerm = Inf`, is the distribution itself; a `maxTerm` is
#' needed only for the truncated series. With `maxTerm` = \eqn{m} the
#' distribution is that of \eqn{X} given \eqn{X \le m}{X <= m}: its masses,
#' tails, quantiles and moments are those of the truncated distribution. The
#' cut is immaterial when the untruncated distribution has no appreciable
#' mass above \eqn{m}: `pcomp(m, lam, nu, lower.tail = FALSE)`, with the
#' defaults, below about 1e-16. Within the truncated series, a too small
#' `maxTerm` shows in three ways:
#' * the last term that Z really contains is not negligible against Z:
#'   `tailcomp(lam, nu, maxTerm)`, that term divided by Z (see the rule of
#'   thumb), is above the double precision `.Machine$double.eps`;
#' * a lower tail past the cut exceeds 1 by more than a few units in the last
#'   place: `pcomp(maxTerm + 1, lam, nu, maxTerm) - 1` (nothing is clamped);
#' * the mean `ycomp(lam, nu, maxTerm) / zcomp(lam, nu, maxTerm)` is close to
#'   `maxTerm`.
#'
#' With the direct method a larger `maxTerm` is not always safer.
#' \eqn{j!} overflows from \eqn{j = 171}, so for `nu > 0` every later term,
#' and every mass past \eqn{x = 170}, is 0 while \eqn{\lambda^j}{lam^j} is
#' finite, and `NaN` once the power overflows too (for `lam > 1` from about
#' \eqn{j = 709.78 / \log\lambda}{j = 709.78 / log(lam)}), which makes the
#' series and the moments `NaN` (`nu = 0` makes the series `Inf`).
#' [wcomp()] and [elogfact()] are `NaN` for every `maxTerm >= 171`, the
#' factor \eqn{\log(j!)}{log(j!)} being `Inf`. The log-space method has
#' none of these limits; see [Tevarin] for the whole numerical range.
#'
#' @section Rule of thumb:
#' Let \eqn{r} be `lam / (j + 1)^nu`, the ratio of the first omitted term
#' to the last one kept; past the mode the terms fall at least that fast.
#' When \eqn{r < 1}, the omitted rest of the series is at most
#' `tailcomp()` \eqn{\cdot\, r / (1 - r)}{* r / (1 - r)} of Z. So `maxTerm`
#' is large enough when `tailcomp()` is below `1e-16` and \eqn{r} is at most
#' 1/2: the truncation then
#' changes Z, and with it the masses, tails and moments, by less than their
#' rounding. A larger value
#' says that `maxTerm` cuts the distribution: raise it. For `nu > 0` a
#' `tailcomp()` still large at `maxTerm > 170` cannot be mended by a larger
#' `maxTerm`, since the series end at 170 (for example `lam = 10`,
#' `nu = 0.5`, where the term at 170 is about `1e-6` of Z).
#'
#' @inheritParams moments
#' @return A numeric vector of the common length of `lam` and `nu`,
#'   with the names, `dim` and `dimnames` of the first argument of that
#'   length (as [dpois()] keeps them).
#' @seealso [zcomp()], [dcomp()].
#' @examples
#' tailcomp(3, 1.2, 100)           # far below 1e-16: maxTerm = 100 is ample
#' sapply(c(20, 30, 40), function(m) tailcomp(10, 1, m))  # raising maxTerm
#' tailcomp(10, 0.5, 300)          # about 1e-6: cut at 170 by the factorial
#' tailcomp(100, 1, 160)           # NA: Z is Inf
#' @export
tailcomp <- function(lam, nu, maxTerm = Inf, method = c("logspace", "direct")) {
  method <- pickMethod(if (!missing(method)) method, maxTerm)
  lam <- numberArgument(lam, "lam")
  nu <- numberArgument(nu, "nu")
  res <- if (method == "direct") .Call("Tevarin_tailcomp", lam, nu, maxTerm, PACKAGE = "Tevarin")
         else if (maxTerm == Inf)  # nothing is left out past the proven bound; NaN stays NaN
           atInfiniteRate(.Call("Tevarin_logZ", lam, nu, Inf, PACKAGE = "Tevarin") * 0,
                          method, lam, nu, maxTerm, 0)
         else dcomp(max(trunc(maxTerm), 0), lam, nu, maxTerm, method = "logspace")
  shapeLike(res, lam, nu)
}

# One moment by either method: the direct routine, or a column of
# cmpMoments().
momentByMethod <- function(column, lam, nu, maxTerm, method, mu) {
  method <- pickMethod(method, maxTerm)
  nu <- numberArgument(nu, "nu")
  rates <- ratesOf(lam, mu, nu, maxTerm)
  lam <- rates$lam
  direct <- c(mean = "Tevarin_ecomp", var = "Tevarin_vcomp", meanLogFact = "Tevarin_elogfact")
  # The mean Y / Z is at least lam / 2 and cannot vanish.  E[log X!] = W / Z
  # vanishes with W (pow(2, nu) overflows); the variance Y2 / Z - (Y / Z)^2
  # cancels to 0 where the distribution is nearly the two points 0 and 1
  # and the mean rounds to 1 (lam = 1e20, nu = 2000: the variance is 1e-20).
  vanished <- switch(column, mean = NULL,
    var = vanishedAgainst(lam, nu, function(l, v) log(cmpMoments(l, v, maxTerm)$var),
                          why = "the difference of its moments cancelled"),
    meanLogFact = vanishedAgainst(lam, nu,
                                  function(l, v) log(cmpMoments(l, v, maxTerm)$meanLogFact)))
  res <- callMethod(method, direct[[column]],
                    function(lam, nu, maxTerm) cmpMoments(lam, nu, maxTerm)[[column]],
                    lam, nu, maxTerm, vanished = vanished)
  # at lam = Inf the counts run off to infinity, and so do the moments; a
  # mean whose rate lies beyond the doubles has its moments from log lam
  res <- atInfiniteRate(res, method, lam, nu, maxTerm, Inf)
  res <- beyondDoubles(res, rates, nu, function(t, v) cmpMoments(t, v, Inf, TRUE)[[column]])
  shapeLike(res, lam, nu)
}

# Moments of the CMP distribution, truncated at maxTerm (or untruncated for
# Inf), by the log-space method: a data.frame with one row per element of
# the recycled lam and nu and the columns
#   logZ         log Z,
#   mean, var    E[X] and Var X,
#   meanLogFact  E[log X!],
#   varLogFact   Var(log X!),
#   covLogFact   Cov(X, log X!).
# The second-order moments come from sums about the mode, so they keep
# their digits where the variance is small against the squared mean.
# Rates and dispersions must be non-negative; an untruncated series that
# does not converge (nu = 0 with lam >= 1) is refused.  With `logRate`,
# `lam` holds the logarithms of the rates (of any sign): the moments are
# those at exp(lam) where that is a double, bit for bit, and beyond the
# doubles they are summed from log lam.
cmpMoments <- function(lam, nu, maxTerm = Inf, logRate = FALSE) {
  maxTerm <- logspaceMaxTerm(maxTerm)
  m <- if (logRate) .Call("Tevarin_momentsLogRate", lam, nu, maxTerm, PACKAGE = "Tevarin")
       else .Call("Tevarin_moments", lam, nu, maxTerm, PACKAGE = "Tevarin")
  n <- length(m) %/% 6L
  cols <- c("logZ", "mean", "var", "meanLogFact", "varLogFact", "covLogFact")
  out <- lapply(seq_along(cols), function(k) m[(k - 1L) * n + seq_len(n)])
  names(out) <- cols
  structure(out, class = "data.frame", row.names = .set_row_names(n))
}
