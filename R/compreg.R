#' Conway-Maxwell-Poisson regression
#'
#' Fits a regression for counts whose conditional distribution is CMP with
#' rate \eqn{\lambda_i}{lam_i} and dispersion \eqn{\nu_i}{nu_i}, each with a
#' log link:
#' \deqn{\log\lambda_i = x_i^\top\beta + o_i, \qquad
#'   \log\nu_i = g_i^\top\gamma,}{log lam_i = x_i'beta + o_i,  log nu_i = g_i'gamma,}
#' `x_i` and `o_i` coming from `formula` (with `offset`) and `g_i` from
#' `formulaNu`. The default `formulaNu = ~ 1` is one dispersion for all
#' observations; `nu = 1` is the Poisson regression, `nu < 1`
#' over-dispersion and `nu > 1` under-dispersion. Unlike the mean of a GLM,
#' \eqn{\lambda}{lam} is not the mean: the mean \eqn{E[Y] = Y/Z}{E[Y] = Y/Z}
#' is what [fitted()] and `predict(type = "response")` give.
#'
#' The fit maximises the weighted log-likelihood
#' \deqn{\ell = \sum_i w_i \left[y_i \log\lambda_i - \nu_i \log(y_i!) -
#'   \log Z(\lambda_i, \nu_i)\right]}{l = sum_i w_i [y_i log lam_i - nu_i log(y_i!) - log Z(lam_i, nu_i)]}
#' by Fisher scoring. Its score is
#' \eqn{\sum_i w_i (y_i - E[Y_i]) x_i}{sum w_i (y_i - E[Y_i]) x_i} for
#' \eqn{\beta}{beta} and
#' \eqn{\sum_i w_i \nu_i (E[\log Y_i!] - \log y_i!) g_i}{sum w_i nu_i (E[log Y_i!] - log y_i!) g_i}
#' for \eqn{\gamma}{gamma}; the expected information has the blocks
#' \eqn{X^\top \mathrm{diag}(w_i \mathrm{Var}\,Y_i) X}{X' diag(w Var Y) X},
#' \eqn{-X^\top \mathrm{diag}(w_i \nu_i \mathrm{Cov}(Y_i, \log Y_i!)) G}{-X' diag(w nu Cov(Y, log Y!)) G} and
#' \eqn{G^\top \mathrm{diag}(w_i \nu_i^2 \mathrm{Var}\log Y_i!) G}{G' diag(w nu^2 Var log Y!) G}.
#' All series (log Z and the moments) are summed on the log scale, so rates
#' far beyond the range where \eqn{\lambda^j}{lam^j} is a finite double are
#' no obstacle. The iterations start from the Poisson fit ([glm.fit()]) at
#' \eqn{\nu = 1}{nu = 1}; a step that does not increase the log-likelihood
#' is halved. The fit has converged when the increase that the next step
#' promises, half of \eqn{s^\top I^{-1} s}{s' I^{-1} s}, is below
#' `epsilon` times \eqn{|\ell| + 0.1}{|l| + 0.1}; that step is still taken.
#'
#' @param formula A two-sided formula for \eqn{\log\lambda}{log lam}; it may
#'   contain [offset()] terms.
#' @param formulaNu A one-sided formula for \eqn{\log\nu}{log nu}, without
#'   offsets.
#' @param data,subset,weights,offset As in [glm()]: a data frame, a subset
#'   of its rows, non-negative prior (case) weights, and an offset added to
#'   \eqn{\log\lambda}{log lam}. Rows with missing values are handled by
#'   `getOption("na.action")`.
#' @param maxTerm `Inf` (the default) for the CMP distribution itself, each
#'   observation's series summed as far as its own parameters need; a whole
#'   number for the distribution truncated after that count (then no count
#'   may exceed it).
#' @param control A list of `epsilon` (default `1e-10`), `maxit` (the most
#'   scoring steps, default 100), `maxHalf` (the most halvings of one step,
#'   default 30) and `trace` (print the log-likelihood at every step).
#' @return An object of class `"compreg"`: a list with `coefficients`
#'   (\eqn{\beta}{beta}, then \eqn{\gamma}{gamma} with names prefixed
#'   `"nu:"`), `vcov`, `loglik`, `score` (the score at the fit), `converged`,
#'   `iter`, `fitted.values` (the means), `lambda`, `nu`,
#'   `linear.predictors` (\eqn{\log\lambda}{log lam}), `y`,
#'   `prior.weights`, `offset`, `df.residual`, `nobs`, `poisson` (the
#'   coefficients and log-likelihood of the Poisson starting fit), and what
#'   [predict()] needs: `terms`, `xlevels`, `contrasts`, `call`, `maxTerm`.
#'   Methods: `print`, [summary()], [coef()], [vcov()], [logLik()] (so
#'   [AIC()] and [BIC()] work), [fitted()], [residuals()] (`type =
#'   "response"` or `"pearson"`), [predict()], [nobs()] and [anova()].
#'
#' @section Errors:
#' The fit is refused for a response that is not a vector of non-negative
#' whole numbers, counts above a finite `maxTerm`, non-finite covariates,
#' offsets or weights, negative weights, and a model matrix of less than full
#' rank (the aliased columns are named). A fit that has not converged after
#' `maxit` steps, or whose step could not be made to increase the
#' log-likelihood, is returned with `converged = FALSE` and a warning.
#'
#' @seealso [predict.compreg()], [anova.compreg()], [freight] for the
#'   example data.
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' summary(fit)
#' anova(fit)           # the likelihood-ratio test of nu = 1
#' predict(fit, data.frame(transfers = 0:3), type = "response")
#' @importFrom stats .checkMFClasses .getXlevels AIC anova coef delete.response
#'   dpois glm.fit logLik model.frame model.matrix model.offset
#'   model.response model.weights na.pass nobs pchisq pnorm poisson predict
#'   printCoefmat residuals setNames terms vcov
#' @export
compreg <- function(formula, formulaNu = ~ 1, data, subset, weights, offset,
                    maxTerm = Inf, control = list()) {
  call <- match.call()
  ctrl <- compregControl(control)
  maxTerm <- logspaceMaxTerm(maxTerm)
  if (maxTerm < 0 || maxTerm != trunc(maxTerm))
    stop("'maxTerm' must be Inf or a non-negative whole number", call. = FALSE)
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula, such as counts ~ x", call. = FALSE)
  if (!inherits(formulaNu, "formula") || length(formulaNu) != 2L)
    stop("'formulaNu' must be a one-sided formula, such as ~ 1 or ~ z", call. = FALSE)

  # One model frame for the variables of both formulas, so that subset and
  # na.action drop the same rows from both parts.
  both <- formula
  both[[3L]] <- call("+", formula[[3L]], formulaNu[[2L]])
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("data", "subset", "weights", "offset"), names(mf), 0L))]
  mf$formula <- both
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  termsX <- partTerms(formula, mt, if (missing(data)) NULL else data)
  termsG <- partTerms(formulaNu, mt, if (missing(data)) NULL else data)
  if (!is.null(attr(termsG, "offset")))
    stop("'formulaNu' must not contain offset terms", call. = FALSE)

  y <- model.response(mf)
  X <- model.matrix(termsX, mf)
  G <- model.matrix(termsG, mf)
  n <- NROW(y)
  w <- model.weights(mf)
  if (is.null(w)) w <- rep(1, n)
  off <- model.offset(mf)
  if (is.null(off)) off <- rep(0, n)
  checkCompregData(y, X, G, w, off, maxTerm)
  y <- as.double(y)
  off <- as.double(off)
  w <- as.double(w)

  keep <- w > 0
  d <- list(X = X[keep, , drop = FALSE], G = G[keep, , drop = FALSE], y = y[keep],
            w = w[keep], off = off[keep], lfy = lgamma(y[keep] + 1))
  pois <- suppressWarnings(glm.fit(d$X, d$y, weights = d$w, offset = d$off,
                                   family = poisson()))
  start <- c(pois$coefficients, rep(0, ncol(G)))
  fit <- compregFit(start, d, maxTerm, ctrl)

  p <- ncol(X)
  beta <- fit$theta[seq_len(p)]
  gamma <- fit$theta[p + seq_len(ncol(G))]
  eta <- off + drop(X %*% beta)
  nu <- exp(drop(G %*% gamma))
  # the moments at the fit are those of its last evaluation, unless rows of
  # weight 0 were left out of it
  mom <- if (all(keep)) fit$at$mom else cmpMoments(exp(eta), nu, maxTerm)
  cf <- fit$theta
  names(cf) <- c(colnames(X), sprintf("nu:%s", colnames(G)))
  V <- chol2inv(chol(fit$at$info))
  dimnames(V) <- list(names(cf), names(cf))
  score <- fit$at$score
  names(score) <- names(cf)
  obsNames <- rownames(X)
  structure(list(
    coefficients = cf, vcov = V, loglik = fit$at$ll, score = score,
    converged = fit$converged, iter = fit$iter,
    fitted.values = setNames(mom$mean, obsNames), variance = setNames(mom$var, obsNames),
    lambda = setNames(exp(eta), obsNames), nu = setNames(nu, obsNames),
    linear.predictors = setNames(eta, obsNames),
    y = setNames(y, obsNames), prior.weights = setNames(w, obsNames), offset = off,
    df.residual = sum(keep) - length(cf), nobs = sum(keep),
    poisson = list(coefficients = pois$coefficients,
                   loglik = sum(d$w * dpois(d$y, pois$fitted.values, log = TRUE))),
    rank = c(lambda = p, nu = ncol(G)),
    terms = list(lambda = termsX, nu = termsG, full = mt),
    xlevels = list(lambda = .getXlevels(termsX, mf), nu = .getXlevels(termsG, mf)),
    contrasts = list(lambda = attr(X, "contrasts"), nu = attr(G, "contrasts")),
    na.action = attr(mf, "na.action"),
    call = call, formula = formula, formulaNu = formulaNu,
    maxTerm = maxTerm, control = ctrl
  ), class = "compreg")
}

