# Predictions with standard errors, and confidence intervals of the
# coefficients, for fitted CMP regressions.

#' Predictions from a CMP regression
#'
#' Standard errors come from the delta method with [vcov()] of the fit.
#' Every type but `"link"` is positive; its standard error is that of its
#' logarithm times the prediction, and its confidence interval the
#' exponential of the interval of the logarithm. The logarithm of the mean
#' moves with the coefficients by
#' \eqn{\partial\log\mu/\partial\beta = (V/\mu) x}{d log mu / d beta = (V / mu) x} and
#' \eqn{\partial\log\mu/\partial\gamma = -(C/\mu)\nu g}{d log mu / d gamma = -(C / mu) nu g}
#' in the rate form, and by \eqn{x}{x} in the mean form, where the log rate
#' moves by \eqn{(\mu/V) x}{(mu / V) x} and \eqn{(C/V)\nu g}{(C / V) nu g}
#' (\eqn{V}{V} the variance of \eqn{Y}{Y}, \eqn{C}{C} its covariance with
#' \eqn{\log Y!}{log Y!}). At the boundary \eqn{\nu = 0}{nu = 0}, and for
#' diverging coefficients, those are held fixed.
#'
#' @param object A fit from [compreg()].
#' @param newdata A data frame in which to look for the covariates; if
#'   omitted, the fitted observations (padded with `NA` under
#'   [na.exclude()]). A row with a missing covariate gives `NA`.
#' @param type `"link"`: the linear predictor of `formula`
#'   (\eqn{\log\lambda}{log lam} in the rate form, \eqn{\log\mu}{log mu} in
#'   the mean form, with the offset); `"response"`: the mean \eqn{E[Y]}
#'   (with a zero part, that of the mixture, \eqn{(1 - \pi) E[X]}{(1 - zprob) E[X]});
#'   `"lambda"`: the rate; `"nu"`: the dispersion; `"zero"`: the
#'   probability of a structural zero, for fits with `formulaZero` (its
#'   standard error and interval come from those of logit zprob).
#' @param se.fit `TRUE` for standard errors.
#' @param interval `"confidence"` for Wald confidence intervals at `level`.
#' @param level The confidence level.
#' @param ... Unused.
#' @return Without standard errors or intervals, a numeric vector, one value
#'   per row. With `interval = "confidence"`, a matrix with columns `fit`,
#'   `lwr` and `upr`. With `se.fit = TRUE`, a list of `fit` (the vector or
#'   the matrix), `se.fit` and `residual.scale` (1), as for [glm()].
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' nd <- data.frame(transfers = c(0:3, NA))
#' predict(fit, nd, type = "response", interval = "confidence")
#' predict(fit, nd, se.fit = TRUE)
#' @export
predict.compreg <- function(object, newdata, type = c("link", "response", "lambda", "nu", "zero"),
                            se.fit = FALSE, interval = c("none", "confidence"),
                            level = 0.95, ...) {
  type <- match.arg(type)
  interval <- match.arg(interval)
  if (isZeroInflated(object))
    return(predictZero(object, if (!missing(newdata)) newdata, type, se.fit, interval, level))
  if (type == "zero")
    stop("type = \"zero\" needs a fit with 'formulaZero'", call. = FALSE)
  cf <- coef(object)
  fitted <- missing(newdata) || is.null(newdata)
  if (fitted) {
    X <- model.matrix(object)
    G <- model.matrix(object, "nu")
    eta <- object$linear.predictors
    nu <- object$nu
  } else {
    lp <- partPredict(object, newdata, "lambda", cf[partIndex(object, "lambda")])
    gp <- partPredict(object, newdata, "nu", cf[partIndex(object, "nu")])
    X <- lp$M
    G <- gp$M
    eta <- lp$lp
    nu <- exp(gp$lp)
  }
  rowNames <- names(eta)
  need <- type == "response" || (type == "lambda" && object$param == "mean") ||
    ((se.fit || interval != "none") && type != "link" && type != "nu")
  rows <- if (fitted) list(lam = object$lambda, mean = object$fitted.values)
          else if (need) rowMoments(eta, nu, object$param, object$maxTerm)
  # the value, and for the positive types its logarithm
  logv <- switch(type,
                 link = eta,
                 nu = log(nu),
                 lambda = if (object$param == "rate") eta else log(rows$lam),
                 response = if (object$param == "mean") eta else log(rows$mean))
  value <- switch(type,
                  link = eta,
                  nu = nu,
                  lambda = if (object$param == "rate") exp(eta) else rows$lam,
                  response = if (object$param == "mean") exp(eta) else rows$mean)
  if (!se.fit && interval == "none") {
    value <- setNames(value, rowNames)
    return(if (fitted) napredict(object$na.action, value) else value)
  }
  if (fitted && (type == "response" || type == "lambda") &&
      !(type == "lambda" && object$param == "rate") &&
      !(type == "response" && object$param == "mean"))
    rows <- rowMoments(eta, nu, object$param, object$maxTerm)
  D <- predictGradient(object, type, X, G, nu, rows)
  V <- vcov(object)
  V[is.na(V)] <- 0
  se <- sqrt(pmax(rowSums((D %*% V) * D), 0))
  se[is.na(logv)] <- NA
  out <- if (type == "link") setNames(value, rowNames) else setNames(value, rowNames)
  seOut <- setNames(if (type == "link") se else value * se, rowNames)
  if (interval == "confidence") {
    z <- qnorm((1 + level) / 2)
    lo <- logv - z * se
    hi <- logv + z * se
    if (type != "link") {
      lo <- exp(lo)
      hi <- exp(hi)
    }
    out <- cbind(fit = out, lwr = lo, upr = hi)
    rownames(out) <- rowNames
  }
  if (fitted) {
    out <- napredict(object$na.action, out)
    seOut <- napredict(object$na.action, seOut)
  }
  if (!se.fit) return(out)
  list(fit = out, se.fit = seOut, residual.scale = 1)
}

