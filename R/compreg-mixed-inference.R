# Printing, summaries, likelihood-ratio tests, confidence intervals and the
# tidy forms of CMP mixed models.

# "Laplace approximation" or the quadrature, for headings.
mixedMethodLabel <- function(object) {
  if (object$nAGQ > 1L) sprintf("adaptive Gauss-Hermite quadrature, nAGQ = %d", object$nAGQ)
  else "Laplace approximation"
}

# The number of levels of each grouping factor.
mixedGroupSizes <- function(object) {
  fl <- object$reTrms$flist
  vapply(fl, nlevels, 1L)
}

#' @export
print.compregMixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCMP mixed model fit by maximum likelihood (", mixedMethodLabel(x), ")\n", sep = "")
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cf <- coef(x)
  cat(if (x$param == "mean") "Mean" else "Rate", " coefficients (", linkLabel(x), "):\n", sep = "")
  print.default(format(cf[partIndex(x, "lambda")], digits = digits), print.gap = 2L,
                quote = FALSE)
  cat("\nDispersion coefficients (log nu):\n")
  print.default(format(cf[partIndex(x, "nu")], digits = digits), print.gap = 2L, quote = FALSE)
  if (nuIsConstant(x)) cat("nu =", format(x$nu[[1L]], digits = digits), "\n")
  if (isZeroInflated(x)) {
    cat("\nZero-inflation coefficients (logit zprob):\n")
    print.default(format(cf[partIndex(x, "zero")], digits = digits), print.gap = 2L,
                  quote = FALSE)
  }
  cat("\nRandom effects:\n")
  print(VarCorr(x), digits = digits)
  sizes <- mixedGroupSizes(x)
  cat("Number of obs: ", x$nobs, ", groups: ", paste(names(sizes), sizes, sep = ", ",
                                                     collapse = "; "), "\n", sep = "")
  ll <- logLik(x)
  cat("Log-likelihood:", format(as.numeric(ll), digits = digits + 2L), "on", attr(ll, "df"),
      "Df\n")
  if (!x$converged) cat("The fit has not converged.\n")
  invisible(x)
}

#' Summaries, tests and intervals of a CMP mixed model
#'
#' `summary()` of a [compreg()] fit with random effects: the Wald tests of
#' the fixed coefficients (from the inverse Hessian of the marginal
#' log-likelihood), a "Random effects" block as [lme4::glmer()] prints it,
#' the information criteria, and what lies on a boundary. `anova()` with
#' one mixed fit tests all its random effects against the fixed-effect fit
#' of the same rows; with several fits (mixed or not, the same responses
#' and parameterisation) it compares each with the one before, ordered by
#' their numbers of parameters. A variance tested at 0 lies on the boundary
#' of its parameter space: the chi-squared p-value is then conservative;
#' for a single variance the reference distribution is the equal mixture
#' of chi-squared with 0 and 1 degrees of freedom, which halves it, and
#' `anova()` says so. `confint()` gives Wald intervals for the fixed
#' coefficients and, for the standard deviations and correlations of the
#' random effects (rows `sd:g:effect` and `cor:g:effect1.effect2`), Wald
#' intervals on the scale of log sd and of atanh of the correlation,
#' transformed back; with `method = "profile"` a scalar term's standard
#' deviation gets a profile-likelihood interval (every other parameter
#' refitted along the profile).
#'
#' @param object A mixed fit from [compreg()].
#' @param x A `"summary.compregMixed"` object.
#' @param digits Significant digits to print.
#' @param parm Parameters by name or position among the rows that
#'   `confint()` gives; all by default.
#' @param level The confidence level.
#' @param method `"wald"` or `"profile"`.
#' @param ... Further fits for `anova()`; passed to [printCoefmat()] when
#'   printing; unused otherwise.
#' @return `summary()`: an object of class `"summary.compregMixed"`, a
#'   `"summary.compreg"` with `varcor` (from [VarCorr()]), `ngrps`, `bic`,
#'   `method`, `reBoundary` and `reSingular`. `anova()`: an `"anova"` data
#'   frame. `confint()`: a matrix with the lower and upper limits.
#' @examplesIf requireNamespace("MASS", quietly = TRUE)
#' fit <- compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = MASS::epil)
#' summary(fit)
#' anova(fit)
#' confint(fit)
#' @name compreg-mixed-inference
NULL

