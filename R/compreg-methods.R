# Methods for fitted CMP regressions: printing, the summary, the
# likelihood, residuals, deviance, weights and the model's matrices.

# The coefficients of one part: "lambda" (beta), "nu" (gamma) or "zero"
# (delta, of a zero-inflated fit).
partIndex <- function(object, part) {
  p <- object$rank[["lambda"]]
  q <- object$rank[["nu"]]
  switch(part, lambda = seq_len(p), nu = p + seq_len(q),
         zero = p + q + seq_len(if (isZeroInflated(object)) object$rank[["zero"]] else 0L))
}

# TRUE when the dispersion model is a single intercept, so that nu itself
# is one parameter worth reporting on its own scale.
nuIsConstant <- function(object) {
  tt <- object$terms$nu
  object$rank[["nu"]] == 1L && attr(tt, "intercept") == 1L && !length(attr(tt, "term.labels"))
}

# What the linear predictor of `formula` is, for headings.
linkLabel <- function(object) if (object$param == "mean") "log mu" else "log lam"

#' @export
print.compreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cf <- coef(x)
  show <- function(v) {
    if (length(v)) print.default(format(v, digits = digits), print.gap = 2L, quote = FALSE)
    else cat("(none)\n")
  }
  cat(if (x$param == "mean") "Mean" else "Rate", " coefficients (", linkLabel(x), "):\n", sep = "")
  show(cf[partIndex(x, "lambda")])
  cat("\nDispersion coefficients (log nu):\n")
  show(cf[partIndex(x, "nu")])
  if (nuIsConstant(x)) cat("nu =", format(x$nu[[1L]], digits = digits), "\n")
  if (isZeroInflated(x)) {
    cat("\n", zeroHeading(x), "\n", sep = "")
    show(cf[partIndex(x, "zero")])
  }
  cat("\nLog-likelihood:", format(x$loglik, digits = digits + 2L), "on",
      length(cf), "Df\n")
  if (!x$converged) cat("The fit has not converged.\n")
  invisible(x)
}

#' Summarising a CMP regression
#'
#' `summary()` of a [compreg()] fit: Wald tests of the coefficients, from
#' the inverse information of the fit. For a dispersion model with only an
#' intercept, \eqn{\nu}{nu} itself is also reported, with its standard
#' error by the delta method (\eqn{\nu} times that of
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
#'   error, or `NULL`), `loglik`, `df`, `aic`, `nobs`, `iter`, `param` and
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
                 zeroRows = partIndex(object, "zero"),
                 loglik = object$loglik, df = length(cf), aic = AIC(object),
                 nobs = object$nobs, iter = object$iter, converged = object$converged,
                 param = object$param),
            class = "summary.compreg")
}

#' @rdname summary.compreg
#' @export
print.summary.compreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  printCoefTables(x, digits, ...)
  cat("\n")
  if (!is.null(x$nu))
    cat("nu = ", format(x$nu[[1L]], digits = digits), " (std. error ",
        format(x$nu[[2L]], digits = digits), ")\n", sep = "")
  cat("Log-likelihood: ", format(x$loglik, digits = digits + 2L), " on ", x$df,
      " Df, AIC: ", format(x$aic, digits = digits + 2L), ", ", x$nobs,
      " observations\n", sep = "")
  cat(if (x$converged) "Converged" else "NOT converged", " after ", x$iter,
      " Newton steps\n", sep = "")
  invisible(x)
}

