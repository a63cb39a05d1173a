# The numerics of the zero-truncated CMP regression, the count part of the
# hurdle regression (compreg-hurdle.R).
#
# Row i has a CMP count X_i with rate lam_i and dispersion nu_i, observed
# only where it is positive: with Z = Z(lam, nu) and T = log(Z - 1),
#   log P(Y = y) = y log lam - nu log y! - T         (y >= 1),
# and T = log Z + log P(X > 0), log P(X > 0) = log(-expm1(-log Z)), which
# keeps its digits for a tiny rate because log Z does (log Z = lam + ...).
# The truncated law is again an exponential family in (log lam, -nu): T is
# its log normaliser, so the score is y - E_T[Y] for log lam and
# E_T[log Y!] - log y! for nu, and the information is the covariance of
# (Y, -log Y!) under the truncated law.  Its moments come from the
# untruncated ones, since Y and log Y! vanish at 0: with q0 = f(0) / P(X > 0)
# = 1 / expm1(log Z) and 1 + q0 = 1 / P(X > 0),
#   E_T[Y] = (1 + q0) m,            E_T[log Y!] = (1 + q0) L,
#   Var_T Y = (1 + q0) (V - q0 m^2),
#   Cov_T(Y, log Y!) = (1 + q0) (C - q0 m L),
#   Var_T log Y! = (1 + q0) (VL - q0 L^2),
# m, V, L, VL, C the moments of [compreg()].  (The differences cancel where
# f(0) is close to 1, a rate below about 1e-8, where the truncated law is
# all but certain to be 1 and its variance is small against its digits.)
# By log nu the chain rule gives the factor nu.  In the mean form mu is the
# mean of the untruncated X, as in dztcomp(mu = ), and the rate moves with
# (log mu, log nu) by d log lam = (mu / V) d log mu + (nu C / V) d log nu;
# the Fisher information is then J' I J with that Jacobian J.

# The log rates and the CMP moments of the rows at the predictors eta (log
# lam, or log mu in the mean form) and log nu.  In the mean form the rates
# start from the grid of log means of rateGuess() where the rows share one
# dispersion (one evaluation of the moments for most rows), else from the
# rates of `last`, an earlier call at nearby predictors, moved by its
# derivatives d log lam / d (log mu, log nu).  With `grid`, on many rows
# of one dispersion, the rates and moments come from the grid of the linear
# predictor of momentGrid() (compreg-grid.R), within 1e-12 of their sums.
rowRates <- function(eta, logNu, nu, param, maxTerm, last, grid = FALSE) {
  cache <- new.env(parent = emptyenv())
  if (param != "mean") {
    mom <- if (grid) momentGrid(eta, nu, maxTerm, cache)
    if (is.null(mom)) mom <- cmpMoments(eta, nu, maxTerm, logRate = TRUE)
    return(list(logLam = eta, mom = mom))
  }
  rate <- if (grid) momentGrid(eta, nu, maxTerm, cache, "mean")
  if (is.null(rate)) {
    start <- rateGuess(eta, nu, maxTerm, cache, !is.null(last$dEta))
    if (is.null(start) && !is.null(last$dEta))
      start <- last$logLam + last$dEta * (eta - last$eta) + last$dNu * (logNu - last$logNu)
    rate <- rateForMean(exp(eta), nu, maxTerm, start)
  }
  if (is.null(rate)) stop("the rates of these means cannot be found", call. = FALSE)
  list(logLam = rate$loglam, mom = rate$mom)
}

