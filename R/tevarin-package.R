#' Tevarin: the Conway-Maxwell-Poisson distribution by exactly truncated series
#'
#' The Conway-Maxwell-Poisson (CMP) distribution with rate `lam` and
#' dispersion `nu` gives a count \eqn{x \ge 0} the probability
#' \deqn{P(X = x) = \frac{\lambda^x}{(x!)^\nu Z(\lambda, \nu)},
#'   \qquad Z(\lambda, \nu) = \sum_{j \ge 0} \frac{\lambda^j}{(j!)^\nu}.}{
#'   P(X = x) = lam^x / ((x!)^nu Z(lam, nu)),  Z(lam, nu) = sum_j lam^j / (j!)^nu.}
#' `nu < 1` is over-dispersed, `nu = 1` is the Poisson distribution and
#' `nu > 1` is under-dispersed; `nu = 0` with `lam < 1` is the geometric
#' distribution.
#'
#' Every series is summed term by term for \eqn{j = 0, \dots, m}, `m` being
#' the truncation index `maxTerm` that the caller passes in; the package
#' never judges convergence itself. The sums are formed in one fixed order of
#' IEEE-754 double operations, so every result is reproducible to the last
#' bit.
#'
#' @section Functions:
#' * [zcomp()], [ycomp()], [wcomp()]: the series Z, Y and W.
#' * [dcomp()], [pcomp()], [rcomp()]: mass function, distribution function
#'   and random variates.
#'
#' @keywords internal
#' @useDynLib Tevarin
#' @importFrom Rcpp evalCpp
"_PACKAGE"