compregControl <- function(control) {
  if (!is.list(control)) stop("'control' must be a list", call. = FALSE)
  ctrl <- list(epsilon = 1e-10, maxit = 100L, maxHalf = 30L, trace = FALSE)
  unknown <- setdiff(names(control), names(ctrl))
  if (length(unknown))
    stop("unknown 'control' entries: ", paste(unknown, collapse = ", "), call. = FALSE)
  ctrl[names(control)] <- control
  positive <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x) && x > 0
  if (!positive(ctrl$epsilon)) stop("'control$epsilon' must be a positive number", call. = FALSE)
  if (!positive(ctrl$maxit + 1)) stop("'control$maxit' must be a non-negative number", call. = FALSE)
  if (!positive(ctrl$maxHalf + 1)) stop("'control$maxHalf' must be a non-negative number", call. = FALSE)
  ctrl$trace <- isTRUE(ctrl$trace)
  ctrl
}

# The terms of one part of the model (formula or formulaNu) with the
# prediction variables (for poly(), scale() and the like) and data classes
# that model.frame() recorded for the joint frame `mt`.
partTerms <- function(f, mt, data) {
  tt <- if (is.null(data)) terms(f) else terms(f, data = data)
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
  all <- vapply(as.list(attr(mt, "variables"))[-1L], deparse1, "")
  at <- match(vars, all)
  attr(tt, "predvars") <- as.call(c(quote(list), as.list(attr(mt, "predvars"))[-1L][at]))
  attr(tt, "dataClasses") <- attr(mt, "dataClasses")[vars]
  tt
}

