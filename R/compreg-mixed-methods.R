# Methods for CMP mixed models (compreg() fits with random-effect terms):
# the parameters as lme4 users read them (fixef, ranef, VarCorr),
# predictions with or without the random effects, and simulation.

#' @importFrom nlme fixef
#' @export
nlme::fixef

#' @importFrom nlme ranef
#' @export
nlme::ranef

#' @importFrom nlme VarCorr
#' @export
nlme::VarCorr

# The random-effect terms of a mixed fit, one record per term in the order
# of the fitter's Zt: the grouping factor's name, the names of the effects,
# the levels, the conditional modes as a levels x effects matrix, their
# conditional covariances as an effects x effects x levels array, and the
# covariance matrix of the term.
mixedTermsOf <- function(object) {
  re <- object$reTrms
  b <- object$ranefModes
  lapply(seq_along(re$cnms), function(k) {
    cn <- re$cnms[[k]]
    nc <- length(cn)
    fac <- re$flist[[attr(re$flist, "assign")[[k]]]]
    lev <- levels(fac)
    nl <- length(lev)
    modes <- matrix(b[re$Gp[[k]] + seq_len(nc * nl)], nl, nc, byrow = TRUE,
                    dimnames = list(lev, cn))
    cv <- object$condVar[[k]]
    # a scalar term may come as a plain vector of variances
    if (is.null(dim(cv))) cv <- array(cv, c(1L, 1L, nl))
    list(group = names(re$cnms)[[k]], names = cn, levels = lev, modes = modes, condVar = cv,
         Sigma = object$Sigma[[k]], factor = fac)
  })
}

#' Parameters of a CMP mixed model
#'
#' For a [compreg()] fit with random-effect terms such as `(1 | g)`, the
#' methods of nlme's generics that lme4 extends (Tevarin re-exports them):
#' `fixef()` gives the fixed effects of the rate (or mean) part;
#' `ranef()` the conditional modes of the random effects, on the scale of
#' \eqn{\log\lambda}{log lam} (rate form) or \eqn{\log\mu}{log mu} (mean
#' form); `VarCorr()` the estimated covariance matrices of the random
#' effects, with their standard deviations and correlations. `coef()` keeps
#' its meaning for every compreg fit: all the fixed coefficients, those of
#' `log nu` (named `nu:`) included.
#'
#' @param object,x A mixed fit from [compreg()], or (for the print and
#'   `as.data.frame()` methods) what `ranef()` or `VarCorr()` returned.
#' @param condVar Attach the conditional variances to `ranef()`.
#' @param sigma Unused (for the generic; a CMP model has no residual
#'   standard deviation).
#' @param digits Significant digits to print.
#' @param row.names,optional Unused (for the generic).
#' @param ... Unused.
#' @return `fixef()`: a named vector. `ranef()`: a list of class
#'   `"ranef.compregMixed"` with one data frame per grouping factor, one row
#'   per level (the levels as row names) and one column per effect; its
#'   attribute `"condVar"` holds the conditional covariance matrices as an
#'   effects x effects x levels array (a list of such arrays, one per term,
#'   when a factor has several terms, as in `(1 | g) + (0 + x | g)`).
#'   `as.data.frame()` of it gives `grpvar`, `term`, `grp`, `condval` and
#'   `condsd`, as lme4's does. `VarCorr()`: a list of class
#'   `"VarCorr.compregMixed"` of covariance matrices, one per term, each with
#'   the attributes `"stddev"` and `"correlation"`; it prints as lme4's, and
#'   `as.data.frame()` gives one row per variance and per covariance with
#'   `grp`, `var1`, `var2` (`NA` for a variance), `vcov` and `sdcor` (the
#'   standard deviation, or the correlation).
#' @examplesIf requireNamespace("MASS", quietly = TRUE)
#' fit <- compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = MASS::epil)
#' fixef(fit)
#' head(ranef(fit)$subject)
#' VarCorr(fit)
#' as.data.frame(VarCorr(fit))
#' @name compreg-mixed-parameters
NULL

#' @rdname compreg-mixed-parameters
#' @method fixef compregMixed
#' @export
fixef.compregMixed <- function(object, ...) {
  object$coefficients[partIndex(object, "lambda")]
}

