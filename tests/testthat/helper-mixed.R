# Slow, plainly written references for CMP models with normal random effects
# on the log rate ("rate") or on the log mean ("mean").  Nothing here calls the
# mixed fitter: the conditional density of a row is dcomp(log = TRUE) at the
# row's linear predictor, and the random effects are integrated out either by
# integrate() per group or by a Laplace approximation written out in R.

# The log density of each row at linear predictors `eta` (log lam in the rate
# form, log mu in the mean form, where lam = lamcomp(mu, nu)).  `eta` and `nu`
# may be matrices of one shape; `y` recycles down their columns.
# With `zprob`, the rows' probabilities of a structural zero, the density is
# the zero-inflated one of dzicomp().
refRowLogDensity <- function(y, eta, nu, param = c("rate", "mean"), zprob = NULL) {
  param <- match.arg(param)
  lam <- if (param == "rate") exp(eta) else lamcomp(exp(eta), nu)
  out <- if (is.null(zprob)) dcomp(y, lam, nu, log = TRUE)
         else dzicomp(y, lam, nu, zprob, log = TRUE)
  dim(out) <- dim(eta)
  out
}

# The fixed part of the linear predictor and the per-row dispersion.  `nu` is
# a per-row vector (recycled), or NULL with `gamma` and `Xnu` for a design.
refFixedParts <- function(y, X, beta, nu = NULL, Xnu = NULL, gamma = NULL, offset = NULL) {
  n <- length(y)
  eta <- drop(X %*% beta)
  if (!is.null(offset)) eta <- eta + offset
  if (is.null(nu)) {
    if (is.null(Xnu)) Xnu <- matrix(1, n, 1L)
    nu <- exp(drop(Xnu %*% gamma))
  }
  list(eta = eta, nu = rep_len(nu, n))
}

# The joint log density of each group's counts and its random intercept b,
# log prod_i f(y_i | eta_i + b)^w_i + log dnorm(b, 0, sigma), one function of
# b (vectorised over b) per level of `group`.
refGroupJoints <- function(y, X, group, beta, sigma, nu, Xnu, gamma, param, offset, weights) {
  fp <- refFixedParts(y, X, beta, nu, Xnu, gamma, offset)
  w <- if (is.null(weights)) rep(1, length(y)) else weights
  group <- factor(group)
  lapply(levels(group), function(g) {
    rows <- which(group == g)
    function(b) {
      eta <- outer(fp$eta[rows], b, `+`)
      colSums(w[rows] * refRowLogDensity(y[rows], eta, fp$nu[rows], param)) +
        dnorm(b, 0, sigma, log = TRUE)
    }
  })
}

# The marginal log-likelihood of a one-factor random-intercept model,
# sum over groups of log integral prod_i f(y_i | eta_i + b) dnorm(b, 0, sigma) db.
# Each group's integrand is centred at its mode and scaled by its curvature
# (found by optimize() and a second difference), so integrate() sees a bump of
# unit width at 0 whatever the group's size; the log of the peak is added back.
refMarginalIntegrate <- function(y, X, group, beta, sigma, nu = NULL, Xnu = NULL,
                                 gamma = NULL, param = c("rate", "mean"), offset = NULL,
                                 weights = NULL, rel.tol = 1e-10) {
  param <- match.arg(param)
  total <- 0
  for (h in refGroupJoints(y, X, group, beta, sigma, nu, Xnu, gamma, param, offset, weights)) {
    mode <- optimize(h, c(-20, 20) * max(1, sigma), maximum = TRUE, tol = 1e-10)$maximum
    d <- 1e-3 * max(1, sigma)
    curv <- -(h(mode + d) - 2 * h(mode) + h(mode - d)) / d^2
    s <- 1 / sqrt(max(curv, 1e-8))
    top <- h(mode)
    val <- integrate(function(t) exp(h(mode + s * t) - top), -Inf, Inf,
                     rel.tol = rel.tol, subdivisions = 1000L)$value
    total <- total + top + log(s) + log(val)
  }
  total
}

