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
#'   `component` (`"lambda"` for the coefficients of log lam in the rate
#'   form, `"mu"` for those of log mu in the mean form, `"nu"` for those of
#'   log nu and `"zero"` for those of logit zprob), `estimate`, `std.error`, `statistic`, `p.value`.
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
                    component = rep(tidyComponents(x), x$rank),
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

# The parts of the model as tidy() names them: what each linear predictor
# is the logarithm (or, for the zero part, the logit) of.
tidyComponents <- function(x) {
  parts <- names(x$rank)
  parts[parts == "lambda" & x$param == "mean"] <- "mu"
  parts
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
#' works for [compreg()] fits. The reference grid is built from the model
#' frame stored in the fit, as emmeans does for [glm()] fits, so the
#' marginal means do not depend on where the data were (a fit made inside
#' a function from its argument works) nor on changes made to them after
#' the fit. (A formula with a function of a variable, such as `log(x)`,
#' needs the variable itself, which the model frame does not hold: then,
#' as for glm, the data are found again from the call, or given as
#' `data =`.)
#'
#' `mode` chooses what is averaged:
#' * `"cmp"` (the default): the linear predictor of `formula`, on the link
#'   scale (\eqn{\log\lambda}{log lam} or \eqn{\log\mu}{log mu}) or, with
#'   `type = "response"`, back-transformed: the mean \eqn{\mu}{mu} of the
#'   CMP part in the mean form, the rate \eqn{\lambda}{lam} in the rate
#'   form. With a zero part this is not the mean of the count: the column
#'   of the mean form is then labelled `cmp.mean`, with a note saying so.
#' * `"response"`: the mean of the count, \eqn{E[Y]}{E[Y]}, which is
#'   \eqn{(1 - \pi)\mu}{(1 - zprob) mu} for a zero-inflated fit (and the
#'   mean \eqn{\mu}{mu} of the CMP part otherwise, in the rate form a
#'   function of \eqn{\lambda}{lam} and \eqn{\nu}{nu}), averaged on the
#'   count scale (its column is `emmean`, with a note that says what it is),
#'   with delta-method standard errors from all the coefficients.
#' * `"zero"`, for a zero-inflated fit: the probability \eqn{\pi}{zprob} of
#'   a structural zero, on the logit scale or, with `type = "response"`,
#'   as a probability.
#'
#' In the rate form the mean depends on \eqn{\nu}{nu} as well, and its
#' estimate is strongly correlated with the rate's, so for marginal means
#' of the rate part on the count scale fit `param = "mean"`, where the mean
#' and \eqn{\nu}{nu} are orthogonal, or use `mode = "response"`.
#'
#' @param object A fit from [compreg()].
#' @param frame The data from which emmeans builds the reference grid: the
#'   model frame of the fit.
#' @param mode `"cmp"`, `"response"` or, for a zero-inflated fit, `"zero"`;
#'   see above.
#' @param trms,xlev,grid As emmeans passes them.
#' @param ... Passed on by emmeans.
#' @return What emmeans' `recover_data()` and `emm_basis()` methods return.
#' @examplesIf requireNamespace("emmeans", quietly = TRUE)
#' ff <- freight
#' ff$many <- factor(ff$transfers > 1)
#' fit <- compreg(broken ~ many, data = ff)
#' emmeans::emmeans(fit, ~ many, type = "response")
#' # the mean of the count, whatever the parameterisation
#' emmeans::emmeans(fit, ~ many, mode = "response")
#' @name compreg-emmeans
NULL

emmeansModes <- c("cmp", "response", "zero")

# The mode asked for, checked against the fit.
emmeansMode <- function(object, mode) {
  mode <- match.arg(mode, emmeansModes)
  if (mode == "zero" && !isZeroInflated(object))
    stop("mode = \"zero\" needs a fit with 'formulaZero'", call. = FALSE)
  mode
}

#' @rdname compreg-emmeans
#' @exportS3Method emmeans::recover_data
recover_data.compreg <- function(object, frame = object$model, mode = emmeansModes, ...) {
  # (a mode the fit cannot give is refused by emm_basis(): emmeans would
  # hide an error here behind its own message)
  mode <- match.arg(mode, emmeansModes)
  if (mode == "zero" && !isZeroInflated(object)) mode <- "cmp"
  # the mean of the count needs the variables of every part
  trms <- object$terms[[switch(mode, cmp = "lambda", zero = "zero", response = "full")]]
  emmeans::recover_data(object$call, delete.response(trms), object$na.action,
                        frame = frame, pwts = unname(object$prior.weights), ...)
}

#' @rdname compreg-emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.compreg <- function(object, trms, xlev, grid, mode = emmeansModes, ...) {
  mode <- emmeansMode(object, mode)
  zero <- isZeroInflated(object)
  if (mode == "response") return(responseBasis(object, grid))
  part <- if (mode == "zero") "zero" else "lambda"
  mf <- model.frame(trms, grid, na.action = na.pass, xlev = xlev)
  X <- model.matrix(trms, mf, contrasts.arg = object$contrasts[[part]])
  i <- partIndex(object, part)
  V <- vcov(object)[i, i, drop = FALSE]
  misc <- if (mode == "zero") list(tran = "logit", inv.lbl = "zprob")
          else list(tran = "log", inv.lbl = if (object$param == "rate") "lambda"
                                            else if (zero) "cmp.mean" else "mean")
  if (zero && mode == "cmp")
    misc$initMesg <- paste("Of the CMP part, not of the count; mode = \"response\"",
                           "gives the means of the count")
  list(X = X, bhat = unname(coef(object)[i]), nbasis = matrix(NA), V = V,
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc)
}

# The mean of the count at each row of the reference grid, as the
# estimates themselves (an identity model matrix, so that emmeans averages
# means, not their logarithms), with the delta-method covariance
# D V D' over all the coefficients, D being the gradient of the mean.
responseBasis <- function(object, grid) {
  cf <- coef(object)
  lp <- partPredict(object, grid, "lambda", cf[partIndex(object, "lambda")])
  gp <- partPredict(object, grid, "nu", cf[partIndex(object, "nu")])
  nu <- exp(gp$lp)
  rows <- rowMoments(lp$lp, nu, object$param, object$maxTerm)
  mean <- if (object$param == "mean") exp(lp$lp) else rows$mean
  D <- predictGradient(object, "response", lp$M, gp$M, nu, rows)
  if (isZeroInflated(object)) {
    zc <- cf[partIndex(object, "zero")]
    if (object$zeroBoundary == "all") zc[is.na(zc)] <- 0
    zp <- partPredict(object, grid, "zero", zc)
    pi <- stats::plogis(zp$lp)
    mean <- (1 - pi) * mean
    # log(1 - zprob) moves with the zero coefficients by -zprob z
    D <- cbind(D, -pi * zp$M)
  }
  D <- mean * D   # the gradient of the mean from that of its logarithm
  V <- vcov(object)
  V[is.na(V)] <- 0
  list(X = diag(1, length(mean)), bhat = unname(mean), nbasis = matrix(NA),
       V = D %*% V %*% t(D), dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = list(offset.mult = 0,
                   initMesg = if (isZeroInflated(object)) "Means of the count, (1 - zprob) mu"
                              else "Means of the count, E[Y]"))
}