#' @rdname compreg-mixed-parameters
#' @method ranef compregMixed
#' @export
ranef.compregMixed <- function(object, condVar = TRUE, ...) {
  terms <- mixedTermsOf(object)
  groups <- vapply(terms, `[[`, "", "group")
  out <- lapply(unique(groups), function(g) {
    these <- terms[groups == g]
    df <- as.data.frame(do.call(cbind, lapply(these, `[[`, "modes")), check.names = FALSE)
    if (condVar) {
      cv <- lapply(these, `[[`, "condVar")
      attr(df, "condVar") <- if (length(cv) == 1L) cv[[1L]] else cv
    }
    df
  })
  names(out) <- unique(groups)
  structure(out, class = "ranef.compregMixed")
}

#' @rdname compreg-mixed-parameters
#' @export
print.ranef.compregMixed <- function(x, ...) {
  print(lapply(unclass(x), function(d) {
    attr(d, "condVar") <- NULL
    d
  }), ...)
  invisible(x)
}

#' @rdname compreg-mixed-parameters
#' @export
as.data.frame.ranef.compregMixed <- function(x, row.names = NULL, optional = FALSE, ...) {
  pieces <- list()
  for (g in names(x)) {
    d <- x[[g]]
    cv <- attr(d, "condVar")
    if (!is.null(cv) && !is.list(cv)) cv <- list(cv)
    # the effects of each term, in the order of the columns
    col <- 0L
    for (t in seq_along(if (is.null(cv)) names(d) else cv)) {
      nc <- if (is.null(cv)) 1L else dim(cv[[t]])[1L]
      for (j in seq_len(nc)) {
        col <- col + 1L
        sd <- if (is.null(cv)) NA_real_ else sqrt(cv[[t]][j, j, ])
        pieces[[length(pieces) + 1L]] <-
          data.frame(grpvar = g, term = names(d)[[col]], grp = rownames(d),
                     condval = d[[col]], condsd = sd, stringsAsFactors = FALSE)
      }
    }
  }
  out <- do.call(rbind, pieces)
  out$grpvar <- factor(out$grpvar, levels = names(x))
  out$term <- factor(out$term, levels = unique(out$term))
  out$grp <- factor(out$grp, levels = unique(out$grp))
  rownames(out) <- NULL
  out
}

#' @rdname compreg-mixed-parameters
#' @method VarCorr compregMixed
#' @export
VarCorr.compregMixed <- function(x, sigma = 1, ...) {
  out <- lapply(x$Sigma, function(S) {
    sd <- sqrt(diag(S))
    cor <- S / outer(sd, sd)
    cor[!is.finite(cor)] <- NA
    diag(cor) <- 1
    structure(S, stddev = sd, correlation = cor)
  })
  names(out) <- names(x$Sigma)
  structure(out, class = "VarCorr.compregMixed")
}

#' @rdname compreg-mixed-parameters
#' @export
print.VarCorr.compregMixed <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  print(formatVarCorr(x, digits), quote = FALSE, right = FALSE)
  invisible(x)
}

# The table of standard deviations and correlations as lme4 prints it:
# one line per effect, the grouping factor on the first line of its term,
# the correlations with the earlier effects of the term on the right.
formatVarCorr <- function(x, digits) {
  terms <- unclass(x)
  wide <- max(vapply(terms, nrow, 1L))
  lines <- lapply(seq_along(terms), function(k) {
    S <- terms[[k]]
    nc <- nrow(S)
    sd <- attr(S, "stddev")
    cor <- attr(S, "correlation")
    m <- cbind(Groups = c(names(terms)[[k]], rep("", nc - 1L)), Name = rownames(S),
               `Std.Dev.` = format(sd, digits = digits))
    if (wide > 1L) {
      cc <- matrix("", nc, wide - 1L)
      for (i in seq_len(nc)) for (j in seq_len(i - 1L))
        cc[i, j] <- if (is.na(cor[i, j])) "NaN" else formatC(cor[i, j], digits = 2L, format = "f")
      colnames(cc) <- c("Corr", rep("", wide - 2L))
      m <- cbind(m, cc)
    }
    m
  })
  out <- do.call(rbind, lines)
  rownames(out) <- rep("", nrow(out))
  out
}