checkCompregData <- function(y, X, G, w, off, maxTerm) {
  if (!NROW(y)) stop("no observations to fit", call. = FALSE)
  if (!is.numeric(y) || !is.null(dim(y)))
    stop("the response must be a numeric vector of counts", call. = FALSE)
  bad <- !is.finite(y) | y != trunc(y)
  if (any(bad))
    stop("the response must hold whole counts: found ", y[which(bad)[1L]], call. = FALSE)
  if (any(y < 0))
    stop("the response must not be negative: found ", y[which(y < 0)[1L]], call. = FALSE)
  if (is.finite(maxTerm) && any(y > maxTerm))
    stop("the response holds counts above maxTerm = ", maxTerm, ": found ",
         y[which(y > maxTerm)[1L]], call. = FALSE)
  for (part in list(list(X, "formula"), list(G, "formulaNu"))) {
    M <- part[[1L]]
    badCol <- which(colSums(!is.finite(M)) > 0)
    if (length(badCol))
      stop("non-finite values in the model matrix of '", part[[2L]], "', column ",
           colnames(M)[badCol[1L]], call. = FALSE)
  }
  if (!is.numeric(off) || any(!is.finite(off)))
    stop("the offset must be finite", call. = FALSE)
  if (!is.numeric(w) || any(!is.finite(w)) || any(w < 0))
    stop("'weights' must be finite and non-negative", call. = FALSE)
  if (!any(w > 0)) stop("no observations with a positive weight", call. = FALSE)
  for (part in list(list(X, "formula"), list(G, "formulaNu"))) {
    M <- part[[1L]][w > 0, , drop = FALSE]
    if (!ncol(M)) next
    q <- qr(M)
    if (q$rank < ncol(M))
      stop("the model matrix of '", part[[2L]], "' is not of full rank: ",
           paste(colnames(M)[q$pivot[(q$rank + 1L):ncol(M)]], collapse = ", "),
           if (ncol(M) - q$rank > 1L) " are" else " is",
           " aliased with the other columns", call. = FALSE)
  }
}