# Derivatives of each row's log density in its linear predictor by the
# five-point stencils (error of order step^4), for the Laplace reference.
refRowDerivatives <- function(y, eta, nu, param, w, step = 1e-3, zprob = NULL) {
  f <- function(k) w * refRowLogDensity(y, eta + k * step, nu, param, zprob)
  fm2 <- f(-2); fm1 <- f(-1); f0 <- f(0); fp1 <- f(1); fp2 <- f(2)
  list(value = f0,
       first = (fm2 - 8 * fm1 + 8 * fp1 - fp2) / (12 * step),
       second = (-fm2 + 16 * fm1 - 30 * f0 + 16 * fp1 - fp2) / (12 * step^2))
}

# The random-effects design of intercepts for one or several grouping
# factors: one dense indicator block per factor, and the prior variance of
# each column.  `groups` is a list of factors (or one factor).
refInterceptDesign <- function(groups, sigmas) {
  if (!is.list(groups)) groups <- list(groups)
  stopifnot(length(groups) == length(sigmas))
  blocks <- lapply(groups, function(g) {
    g <- factor(g)
    Z <- outer(as.integer(g), seq_len(nlevels(g)), `==`) * 1
    colnames(Z) <- levels(g)
    Z
  })
  list(Z = do.call(cbind, blocks),
       variance = unlist(Map(function(Z, s) rep(s^2, ncol(Z)), blocks, sigmas)),
       sizes = vapply(blocks, ncol, 1L))
}

# The Laplace approximation of the marginal log-likelihood for any random
# effects b ~ N(0, G) entering eta = eta0 + Z b (Z dense, G given as a full
# covariance matrix).  The joint mode is found by Newton's method with the
# exact structure of the derivatives, Z' l' - G^-1 b and -(Z' D Z + G^-1),
# where l' and D = -l'' are each row's own derivatives (finite differences of
# dcomp, so nothing of the fitter's moment code enters).  `curvature =
# "expected"` puts the Fisher information of each row in D instead of the
# observed one, -E l'' = mu^2 / Var(Y) in the mean form and Var(Y) in the rate
# form.  The result is
#   sum l(b) - b' G^-1 b / 2 - log det(G) / 2 - log det(Z' D Z + G^-1) / 2.
refLaplaceGeneral <- function(y, eta0, nu, Z, G, param = c("rate", "mean"),
                              weights = NULL, curvature = c("observed", "expected"),
                              tol = 1e-10, maxit = 100L, zprob = NULL) {
  param <- match.arg(param)
  curvature <- match.arg(curvature)
  w <- if (is.null(weights)) rep(1, length(y)) else weights
  Ginv <- solve(G)
  b <- rep(0, ncol(Z))
  objective <- function(b) {
    eta <- eta0 + drop(Z %*% b)
    sum(w * refRowLogDensity(y, eta, nu, param, zprob)) - 0.5 * sum(b * (Ginv %*% b))
  }
  current <- objective(b)
  for (it in seq_len(maxit)) {
    eta <- eta0 + drop(Z %*% b)
    d <- refRowDerivatives(y, eta, nu, param, w, zprob = zprob)
    grad <- drop(crossprod(Z, d$first)) - drop(Ginv %*% b)
    # far from the mode the observed curvature of a row can be negative;
    # Newton's step then uses the positive part, which still ascends
    H <- crossprod(Z, pmax(-d$second, 0) * Z) + Ginv
    step <- solve(H, grad)
    t <- 1
    repeat {
      cand <- objective(b + t * step)
      if (cand >= current - 1e-12 || t < 1e-8) break
      t <- t / 2
    }
    b <- b + t * step
    gain <- cand - current
    current <- cand
    if (max(abs(step * t)) < tol || abs(gain) < tol * 1e-2) break
  }
  eta <- eta0 + drop(Z %*% b)
  D <- if (curvature == "observed") {
    -refRowDerivatives(y, eta, nu, param, w, zprob = zprob)$second
  } else {
    lam <- if (param == "rate") exp(eta) else lamcomp(exp(eta), nu)
    v <- vcomp(lam, nu)
    w * (if (param == "rate") v else exp(2 * eta) / v)
  }
  H <- crossprod(Z, D * Z) + Ginv
  logdet <- function(M) as.numeric(determinant(M, logarithm = TRUE)$modulus)
  value <- sum(w * refRowLogDensity(y, eta, nu, param, zprob)) - 0.5 * sum(b * (Ginv %*% b)) -
    0.5 * logdet(G) - 0.5 * logdet(H)
  structure(value, modes = b, hessian = H)
}

