# The numerics of the zero-inflated CMP regression.
#
# Row i has a CMP part with rate lam_i and dispersion nu_i and a structural
# zero with probability pi_i, on three linear predictors:
#   eta_i  = log lam_i (rate form) or log mu_i, mu_i = E[X_i] (mean form),
#   log nu_i,
#   zeta_i = logit pi_i.
# Its log-likelihood is
#   y_i > 0:  log(1 - pi_i) + log f(y_i),
#   y_i = 0:  log(pi_i + (1 - pi_i) f(0)),
# with log f(y) = y log lam - nu log y! - log Z(lam, nu).  Writing r_i for
# the posterior probability of a structural zero (pi_i / P(Y_i = 0) where
# y_i = 0, and 0 elsewhere) and g_i for the gradient of log f(y_i) in the
# CMP part's two predictors, the score of the row is
#   (1 - r_i) g_i  for the CMP part,   r_i - pi_i  for zeta_i,
# because log P(0) is the log-sum-exp of log pi and log(1 - pi) + log f(0),
# whose weights are r and 1 - r.  Differentiating once more, the observed
# information of the row (minus its Hessian) is
#   CMP x CMP:   (1 - r) J(y) - r (1 - r) g g',
#   zeta x CMP:  r (1 - r) g,
#   zeta x zeta: pi (1 - pi) - r (1 - r),
# with J(y) the observed information of log f(y).  Its expectation, the
# Fisher information, needs only the row's zero: with f0 = f(0),
# P0 = pi + (1 - pi) f0, g0 the gradient of log f(0) and I the CMP part's
# Fisher information,
#   CMP x CMP:   (1 - pi) I - pi (1 - pi) (f0 / P0) g0 g0',
#   zeta x CMP:  pi (1 - pi) (f0 / P0) g0,
#   zeta x zeta: pi (1 - pi) (1 - f0 / P0),
# since (1 - r) P(Y = y) sums to (1 - pi) f(y) over every y, zero included.
#
# The CMP part in the rate form, with the moments m = E[X], V = Var X,
# L = E[log X!], VL = Var(log X!) and C = Cov(X, log X!):
#   g = (y - m, nu (L - log y!)),
#   I = [V, -nu C; -nu C, nu^2 VL],
#   J(y) = I - [0, 0; 0, nu (L - log y!)].
# In the mean form the rate is the implicit function of (log mu, log nu)
# that keeps the mean at mu: d log lam / d log mu = mu / V and
# d log lam / d log nu = nu C / V (from dm = V d log lam - nu C d log nu = 0).
# The chain rule then gives
#   g = ((y - mu) mu / V, (y - mu) nu C / V + nu (L - log y!)),
#   I = [mu^2 / V, 0; 0, nu^2 (VL - C^2 / V)]:
# the mean and the dispersion are orthogonal.  (Its observed information
# needs the third moments; the fit uses the Fisher information there.)