#' @rdname compreg-mixed-parameters
#' @export
as.data.frame.VarCorr.compregMixed <- function(x, row.names = NULL, optional = FALSE, ...) {
  rows <- lapply(seq_along(x), function(k) {
    S <- x[[k]]
    sd <- attr(S, "stddev")
    cor <- attr(S, "correlation")
    nm <- rownames(S)
    nc <- length(nm)
    lower <- which(lower.tri(S), arr.ind = TRUE)
    # lme4's order: the variances, then the covariances by columns
    lower <- lower[order(lower[, "col"], lower[, "row"]), , drop = FALSE]
    data.frame(grp = names(x)[[k]],
               var1 = c(nm, nm[lower[, "col"]]),
               var2 = c(rep(NA_character_, nc), nm[lower[, "row"]]),
               vcov = c(diag(S), S[lower]),
               sdcor = c(sd, cor[lower]), stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

#' Predictions from a CMP mixed model
#'
#' Predictions of a [compreg()] fit with random effects, conditional on
#' the random effects at their conditional modes (`re.form = NULL`, the
#' default) or at the population level with every random effect at 0
#' (`re.form = NA`, or `~ 0`). With `newdata`, a level of a grouping factor
#' that the fit has not seen is an error unless `allow.new.levels = TRUE`,
#' and then has the population value (its random effects at 0), as in
#' lme4; so does a missing grouping value.
#'
#' @param object A mixed fit from [compreg()].
#' @param newdata A data frame; if omitted, the rows of the fit.
#' @param type `"link"` (the linear predictor, \eqn{\log\lambda}{log lam} or
#'   \eqn{\log\mu}{log mu}), `"response"` (the mean \eqn{E[Y \mid b]}{E[Y | b]},
#'   which for a zero-inflated fit is \eqn{(1 - \pi)\mu}{(1 - zprob) mu}),
#'   `"lambda"` (the rate), `"nu"` or, for a zero-inflated fit, `"zero"` (the
#'   probability \eqn{\pi}{zprob} of a structural zero, which has no random
#'   effects).
#' @param re.form `NULL` or `NA` (or `~ 0`).
#' @param allow.new.levels See above.
#' @param ... Unused.
#' @return A numeric vector, one value per row (padded with `NA` under
#'   [na.exclude()] without `newdata`). Standard errors are not offered.
#' @examplesIf requireNamespace("MASS", quietly = TRUE)
#' fit <- compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = MASS::epil,
#'                param = "mean")
#' nd <- MASS::epil[1:4, ]
#' predict(fit, nd, type = "response")                 # subject 1
#' predict(fit, nd, type = "response", re.form = NA)   # an average subject
#' nd$subject <- 100
#' predict(fit, nd, type = "response", allow.new.levels = TRUE)
#' @export
predict.compregMixed <- function(object, newdata,
                                 type = c("link", "response", "lambda", "nu", "zero"),
                                 re.form = NULL, allow.new.levels = FALSE, ...) {
  type <- match.arg(type)
  conditional <- mixedConditional(re.form)
  zeroPart <- isZeroInflated(object)
  if (type == "zero" && !zeroPart)
    stop("type = \"zero\" needs a fit with 'formulaZero'", call. = FALSE)
  fitted <- missing(newdata) || is.null(newdata)
  pi <- 0
  if (fitted) {
    eta <- if (conditional) object$linear.predictors else object$eta.fixed
    nu <- object$nu
    if (zeroPart) pi <- object$zprob
    rowNames <- names(object$y)
  } else {
    cf <- coef(object)
    lp <- partPredict(object, newdata, "lambda", cf[partIndex(object, "lambda")])
    gp <- partPredict(object, newdata, "nu", cf[partIndex(object, "nu")])
    eta <- unname(lp$lp)
    nu <- exp(unname(gp$lp))
    if (zeroPart) {
      zc <- cf[partIndex(object, "zero")]
      # (at the boundary zprob = 0 the intercept is -Inf, the others NA)
      if (object$zeroBoundary == "all") zc[is.na(zc)] <- 0
      pi <- stats::plogis(unname(partPredict(object, newdata, "zero", zc)$lp))
    }
    if (conditional) eta <- eta + mixedNewEffects(object, newdata, allow.new.levels)
    rowNames <- names(lp$lp)
  }
  value <- switch(type, link = eta, nu = nu, zero = pi,
                  lambda = if (object$param == "rate") exp(eta)
                           else rowMoments(eta, nu, "mean", object$maxTerm)$lam,
                  response = (1 - pi) * (if (object$param == "mean") exp(eta)
                                         else rowMoments(eta, nu, "rate", object$maxTerm)$mean))
  value <- setNames(value, rowNames)
  if (fitted) napredict(object$na.action, value) else value
}

# TRUE for predictions at the conditional modes (re.form = NULL), FALSE at
# the population level (NA or ~ 0).
mixedConditional <- function(re.form) {
  if (is.null(re.form)) return(TRUE)
  if (identical(re.form, NA) || identical(re.form, NA_real_) ||
      (inherits(re.form, "formula") && length(re.form) == 2L && identical(re.form[[2L]], 0)))
    return(FALSE)
  stop("'re.form' must be NULL (conditional on the random effects) or NA (or ~ 0, the ",
       "population level); a formula of some of the terms is not supported", call. = FALSE)
}

# The random part Z b of the linear predictor at new data: for each term,
# its effects' model matrix times the modes of the row's level.
mixedNewEffects <- function(object, newdata, allow.new.levels) {
  terms <- mixedTermsOf(object)
  bars <- reformulas::findbars(object$formula)
  names(bars) <- vapply(bars, function(b) deparse1(b[[3L]]), "")
  newdata <- as.data.frame(newdata)
  out <- numeric(nrow(newdata))
  used <- rep(FALSE, length(bars))
  for (tk in terms) {
    # the bar term of this grouping factor whose effects are these
    k <- which(names(bars) == tk$group & !used)
    M <- NULL
    for (j in k) {
      rhs <- bars[[j]][[2L]]
      f <- eval(call("~", rhs))
      xlev <- object$xlevels$lambda
      xlev <- xlev[intersect(names(xlev), all.vars(f))]
      cand <- model.matrix(f, model.frame(f, newdata, na.action = na.pass, xlev = xlev))
      if (identical(colnames(cand), tk$names)) {
        M <- cand
        used[j] <- TRUE
        break
      }
    }
    if (is.null(M)) stop("the random-effect term of '", tk$group, "' cannot be formed ",
                         "at 'newdata'", call. = FALSE)
    # the grouping factor as the fitter formed it (an interaction a:b as
    # "a:b" labels, numbers as factors)
    g <- as.character(reformulas::mkReTrms(bars[j], newdata, reorder.terms = FALSE)$flist[[1L]])
    at <- match(g, tk$levels)
    unseen <- is.na(at) & !is.na(g)
    if (any(unseen) && !allow.new.levels)
      stop("'newdata' has levels of '", tk$group, "' that the fit has not seen (",
           paste(utils::head(unique(g[unseen]), 3L), collapse = ", "),
           "); use allow.new.levels = TRUE for their population value", call. = FALSE)
    B <- tk$modes[at, , drop = FALSE]
    B[is.na(at), ] <- 0
    out <- out + rowSums(M * B)
  }
  out
}

#' Simulated responses from a CMP mixed model
#'
#' Draws responses from a [compreg()] fit with random effects. By default
#' (`re.form = NA`) every simulation draws new random effects from their
#' fitted normal distribution, then the counts given them; with
#' `re.form = NULL` the random effects stay at their conditional modes
#' and only the counts are drawn, as [simulate.compreg()] does.
#'
#' @param object A mixed fit from [compreg()].
#' @param nsim,seed As for [simulate()].
#' @param re.form `NA` (new random effects) or `NULL` (the conditional modes).
#' @param ... Unused.
#' @return A data frame of `nsim` columns as from [simulate.compreg()].
#' @examplesIf requireNamespace("MASS", quietly = TRUE)
#' fit <- compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = MASS::epil)
#' s <- simulate(fit, nsim = 2, seed = 1)
#' head(s)
#' @export
simulate.compregMixed <- function(object, nsim = 1, seed = NULL, re.form = NA, ...) {
  if (mixedConditional(re.form)) return(NextMethod())
  rng <- simulationSeed(seed)
  on.exit(rng$restore())
  re <- object$reTrms
  Lt <- re$Lambdat
  Lt@x <- unname(object$theta)[re$Lind]
  n <- length(object$y)
  sims <- vector("list", nsim)
  for (s in seq_len(nsim)) {
    # b = Lambda u with u standard normal, in the fit's order of effects
    b <- as.vector(Matrix::crossprod(Lt, stats::rnorm(nrow(Lt))))
    eta <- object$eta.fixed + as.vector(Matrix::crossprod(re$Zt, b))
    lam <- if (object$param == "rate") exp(eta) else lamcomp(exp(eta), object$nu)
    draws <- if (isZeroInflated(object))
               rzicomp(n, lam, object$nu, object$zprob, object$maxTerm, method = "logspace")
             else drawRows(lam, object$nu, object$maxTerm)
    sims[[s]] <- napredict(object$na.action, draws)
  }
  simulationFrame(object, sims, rng$state)
}