# The coefficient tables of a summary, each under its heading: the rate
# (or mean) part, the dispersion part and, with one, the zero part, the
# significance legend after the last.
printCoefTables <- function(x, digits, ...) {
  cat(if (identical(x$param, "mean")) "Mean coefficients (log mu):\n"
      else "Rate coefficients (log lam):\n")
  printCoefmat(x$coefficients[x$lambdaRows, , drop = FALSE], digits = digits,
               signif.legend = FALSE, ...)
  cat("\nDispersion coefficients (log nu):\n")
  printCoefmat(x$coefficients[x$nuRows, , drop = FALSE], digits = digits,
               signif.legend = !length(x$zeroRows), ...)
  if (length(x$zeroRows)) {
    cat("\n", if (is.null(x$zeroHeading)) "Zero-inflation coefficients (logit zprob):"
              else x$zeroHeading, "\n", sep = "")
    printCoefmat(x$coefficients[x$zeroRows, , drop = FALSE], digits = digits, ...)
  }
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

#' Model selection for CMP regressions
#'
#' `extractAIC()` gives the number of estimated coefficients and the AIC
#' \eqn{-2\ell + k \cdot \mathrm{edf}}{-2 l + k edf}, so that [drop1()],
#' [add1()] and [step()] work on [compreg()] fits as they do on [glm()]
#' ones: they add or drop the terms of `formula` (the rate or mean part),
#' refitting with the same dispersion (and zero) formulas, and
#' `test = "Chisq"` gives likelihood-ratio tests. `terms()` gives the terms
#' of `formula`, which those functions work on.
#'
#' @param fit,x A fit from [compreg()].
#' @param scale Unused (the CMP likelihood has no dispersion scale to
#'   give); for the generic.
#' @param k The penalty per coefficient: 2 for the AIC, `log(nobs(fit))`
#'   for the BIC.
#' @param ... Unused.
#' @return `extractAIC()`: the numbers `edf` and the AIC. `terms()`: a
#'   [terms.object].
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' extractAIC(fit)
#' drop1(fit, test = "Chisq")
#' step(compreg(broken ~ 1, data = freight), scope = ~ transfers, trace = 0)
#' @export
extractAIC.compreg <- function(fit, scale = 0, k = 2, ...) {
  ll <- logLik(fit)
  edf <- attr(ll, "df")
  c(edf, -2 * as.numeric(ll) + k * edf)
}

#' @rdname extractAIC.compreg
#' @export
terms.compreg <- function(x, ...) x$terms$lambda

#' Residuals, deviance and weights of a CMP regression
#'
#' * `"deviance"` (the default, as for [glm()]): the signed square root of
#'   the unit deviance \eqn{2 w_i [\ell_i(\tilde\lambda_i) - \ell_i(\hat\lambda_i)]}{2 w_i [l_i(saturated) - l_i(fit)]},
#'   the saturated rate \eqn{\tilde\lambda_i}{of row i} being the one whose
#'   mean is \eqn{y_i} at the row's fitted \eqn{\nu_i}{nu_i} (for
#'   \eqn{y_i = 0}{y = 0} its limit 0, a log-likelihood of 0).
#' * `"pearson"`: \eqn{(y_i - \mu_i)\sqrt{w_i / \mathrm{Var}\,Y_i}}{(y - mu) sqrt(w / Var Y)}.
#' * `"response"`: \eqn{y_i - \mu_i}{y - mu}.
#' * `"working"`: \eqn{(y_i - \mu_i) / (\partial\mu_i/\partial\eta_i)}{(y - mu) / (d mu / d eta)},
#'   \eqn{\eta}{eta} being the linear predictor of `formula`, as for
#'   [glm()]: \eqn{(y_i - \mu_i)/\mu_i}{(y - mu) / mu} in the mean form and
#'   \eqn{(y_i - \mu_i)/\mathrm{Var}\,Y_i}{(y - mu) / Var Y} in the rate form
#'   (where \eqn{\partial\mu/\partial\log\lambda}{d mu / d log lam} is the
#'   variance); with a zero part \eqn{\mu}{mu} is the mean of the count
#'   and the slope has the factor \eqn{1 - \pi}{1 - zprob}. With the
#'   working weights, \eqn{X^\top W r}{X' W r} is the score of the
#'   coefficients of `formula` (zero at the fit) when there is no zero part.
#' * `"partial"`: a matrix, the working residuals plus each term's part of
#'   the linear predictor, centred as by `predict(type = "terms")` of
#'   [lm()] (the column means of the model matrix taken out), one column per
#'   term of `formula`: the partial residuals of [glm()], for
#'   [termplot()]-style plots.
#' * `"quantile"`: the randomised quantile residuals of Dunn and Smyth
#'   (1996), \eqn{\Phi^{-1}(u_i)}{qnorm(u)} with \eqn{u_i}{u} uniform between
#'   \eqn{F(y_i - 1)}{F(y - 1)} and \eqn{F(y_i)}{F(y)}; standard normal
#'   under the model. They use R's random numbers, so [set.seed()]
#'   reproduces them.
#'
#' Under [na.exclude()] the residuals are padded with `NA` to the rows of
#' the data. `deviance()` is the sum of the unit deviances, `df.residual()`
#' the number of observations of positive weight less the number of
#' estimated coefficients, and `weights()` the prior weights (`type =
#' "working"`: the GLM working weights of the rate or mean part,
#' \eqn{w\,\mathrm{Var}\,Y}{w Var Y} in the rate form and
#' \eqn{w \mu^2 / \mathrm{Var}\,Y}{w mu^2 / Var Y} in the mean form).
#'
#' @param object A fit from [compreg()].
#' @param type The kind of residual, or of weight.
#' @param ... Unused.
#' @return A numeric vector, one value per row (`deviance()`: one number).
#' @references Dunn, P. K. and Smyth, G. K. (1996). Randomized quantile
#'   residuals. *Journal of Computational and Graphical Statistics* 5,
#'   236-244.
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' residuals(fit)
#' deviance(fit); df.residual(fit)
#' set.seed(1); residuals(fit, "quantile")
#' @export
residuals.compreg <- function(object, type = c("deviance", "pearson", "response", "working",
                                               "partial", "quantile"), ...) {
  type <- match.arg(type)
  y <- object$y
  mu <- object$fitted.values
  r <- switch(type,
              response = y - mu,
              pearson = (y - mu) * sqrt(object$prior.weights / object$variance),
              deviance = sign(y - mu) * sqrt(unitDeviance(object)),
              working = , partial = (y - mu) / meanSlope(object),
              quantile = quantileResiduals(object))
  r <- setNames(r, names(y))
  if (type == "partial") r <- r + termContributions(object)
  naresid(object$na.action, r)
}

# d mu / d eta for each row, eta the linear predictor of `formula` and mu
# the mean of the count: mu itself in the mean form, Var Y in the rate form
# (d m / d log lam is the variance of the CMP part), times 1 - zprob with a
# zero part.
meanSlope <- function(object) {
  if (isZeroInflated(object))
    return((1 - object$zprob) * (if (object$param == "mean") object$cmpMean else object$cmpVar))
  if (object$param == "mean") object$fitted.values else object$variance
}

# Each term's part of the linear predictor of `formula`, one column per
# term, with the column means of the model matrix taken out where there is
# an intercept: predict(type = "terms") of lm(), which glm's partial
# residuals add to the working ones.
termContributions <- function(object) {
  X <- model.matrix(object)
  tt <- object$terms$lambda
  beta <- coef(object)[partIndex(object, "lambda")]
  labels <- attr(tt, "term.labels")
  assign <- attr(X, "assign")
  constant <- 0
  if (attr(tt, "intercept") > 0L) {
    centre <- colMeans(X)
    constant <- sum(centre * beta)
    X <- sweep(X, 2L, centre, check.margin = FALSE)
  }
  out <- vapply(seq_along(labels), function(k) {
    cols <- which(assign == k)
    drop(X[, cols, drop = FALSE] %*% beta[cols])
  }, numeric(nrow(X)))
  # (the linear predictor less its offset is the row sums plus the constant)
  structure(matrix(out, nrow(X), length(labels), dimnames = list(rownames(X), labels)),
            constant = constant)
}

#' @rdname residuals.compreg
#' @export
deviance.compreg <- function(object, ...) sum(unitDeviance(object))

#' @rdname residuals.compreg
#' @export
df.residual.compreg <- function(object, ...) object$df.residual

#' @rdname residuals.compreg
#' @export
weights.compreg <- function(object, type = c("prior", "working"), ...) {
  type <- match.arg(type)
  w <- if (type == "prior") object$prior.weights else workingWeights(object)
  naresid(object$na.action, w)
}

# w (d mu / d eta)^2 / Var Y, eta being the linear predictor of `formula`.
workingWeights <- function(object) {
  if (!is.null(object$workingWeights)) return(object$prior.weights * object$workingWeights)
  v <- object$variance
  mu <- object$fitted.values
  object$prior.weights * (if (object$param == "rate") v else mu * mu / v)
}

# 2 w [l(saturated) - l(fit)] for each row, with nu at its fitted value.
unitDeviance <- function(object) {
  y <- object$y
  nu <- object$nu
  maxTerm <- object$maxTerm
  # (with a zero part the saturated model is the same: a zero is certain
  # for y = 0, and no structural zero for y > 0)
  fit <- rowMass(object, y, log = TRUE)
  pmax(2 * object$prior.weights * (saturatedLoglik(object) - fit), 0)
}

# The log-likelihood of each row under the saturated model: the rate whose
# mean is y at the row's fitted nu.
saturatedLoglik <- function(object) UseMethod("saturatedLoglik")

#' @exportS3Method NULL
saturatedLoglik.compreg <- function(object) {
  y <- object$y
  nu <- object$nu
  maxTerm <- object$maxTerm
  sat <- numeric(length(y))
  pos <- y > 0 & y < maxTerm
  if (any(pos)) {
    sol <- rateForMean(y[pos], nu[pos], maxTerm)
    if (is.null(sol)) stop("the saturated rates cannot be found", call. = FALSE)
    sat[pos] <- dcomp(y[pos], exp(sol$loglam), nu[pos], maxTerm, log = TRUE,
                      method = "logspace")
  }
  sat
}

quantileResiduals <- function(object) {
  y <- object$y
  lower <- rowTail(object, y - 1)
  upper <- rowTail(object, y)
  qnorm(lower + runif(length(y)) * (upper - lower))
}

# The fitted lower tail P(Y <= q) of each row (q recycled to the rows).
rowTail <- function(object, q) UseMethod("rowTail")

#' @exportS3Method NULL
rowTail.compreg <- function(object, q) {
  if (isZeroInflated(object))
    pzicomp(q, object$lambda, object$nu, object$zprob, object$maxTerm, method = "logspace")
  else pcomp(q, object$lambda, object$nu, object$maxTerm, method = "logspace")
}

# The fitted probability of the count x in each row (x recycled to the rows).
rowMass <- function(object, x, log = FALSE) UseMethod("rowMass")

#' @exportS3Method NULL
rowMass.compreg <- function(object, x, log = FALSE) {
  if (isZeroInflated(object))
    dzicomp(x, object$lambda, object$nu, object$zprob, object$maxTerm, log = log,
            method = "logspace")
  else dcomp(x, object$lambda, object$nu, object$maxTerm, log = log, method = "logspace")
}

#' Model matrices, model frame, leverage and influence of a CMP regression
#'
#' `model.matrix()` gives the matrix of one part of the model (`"lambda"`,
#' the rate or mean part of `formula`, or `"nu"`, that of `formulaNu`), and
#' `model.frame()` the model frame of the fit. `hatvalues()` and
#' `cooks.distance()` follow the GLM definitions for the rate (or mean)
#' part with the CMP variance and dispersion 1: with the working weights
#' \eqn{W}{W} of [weights.compreg()], the hat values are the diagonal of
#' \eqn{W^{1/2} X (X^\top W X)^{-1} X^\top W^{1/2}}{W^(1/2) X (X'WX)^-1 X' W^(1/2)}
#' (they sum to the number of columns of \eqn{X}{X}), and Cook's distance
#' is \eqn{r_i^2 h_i / (p (1 - h_i)^2)}{r^2 h / (p (1 - h)^2)} with the
#' Pearson residual \eqn{r_i}{r}.
#'
#' @param object,formula,model A fit from [compreg()].
#' @param part `"lambda"`, `"nu"` or, for a zero-inflated fit, `"zero"`
#'   (the matrix of `formulaZero`).
#' @param infl Unused (for the generic).
#' @param ... Unused.
#' @return A matrix, a data frame, or a numeric vector with one value per
#'   row (padded under [na.exclude()]).
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' head(model.matrix(fit))
#' sum(hatvalues(fit))   # 2, the number of rate coefficients
#' cooks.distance(fit)
#' @export
model.matrix.compreg <- function(object, part = c("lambda", "nu", "zero"), ...) {
  part <- match.arg(part)
  if (part == "zero" && !isZeroInflated(object))
    stop("the fit has no zero part", call. = FALSE)
  model.matrix(object$terms[[part]], object$model, contrasts.arg = object$contrasts[[part]])
}

#' @rdname model.matrix.compreg
#' @export
model.frame.compreg <- function(formula, ...) formula$model

# The hat values of the rows, before any padding.
leverage <- function(object) {
  X <- model.matrix(object)
  W <- workingWeights(object)
  R <- chol(crossprod(X, W * X))
  B <- backsolve(R, t(X * sqrt(W)), transpose = TRUE)
  colSums(B * B)
}

#' @rdname model.matrix.compreg
#' @export
hatvalues.compreg <- function(model, ...) {
  naresid(model$na.action, setNames(leverage(model), names(model$y)))
}

#' @rdname model.matrix.compreg
#' @export
cooks.distance.compreg <- function(model, infl = NULL, ...) {
  h <- leverage(model)
  r <- (model$y - model$fitted.values) * sqrt(model$prior.weights / model$variance)
  naresid(model$na.action,
          setNames(r * r * h / (model$rank[["lambda"]] * (1 - h)^2), names(model$y)))
}

#' Simulated responses from a CMP regression
#'
#' Draws new responses from the fitted distribution of every row, as
#' [simulate()] does for [glm()] fits.
#'
#' @param object A fit from [compreg()].
#' @param nsim The number of response vectors.
#' @param seed As for [simulate()]: `NULL`, or an integer for
#'   [set.seed()], the generator's state being restored afterwards.
#' @param ... Unused.
#' @return A data frame of `nsim` columns `sim_1`, `sim_2`, ..., one row
#'   per row of the fit (padded with `NA` under [na.exclude()]), with the
#'   attribute `"seed"` as for [simulate()]. Prior weights are not used.
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' simulate(fit, nsim = 3, seed = 1)
#' @export
simulate.compreg <- function(object, nsim = 1, seed = NULL, ...) {
  rng <- simulationSeed(seed)
  on.exit(rng$restore())
  n <- length(object$y)
  draws <- rowDraws(object, nsim)
  sims <- lapply(seq_len(nsim), function(k)
    napredict(object$na.action, draws[(k - 1L) * n + seq_len(n)]))
  simulationFrame(object, sims, rng$state)
}

# The generator's state for the "seed" attribute of simulate()'s result,
# with the seed set when one is given; restore() puts the state of before
# back (nothing to do without a seed), for the caller's on.exit().
simulationSeed <- function(seed) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) runif(1)
  if (is.null(seed))
    return(list(state = get(".Random.seed", envir = .GlobalEnv), restore = function() NULL))
  saved <- get(".Random.seed", envir = .GlobalEnv)
  set.seed(seed)
  list(state = structure(seed, kind = as.list(RNGkind())),
       restore = function() assign(".Random.seed", saved, envir = .GlobalEnv))
}