# Per-row pieces at the predictors: the log-likelihood of each row, the
# posterior r, the scores (columns eta, nu, zero: the derivatives in eta,
# log nu and zeta) and the information in the six columns ee, en, nn, ez,
# nz, zz.  `last`, the result of an earlier call at nearby predictors,
# gives the rates of the mean form a start: its rates moved by the step in
# the predictors times d log lam / d (log mu, log nu).
zeroRows <- function(y, eta, logNu, zeta, param = "rate", maxTerm = Inf,
                     information = c("expected", "observed"), last = NULL) {
  information <- match.arg(information)
  nu <- exp(logNu)
  if (param == "mean") {
    start <- if (!is.null(last$dEta))
      last$logLam + last$dEta * (eta - last$eta) + last$dNu * (logNu - last$logNu)
    rate <- zeroRateForMean(exp(eta), nu, maxTerm, start)
    if (is.null(rate)) stop("the rates of these means cannot be found", call. = FALSE)
    logLam <- rate$loglam
    mom <- rate$mom
  } else {
    logLam <- eta
    mom <- cmpMoments(exp(eta), nu, maxTerm)
  }
  m <- mom$mean
  V <- mom$var
  L <- mom$meanLogFact
  C <- mom$covLogFact
  VL <- mom$varLogFact
  lyf <- lfactorial(y)
  logf <- y * logLam - nu * lyf - mom$logZ
  logf[y == 0] <- -mom$logZ[y == 0]            # 0 * log lam is 0, also for lam = 0

  logPi <- stats::plogis(zeta, log.p = TRUE)
  log1mPi <- stats::plogis(-zeta, log.p = TRUE)
  pi <- exp(logPi)
  logP0 <- logSumExp(logPi, log1mPi - mom$logZ)  # log P(Y = 0)
  zero <- y == 0
  loglik <- log1mPi + logf
  loglik[zero] <- logP0[zero]
  r <- numeric(length(y))
  r[zero] <- exp(logPi[zero] - logP0[zero])

  # the CMP part: the score of log f(y), of log f(0), and its information
  if (param == "mean") {
    dEta <- m / V                               # d log lam / d log mu
    dNu <- nu * C / V                           # d log lam / d log nu
    g <- cbind((y - m) * dEta, (y - m) * dNu + nu * (L - lyf))
    g0 <- cbind(-m * dEta, -m * dNu + nu * L)
    I <- cbind(m * m / V, 0, nu * nu * (VL - C * C / V))
    if (information == "observed")
      stop("the observed information of the mean form needs the third moments",
           call. = FALSE)
  } else {
    g <- cbind(y - m, nu * (L - lyf))
    g0 <- cbind(-m, nu * L)
    I <- cbind(V, -nu * C, nu * nu * VL)
  }

  scores <- cbind(eta = (1 - r) * g[, 1], nu = (1 - r) * g[, 2], zero = r - pi)
  pq <- pi * exp(log1mPi)                       # pi (1 - pi)
  if (information == "expected") {
    h <- pq * exp(-mom$logZ - logP0)            # pi (1 - pi) f0 / P0
    info <- cbind(ee = (1 - pi) * I[, 1] - h * g0[, 1] * g0[, 1],
                  en = (1 - pi) * I[, 2] - h * g0[, 1] * g0[, 2],
                  nn = (1 - pi) * I[, 3] - h * g0[, 2] * g0[, 2],
                  ez = h * g0[, 1],
                  nz = h * g0[, 2],
                  zz = pq - h)
  } else {
    rr <- r * (1 - r)
    J3 <- I[, 3] - nu * (L - lyf)
    info <- cbind(ee = (1 - r) * I[, 1] - rr * g[, 1] * g[, 1],
                  en = (1 - r) * I[, 2] - rr * g[, 1] * g[, 2],
                  nn = (1 - r) * J3 - rr * g[, 2] * g[, 2],
                  ez = rr * g[, 1],
                  nz = rr * g[, 2],
                  zz = pq - rr)
  }
  list(loglik = loglik, r = r, pi = pi, scores = scores, info = info, logLam = logLam,
       mean = m, var = V, covLogFact = C, nu = nu, cmpScore = g, cmpInfo = I, eta = eta, logNu = logNu,
       dEta = if (param == "mean") dEta, dNu = if (param == "mean") dNu)
}