#' @rdname compreg-mixed-inference
#' @export
summary.compregMixed <- function(object, ...) {
  s <- NextMethod()
  s$df <- attr(logLik(object), "df")
  s$aic <- AIC(object)
  s$bic <- stats::BIC(object)
  s$varcor <- VarCorr(object)
  s$ngrps <- mixedGroupSizes(object)
  s$method <- mixedMethodLabel(object)
  s$formula <- object$formula
  s$reBoundary <- object$reBoundary
  s$reSingular <- object$reSingular
  class(s) <- c("summary.compregMixed", class(s))
  s
}

#' @rdname compreg-mixed-inference
#' @export
print.summary.compregMixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("CMP mixed model fit by maximum likelihood (", x$method, ")\n", sep = "")
  cat(if (identical(x$param, "mean")) "Mean form" else "Rate form", ": ",
      deparse1(x$formula), "\n\n", sep = "")
  crit <- c(AIC = x$aic, BIC = x$bic, logLik = x$loglik, df.resid = x$nobs - x$df)
  print(round(crit, 1L))
  cat("\nRandom effects:\n")
  print(x$varcor, digits = digits)
  cat("Number of obs: ", x$nobs, ", groups:  ", paste(names(x$ngrps), x$ngrps, sep = ", ",
                                                      collapse = "; "), "\n", sep = "")
  if (length(x$reBoundary))
    cat("The standard deviation of ", paste0("'", x$reBoundary, "'", collapse = ", "),
        " is at the boundary 0.\n", sep = "")
  if (length(x$reSingular))
    cat("The covariance matrix of ", paste0("'", x$reSingular, "'", collapse = ", "),
        " is singular (on the boundary).\n", sep = "")
  cat("\n")
  printCoefTables(x, digits, ...)
  if (!is.null(x$nu))
    cat("\nnu = ", format(x$nu[[1L]], digits = digits), " (std. error ",
        format(x$nu[[2L]], digits = digits), ")\n", sep = "")
  cat(if (x$converged) "Converged" else "NOT converged", " after ", x$iter,
      " iterations\n", sep = "")
  invisible(x)
}

#' @rdname compreg-mixed-inference
#' @export
anova.compregMixed <- function(object, ...) {
  others <- list(...)
  if (length(others)) return(anovaMixedFits(c(list(object), others)))
  ll0 <- object$fixedLoglik
  ll <- object$loglik
  k <- length(object$theta)
  lr <- max(2 * (ll - ll0), 0)
  df0 <- length(object$coefficients)
  table <- data.frame(Df = c(df0, df0 + k), logLik = c(ll0, ll), `LR stat` = c(NA, lr),
                      `Chi Df` = c(NA, k), `Pr(>Chi)` = c(NA, pchisq(lr, k, lower.tail = FALSE)),
                      check.names = FALSE, row.names = c("Fixed effects only", "Mixed"))
  structure(table, heading = c("Likelihood-ratio test of the random effects\n",
                               paste0(deparse1(object$formula), "\n"),
                               boundaryNote(k, lr)),
            class = c("anova", "data.frame"))
}

# What to say of a test whose null hypothesis puts variances at 0.
boundaryNote <- function(k, lr) {
  text <- paste0("The test puts ", if (k == 1L) "a variance" else "variances",
                 " at 0, on the boundary: the chi-squared p-value is conservative",
                 if (k == 1L) paste0("; against the equal mixture of chi-squared(0) and ",
                                     "chi-squared(1) it is ",
                                     format.pval(0.5 * pchisq(lr, 1, lower.tail = FALSE),
                                                 digits = 4L)))
  paste0(paste(strwrap(text, 78L), collapse = "\n"), "\n")
}