# The data frame of the simulations `sims` (one vector per simulation, padded
# to the rows of the data), named sim_1, sim_2, ..., as simulate() returns it.
simulationFrame <- function(object, sims, state) {
  names(sims) <- paste0("sim_", seq_along(sims))
  out <- as.data.frame(sims)
  rn <- names(napredict(object$na.action, setNames(object$y, names(object$y))))
  if (!is.null(rn)) row.names(out) <- rn
  attr(out, "seed") <- state
  out
}

# nsim draws from the fitted distribution of every row, row by row within
# each of the nsim blocks.
rowDraws <- function(object, nsim) UseMethod("rowDraws")

#' @exportS3Method NULL
rowDraws.compreg <- function(object, nsim) {
  if (isZeroInflated(object))
    rzicomp(length(object$y) * nsim, object$lambda, object$nu, object$zprob, object$maxTerm,
            method = "logspace")
  else drawRows(rep(object$lambda, nsim), rep(object$nu, nsim), object$maxTerm)
}

# One draw for each element of the (equally long) vectors of rates and
# dispersions, by inversion of the distribution function.
drawRows <- function(lam, nu, maxTerm) {
  qcomp(runif(length(lam)), lam, nu, maxTerm = maxTerm, method = "logspace")
}

#' Likelihood-ratio tests of CMP regressions
#'
#' With one fit, `anova()` compares it with the Poisson regression of the
#' same formula, offsets and weights, the CMP model with
#' \eqn{\nu = 1}{nu = 1} (all dispersion coefficients zero). With several
#' fits of the same response and parameterisation, it compares each with
#' the one before, ordered by their numbers of coefficients, as for nested
#' [glm()] fits: twice the difference of the log-likelihoods against the
#' chi-squared distribution with the difference of the numbers of
#' coefficients as degrees of freedom.
#'
#' @param object A fit from [compreg()].
#' @param ... Further fits from [compreg()], nested in one another.
#' @return An object of class `"anova"` (a data frame). For one fit: rows
#'   for the Poisson and the CMP model and columns `Df` (parameters),
#'   `logLik`, `LR stat`, `Chi Df` and `Pr(>Chi)`. For several: one row per
#'   model with `Resid. Df`, `logLik`, `Df`, `LR stat` and `Pr(>Chi)`.
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' anova(fit)
#' anova(compreg(broken ~ 1, data = freight), fit)
#' @export
anova.compreg <- function(object, ...) {
  others <- list(...)
  if (length(others)) {
    # a mixed fit among them counts its variance parameters
    if (any(vapply(others, inherits, NA, "compregMixed")))
      return(anovaMixedFits(c(list(object), others)))
    return(anovaNested(c(list(object), others)))
  }
  if (isZeroInflated(object))
    stop("anova() of one zero-inflated fit: compare it with the fit without ",
         "'formulaZero', anova(fit0, fit)", call. = FALSE)
  q <- object$rank[["nu"]]
  p <- object$rank[["lambda"]]
  ll0 <- poissonLoglik(object)
  lr <- 2 * (object$loglik - ll0)
  table <- data.frame(Df = c(p, p + q), logLik = c(ll0, object$loglik),
                      `LR stat` = c(NA, lr), `Chi Df` = c(NA, q),
                      `Pr(>Chi)` = c(NA, pchisq(lr, q, lower.tail = FALSE)),
                      check.names = FALSE, row.names = c("Poisson (nu = 1)", "CMP"))
  structure(table, heading = c("Likelihood-ratio test of nu = 1\n",
                               paste0(if (object$param == "mean") "Mean: " else "Rate: ",
                                      deparse1(object$formula), "\n",
                                      "Dispersion: ", deparse1(object$formulaNu), "\n")),
            class = c("anova", "data.frame"))
}

