# Diagnostic plots of a fitted CMP regression, in base graphics.

#' Diagnostic plots of a CMP regression
#'
#' Two panels: a hanging rootogram, where a bar of height
#' \eqn{\sqrt{\mathrm{observed}}}{sqrt(observed)} frequency of each count
#' hangs from the curve of \eqn{\sqrt{\mathrm{expected}}}{sqrt(expected)}
#' frequencies (the sum over the rows of their fitted probabilities of that
#' count, weighted), so that misfit shows as bars ending away from 0; and a
#' normal Q-Q plot of the randomised quantile residuals of
#' [residuals.compreg()].
#'
#' @param x A fit from [compreg()].
#' @param which The panels: 1, the rootogram; 2, the Q-Q plot.
#' @param ... Passed to the plotting functions of the panels.
#' @return `x`, invisibly.
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' set.seed(1)
#' plot(fit)
#' @export
plot.compreg <- function(x, which = 1:2, ...) {
  which <- intersect(which, 1:2)
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  if (1L %in% which) {
    k <- 0:max(x$y)
    w <- x$prior.weights
    observed <- vapply(k, function(j) sum(w[x$y == j]), 0)
    expected <- vapply(k, function(j)
      sum(w * rowMass(x, j)), 0)
    top <- sqrt(expected)
    bottom <- top - sqrt(observed)
    graphics::plot(range(k) + c(-0.5, 0.5), range(c(0, bottom, top)), type = "n",
                   xlab = "count", ylab = "sqrt(frequency)", main = "Hanging rootogram", ...)
    graphics::rect(k - 0.45, bottom, k + 0.45, top, col = "grey80", border = "grey40")
    graphics::lines(k, top, type = "b", pch = 19, col = "red3")
    graphics::abline(h = 0, lty = 2)
  }
  if (2L %in% which) {
    r <- stats::na.omit(residuals(x, type = "quantile"))
    stats::qqnorm(r, main = "Normal Q-Q plot of quantile residuals", ...)
    stats::qqline(r, lty = 2)
  }
  invisible(x)
}