# Likelihood-ratio tests between nested fits, mixed or not.
anovaMixedFits <- function(fits) {
  if (!all(vapply(fits, inherits, NA, "compreg")))
    stop("anova() compares compreg fits only", call. = FALSE)
  if (!all(vapply(fits, function(f) sameResponses(f, fits[[1L]]), NA)))
    stop("the models are not fitted to the same responses and weights", call. = FALSE)
  if (length(unique(vapply(fits, `[[`, "", "param"))) > 1L)
    stop("the models mix the rate and the mean parameterisation, which are not nested",
         call. = FALSE)
  df <- vapply(fits, function(f) attr(logLik(f), "df"), 0)
  o <- order(df)
  fits <- fits[o]
  df <- df[o]
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), 0)
  lr <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(df))
  table <- data.frame(npar = df, AIC = -2 * ll + 2 * df,
                      BIC = -2 * ll + log(fits[[1L]]$nobs) * df, logLik = ll, Df = ddf,
                      `LR stat` = lr,
                      `Pr(>Chi)` = ifelse(ddf > 0, pchisq(lr, ddf, lower.tail = FALSE), NA),
                      check.names = FALSE, row.names = paste("Model", seq_along(fits)))
  nre <- vapply(fits, function(f) length(f$theta), 0)
  models <- vapply(seq_along(fits), function(i)
    paste0("Model ", i, ": ", deparse1(fits[[i]]$formula), ", nu ",
           deparse1(fits[[i]]$formulaNu)), "")
  note <- if (any(diff(nre) > 0))
    paste0(paste(strwrap(paste0("A test that removes random-effect terms puts variances at 0, ",
                                "on the boundary: its chi-squared p-value is conservative ",
                                "(halve it for a single variance)"), 78L), collapse = "\n"),
           "\n")
  structure(table, heading = c("Likelihood-ratio tests of nested CMP models\n",
                               paste0(paste(models, collapse = "\n"), "\n"), note),
            class = c("anova", "data.frame"))
}

# The standard deviations and correlations of the random effects as a
# function of the covariance parameters on the fitter's scale (log of the
# Cholesky factor's diagonal, its other entries as they are), on the scales
# of the Wald intervals: log sd and atanh(cor).
mixedSdCorOf <- function(object) {
  re <- object$reTrms
  diagonal <- re$lower == 0
  nms <- character(0)
  for (k in seq_along(re$cnms)) {
    cn <- re$cnms[[k]]
    g <- names(re$cnms)[[k]]
    nms <- c(nms, sprintf("sd:%s:%s", g, cn))
    for (j in seq_along(cn)) for (i in seq_along(cn)) if (i > j)
      nms <- c(nms, sprintf("cor:%s:%s.%s", g, cn[[i]], cn[[j]]))
  }
  f <- function(phi) {
    theta <- ifelse(diagonal, exp(phi), phi)
    S <- mixedSigma(re, theta)
    unlist(lapply(S, function(s) {
      sd <- sqrt(diag(s))
      cr <- s / outer(sd, sd)
      c(log(sd), atanh(pmin(pmax(cr[lower.tri(cr)], -1), 1)))
    }), use.names = FALSE)
  }
  list(f = f, names = nms, diagonal = diagonal)
}

# The standard deviations and correlations on the scales of their Wald
# intervals (log sd, atanh cor) with their standard errors there, by the
# delta method from the covariance of the fitter's parameters.
mixedSdCorWald <- function(object) {
  sc <- mixedSdCorOf(object)
  p <- length(object$coefficients)
  theta <- unname(object$theta)
  phi <- ifelse(sc$diagonal, log(theta), theta)
  est <- sc$f(phi)
  Vphi <- object$vcovAll[p + seq_along(phi), p + seq_along(phi), drop = FALSE]
  J <- vapply(seq_along(phi), function(j) {
    h <- 1e-6 * max(1, abs(phi[[j]]))
    up <- phi
    dn <- phi
    up[j] <- up[j] + h
    dn[j] <- dn[j] - h
    (sc$f(up) - sc$f(dn)) / (2 * h)
  }, numeric(length(est)))
  J <- matrix(J, length(est))
  # parameters held at 0 (a standard deviation on the boundary) add nothing
  J[!is.finite(J)] <- 0
  Vphi[is.na(Vphi)] <- 0
  list(sc = sc, est = est, se = sqrt(pmax(diag(J %*% Vphi %*% t(J)), 0)))
}