anovaNested <- function(fits) {
  if (!all(vapply(fits, inherits, NA, "compreg")))
    stop("anova() compares compreg fits only", call. = FALSE)
  same <- function(f) sameResponses(f, fits[[1L]])
  if (!all(vapply(fits, same, NA)))
    stop("the models are not fitted to the same responses and weights", call. = FALSE)
  kinds <- vapply(fits, function(f) if (is.null(f$zero)) "" else f$zero, "")
  if (length(unique(kinds)) > 1L)
    stop("the models mix hurdle or zero-truncated fits with other kinds, which are not nested",
         call. = FALSE)
  if (length(unique(vapply(fits, `[[`, "", "param"))) > 1L)
    stop("the models mix the rate and the mean parameterisation, which are not nested",
         call. = FALSE)
  df <- vapply(fits, function(f) length(coef(f)), 0)
  o <- order(df)
  fits <- fits[o]
  df <- df[o]
  ll <- vapply(fits, `[[`, 0, "loglik")
  lr <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(df))
  table <- data.frame(`Resid. Df` = vapply(fits, df.residual, 0), logLik = ll, Df = ddf,
                      `LR stat` = lr,
                      `Pr(>Chi)` = ifelse(ddf > 0, pchisq(lr, ddf, lower.tail = FALSE), NA),
                      check.names = FALSE, row.names = paste("Model", seq_along(fits)))
  models <- vapply(seq_along(fits), function(i)
    paste0("Model ", i, ": ", deparse1(fits[[i]]$formula), ", nu ",
           deparse1(fits[[i]]$formulaNu),
           if (isZeroInflated(fits[[i]])) paste0(", zero ", deparse1(fits[[i]]$formulaZero))),
    "")
  structure(table, heading = c("Likelihood-ratio tests of nested CMP regressions\n",
                               paste0(paste(models, collapse = "\n"), "\n")),
            class = c("anova", "data.frame"))
}

# The shards of the rows of positive weight of a fit, as the fitter had them.
fitShards <- function(object) {
  keep <- object$prior.weights > 0
  X <- model.matrix(object)[keep, , drop = FALSE]
  G <- model.matrix(object, "nu")[keep, , drop = FALSE]
  makeShards(X, G, unname(object$y[keep]), unname(object$prior.weights[keep]),
             object$offset[keep], if (is.null(object$control$blockRows)) shardRows
                                  else object$control$blockRows)
}

# The log-likelihood of the Poisson regression with the fit's rate formula
# (a fit from shards has it from the workers).
poissonLoglik <- function(object) {
  if (!is.null(object$poissonLoglik)) return(object$poissonLoglik)
  poissonShardsLoglik(fitShards(object), object$rank[["lambda"]])
}

poissonShardsLoglik <- function(shards, p) {
  beta <- poissonStart(shards, p)
  sum(unlist(overBlocks(shards, poissonBlockLoglik, beta)))
}

poissonBlockLoglik <- function(s, beta)
  sum(s$w * dpois(s$y, exp(s$off + drop(s$X %*% beta)), log = TRUE))