# The derivative of the logarithm of the predicted value (of the value
# itself for "link") by the coefficients, one row per prediction.
predictGradient <- function(object, type, X, G, nu, rows) {
  zeroX <- 0 * X
  zeroG <- 0 * G
  if (type == "link") return(cbind(X, zeroG))
  if (type == "nu") return(cbind(zeroX, G))
  rate <- object$param == "rate"
  if ((type == "lambda" && rate) || (type == "response" && !rate)) return(cbind(X, zeroG))
  v <- rows$var
  cc <- rows$covLogFact * nu
  if (type == "response")  # rate form: log mu
    return(cbind((v / rows$mean) * X, (-cc / rows$mean) * G))
  # mean form: log lam
  cbind((rows$mean / v) * X, (cc / v) * G)
}

# The linear predictor of one part at new data, with the offsets of that
# part (the formula's offset() terms and, for the rate, the offset
# argument), and the model matrix.  Rows with missing covariates are kept
# and give NA.
partPredict <- function(object, newdata, part, coefs) {
  tt <- delete.response(object$terms[[part]])
  mf <- model.frame(tt, newdata, na.action = na.pass, xlev = object$xlevels[[part]])
  if (!is.null(cl <- attr(tt, "dataClasses"))) .checkMFClasses(cl, mf)
  M <- model.matrix(tt, mf, contrasts.arg = object$contrasts[[part]])
  lp <- if (ncol(M)) drop(M %*% coefs) else rep(0, nrow(M))
  off <- model.offset(mf)
  if (!is.null(off)) lp <- lp + off
  if (part == "lambda" && !is.null(object$call$offset))
    lp <- lp + eval(object$call$offset, newdata, environment(tt))
  list(lp = setNames(lp, rownames(M)), M = M)
}