# Per-row pieces at the predictors: the log-likelihood of each row (for
# y >= 1), the scores (columns eta, nu: by eta and log nu), the Fisher
# information (columns ee, en, nn) and the truncated moments.
truncatedRows <- function(y, eta, logNu, param = "rate", maxTerm = Inf, last = NULL,
                          grid = FALSE) {
  nu <- exp(logNu)
  rate <- rowRates(eta, logNu, nu, param, maxTerm, last, grid)
  logLam <- rate$logLam
  mom <- rate$mom
  m <- mom$mean
  V <- mom$var
  L <- mom$meanLogFact
  C <- mom$covLogFact
  logZ <- mom$logZ
  logPos <- log(-expm1(-logZ))                   # log P(X > 0)
  q0 <- 1 / expm1(logZ)
  s <- 1 + q0
  mT <- s * m
  LT <- s * L
  VT <- s * (V - q0 * m * m)
  CT <- s * (C - q0 * m * L)
  VLT <- s * (mom$varLogFact - q0 * L * L)
  lyf <- lfactorial(y)
  loglik <- y * logLam - nu * lyf - logZ - logPos
  gNu <- nu * (LT - lyf)
  if (param == "mean") {
    dEta <- m / V
    dNu <- nu * C / V
    scores <- cbind(eta = (y - mT) * dEta, nu = (y - mT) * dNu + gNu)
    info <- cbind(ee = dEta * dEta * VT,
                  en = dEta * (dNu * VT - nu * CT),
                  nn = dNu * dNu * VT - 2 * dNu * nu * CT + nu * nu * VLT)
  } else {
    scores <- cbind(eta = y - mT, nu = gNu)
    info <- cbind(ee = VT, en = -nu * CT, nn = nu * nu * VLT)
  }
  list(loglik = loglik, scores = scores, info = info, logLam = logLam, nu = nu, q0 = q0,
       mean = m, var = V, covLogFact = C, meanLogFact = L, logPos = logPos,
       truncMean = mT, truncVar = VT, eta = eta, logNu = logNu,
       dEta = if (param == "mean") dEta, dNu = if (param == "mean") dNu)
}

# The log-likelihood, score and information summed over the rows of `d`
# (a list of y, w, X, G and offset) at theta = (beta, gamma).
truncatedShard <- function(theta, d, param = "rate", maxTerm = Inf, last = NULL) {
  p <- ncol(d$X)
  eta <- drop(d$X %*% theta[seq_len(p)]) + d$offset
  rows <- truncatedRows(d$y, eta, drop(d$G %*% theta[-seq_len(p)]), param, maxTerm, last)
  s <- rows$scores * d$w
  list(loglik = sum(d$w * rows$loglik),
       score = c(crossprod(d$X, s[, "eta"]), crossprod(d$G, s[, "nu"])),
       info = blockInfo(list(d$X, d$G), rows$info * d$w), rows = rows)
}

# The fit: Fisher scoring with step halving from the Poisson regression of
# the counts at nu = 1 (or `start`), log nu moving by at most 2 a step.
# `fixedNu` holds gamma at 0 (nu = 1, the zero-truncated Poisson model).
truncatedFit <- function(d, param = "rate", maxTerm = Inf, start = NULL, control = list(),
                         fixedNu = FALSE) {
  ctrl <- list(epsilon = 1e-8, maxit = 100L, maxHalf = 30L, trace = FALSE)
  ctrl[names(control)] <- control
  p <- ncol(d$X)
  q <- ncol(d$G)
  if (is.null(start)) {
    pois <- suppressWarnings(stats::glm.fit(d$X, d$y, d$w, offset = d$offset,
                                            family = stats::poisson()))
    start <- c(pois$coefficients, numeric(q))
    start[is.na(start)] <- 0
  }
  if (fixedNu) {
    evaluate <- function(th, last) {
      v <- truncatedShard(c(th, numeric(q)), d, param, maxTerm, last)
      v$score <- v$score[seq_len(p)]
      v$info <- v$info[seq_len(p), seq_len(p), drop = FALSE]
      v
    }
    return(scoringLoop(start[seq_len(p)], evaluate, ctrl))
  }
  scoringLoop(start, function(th, last) truncatedShard(th, d, param, maxTerm, last), ctrl,
              cap = p + seq_len(q))
}

