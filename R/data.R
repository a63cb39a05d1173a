#' Airfreight breakage
#'
#' Ten shipments of cartons of 1,000 ampules sent by airfreight: how often
#' each carton was moved from one aircraft to another on its route, and how
#' many of its ampules arrived broken. The counts are under-dispersed
#' relative to the Poisson regression on `transfers` (variance below the
#' mean), the classic small example for CMP regression.
#'
#' @format A data frame with 10 rows and 2 integer columns:
#' \describe{
#'   \item{broken}{the number of broken ampules;}
#'   \item{transfers}{the number of transfers between aircraft.}
#' }
#' @source Kutner, M. H., Nachtsheim, C. J. and Neter, J. (2004).
#'   *Applied Linear Regression Models*, 4th ed. McGraw-Hill/Irwin.
#'   Analysed as a CMP regression by Sellers, K. F. and Shmueli, G. (2010),
#'   A flexible regression model for count data, *Annals of Applied
#'   Statistics* 4(2), 943-961.
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' coef(fit)
"freight"