# The Laplace approximation for random intercepts of one or several grouping
# factors, from the pieces of a fixed-effect CMP model.
refLaplace <- function(y, X, groups, beta, sigmas, nu = NULL, Xnu = NULL, gamma = NULL,
                       param = c("rate", "mean"), offset = NULL, weights = NULL,
                       curvature = c("observed", "expected")) {
  fp <- refFixedParts(y, X, beta, nu, Xnu, gamma, offset)
  re <- refInterceptDesign(groups, sigmas)
  refLaplaceGeneral(y, fp$eta, fp$nu, re$Z, diag(re$variance, length(re$variance)),
                    param = param, weights = weights, curvature = curvature)
}

# The same Laplace approximation for one grouping factor, done separately and
# differently: each group's mode by optimize() on its joint log density and
# its curvature by a second difference of that density.
refLaplaceByGroup <- function(y, X, group, beta, sigma, nu = NULL, Xnu = NULL, gamma = NULL,
                              param = c("rate", "mean"), offset = NULL, weights = NULL) {
  param <- match.arg(param)
  total <- 0
  for (h in refGroupJoints(y, X, group, beta, sigma, nu, Xnu, gamma, param, offset, weights)) {
    mode <- optimize(h, c(-20, 20) * max(1, sigma), maximum = TRUE, tol = 1e-11)$maximum
    d <- 1e-3
    curv <- -(-h(mode + 2 * d) + 16 * h(mode + d) - 30 * h(mode) + 16 * h(mode - d) -
                h(mode - 2 * d)) / (12 * d^2)
    total <- total + h(mode) + 0.5 * log(2 * pi) - 0.5 * log(curv)
  }
  total
}

# Counts from a CMP random-intercept model, for the simulation tests.
refSimulateMixed <- function(X, group, beta, sigma, nu, param = c("rate", "mean")) {
  param <- match.arg(param)
  group <- factor(group)
  b <- rnorm(nlevels(group), 0, sigma)
  eta <- drop(X %*% beta) + b[as.integer(group)]
  if (param == "rate") rcomp(nrow(X), exp(eta), nu) else rcomp(nrow(X), nu = nu, mu = exp(eta))
}

# Whether compreg() fits random-effect terms yet in this installation: the
# mixed tests and the bench skip until it does.
mixedAvailable <- function() {
  ok <- tryCatch({
    d <- data.frame(y = c(0, 1, 2, 3, 1, 2, 4, 0, 1, 5, 2, 3), g = rep(1:4, each = 3))
    suppressWarnings(compreg(y ~ 1 + (1 | g), data = d))
    TRUE
  }, error = function(e) FALSE)
  ok
}

# The design of one random-effect term written out densely: for each level
# of `group` (in the order of its levels) one column per effect, the effect's
# column of `M` where the row has that level and 0 elsewhere; with the prior
# covariance of those columns, one copy of `Sigma` per level.
refTermDesign <- function(group, M, Sigma) {
  group <- factor(group)
  M <- as.matrix(M)
  cols <- list()
  for (l in levels(group)) for (j in seq_len(ncol(M)))
    cols[[length(cols) + 1L]] <- M[, j] * (group == l)
  list(Z = do.call(cbind, cols), G = kronecker(diag(nlevels(group)), as.matrix(Sigma)))
}

# Several such terms side by side, for refLaplaceGeneral().
refJoinTerms <- function(...) {
  terms <- list(...)
  Z <- do.call(cbind, lapply(terms, `[[`, "Z"))
  sizes <- vapply(terms, function(t) ncol(t$Z), 1L)
  G <- matrix(0, sum(sizes), sum(sizes))
  at <- 0L
  for (t in terms) {
    i <- at + seq_len(ncol(t$Z))
    G[i, i] <- t$G
    at <- at + ncol(t$Z)
  }
  list(Z = Z, G = G)
}