#' @rdname compreg-mixed-inference
#' @export
confint.compregMixed <- function(object, parm, level = 0.95, method = c("wald", "profile"),
                                 ...) {
  method <- match.arg(method)
  cf <- coef(object)
  a <- (1 - level) / 2
  z <- qnorm(1 - a)
  p <- length(cf)
  w <- mixedSdCorWald(object)
  sc <- w$sc
  est <- w$est
  se <- w$se
  isSd <- startsWith(sc$names, "sd:")
  back <- function(v) ifelse(isSd, exp(v), tanh(v))
  allNames <- c(names(cf), sc$names)
  if (missing(parm)) parm <- seq_along(allNames)
  if (is.character(parm)) parm <- match(parm, allNames)
  if (anyNA(parm) || any(parm < 1 | parm > length(allNames)))
    stop("'parm' names no parameter of the fit; they are ",
         paste(allNames, collapse = ", "), call. = FALSE)
  seCf <- sqrt(diag(vcov(object)))
  lo <- c(cf - z * seCf, back(est - z * se))
  hi <- c(cf + z * seCf, back(est + z * se))
  # a standard deviation at 0 has no Wald interval
  atZero <- c(rep(FALSE, p), isSd & !is.finite(est))
  lo[atZero] <- 0
  hi[atZero] <- NA
  out <- cbind(lo, hi)[parm, , drop = FALSE]
  dimnames(out) <- list(allNames[parm], sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE,
                                                                 digits = 3L)))
  if (method == "profile") {
    for (i in seq_along(parm)) {
      j <- parm[[i]] - p
      if (j < 1L) next
      if (!isSd[[j]] || length(object$reTrms$cnms[[mixedSdTerm(object, j)]]) != 1L)
        stop("profile intervals are available for the standard deviations of scalar ",
             "terms such as (1 | g); '", allNames[[parm[[i]]]], "' is not one",
             call. = FALSE)
      out[i, ] <- mixedProfileSd(object, mixedThetaIndex(object, j), z)
    }
  }
  out
}

# The term of the j-th standard deviation or correlation row.
mixedSdTerm <- function(object, j) {
  nc <- lengths(object$reTrms$cnms)
  rep(seq_along(nc), nc * (nc + 1L) / 2L)[[j]]
}

# The position in theta of the j-th row's parameter, for a scalar term
# (whose row and theta entry coincide term by term).
mixedThetaIndex <- function(object, j) {
  nc <- lengths(object$reTrms$cnms)
  ends <- cumsum(nc * (nc + 1L) / 2L)
  k <- mixedSdTerm(object, j)
  if (k == 1L) 1L else ends[[k - 1L]] + 1L
}