#' Confidence intervals for the coefficients of a CMP regression
#'
#' Wald intervals (the default) from [vcov()], or profile-likelihood
#' intervals: the values of one coefficient at which the log-likelihood,
#' maximised over all the others, lies `qchisq(level, 1) / 2` below its
#' maximum.
#'
#' @param object A fit from [compreg()].
#' @param parm Coefficients, by name or position; all by default.
#' @param level The confidence level.
#' @param method `"wald"` or `"profile"`.
#' @param ... Unused.
#' @return A matrix with one row per coefficient and columns for the lower
#'   and upper limits. A coefficient at the boundary (`-Inf`) has the lower
#'   limit `-Inf`, and by Wald an upper one `NA`.
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight, param = "mean")
#' confint(fit)
#' confint(fit, method = "profile")
#' @export
confint.compreg <- function(object, parm, level = 0.95, method = c("wald", "profile"), ...) {
  method <- match.arg(method)
  if (method == "profile" && isZeroInflated(object))
    stop("profile intervals are not available for zero-inflated fits; ",
         "use method = \"wald\"", call. = FALSE)
  cf <- coef(object)
  if (missing(parm)) parm <- seq_along(cf)
  if (is.character(parm)) parm <- match(parm, names(cf))
  if (anyNA(parm) || any(parm < 1 | parm > length(cf)))
    stop("'parm' names no coefficient of the fit", call. = FALSE)
  a <- (1 - level) / 2
  out <- matrix(NA_real_, length(parm), 2L,
                dimnames = list(names(cf)[parm], sprintf("%s %%", format(100 * c(a, 1 - a),
                                                                         trim = TRUE,
                                                                         digits = 3L))))
  se <- sqrt(diag(vcov(object)))[parm]
  z <- qnorm(1 - a)
  if (method == "wald") {
    out[, 1L] <- cf[parm] - z * se
    out[, 2L] <- cf[parm] + z * se
    out[is.infinite(cf[parm]) & cf[parm] < 0, 1L] <- -Inf
    return(out)
  }
  for (i in seq_along(parm)) out[i, ] <- profileLimits(object, parm[[i]], z, se[[i]])
  out
}

# The two profile-likelihood limits of coefficient j at the normal quantile z.
profileLimits <- function(object, j, z, se) {
  shards <- fitShards(object)
  p <- object$rank[["lambda"]]
  q <- object$rank[["nu"]]
  scale <- if (q && nuIsConstant(object)) "nu" else "log"
  model <- list(param = object$param, p = p, q = q, maxTerm = object$maxTerm, scale = scale)
  cf <- coef(object)
  theta <- unname(cf)
  if (scale == "nu") theta[p + 1L] <- exp(theta[p + 1L])
  fixed <- seq_along(theta) == j
  ctrl <- modifyList(object$control, list(trace = FALSE))
  est <- cf[[j]]
  # signed root of the likelihood-ratio statistic at cf[j] = v
  root <- function(v) {
    th <- theta
    th[j] <- if (scale == "nu" && j == p + 1L) exp(v) else v
    fit <- tryCatch(suppressWarnings(compregNewton(th, shards, model, ctrl, fixed)),
                    error = function(e) NULL)
    if (is.null(fit)) return(sign(v - est) * Inf)
    sign(v - est) * sqrt(max(2 * (object$loglik - fit$at$ll), 0))
  }
  if (is.na(se) || !is.finite(se) || se == 0) se <- max(abs(est), 1) / 10
  limit <- function(dir) {
    if (!is.finite(est)) return(if (dir < 0) -Inf else NA_real_)
    profileLimit(root, est, se, dir, z)
  }
  c(limit(-1), limit(1))
}

# Where the signed root `root(v)` of a likelihood-ratio statistic reaches z
# on the side `dir` (-1 or 1) of the estimate `est`: steps doubling from 2 se
# until one is past it (dir * Inf when none is within `tries`, or -Inf as
# soon as a lower step passes `floor`), an outer point where the likelihood
# cannot be formed (an infinite root) narrowed by bisection, then uniroot()
# between the last point inside and the first outside.
profileLimit <- function(root, est, se, dir, z, tries = 30L, floor = -Inf,
                         tol = 1e-8 * (1 + abs(est))) {
  step <- se
  inner <- est
  for (k in seq_len(tries)) {
    outer <- est + dir * 2 * step
    r <- root(outer)
    if (abs(r) >= z) break
    inner <- outer
    step <- step * 2
    if (dir < 0 && outer < floor) return(-Inf)
  }
  if (abs(r) < z) return(dir * Inf)
  if (is.infinite(r)) {
    for (k in 1:40) {
      mid <- (inner + outer) / 2
      rm <- root(mid)
      if (is.finite(rm) && abs(rm) >= z) break
      if (is.finite(rm)) inner <- mid else outer <- mid
    }
    outer <- mid
  }
  uniroot(function(v) abs(root(v)) - z, sort(c(inner, outer)), tol = tol)$root
}
