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
# nz, zz.  `logLam` is a start for the rates of the mean form (the last
# ones, say) and is returned with the rates found.
zeroRows <- function(y, eta, logNu, zeta, param = "rate", maxTerm = Inf,
                     information = c("expected", "observed"), logLam = NULL) {
  information <- match.arg(information)
  nu <- exp(logNu)
  if (param == "mean") {
    rate <- rateForMean(exp(eta), nu, maxTerm, logLam)
    logLam <- rate$logLam
    mom <- rate$moments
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
       mean = m, nu = nu)
}

# The rate whose CMP mean is mu, for each row: Newton's method on log E[X]
# as a function of log lam, whose derivative is V / E[X] (exactly 1 for the
# Poisson distribution), from `logLam` or from the asymptotic mean
# mu ~ lam^(1/nu) - (nu - 1) / (2 nu).  Returns the log rates and the
# moments at them.
rateForMean <- function(mu, nu, maxTerm = Inf, logLam = NULL) {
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
  list(logLam = logLam, moments = mom)
}

# The shard function of the fit: the log-likelihood, score and information
# summed over the rows of `d` (a list of y, w, X, G, Z and offset) at the
# coefficients theta = (beta, gamma, delta), with the per-row posterior r,
# zero probabilities and rates.
zeroShard <- function(theta, d, param = "rate", maxTerm = Inf,
                      information = "expected", logLam = NULL, noZero = FALSE) {
  p <- ncol(d$X)
  q <- ncol(d$G)
  beta <- theta[seq_len(p)]
  gamma <- theta[p + seq_len(q)]
  delta <- theta[p + q + seq_len(ncol(d$Z))]
  eta <- drop(d$X %*% beta) + d$offset
  zeta <- if (noZero) rep(-Inf, length(eta)) else drop(d$Z %*% delta)
  rows <- zeroRows(d$y, eta, drop(d$G %*% gamma), zeta, param, maxTerm, information, logLam)
  w <- d$w
  s <- rows$scores * w
  score <- c(crossprod(d$X, s[, "eta"]), crossprod(d$G, s[, "nu"]),
             crossprod(d$Z, s[, "zero"]))
  h <- rows$info * w
  blk <- function(A, k, B) crossprod(A, B * h[, k])
  ee <- blk(d$X, "ee", d$X)
  en <- blk(d$X, "en", d$G)
  ez <- blk(d$X, "ez", d$Z)
  nn <- blk(d$G, "nn", d$G)
  nz <- blk(d$G, "nz", d$Z)
  zz <- blk(d$Z, "zz", d$Z)
  info <- rbind(cbind(ee, en, ez), cbind(t(en), nn, nz), cbind(t(ez), t(nz), zz))
  list(loglik = sum(w * rows$loglik), score = score, info = info, rows = rows)
}

# A start for the fit by EM: the structural zeros are the missing data.
# From the Poisson fit (nu = 1) and the logistic fit of the zeros, each step
# takes the posterior r of a structural zero (E step), then refits the zero
# part by the logistic regression of r on Z and moves the CMP part by one
# Fisher scoring step of its log-likelihood with the weights w (1 - r)
# (a generalised M step).  `steps` EM steps are taken, fewer where the
# log-likelihood stops moving.
zeroStart <- function(d, param = "rate", maxTerm = Inf, steps = 10L) {
  p <- ncol(d$X)
  q <- ncol(d$G)
  pois <- suppressWarnings(stats::glm.fit(d$X, d$y, d$w, offset = d$offset,
                                          family = stats::poisson()))
  beta <- pois$coefficients
  beta[is.na(beta)] <- 0
  gamma <- numeric(q)
  if (q) gamma[1L] <- 0                          # nu = 1 on the intercept
  isZero <- as.double(d$y == 0)
  delta <- zeroLogistic(d, isZero * 0.5)
  logLam <- NULL
  last <- -Inf
  for (it in seq_len(steps)) {
    theta <- c(beta, gamma, delta)
    sh <- zeroShard(theta, d, param, maxTerm, logLam = logLam)
    logLam <- sh$rows$logLam
    if (abs(sh$loglik - last) < 1e-6 * (abs(sh$loglik) + 1)) break
    last <- sh$loglik
    r <- sh$rows$r
    delta <- zeroLogistic(d, r, delta)
    # one scoring step of the CMP part under the weights w (1 - r): its
    # score and information are those of the rows with pi = 0
    dw <- d
    dw$w <- d$w * (1 - r)
    cmp <- zeroShard(theta, dw, param, maxTerm, logLam = logLam, noZero = TRUE)
    k <- seq_len(p + q)
    step <- tryCatch(solve(cmp$info[k, k], cmp$score[k]), error = function(e) NULL)
    if (is.null(step)) break
    beta <- beta + step[seq_len(p)]
    gamma <- gamma + step[p + seq_len(q)]
  }
  c(beta, gamma, delta)
}

# The logistic regression of the (fractional) zero indicators r on Z, with
# the prior weights.
zeroLogistic <- function(d, r, start = NULL) {
  fit <- suppressWarnings(stats::glm.fit(d$Z, r, d$w, start = start,
                                         family = stats::quasibinomial()))
  delta <- fit$coefficients
  delta[is.na(delta)] <- 0
  delta
}

# Fisher scoring of the whole log-likelihood from `start` (by default the
# EM start), with step halving; converged when the increase that the next
# step promises, s' I^-1 s / 2, is below epsilon (|loglik| + 0.1).
zeroFit <- function(d, param = "rate", maxTerm = Inf, start = NULL,
                    control = list()) {
  ctrl <- list(epsilon = 1e-10, maxit = 100L, maxHalf = 30L, trace = FALSE)
  ctrl[names(control)] <- control
  theta <- if (is.null(start)) zeroStart(d, param, maxTerm) else start
  eval1 <- function(theta, logLam = NULL)
    tryCatch(zeroShard(theta, d, param, maxTerm, logLam = logLam),
             error = function(e) NULL)
  cur <- eval1(theta)
  if (is.null(cur)) stop("the log-likelihood cannot be evaluated at the start", call. = FALSE)
  converged <- FALSE
  iter <- 0L
  for (iter in seq_len(ctrl$maxit)) {
    step <- tryCatch(solve(cur$info, cur$score), error = function(e) NULL)
    if (is.null(step)) break
    promise <- sum(cur$score * step) / 2
    if (ctrl$trace) message(sprintf("step %d: loglik %.10g", iter, cur$loglik))
    if (promise < ctrl$epsilon * (abs(cur$loglik) + 0.1)) {
      # the last, small step is still taken where it does not lose
      converged <- TRUE
      nxt <- eval1(theta + step, cur$rows$logLam)
      if (!is.null(nxt) && is.finite(nxt$loglik) && nxt$loglik >= cur$loglik) {
        theta <- theta + step
        cur <- nxt
      }
      break
    }
    t <- 1
    for (h in 0:ctrl$maxHalf) {
      nxt <- eval1(theta + t * step, cur$rows$logLam)
      if (!is.null(nxt) && is.finite(nxt$loglik) && nxt$loglik >= cur$loglik) break
      nxt <- NULL
      t <- t / 2
    }
    if (is.null(nxt)) break
    theta <- theta + t * step
    cur <- nxt
  }
  list(coefficients = theta, loglik = cur$loglik, score = cur$score, info = cur$info,
       converged = converged, iter = iter, rows = cur$rows)
}