# The rate whose CMP mean is mu, for each row: Newton's method on log E[X]
# as a function of log lam, whose derivative is V / E[X] (exactly 1 for the
# Poisson distribution), from `logLam` or from the asymptotic mean
# mu ~ lam^(1/nu) - (nu - 1) / (2 nu).  Returns the log rates and the
# moments at them (NULL where they cannot be found).
zeroRateForMean <- function(mu, nu, maxTerm = Inf, logLam = NULL) {
  if (is.null(logLam)) {
    s <- mu + (nu - 1) / (2 * nu)
    logLam <- ifelse(mu < 1 | s <= 0, log(mu), nu * log(pmax(s, mu)))
  }
  logLam <- rep_len(logLam, length(mu))
  todo <- seq_along(mu)
  mom <- cmpMoments(exp(logLam), nu, maxTerm)
  for (it in seq_len(100L)) {
    gap <- log(mu[todo]) - log(mom$mean[todo])
    off <- is.finite(gap) & abs(gap) > 4 * .Machine$double.eps
    if (!any(off)) break
    todo <- todo[off]
    step <- gap[off] * mom$mean[todo] / mom$var[todo]
    logLam[todo] <- logLam[todo] + pmin(pmax(step, -5), 5)
    part <- cmpMoments(exp(logLam[todo]), nu[todo], maxTerm)
    for (k in names(mom)) mom[[k]][todo] <- part[[k]]
  }
  list(loglam = logLam, mom = mom)
}

# The shard function of the fit: the log-likelihood, score and information
# summed over the rows of `d` (a list of y, w, X, G, Z and offset) at the
# coefficients theta = (beta, gamma, delta), with the per-row posterior r,
# zero probabilities and rates.
#
# With `noZero = TRUE`, theta is (beta, gamma) alone and zprob is 0 in
# every row: the CMP regression, the limit where the zero part runs to its
# boundary.
zeroShard <- function(theta, d, param = "rate", maxTerm = Inf,
                      information = "expected", last = NULL, noZero = FALSE) {
  p <- ncol(d$X)
  q <- ncol(d$G)
  beta <- theta[seq_len(p)]
  gamma <- theta[p + seq_len(q)]
  eta <- drop(d$X %*% beta) + d$offset
  zeta <- if (noZero) rep(-Inf, length(eta)) else drop(d$Z %*% theta[-seq_len(p + q)])
  rows <- zeroRows(d$y, eta, drop(d$G %*% gamma), zeta, param, maxTerm, information, last)
  s <- rows$scores * d$w
  score <- c(crossprod(d$X, s[, "eta"]), crossprod(d$G, s[, "nu"]),
             if (!noZero) crossprod(d$Z, s[, "zero"]))
  info <- if (noZero) blockInfo(list(d$X, d$G), rows$info[, c("ee", "en", "nn")] * d$w)
          else blockInfo(list(d$X, d$G, d$Z), rows$info * d$w)
  list(loglik = sum(d$w * rows$loglik), score = score, info = info, rows = rows)
}

# The information of the coefficients from the per-row information of the
# predictors: the block (a, b) is A' diag(h_ab) B, for the model matrices
# A, B of the predictors a, b and the columns of h in the order of their
# upper triangle (for three predictors: ee, en, nn, ez, nz, zz).
blockInfo <- function(mats, h) {
  k <- length(mats)
  col <- 0L
  at <- matrix(0L, k, k)
  for (b in seq_len(k)) for (a in seq_len(b)) {
    col <- col + 1L
    at[a, b] <- col
  }
  rows <- lapply(seq_len(k), function(a) {
    do.call(cbind, lapply(seq_len(k), function(b) {
      if (a <= b) crossprod(mats[[a]], mats[[b]] * h[, at[a, b]])
      else t(crossprod(mats[[b]], mats[[a]] * h[, at[b, a]]))
    }))
  })
  do.call(rbind, rows)
}

