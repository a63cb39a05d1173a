# Methods for fitted CMP regressions.

# The coefficients of one part: "lambda" (beta) or "nu" (gamma).
partIndex <- function(object, part) {
  p <- object$rank[["lambda"]]
  if (part == "lambda") seq_len(p) else p + seq_len(object$rank[["nu"]])
}

# TRUE when the dispersion model is a single intercept, so that nu itself
# is one parameter worth reporting on its own scale.
nuIsConstant <- function(object) {
  tt <- object$terms$nu
  object$rank[["nu"]] == 1L && attr(tt, "intercept") == 1L && !length(attr(tt, "term.labels"))
}

#' @export
print.compreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cf <- coef(x)
  show <- function(v) {
    if (length(v)) print.default(format(v, digits = digits), print.gap = 2L, quote = FALSE)
    else cat("(none)\n")
  }
  cat("Rate coefficients (log lam):\n")
  show(cf[partIndex(x, "lambda")])
  cat("\nDispersion coefficients (log nu):\n")
  show(cf[partIndex(x, "nu")])
  if (nuIsConstant(x)) cat("nu =", format(x$nu[[1L]], digits = digits), "\n")
  cat("\nLog-likelihood:", format(x$loglik, digits = digits + 2L), "on",
      length(cf), "Df\n")
  if (!x$converged) cat("The fit has not converged.\n")
  invisible(x)
}

#' Summarising a CMP regression
#'
#' `summary()` of a [compreg()] fit: Wald tests of the coefficients, from
#' the inverse of the expected information. For a dispersion model with
#' only an intercept, \eqn{\nu}{nu} itself is also reported, with its
#' standard error by the delta method (\eqn{\nu} times that of
#' \eqn{\log\nu}{log nu}); the test of \eqn{\nu = 1}{nu = 1} is the
#' likelihood-ratio test of [anova.compreg()].
#'
#' @param object A fit from [compreg()].
#' @param x A `"summary.compreg"` object.
#' @param digits Significant digits to print.
#' @param ... Passed to [printCoefmat()] when printing; unused otherwise.
#' @return `summary()`: an object of class `"summary.compreg"` with the
#'   `call`, `coefficients` (a matrix with columns `Estimate`,
#'   `Std. Error`, `z value` and `Pr(>|z|)`), `nu` (estimate and standard
#'   error, or `NULL`), `loglik`, `df`, `aic`, `nobs`, `iter` and
#'   `converged`.
#' @examples
#' s <- summary(compreg(broken ~ transfers, data = freight))
#' s$coefficients
#' s$nu
#' @export
summary.compreg <- function(object, ...) {
  cf <- coef(object)
  se <- sqrt(diag(vcov(object)))
  z <- cf / se
  table <- cbind(Estimate = cf, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * pnorm(-abs(z)))
  nu <- NULL
  if (nuIsConstant(object)) {
    i <- partIndex(object, "nu")
    nu <- c(Estimate = exp(cf[[i]]), `Std. Error` = exp(cf[[i]]) * se[[i]])
  }
  structure(list(call = object$call, coefficients = table, nu = nu,
                 lambdaRows = partIndex(object, "lambda"), nuRows = partIndex(object, "nu"),
                 loglik = object$loglik, df = length(cf), aic = AIC(object),
                 nobs = object$nobs, iter = object$iter, converged = object$converged),
            class = "summary.compreg")
}

#' @rdname summary.compreg
#' @export
print.summary.compreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Rate coefficients (log lam):\n")
  printCoefmat(x$coefficients[x$lambdaRows, , drop = FALSE], digits = digits,
               signif.legend = FALSE, ...)
  cat("\nDispersion coefficients (log nu):\n")
  printCoefmat(x$coefficients[x$nuRows, , drop = FALSE], digits = digits, ...)
  cat("\n")
  if (!is.null(x$nu))
    cat("nu = ", format(x$nu[[1L]], digits = digits), " (std. error ",
        format(x$nu[[2L]], digits = digits), ")\n", sep = "")
  cat("Log-likelihood: ", format(x$loglik, digits = digits + 2L), " on ", x$df,
      " Df, AIC: ", format(x$aic, digits = digits + 2L), ", ", x$nobs,
      " observations\n", sep = "")
  cat(if (x$converged) "Converged" else "NOT converged", " after ", x$iter,
      " Fisher scoring steps\n", sep = "")
  invisible(x)
}

#' @export
vcov.compreg <- function(object, ...) object$vcov

