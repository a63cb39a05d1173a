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
  # the zero-inflated fit may take its moments from the grid of
  # momentGrid() (compreg-grid.R) on many rows of one dispersion
  rate <- rowRates(eta, logNu, nu, param, maxTerm, last, grid = TRUE)  # compreg-truncated.R
  logLam <- rate$logLam
  mom <- rate$mom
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
  # (lists of their columns)
  if (param == "mean") {
    dEta <- m / V                               # d log lam / d log mu
    dNu <- nu * C / V                           # d log lam / d log nu
    g <- list((y - m) * dEta, (y - m) * dNu + nu * (L - lyf))
    g0 <- list(-m * dEta, -m * dNu + nu * L)
    I <- list(m * m / V, 0, nu * nu * (VL - C * C / V))
    if (information == "observed")
      stop("the observed information of the mean form needs the third moments",
           call. = FALSE)
  } else {
    g <- list(y - m, nu * (L - lyf))
    g0 <- list(-m, nu * L)
    I <- list(V, -nu * C, nu * nu * VL)
  }

  scores <- cbind(eta = (1 - r) * g[[1]], nu = (1 - r) * g[[2]], zero = r - pi)
  # the score by nu itself (not log nu), which stays informative at nu = 0
  byNu <- (1 - r) * (if (param == "mean") (y - m) * C / V + L - lyf else L - lyf)
  pq <- pi * exp(log1mPi)                       # pi (1 - pi)
  if (information == "expected") {
    h <- pq * exp(-mom$logZ - logP0)            # pi (1 - pi) f0 / P0
    info <- cbind(ee = (1 - pi) * I[[1]] - h * g0[[1]] * g0[[1]],
                  en = (1 - pi) * I[[2]] - h * g0[[1]] * g0[[2]],
                  nn = (1 - pi) * I[[3]] - h * g0[[2]] * g0[[2]],
                  ez = h * g0[[1]],
                  nz = h * g0[[2]],
                  zz = pq - h)
  } else {
    rr <- r * (1 - r)
    J3 <- I[[3]] - nu * (L - lyf)
    info <- cbind(ee = (1 - r) * I[[1]] - rr * g[[1]] * g[[1]],
                  en = (1 - r) * I[[2]] - rr * g[[1]] * g[[2]],
                  nn = (1 - r) * J3 - rr * g[[2]] * g[[2]],
                  ez = rr * g[[1]],
                  nz = rr * g[[2]],
                  zz = pq - rr)
  }
  list(loglik = loglik, r = r, pi = pi, scores = scores, info = info, logLam = logLam,
       mean = m, var = V, covLogFact = C, nu = nu, scoreByNu = byNu, cmpScore = g, cmpInfo = I, eta = eta, logNu = logNu,
       dEta = if (param == "mean") dEta, dNu = if (param == "mean") dNu)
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
  # the blocks of the upper triangle, each formed once; those below are
  # their transposes
  upper <- vector("list", k * k)
  for (b in seq_len(k)) for (a in seq_len(b))
    upper[[at[a, b]]] <- crossprod(mats[[a]], mats[[b]] * h[, at[a, b]])
  rows <- lapply(seq_len(k), function(a) {
    do.call(cbind, lapply(seq_len(k), function(b) {
      if (a <= b) upper[[at[a, b]]] else t(upper[[at[b, a]]])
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
    score <- c(crossprod(d$X, wc * rows$cmpScore[[1]]), crossprod(d$G, wc * rows$cmpScore[[2]]))
    info <- blockInfo(list(d$X, d$G), do.call(cbind, rows$cmpInfo) * wc)
    step <- tryCatch(solve(info, score), error = function(e) NULL)
    if (is.null(step)) break
    step <- step * min(1, 2 / max(abs(step[p + seq_len(q)]), 0))  # log nu by 2 at most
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
  nuCap <- ncol(d$X) + seq_len(ncol(d$G))      # log nu moves by at most 2 a step
  live <- d$w > 0
  tiny <- 1e-10
  if (!any(d$y[live] == 0)) {
    theta <- if (is.null(start)) zeroStart(d, param, maxTerm, steps = 0L) else start
    fit <- scoringLoop(theta[seq_len(k)], function(th, ll)
      zeroShard(th, d, param, maxTerm, last = ll, noZero = TRUE), ctrl, cap = nuCap)
    return(c(geometricLimit(fit, d, param, maxTerm, ctrl, TRUE), boundary = "all"))
  }
  if (is.null(start)) start <- sampleZeroStart(d, param, maxTerm, ctrl)
  if (is.null(start)) {
    start <- zeroStart(d, param, maxTerm)
    # Large counts beside the zeros: the EM start begins from the Poisson
    # regression of every row, whose mean the zeros pull far below the
    # counts', and from there the scoring heads to a small nu that makes the
    # zeros likely as counts.  The fit of the positive counts alone with the
    # zeros' logistic regression lies near the maximum there; it is taken
    # where it is the more likely start.
    if (sum((d$w * d$y)[live]) > 10 * sum(d$w[live & d$y > 0]))
      start <- betterZeroStart(d, param, maxTerm, ctrl, start)
  }
  theta <- start
  boundary <- "none"
  constNu <- ncol(d$G) == 1L && all(d$G[, 1L] == 1)
  towardsGeometric <- FALSE
  stopAt <- function(cur, gain) {
    small <- cur$rows$pi[live] < tiny
    if (all(small)) boundary <<- "all"
    else if (any(small) && gain < ctrl$epsilon) boundary <<- "some"
    # nu near 0 makes the series long: try the limit nu = 0 itself
    if (probeGeometric && constNu && cur$rows$logNu[1L] < -5) towardsGeometric <<- TRUE
    boundary != "none" || towardsGeometric
  }
  evaluate <- function(th, ll) zeroShard(th, d, param, maxTerm, last = ll)
  probeGeometric <- TRUE
  fit <- scoringLoop(theta, evaluate, ctrl, stopAt, cap = nuCap)
  if (towardsGeometric) {
    geo <- geometricLimit(fit, d, param, maxTerm, ctrl, FALSE, -5)
    if (geo$nuBoundary) return(c(geo, boundary = "none"))
    # the limit is not the maximum: go on from where the probe began, the
    # probe itself switched off (its flag would end the loop at once)
    probeGeometric <- FALSE
    towardsGeometric <- FALSE
    fit <- scoringLoop(fit$coefficients, evaluate, ctrl, stopAt, cap = nuCap)
  }
  # however the iterations ended, rows whose zprob has run to 0 mark the
  # boundary
  if (boundary == "none") {
    small <- fit$rows$pi[live] < tiny
    boundary <- if (all(small)) "all" else if (any(small)) "some" else "none"
  }
  if (boundary == "all") {
    fit <- scoringLoop(fit$coefficients[seq_len(k)], function(th, ll)
      zeroShard(th, d, param, maxTerm, last = ll, noZero = TRUE), ctrl, cap = nuCap)
  } else if (boundary == "some") {
    fit$converged <- TRUE
  }
  c(geometricLimit(fit, d, param, maxTerm, ctrl, boundary == "all"), boundary = boundary)
}

# With one dispersion for all rows, data more over-dispersed than the
# geometric distribution drive log nu to -Inf.  Where the fit has taken it
# below `below`, the limit nu = 0 itself (the geometric distribution: in the
# rate form P(y) = (1 - lam) lam^y, needing lam < 1 in every row; in the
# mean form the geometric distribution with mean mu) is fitted with the
# other coefficients free; if it is at least as likely and the score by nu
# there is not positive, it is the fit, with `nuBoundary = TRUE` and
# log nu = -Inf.
geometricLimit <- function(fit, d, param, maxTerm, ctrl, noZero, below = -15) {
  fit$nuBoundary <- FALSE
  at <- ncol(d$X) + 1L
  if (ncol(d$G) != 1L || any(d$G[, 1L] != 1) || fit$coefficients[[at]] > below) return(fit)
  fixed <- function(th, last) {
    full <- append(th, -Inf, after = at - 1L)
    v <- zeroShard(full, d, param, maxTerm, last = last, noZero = noZero)
    v$score <- v$score[-at]
    v$info <- v$info[-at, -at, drop = FALSE]
    v
  }
  geo <- tryCatch(scoringLoop(fit$coefficients[-at], fixed, ctrl), error = function(e) NULL)
  # the limit is the maximum where it beats the fit and the score by nu
  # points below 0 there
  if (is.null(geo) || !geo$converged || geo$loglik < fit$loglik - ctrl$epsilon ||
      sum(d$w * geo$rows$scoreByNu) > 0) return(fit)
  geo$coefficients <- append(geo$coefficients, -Inf, after = at - 1L)
  info <- matrix(0, length(geo$coefficients), length(geo$coefficients))
  info[-at, -at] <- geo$info
  geo$info <- info
  geo$score <- append(geo$score, NA, after = at - 1L)
  geo$nuBoundary <- TRUE
  geo
}

# Fisher scoring with step halving on the shard function evaluate(theta,
# last) (last: the rows of the last evaluation, a start for the rates of
# the mean form); `stopAt(cur, gain)` may end the iterations after a step.
# No step moves a coefficient of `cap` by more than 2 (log nu, whose long
# steps towards nu = 0 would make the series long).
scoringLoop <- function(theta, evaluate, ctrl, stopAt = function(cur, gain) FALSE,
                        cap = integer()) {
  # (a point whose score or information is not finite, as at rates so
  # small that a row's moments underflow, counts as one that failed)
  attempt <- function(theta, last = NULL) {
    v <- tryCatch(evaluate(theta, last), error = function(e) NULL)
    if (!is.null(v) && is.finite(v$loglik) && all(is.finite(v$score)) &&
        all(is.finite(v$info))) v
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
    if (length(cap)) t <- min(1, 2 / max(abs(ns$step[cap])))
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

#' Zero-inflated CMP regression
#'
#' `compreg(formula, formulaNu, formulaZero = ~ z1 + ...)` fits counts that
#' have more zeros than a CMP regression allows: with probability
#' \eqn{\pi_i}{zprob_i} row i is a structural zero, and otherwise a CMP
#' count with the rate (or mean) and dispersion of [compreg()]:
#' \deqn{P(Y_i = 0) = \pi_i + (1 - \pi_i) f_i(0), \qquad
#'   P(Y_i = y) = (1 - \pi_i) f_i(y) \quad (y > 0),}{P(Y = 0) = zprob + (1 - zprob) f(0),
#'   P(Y = y) = (1 - zprob) f(y) (y > 0),}
#' with \eqn{f_i}{f} the CMP mass of the row (see [dzicomp()]) and
#' \deqn{\mathrm{logit}\,\pi_i = z_i^\top\delta,}{logit zprob_i = z_i'delta,}
#' \eqn{z_i}{z_i} from `formulaZero`. `formulaZero = NULL`, the default,
#' is the model without zeros added. In the mean form
#' (`param = "mean"`) \eqn{\mu_i}{mu_i} is the mean of the CMP part, and
#' the mean of the count is \eqn{(1 - \pi_i)\mu_i}{(1 - zprob) mu}.
#'
#' @section The likelihood:
#' The fit maximises the exact weighted log-likelihood
#' \deqn{\ell = \sum_{y_i = 0} w_i \log\left[\pi_i + (1 - \pi_i) f_i(0)\right]
#'   + \sum_{y_i > 0} w_i \left[\log(1 - \pi_i) + \log f_i(y_i)\right],}{l =
#'   sum_{y = 0} w log(zprob + (1 - zprob) f(0)) + sum_{y > 0} w [log(1 - zprob) + log f(y)],}
#' the first term as a log-sum-exp. With \eqn{r_i}{r} the posterior
#' probability of a structural zero (\eqn{\pi_i / P(Y_i = 0)}{zprob / P(Y = 0)}
#' for \eqn{y_i = 0}{y = 0}, 0 otherwise) and \eqn{g_i}{g} the score of
#' \eqn{\log f_i(y_i)}{log f(y)} in the CMP part's two linear predictors
#' (given in [compreg()]), the score of a row is \eqn{(1 - r_i) g_i}{(1 - r) g}
#' for the CMP part and \eqn{r_i - \pi_i}{r - zprob} for
#' \eqn{\mathrm{logit}\,\pi_i}{logit zprob}. The Fisher information of a
#' row, with \eqn{P_0 = P(Y_i = 0)}{P0 = P(Y = 0)}, \eqn{g_0}{g0} the score
#' of \eqn{\log f_i(0)}{log f(0)} and \eqn{I}{I} the CMP information, is
#' \deqn{(1 - \pi) I - h\, g_0 g_0^\top, \qquad h\, g_0, \qquad
#'   \pi (1 - \pi) - h, \qquad h = \pi (1 - \pi) f(0) / P_0}{(1 - zprob) I - h g0 g0',
#'   h g0,  zprob (1 - zprob) - h,  h = zprob (1 - zprob) f(0) / P0}
#' for the CMP block, the cross block and the zero block. The fit starts
#' from the Poisson regression and two EM steps (the structural zeros being
#' the missing data: the E step gives \eqn{r_i}{r}, the M step moves the
#' zero part by a Newton step of the logistic likelihood of
#' \eqn{r}{r} and the CMP part by a scoring step with the weights
#' \eqn{w (1 - r)}{w (1 - r)}), and ends with Fisher scoring of
#' \eqn{\ell}{l} with step halving, until the score test statistic
#' \eqn{s^\top I^{-1} s}{s' I^-1 s} is below `control$epsilon`. The
#' standard errors are those of the inverse Fisher information.
#'
#' @section The boundary zprob = 0:
#' Where the data hold no zeros, or fewer than the CMP part accounts for,
#' the likelihood increases as \eqn{\pi \to 0}{zprob -> 0}, where the zero
#' part is not identified. The fit then stops at that boundary, with a
#' warning: it is the CMP regression itself (`zprob = 0` in every row, the
#' log-likelihood that of [compreg()] without `formulaZero`), the
#' intercept of the zero part is `-Inf` and its other coefficients `NA`,
#' with standard errors `NA`. Where only some rows' zprob runs to 0 (a
#' level of a factor without excess zeros, say), the fit stops within
#' about `control$epsilon` of the supremum, with a warning naming the
#' coefficients that diverge (standard errors `NA`).
#'
#' @section Methods:
#' Every method of [compreg()] fits applies. [summary()] shows three tables
#' of coefficients; those of the zero part are named with the prefix
#' `"zero:"`. [fitted()] and `predict(type = "response")` give the mean of
#' the mixture, \eqn{(1 - \pi) E[X]}{(1 - zprob) E[X]}, and
#' `predict(type = "zero")` gives zprob (its standard error and interval
#' from those of logit zprob), while `"lambda"` and `"nu"` give the CMP
#' part. Residuals use the mean and variance of the mixture
#' (\eqn{(1 - \pi)(V + \pi m^2)}{(1 - zprob)(V + zprob m^2)}), the deviance
#' the same saturated model as without zeros (a zero is certain for
#' \eqn{y = 0}), the quantile residuals [pzicomp()]; [simulate()] draws
#' with [rzicomp()]; `anova(fit0, fit)` tests the zero part against the fit
#' without it (the null value lies on the boundary of the parameter space,
#' so the chi-squared p-value is conservative); [hatvalues()] and
#' [cooks.distance()] use the Fisher weights of the rate (or mean) part.
#' `anova()` of a single zero-inflated fit and profile intervals of
#' [confint()] are refused.
#'
#' @seealso [compreg()], [dzicomp()].
#' @examples
#' # counts with excess zeros: a quarter to a half of structural zeros
#' set.seed(1)
#' n <- 400
#' d <- data.frame(x = rnorm(n), z = rnorm(n))
#' d$y <- rzicomp(n, lam = exp(0.5 + 0.4 * d$x), nu = 1.5,
#'                zprob = plogis(-1 + 0.8 * d$z))
#' mean(d$y == 0)
#' fit <- compreg(y ~ x, formulaZero = ~ z, data = d)
#' summary(fit)
#' head(predict(fit, type = "zero"))
#' # the model without zeros added, and the test of the zero part
#' fit0 <- compreg(y ~ x, data = d)
#' anova(fit0, fit)
#' @name compreg-zero
NULL

# The zero-inflated fit of compreg(): the rows of positive weight are
# fitted, and every row gets its rate, dispersion, zprob and moments at
# the estimates.  Returns the fields of the fit object that depend on the
# model: coefficients (beta, "nu:" gamma, "zero:" delta), vcov, the
# per-row values and the state of the boundary.
zeroRegression <- function(y, X, G, Z, w, off, model, ctrl, start) {
  p <- ncol(X)
  q <- ncol(G)
  r <- ncol(Z)
  k <- p + q + r
  nm <- c(colnames(X), sprintf("nu:%s", colnames(G)), sprintf("zero:%s", colnames(Z)))
  if (!is.null(start) && (!is.numeric(start) || length(start) != k || anyNA(start) ||
                          any(is.infinite(start))))
    stop("'start' must hold ", k, " finite numbers: the rate (or mean) coefficients, ",
         "then those of log nu, then those of logit zprob", call. = FALSE)
  keep <- w > 0
  d <- keptZeroData(y, X, G, Z, w, off)
  fit <- zeroFit(d, model$param, model$maxTerm, start, ctrl)
  theta <- fit$coefficients
  V <- matrix(NA_real_, k, k, dimnames = list(nm, nm))
  diverging <- character()
  if (fit$boundary == "all") {
    # the CMP regression: zprob = 0, reached as the intercept of logit
    # zprob goes to -Inf; the other zero coefficients are not identified
    usable <- seq_len(p + q)
    theta <- c(theta, vanishedZeroCoefficients(Z))
  } else {
    zeroIdx <- p + q + seq_len(r)
    big <- zeroIdx[theta[zeroIdx] < -15 | abs(theta[zeroIdx]) > 30]
    diverging <- if (fit$boundary == "some") nm[big] else character()
    usable <- setdiff(seq_len(k), if (fit$boundary == "some") big)
  }
  if (fit$nuBoundary) usable <- setdiff(usable, p + 1L)
  # with dispersion covariates, nu may run to 0 in the rows of some
  # columns of G (a level of a factor): the scoring then ends near the
  # supremum with those coefficients far out along the direction that
  # takes those rows' nu to 0 (and only theirs)
  if (!fit$nuBoundary && q > 1L && min(fit$rows$nu) < 1e-8) {
    gamma <- theta[p + seq_len(q)]
    dir <- divergingDirection(list(list(G = d$G)), gamma, rep(NA_real_, q))
    if (!anyNA(dir)) {
      far <- p + which(abs(dir) > 1e-6 * max(abs(dir)))
      diverging <- c(diverging, nm[far])
      usable <- setdiff(usable, far)
    }
  }
  A <- fit$info[usable, usable, drop = FALSE]
  V[usable, usable] <- tryCatch(chol2inv(chol(A)), error = function(e)
    tryCatch(solve(A), error = function(e) NA_real_))
  names(theta) <- nm
  score <- rep(NA_real_, k)
  score[seq_along(fit$score)] <- fit$score
  names(score) <- nm

  if (!fit$converged)
    warning("compreg: the zero-inflated fit has not converged in ", fit$iter, " steps; ",
            "it is returned with converged = FALSE", call. = FALSE)
  if (!any(y[keep] > 0)) {
    # no point attains the supremum 0 of all-zero counts
    V[] <- NA_real_
    warning(allZeroMessage, call. = FALSE)
  }
  if (fit$boundary == "all") warnZeroVanished(y[keep], "CMP regression")
  if (fit$nuBoundary)
    warning("compreg: the maximum lies at the boundary nu = 0, the zero-inflated geometric ",
            if (model$param == "rate") "regression P(y) = (1 - lam) lam^y (lam < 1 in every row)"
            else "distribution with mean mu",
            " of the counts that are not structural zeros; the coefficient of log nu is -Inf ",
            "and its standard error NA", call. = FALSE)
  nuFar <- grepl("^nu:", diverging)
  if (any(!nuFar))
    warning("compreg: the log-likelihood approaches its supremum only as zprob -> 0 in ",
            "some rows; the coefficients ", paste(diverging[!nuFar], collapse = ", "),
            " diverge (standard errors NA), and the fit stops close to that supremum",
            call. = FALSE)
  if (any(nuFar))
    warning("compreg: the log-likelihood approaches its supremum only as nu -> 0 in some ",
            "rows; the coefficients ", paste(diverging[nuFar], collapse = ", "),
            " diverge (standard errors NA), and the fit stops close to that supremum",
            call. = FALSE)

  # every row, those of weight 0 included, at the estimates
  eta <- off + drop(X %*% theta[seq_len(p)])
  logNu <- drop(G %*% theta[p + seq_len(q)])
  zeta <- if (fit$boundary == "all") rep(-Inf, length(y))
          else drop(Z %*% theta[p + q + seq_len(r)])
  rows <- if (all(keep) && fit$boundary != "all") fit$rows
          else zeroRows(y, eta, logNu, zeta, model$param, model$maxTerm)
  pi <- rows$pi
  list(coefficients = theta, vcov = V, loglik = fit$loglik, score = score,
       converged = fit$converged, iter = fit$iter, boundary = fit$nuBoundary,
       diverging = diverging, zeroBoundary = fit$boundary,
       fitted.values = (1 - pi) * rows$mean,
       variance = (1 - pi) * (rows$var + pi * rows$mean^2),
       lambda = exp(rows$logLam), nu = rows$nu, zprob = pi, cmpMean = rows$mean,
       cmpVar = rows$var, covLogFact = rows$covLogFact,
       workingWeights = rows$info[, "ee"],
       linear.predictors = eta, zero.predictors = zeta)
}

# The zero coefficients at the boundary zprob = 0, reached as the intercept
# of logit zprob goes to -Inf: the others are not identified.
vanishedZeroCoefficients <- function(Z) ifelse(colnames(Z) == "(Intercept)", -Inf, NA_real_)

# The warning of a zero part that ran to zprob = 0 in every row of `y` (the
# rows of positive weight), where the fit is `model` without it.
warnZeroVanished <- function(y, model) {
  warning("compreg: ", if (!any(y == 0)) "the response has no zeros, so "
          else "the data show no excess of zeros: ",
          "the zero part runs to its boundary zprob = 0, where the model is the ", model,
          " without zeros added; the zero coefficients are -Inf (intercept) or NA (not ",
          "identified), with standard errors NA", call. = FALSE)
}

# The warning for a response of zeros only, which a zero part explains
# equally well by zprob -> 1 or by the mean -> 0.
allZeroMessage <- paste0("compreg: every count is 0: the log-likelihood approaches its supremum ",
                         "0 only as zprob -> 1 or the mean -> 0 in every row, where the ",
                         "coefficients are not identified; the fit stops near that limit, with ",
                         "standard errors NA")

# The model matrix of the zero part: finite and of full rank on the rows of
# positive weight.
checkZeroMatrix <- function(Z, w) {
  bad <- which(colSums(!is.finite(Z)) > 0)
  if (length(bad))
    stop("non-finite values in the model matrix of 'formulaZero', column ",
         colnames(Z)[bad[1L]], call. = FALSE)
  M <- Z[w > 0, , drop = FALSE]
  if (!ncol(M)) stop("'formulaZero' has no terms: use NULL for no zero part", call. = FALSE)
  qz <- qr(M)
  if (qz$rank < ncol(M))
    stop("the model matrix of 'formulaZero' is not of full rank: ",
         paste(colnames(M)[qz$pivot[(qz$rank + 1L):ncol(M)]], collapse = ", "),
         if (ncol(M) - qz$rank > 1L) " are" else " is",
         " aliased with the other columns", call. = FALSE)
}

# TRUE for a fit with a zero part.
isZeroInflated <- function(object) "zero" %in% names(object$rank)

# predict() of a zero-inflated fit.  The standard errors are those of the
# delta method on the log of each positive prediction (on logit zprob for
# type "zero"): log E[Y] = log(1 - zprob) + log E[X] moves with delta by
# -zprob z, and with beta and gamma as the CMP mean does.
predictZero <- function(object, newdata, type, se.fit, interval, level) {
  cf <- coef(object)
  param <- object$param
  if (is.null(newdata)) {
    X <- model.matrix(object)
    G <- model.matrix(object, "nu")
    Z <- model.matrix(object, "zero")
    eta <- object$linear.predictors
    zeta <- object$zero.predictors
    nu <- object$nu
    rows <- list(lam = object$lambda, mean = object$cmpMean, var = object$cmpVar,
                 covLogFact = object$covLogFact)
  } else {
    lp <- partPredict(object, newdata, "lambda", cf[partIndex(object, "lambda")])
    gp <- partPredict(object, newdata, "nu", cf[partIndex(object, "nu")])
    zc <- cf[partIndex(object, "zero")]
    if (object$zeroBoundary == "all") zc[is.na(zc)] <- 0
    zp <- partPredict(object, newdata, "zero", zc)
    X <- lp$M
    G <- gp$M
    Z <- zp$M
    eta <- lp$lp
    zeta <- zp$lp
    nu <- exp(gp$lp)
    rows <- if (type %in% c("response", "lambda") || se.fit || interval != "none")
      rowMoments(eta, nu, param, object$maxTerm)
  }
  rowNames <- names(eta)
  pi <- stats::plogis(zeta)
  value <- switch(type, link = eta, nu = nu, zero = pi,
                  lambda = if (param == "rate") exp(eta) else rows$lam,
                  response = (1 - pi) * (if (param == "mean") exp(eta) else rows$mean))
  pad <- function(v) if (is.null(newdata)) napredict(object$na.action, v) else v
  if (!se.fit && interval == "none") return(pad(setNames(value, rowNames)))

  # the scale of the standard errors: the value itself (link), logit
  # zprob (zero) or the log of the value (the others)
  onScale <- switch(type, link = eta, zero = zeta, log(value))
  m <- rows$mean
  v <- rows$var
  cc <- rows$covLogFact * nu
  none <- list(0 * X, 0 * G, 0 * Z)
  D <- switch(type,
    link = cbind(X, none[[2]], none[[3]]),
    nu = cbind(none[[1]], G, none[[3]]),
    zero = cbind(none[[1]], none[[2]], Z),
    lambda = if (param == "rate") cbind(X, none[[2]], none[[3]])
             else cbind((m / v) * X, (cc / v) * G, none[[3]]),
    response = if (param == "rate") cbind((v / m) * X, (-cc / m) * G, -pi * Z)
               else cbind(X, none[[2]], -pi * Z))
  predictWithErrors(object, type, value, onScale, D, pi, rowNames, se.fit, interval, level,
                    pad)                                        # compreg-hurdle.R
}