# A start for the fit by EM: the structural zeros are the missing data.
# From the Poisson fit (nu = 1) and half of the zeros taken as structural,
# each step takes the posterior r of a structural zero (E step), then moves
# the zero part by one Newton step of the logistic log-likelihood of r and
# the CMP part by one Fisher scoring step of its log-likelihood with the
# weights w (1 - r), both from the same moments (a generalised M step).
# `steps` EM steps are taken, fewer where the log-likelihood stops moving;
# the scoring of the whole likelihood does the rest.
zeroStart <- function(d, param = "rate", maxTerm = Inf, steps = 2L) {
  p <- ncol(d$X)
  q <- ncol(d$G)
  pois <- suppressWarnings(stats::glm.fit(d$X, d$y, d$w, offset = d$offset,
                                          family = stats::poisson()))
  beta <- pois$coefficients
  beta[is.na(beta)] <- 0
  gamma <- numeric(q)                            # nu = 1
  delta <- logisticStep(d, 0.5 * (d$y == 0), numeric(ncol(d$Z)), rep(0.5, length(d$y)))
  rows <- NULL
  last <- -Inf
  for (it in seq_len(steps)) {
    sh <- zeroShard(c(beta, gamma, delta), d, param, maxTerm, last = rows)
    rows <- sh$rows
    if (sh$loglik - last < 1e-4 * (abs(sh$loglik) + 1)) break
    last <- sh$loglik
    delta <- logisticStep(d, rows$r, delta, rows$pi)
    wc <- d$w * (1 - rows$r)
    score <- c(crossprod(d$X, wc * rows$cmpScore[, 1]), crossprod(d$G, wc * rows$cmpScore[, 2]))
    info <- blockInfo(list(d$X, d$G), rows$cmpInfo * wc)
    step <- tryCatch(solve(info, score), error = function(e) NULL)
    if (is.null(step)) break
    beta <- beta + step[seq_len(p)]
    gamma <- gamma + step[p + seq_len(q)]
  }
  c(beta, gamma, delta)
}

# One Newton step, from delta with the fitted probabilities pi, of the
# logistic log-likelihood sum w [r log pi + (1 - r) log(1 - pi)] of the
# (fractional) zero indicators r on Z.
logisticStep <- function(d, r, delta, pi) {
  W <- d$w * pi * (1 - pi)
  step <- tryCatch(solve(crossprod(d$Z, W * d$Z), crossprod(d$Z, d$w * (r - pi))),
                   error = function(e) NULL)
  if (is.null(step)) delta else delta + drop(step)
}

# The fit: Fisher scoring of the whole log-likelihood from `start` (by
# default the EM start), with step halving, converged when the score test
# statistic s' I^-1 s is below epsilon; that last step is still taken
# where it does not lose.
#
# The zero part has a boundary, zprob = 0, where its coefficients run to
# -Inf.  There the information of zeta vanishes faster than its score
# (like pi^2 against pi), so the promised increase stays put while the
# log-likelihood, within O(pi) of its supremum, stops moving: once a row's
# zprob is below 1e-10 and a step gains less than epsilon, the fit stops, with `boundary = "some"`.  Where every row gets there, or the
# response has no zeros at all, the supremum is the CMP regression itself,
# which is then fitted (zprob = 0 exactly) and returned with
# `boundary = "all"`.
zeroFit <- function(d, param = "rate", maxTerm = Inf, start = NULL, control = list()) {
  ctrl <- list(epsilon = 1e-8, maxit = 100L, maxHalf = 30L, trace = FALSE)
  ctrl[names(control)] <- control
  k <- ncol(d$X) + ncol(d$G)
  live <- d$w > 0
  tiny <- 1e-10
  if (!any(d$y[live] == 0)) {
    theta <- if (is.null(start)) zeroStart(d, param, maxTerm, steps = 0L) else start
    fit <- scoringLoop(theta[seq_len(k)], function(th, ll)
      zeroShard(th, d, param, maxTerm, last = ll, noZero = TRUE), ctrl)
    return(c(fit, boundary = "all"))
  }
  theta <- if (is.null(start)) zeroStart(d, param, maxTerm) else start
  boundary <- "none"
  stopAt <- function(cur, gain) {
    small <- cur$rows$pi[live] < tiny
    if (all(small)) boundary <<- "all"
    else if (any(small) && gain < ctrl$epsilon) boundary <<- "some"
    boundary != "none"
  }
  fit <- scoringLoop(theta, function(th, ll) zeroShard(th, d, param, maxTerm, last = ll),
                     ctrl, stopAt)
  # however the iterations ended, rows whose zprob has run to 0 mark the
  # boundary
  if (boundary == "none") {
    small <- fit$rows$pi[live] < tiny
    boundary <- if (all(small)) "all" else if (any(small)) "some" else "none"
  }
  if (boundary == "all") {
    fit <- scoringLoop(fit$coefficients[seq_len(k)], function(th, ll)
      zeroShard(th, d, param, maxTerm, last = ll, noZero = TRUE), ctrl)
  } else if (boundary == "some") {
    fit$converged <- TRUE
  }
  c(fit, boundary = boundary)
}