# The zero-truncated fit of compreg(): the rows of positive weight are
# fitted, and every row gets its rate, dispersion and moments at the
# estimates.  `rows` names the rows for the error about a zero count.
truncatedRegression <- function(y, X, G, w, off, model, ctrl, start, rows) {
  zeroRow <- which(y == 0)
  if (length(zeroRow))
    stop("the zero-truncated regression needs positive counts: row ",
         if (is.null(rows)) zeroRow[1L] else rows[zeroRow[1L]], " of the data is 0",
         call. = FALSE)
  countPart(y, X, G, w, off, model, ctrl, start)
}

# The count part on the rows with y > 0 and positive weight, evaluated at
# its estimates on every row.
countPart <- function(y, X, G, w, off, model, ctrl, start) {
  p <- ncol(X)
  q <- ncol(G)
  nm <- c(colnames(X), sprintf("nu:%s", colnames(G)))
  if (!is.null(start) && (!is.numeric(start) || length(start) != p + q || anyNA(start) ||
                          any(is.infinite(start))))
    stop("'start' must hold ", p + q, " finite numbers: the rate (or mean) coefficients, ",
         "then those of log nu", call. = FALSE)
  fitRows <- w > 0 & y > 0
  if (!any(fitRows)) stop("no positive counts to fit the count part to", call. = FALSE)
  if (!all(fitRows)) checkCompregRank(X[fitRows, , drop = FALSE], G[fitRows, , drop = FALSE])
  d <- list(y = y[fitRows], w = w[fitRows], X = X[fitRows, , drop = FALSE],
            G = G[fitRows, , drop = FALSE], offset = off[fitRows])
  fit <- truncatedFit(d, model$param, model$maxTerm, start, ctrl)
  theta <- fit$coefficients
  names(theta) <- nm
  V <- tryCatch(chol2inv(chol(fit$info)), error = function(e)
    tryCatch(solve(fit$info), error = function(e) matrix(NA_real_, p + q, p + q)))
  dimnames(V) <- list(nm, nm)
  if (!fit$converged)
    warning("compreg: the zero-truncated fit has not converged in ", fit$iter, " steps; ",
            "it is returned with converged = FALSE", call. = FALSE)
  eta <- off + drop(X %*% theta[seq_len(p)])
  logNu <- drop(G %*% theta[p + seq_len(q)])
  keepFields <- function(r) c(r[c("logLam", "nu", "mean", "var", "covLogFact", "meanLogFact",
                                  "logPos", "truncMean", "truncVar")],
                              list(ee = r$info[, "ee"]))
  rows <- keepFields(fit$rows)
  if (!all(fitRows)) {
    # the rows outside the fit (zeros, weight 0) at the estimates, beside
    # the fitted ones (their counts do not matter to the moments, which only
    # give their fitted values: from the grid of the linear predictor where
    # many rows share one dispersion)
    rest <- which(!fitRows)
    other <- keepFields(truncatedRows(rep(1, length(rest)), eta[rest], logNu[rest],
                                      model$param, model$maxTerm, grid = TRUE))
    rows <- Map(function(a, b) {
      out <- numeric(length(y))
      out[fitRows] <- a
      out[rest] <- b
      out
    }, rows, other)
  }
  list(coefficients = theta, vcov = V, loglik = fit$loglik, score = setNames(fit$score, nm),
       converged = fit$converged, iter = fit$iter, rows = rows)
}

# The fields of the fit object of the truncated regression.
truncatedResult <- function(part, eta) {
  rows <- part$rows
  list(coefficients = part$coefficients, vcov = part$vcov, loglik = part$loglik,
       score = part$score, converged = part$converged, iter = part$iter, boundary = FALSE,
       diverging = character(), fitted.values = rows$truncMean, variance = rows$truncVar,
       lambda = exp(rows$logLam), nu = rows$nu, cmpMean = rows$mean, cmpVar = rows$var,
       covLogFact = rows$covLogFact, meanLogFact = rows$meanLogFact, logPos = rows$logPos,
       workingWeights = rows$ee, linear.predictors = eta)
}