# The profile-likelihood limits of the standard deviation theta[j] of a
# scalar term at the normal quantile z: along log sd = v every other
# parameter is refitted, and the limits are where the signed root of the
# likelihood-ratio statistic reaches z.  A lower limit below 1e-4 of the
# estimate is reported as 0 when the statistic stays below z all the way.
mixedProfileSd <- function(object, j, z) {
  p <- object$rank[["lambda"]]
  q <- object$rank[["nu"]]
  re <- mixedTerms(object$formula, object$model, object$nAGQ)
  # (a zero part at zprob = 0 is left out: the fit is the mixed model without it)
  cf <- unname(object$coefficients)
  Z <- NULL
  if (isZeroInflated(object)) {
    if (object$zeroBoundary == "all") cf <- cf[-partIndex(object, "zero")]
    else Z <- model.matrix(object, "zero")
  }
  d <- mixedData(unname(object$y), model.matrix(object), model.matrix(object, "nu"),
                 object$prior.weights, object$offset, re, object$param, object$maxTerm, Z)
  rule <- if (object$nAGQ > 1L) hermiteRule(object$nAGQ)
  nth <- length(object$theta)
  ob <- mixedObjective(d, p, q, rep(FALSE, nth), rule)
  theta <- unname(object$theta)
  full <- c(cf, ifelse(re$diagonal, log(theta), theta))
  at <- p + q + d$r + j
  est <- full[[at]]
  if (!is.finite(est)) return(c(0, NA_real_))
  start <- full[-at]
  profile <- function(v) {
    g <- function(rest) ob$f(append(rest, v, after = at - 1L))
    opt <- stats::nlminb(start, g, control = list(rel.tol = 1e-10, eval.max = 1000L))
    if (is.finite(opt$objective)) start <<- opt$par
    sign(v - est) * sqrt(max(2 * (object$loglik + opt$objective), 0))
  }
  se <- sqrt(object$vcovAll[at, at])
  if (!is.finite(se) || se <= 0) se <- 0.5
  limit <- function(dir) {
    start <<- full[-at]
    profileLimit(profile, est, se, dir, z, tries = 12L, floor = est + log(1e-4), tol = 1e-6)
  }
  exp(c(limit(-1), limit(1)))
}

#' @export
hatvalues.compregMixed <- function(model, ...) {
  stop("hatvalues() and cooks.distance() are defined here for fixed-effect fits only",
       call. = FALSE)
}

#' @export
cooks.distance.compregMixed <- function(model, ...) hatvalues.compregMixed(model)

#' Tidy summaries of a CMP mixed model
#'
#' Methods for the [generics::tidy()] and [generics::glance()] generics
#' for [compreg()] fits with random effects, in the layout broom.mixed
#' gives lme4's fits. `tidy()` takes `effects = "fixed"` (the coefficients
#' of the rate or mean part and of log nu, as for fixed-effect fits) and
#' `"ran_pars"` (the standard deviations `sd__effect` and correlations
#' `cor__effect1.effect2` of each grouping factor); both together by
#' default. Their confidence limits are those of [confint.compregMixed()]
#' (Wald).
#'
#' @param x A mixed fit from [compreg()].
#' @param effects `"fixed"`, `"ran_pars"` or both.
#' @param conf.int,conf.level Add confidence limits `conf.low` and
#'   `conf.high` at that level.
#' @param exponentiate Give the fixed coefficients and their limits as
#'   `exp()` of themselves.
#' @param ... Unused.
#' @return A data frame. `tidy()`: `effect`, `group` (the grouping factor
#'   of a random-effect parameter, `NA` for a fixed one), `term`,
#'   `component` (`"lambda"` or `"nu"` for a fixed one), `estimate`,
#'   `std.error` (for the random-effect parameters by the delta method from
#'   the scales of their Wald intervals), `statistic` and `p.value` (`NA`
#'   for the random-effect parameters). `glance()`: one row with `nu`, `logLik`,
#'   `AIC`, `BIC`, `df.residual`, `nobs`, `ngroups` (the levels of the
#'   first grouping factor), `nAGQ` and `converged`.
#' @examplesIf requireNamespace("generics", quietly = TRUE) && requireNamespace("MASS", quietly = TRUE)
#' fit <- compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = MASS::epil)
#' generics::tidy(fit, conf.int = TRUE)
#' generics::glance(fit)
#' @name compreg-mixed-tidy
NULL