# Fisher scoring with step halving on the shard function evaluate(theta,
# last) (last: the rows of the last evaluation, a start for the rates of
# the mean form); `stopAt(cur, gain)` may end the iterations after a step.
scoringLoop <- function(theta, evaluate, ctrl, stopAt = function(cur, gain) FALSE) {
  attempt <- function(theta, last = NULL) {
    v <- tryCatch(evaluate(theta, last), error = function(e) NULL)
    if (!is.null(v) && is.finite(v$loglik)) v
  }
  cur <- attempt(theta)
  if (is.null(cur)) stop("the log-likelihood cannot be evaluated at the start", call. = FALSE)
  converged <- FALSE
  iter <- 0L
  for (iter in seq_len(ctrl$maxit)) {
    ns <- scoringStep(cur$info, cur$score)
    tol <- ctrl$epsilon
    if (ctrl$trace)
      cat(sprintf("step %d: log-likelihood %.10g, score statistic %.3g\n", iter - 1L,
                  cur$loglik, ns$stat))
    if (ns$stat < tol && !ns$pushed) {
      converged <- TRUE
      nxt <- attempt(theta + ns$step, cur$rows)
      if (!is.null(nxt) && nxt$loglik >= cur$loglik) {
        theta <- theta + ns$step
        cur <- nxt
      }
      break
    }
    t <- 1
    nxt <- NULL
    for (h in 0:ctrl$maxHalf) {
      nxt <- attempt(theta + t * ns$step, cur$rows)
      if (!is.null(nxt) && nxt$loglik >= cur$loglik) break
      nxt <- NULL
      t <- t / 2
    }
    if (is.null(nxt)) {
      converged <- ns$stat < tol
      break
    }
    gain <- nxt$loglik - cur$loglik
    theta <- theta + t * ns$step
    cur <- nxt
    if (stopAt(cur, gain)) break
    if (ns$stat < tol && gain < tol) {        # the pushes no longer pay
      converged <- TRUE
      break
    }
  }
  list(coefficients = theta, loglik = cur$loglik, score = cur$score, info = cur$info,
       converged = converged, iter = iter, rows = cur$rows)
}

# The scoring step I^-1 s on the directions whose information is not
# negligible (above 1e-11 of the largest), and its score test statistic
# s' I^-1 s there.
# A direction without information is one where the log-likelihood flattens
# out towards a boundary (a zero part whose zprob runs to 0, where the
# information falls like zprob^2): the step moves 10 units along it, the
# way the score points (`pushed`), and the line search keeps what pays.
scoringStep <- function(info, score) {
  e <- eigen(info, symmetric = TRUE)
  a <- drop(crossprod(e$vectors, score))
  keep <- e$values > 1e-11 * max(e$values, 0)
  step <- drop(e$vectors[, keep, drop = FALSE] %*% (a[keep] / e$values[keep]))
  flat <- !keep & a != 0
  if (any(flat)) step <- step + drop(e$vectors[, flat, drop = FALSE] %*% (10 * sign(a[flat])))
  list(step = step, stat = sum(a[keep]^2 / e$values[keep]), pushed = any(flat))
}
