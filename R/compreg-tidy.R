# Methods for the generics of the generics package (tidy, glance,
# augment) and for emmeans.  Both packages are only suggested: the methods
# are registered when they are loaded.

#' Tidy summaries of a CMP regression
#'
#' Methods for the [generics::tidy()], [generics::glance()] and
#' [generics::augment()] generics (the ones broom users call), available
#' when the generics package is installed.
#'
#' @param x A fit from [compreg()].
#' @param conf.int,conf.level Add Wald confidence limits `conf.low` and
#'   `conf.high` at that level.
#' @param exponentiate Give the coefficients and limits as `exp()` of
#'   themselves (rate or mean ratios, and nu ratios).
#' @param data The data of the fit (its model frame by default).
#' @param newdata New data; then `.fitted` (and `.se.fit`) only.
#' @param type.predict The `type` of [predict.compreg()] for `.fitted`.
#' @param type.residuals The `type` of [residuals.compreg()] for `.resid`.
#' @param se_fit Add `.se.fit`.
#' @param ... Unused.
#' @return A data frame. `tidy()`: one row per coefficient with `term`,
#'   `component` (`"lambda"` for the rate or mean part, `"nu"` for the
#'   dispersion), `estimate`, `std.error`, `statistic`, `p.value`.
#'   `glance()`: one row with `nu` (for a single dispersion), `logLik`,
#'   `AIC`, `BIC`, `deviance`, `df.residual`, `nobs`, `converged`.
#'   `augment()`: the data with `.fitted`, `.resid`, `.hat` and `.cooksd`.
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' fit <- compreg(broken ~ transfers, data = freight)
#' generics::tidy(fit, conf.int = TRUE)
#' generics::glance(fit)
#' generics::augment(fit)
#' @name compreg-tidy
NULL

#' @rdname compreg-tidy
#' @exportS3Method generics::tidy
tidy.compreg <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...) {
  s <- summary(x)$coefficients
  out <- data.frame(term = rownames(s),
                    component = rep(names(x$rank), x$rank),
                    estimate = s[, 1L], std.error = s[, 2L], statistic = s[, 3L],
                    p.value = s[, 4L], row.names = NULL, stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint(x, level = conf.level)
    out$conf.low <- ci[, 1L]
    out$conf.high <- ci[, 2L]
  }
  if (exponentiate) {
    out$estimate <- exp(out$estimate)
    if (conf.int) {
      out$conf.low <- exp(out$conf.low)
      out$conf.high <- exp(out$conf.high)
    }
  }
  out
}

#' @rdname compreg-tidy
#' @exportS3Method generics::glance
glance.compreg <- function(x, ...) {
  data.frame(nu = if (nuIsConstant(x)) x$nu[[1L]] else NA_real_,
             logLik = x$loglik, AIC = AIC(x), BIC = stats::BIC(x),
             deviance = deviance(x), df.residual = df.residual(x), nobs = nobs(x),
             converged = x$converged)
}

#' @rdname compreg-tidy
#' @exportS3Method generics::augment
augment.compreg <- function(x, data = model.frame(x), newdata = NULL,
                            type.predict = c("response", "link", "lambda", "nu"),
                            type.residuals = c("deviance", "pearson", "response", "quantile"),
                            se_fit = FALSE, ...) {
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    p <- predict(x, newdata, type = type.predict, se.fit = se_fit)
    if (se_fit) {
      out$.fitted <- unname(p$fit)
      out$.se.fit <- unname(p$se.fit)
    } else {
      out$.fitted <- unname(p)
    }
    return(out)
  }
  out <- as.data.frame(data)
  pad <- function(v) {
    v <- unname(v)
    if (length(v) == nrow(out)) return(v)
    # the data of the fit less the rows that na.omit dropped
    v[!is.na(v)]
  }
  p <- predict(x, type = type.predict, se.fit = se_fit)
  out$.fitted <- pad(if (se_fit) p$fit else p)
  if (se_fit) out$.se.fit <- pad(p$se.fit)
  out$.resid <- pad(residuals(x, type = type.residuals))
  out$.hat <- pad(hatvalues(x))
  out$.cooksd <- pad(cooks.distance(x))
  out
}

#' Support for emmeans
#'
#' With the emmeans package installed, `emmeans::emmeans(fit, ~ factor)`
#' works for [compreg()] fits: the estimated marginal means of the rate or
#' mean part, on the link scale (\eqn{\log\lambda}{log lam} or
#' \eqn{\log\mu}{log mu}) or, with `type = "response"`, back-transformed:
#' the mean \eqn{E[Y]} in the mean form, the rate \eqn{\lambda}{lam} in
#' the rate form. The mean of the rate form depends on \eqn{\nu}{nu} as
#' well, and its estimate is strongly correlated with the rate's, so for
#' marginal means on the count scale fit `param = "mean"`, where the mean
#' and \eqn{\nu}{nu} are orthogonal.
#'
#' @param object A fit from [compreg()].
#' @param trms,xlev,grid As emmeans passes them.
#' @param ... Passed on by emmeans.
#' @return What emmeans' `recover_data()` and `emm_basis()` methods return.
#' @examplesIf requireNamespace("emmeans", quietly = TRUE)
#' ff <- freight
#' ff$many <- factor(ff$transfers > 1)
#' fit <- compreg(broken ~ many, data = ff)
#' emmeans::emmeans(fit, ~ many, type = "response")
#' @name compreg-emmeans
NULL

#' @rdname compreg-emmeans
#' @exportS3Method emmeans::recover_data
recover_data.compreg <- function(object, ...) {
  emmeans::recover_data(object$call, delete.response(object$terms$lambda),
                        object$na.action, ...)
}

#' @rdname compreg-emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.compreg <- function(object, trms, xlev, grid, ...) {
  mf <- model.frame(trms, grid, na.action = na.pass, xlev = xlev)
  X <- model.matrix(trms, mf, contrasts.arg = object$contrasts$lambda)
  i <- partIndex(object, "lambda")
  V <- vcov(object)[i, i, drop = FALSE]
  misc <- list(tran = "log", inv.lbl = if (object$param == "mean") "mean" else "lambda")
  list(X = X, bhat = unname(coef(object)[i]), nbasis = matrix(NA), V = V,
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc)
}