#' @export
logLik.compreg <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @export
nobs.compreg <- function(object, ...) object$nobs

#' @export
residuals.compreg <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  r <- object$y - object$fitted.values
  if (type == "pearson") r <- r * sqrt(object$prior.weights) / sqrt(object$variance)
  r
}

#' Predictions from a CMP regression
#'
#' @param object A fit from [compreg()].
#' @param newdata A data frame in which to look for the covariates; if
#'   omitted, the fitted observations.
#' @param type `"link"`: \eqn{\log\lambda}{log lam} (with the offset);
#'   `"response"`: the mean \eqn{E[Y]}, the series ratio Y/Z;
#'   `"lambda"`: the rate; `"nu"`: the dispersion.
#' @param ... Unused.
#' @return A numeric vector, one value per row.
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' nd <- data.frame(transfers = 0:3)
#' cbind(nd, mean = predict(fit, nd, type = "response"),
#'       lam = predict(fit, nd, type = "lambda"))
#' @export
predict.compreg <- function(object, newdata, type = c("link", "response", "lambda", "nu"), ...) {
  type <- match.arg(type)
  if (missing(newdata) || is.null(newdata)) {
    eta <- object$linear.predictors
    nu <- object$nu
  } else {
    cf <- coef(object)
    eta <- partPredict(object, newdata, "lambda", cf[partIndex(object, "lambda")])
    nu <- exp(partPredict(object, newdata, "nu", cf[partIndex(object, "nu")]))
  }
  switch(type,
         link = eta,
         lambda = exp(eta),
         nu = nu,
         response = setNames(cmpMoments(exp(eta), nu, object$maxTerm)$mean, names(eta)))
}

# The linear predictor of one part at new data, with the offsets of that
# part: the formula's offset() terms and, for the rate, the offset argument.
partPredict <- function(object, newdata, part, coefs) {
  tt <- delete.response(object$terms[[part]])
  mf <- model.frame(tt, newdata, na.action = na.pass, xlev = object$xlevels[[part]])
  if (!is.null(cl <- attr(tt, "dataClasses"))) .checkMFClasses(cl, mf)
  M <- model.matrix(tt, mf, contrasts.arg = object$contrasts[[part]])
  lp <- drop(M %*% coefs)
  off <- model.offset(mf)
  if (!is.null(off)) lp <- lp + off
  if (part == "lambda" && !is.null(object$call$offset))
    lp <- lp + eval(object$call$offset, newdata, environment(tt))
  setNames(lp, rownames(M))
}

#' Likelihood-ratio test of a CMP regression against the Poisson regression
#'
#' Compares a [compreg()] fit with the Poisson regression of the same rate
#' formula, offsets and weights, which is the CMP model with
#' \eqn{\nu = 1}{nu = 1} (all dispersion coefficients zero). Twice the
#' difference of the log-likelihoods is referred to the chi-squared
#' distribution with as many degrees of freedom as there are dispersion
#' coefficients.
#'
#' @param object A fit from [compreg()].
#' @param ... Nothing: the Poisson fit is the one the CMP fit started from.
#' @return An object of class `"anova"` (a data frame) with rows for the
#'   Poisson and the CMP model and columns `Df` (parameters), `logLik`,
#'   `LR stat`, `Chi Df` and `Pr(>Chi)`.
#' @examples
#' anova(compreg(broken ~ transfers, data = freight))
#' @export
anova.compreg <- function(object, ...) {
  if (length(list(...)))
    stop("anova() of a compreg fit takes no other models: it tests nu = 1 against ",
         "the Poisson fit of the same formula", call. = FALSE)
  q <- object$rank[["nu"]]
  p <- object$rank[["lambda"]]
  lr <- 2 * (object$loglik - object$poisson$loglik)
  table <- data.frame(Df = c(p, p + q), logLik = c(object$poisson$loglik, object$loglik),
                      `LR stat` = c(NA, lr), `Chi Df` = c(NA, q),
                      `Pr(>Chi)` = c(NA, pchisq(lr, q, lower.tail = FALSE)),
                      check.names = FALSE, row.names = c("Poisson (nu = 1)", "CMP"))
  structure(table, heading = c("Likelihood-ratio test of nu = 1\n",
                               paste0("Rate: ", deparse1(object$formula), "\n",
                                      "Dispersion: ", deparse1(object$formulaNu), "\n")),
            class = c("anova", "data.frame"))
}