# The log-likelihood `ll`, its score, the expected information and the
# moments `mom` at theta = c(beta, gamma), for the data `d` (rows of
# positive weight only, with lfy = log(y!)).  Returns NULL where the
# likelihood cannot be formed (a rate or dispersion out of the range of
# doubles, a series that does not converge) or where it is provably below
# `lowest`, without summing a series.
compregEval <- function(theta, d, maxTerm, lowest = -Inf) {
  p <- ncol(d$X)
  eta <- d$off + drop(d$X %*% theta[seq_len(p)])
  zeta <- drop(d$G %*% theta[p + seq_len(ncol(d$G))])
  lam <- exp(eta)
  nu <- exp(zeta)
  if (!all(is.finite(lam) & lam > 0 & is.finite(nu) & nu > 0)) return(NULL)
  if (lowest > -Inf) {
    # log P(y_i) <= log t_y - log t_k for any k, t_j = lam^j / (j!)^nu being
    # the series terms and Z >= t_k; take k near the mode lam^(1/nu).  Every
    # other observation adds a log-probability <= 0, so w_i times this bound
    # caps the whole log-likelihood.  It spares summing the (possibly
    # astronomically long) series of steps that overshoot.
    k <- floor(exp(pmin(eta / nu, 35)))
    if (is.finite(maxTerm)) k <- pmin(k, maxTerm)
    bound <- (d$y - k) * eta - nu * (d$lfy - lgamma(k + 1))
    if (any(d$w * bound < lowest)) return(NULL)
  }
  mom <- tryCatch(cmpMoments(lam, nu, maxTerm), error = function(e) NULL)
  if (is.null(mom)) return(NULL)
  ll <- sum(d$w * (d$y * eta - nu * d$lfy - mom$logZ))
  if (!is.finite(ll)) return(NULL)
  # The score and information in log lam and log nu: the chain
  # rule brings a factor nu to every derivative by log nu.
  rate <- d$w * (d$y - mom$mean)
  disp <- d$w * nu * (mom$meanLogFact - d$lfy)
  a <- d$w * mom$var
  b <- -d$w * nu * mom$covLogFact
  cc <- d$w * nu * nu * mom$varLogFact
  info <- rbind(cbind(crossprod(d$X, a * d$X), crossprod(d$X, b * d$G)),
                cbind(crossprod(d$G, b * d$X), crossprod(d$G, cc * d$G)))
  score <- c(drop(crossprod(d$X, rate)), drop(crossprod(d$G, disp)))
  if (!all(is.finite(score)) || !all(is.finite(info))) return(NULL)
  list(ll = ll, score = score, info = info, mom = mom)
}

# Fisher scoring with step halving from `theta`.
compregFit <- function(theta, d, maxTerm, ctrl) {
  at <- compregEval(theta, d, maxTerm)
  if (is.null(at)) stop("the log-likelihood cannot be evaluated at the Poisson fit", call. = FALSE)
  iter <- 0L
  converged <- FALSE
  stuck <- FALSE
  repeat {
    R <- tryCatch(chol(at$info), error = function(e) NULL)
    if (is.null(R))
      stop("the expected information is singular at step ", iter,
           ": the model is not identifiable from these data", call. = FALSE)
    step <- backsolve(R, backsolve(R, at$score, transpose = TRUE))
    gain <- sum(at$score * step) / 2
    final <- gain < ctrl$epsilon * (abs(at$ll) + 0.1)
    if (ctrl$trace)
      cat(sprintf("step %d: log-likelihood %.10g, promised gain %.3g\n", iter, at$ll, gain))
    if (iter >= ctrl$maxit) break
    iter <- iter + 1L
    # Within the tolerance the quadratic model is trusted and the last step
    # is taken whole: the log-likelihood cannot rise by more than rounding.
    t <- 1
    trial <- NULL
    for (h in 0:ctrl$maxHalf) {
      trial <- compregEval(theta + t * step, d, maxTerm, if (final) -Inf else at$ll)
      if (!is.null(trial) && (final || trial$ll >= at$ll)) break
      trial <- NULL
      t <- t / 2
    }
    if (is.null(trial)) {
      stuck <- TRUE
      break
    }
    theta <- theta + t * step
    at <- trial
    if (final) {
      converged <- TRUE
      break
    }
  }
  if (!converged)
    warning(if (stuck) "compreg: step halving could not increase the log-likelihood; "
            else paste0("compreg: no convergence in ", ctrl$maxit, " steps; "),
            "the fit is returned with converged = FALSE", call. = FALSE)
  list(theta = theta, at = at, iter = iter, converged = converged)
}