#' @rdname compreg-mixed-tidy
#' @exportS3Method generics::tidy
tidy.compregMixed <- function(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
                              conf.level = 0.95, exponentiate = FALSE, ...) {
  effects <- match.arg(effects, several.ok = TRUE)
  out <- list()
  if ("fixed" %in% effects) {
    fx <- tidy.compreg(x)
    if (conf.int) {
      ci <- confint(x, parm = seq_along(coef(x)), level = conf.level)
      fx$conf.low <- unname(ci[, 1L])
      fx$conf.high <- unname(ci[, 2L])
    }
    if (exponentiate) {
      pos <- c("estimate", if (conf.int) c("conf.low", "conf.high"))
      fx[pos] <- lapply(fx[pos], exp)
    }
    out$fixed <- cbind(effect = "fixed", group = NA_character_, fx, stringsAsFactors = FALSE)
  }
  if ("ran_pars" %in% effects) {
    vc <- as.data.frame(VarCorr(x))
    term <- ifelse(is.na(vc$var2), paste0("sd__", vc$var1),
                   paste0("cor__", vc$var1, ".", vc$var2))
    # standard errors by the delta method: sd times that of log sd, and
    # (1 - cor^2) times that of atanh(cor)
    w <- mixedSdCorWald(x)
    key <- ifelse(is.na(vc$var2), sprintf("sd:%s:%s", vc$grp, vc$var1),
                  sprintf("cor:%s:%s.%s", vc$grp, vc$var2, vc$var1))
    at <- match(key, w$sc$names)
    se <- ifelse(is.na(vc$var2), vc$sdcor * w$se[at], (1 - vc$sdcor^2) * w$se[at])
    se[is.na(vc$var2) & vc$sdcor == 0] <- NA_real_
    rp <- data.frame(effect = "ran_pars", group = vc$grp, term = term, component = "lambda",
                     estimate = vc$sdcor, std.error = se, statistic = NA_real_,
                     p.value = NA_real_, stringsAsFactors = FALSE)
    if (conf.int) {
      ci <- confint(x, level = conf.level)
      ci <- ci[-seq_along(coef(x)), , drop = FALSE]
      rp$conf.low <- ci[key, 1L]
      rp$conf.high <- ci[key, 2L]
    }
    out$ran_pars <- rp
  }
  res <- do.call(rbind, unname(out))
  rownames(res) <- NULL
  res
}

#' @rdname compreg-mixed-tidy
#' @exportS3Method generics::glance
glance.compregMixed <- function(x, ...) {
  data.frame(nu = if (nuIsConstant(x)) x$nu[[1L]] else NA_real_,
             logLik = x$loglik, AIC = AIC(x), BIC = stats::BIC(x),
             df.residual = df.residual(x), nobs = nobs(x),
             ngroups = mixedGroupSizes(x)[[1L]], nAGQ = x$nAGQ, converged = x$converged)
}

#' @rdname compreg-mixed-tidy
#' @param data The data of the fit (its model frame by default).
#' @param newdata New data; then `.fitted` only.
#' @param type.predict The `type` of [predict.compregMixed()] for `.fitted`.
#' @param type.residuals The `type` of [residuals.compreg()] for `.resid`.
#' @param re.form,allow.new.levels As for [predict.compregMixed()].
#' @details `augment()` adds `.fitted` (conditional on the random effects
#'   unless `re.form = NA`) and `.resid` (conditional); hat values and Cook's
#'   distances are not defined here for mixed fits.
#' @exportS3Method generics::augment
augment.compregMixed <- function(x, data = model.frame(x), newdata = NULL,
                                 type.predict = c("response", "link", "lambda", "nu"),
                                 type.residuals = c("deviance", "pearson", "response", "quantile"),
                                 re.form = NULL, allow.new.levels = FALSE, ...) {
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    out$.fitted <- unname(predict(x, newdata, type = type.predict, re.form = re.form,
                                  allow.new.levels = allow.new.levels))
    return(out)
  }
  out <- as.data.frame(data)
  # the data of the fit less the rows that na.omit dropped
  pad <- function(v) {
    v <- unname(v)
    if (length(v) == nrow(out)) v else v[!is.na(v)]
  }
  out$.fitted <- pad(predict(x, type = type.predict, re.form = re.form))
  out$.resid <- pad(residuals(x, type = type.residuals))
  out
}
