# The outer problem of the mixed fit (see compreg-mixed-inner.R for the
# modes and the marginal log-likelihood): the fixed effects beta, the
# coefficients gamma of log nu and the covariance parameters, the diagonal
# entries of the Cholesky factors on the log scale and the others as they
# are, by nlminb() on minus the marginal log-likelihood, from the
# fixed-effect fit with every standard deviation at 1/2.

# Smallest standard deviation told apart from 0: below it a scalar term is
# set to 0 and the rest refitted, kept there when that fit is no worse.
mixedZeroSd <- 1e-3

# Below this single dispersion the fit tries nu = 0 itself.
mixedZeroNu <- 1e-4

# The covariance parameters theta from the optimisation scale `phi`, with
# the entries in `zero` held at 0.
mixedTheta <- function(re, phi, zero) {
  theta <- ifelse(re$diagonal, exp(phi), phi)
  theta[zero] <- 0
  theta
}

# The data and the structure that the inner problem reads.
mixedData <- function(y, X, G, w, off, re, param, maxTerm, Z = NULL) {
  d <- list(X = X, G = G, y = y, w = w, off = off, lfy = lgamma(y + 1), re = re,
            param = param, maxTerm = maxTerm, Z = Z, r = if (is.null(Z)) 0L else ncol(Z))
  # the grid of first guesses of the mean form's rates (mixedMeanRates())
  if (param == "mean") d$grid <- new.env(parent = emptyenv())
  if (!re$single) {
    # the symbolic factorisation once, on the pattern with every entry of
    # Lambda present
    Lt <- re$Lambdat
    Lt@x[] <- 1
    d$chol <- Matrix::Cholesky(Matrix::tcrossprod(Lt %*% re$Zt), LDL = FALSE, Imult = 1)
  }
  d
}

# Minus the marginal log-likelihood as a function of the free parameters,
# with the last modes kept as the next start.
mixedObjective <- function(d, p, q, zero, rule) {
  memo <- new.env(parent = emptyenv())
  memo$u <- numeric(nrow(d$re$Zt))
  free <- !zero
  nth <- length(zero)
  # (the coefficients of logit zprob, with a zero part, follow those of log nu)
  r <- d$r
  split <- function(par) {
    phi <- numeric(nth)
    phi[free] <- par[p + q + r + seq_len(sum(free))]
    # (with d$nuZero the single dispersion is held at nu = 0, q being 0)
    list(beta = par[seq_len(p)], gamma = if (isTRUE(d$nuZero)) -Inf else par[p + seq_len(q)],
         delta = par[p + q + seq_len(r)], theta = mixedTheta(d$re, phi, zero))
  }
  modes <- function(par) {
    if (identical(par, memo$par)) return(memo$m)
    s <- split(par)
    u0 <- memo$u
    # near the last point with a gradient (the steps of a difference
    # Hessian, the last steps of the search) the modes start from their
    # first-order move, which spares a Newton pass or two over the rows
    at <- memo$centre
    if (!is.null(at) && max(abs(par - at$par)) < 0.1)
      u0 <- at$u + drop(at$moves %*% (par - at$par))
    m <- mixedModes(d, s$beta, s$gamma, s$theta, u0, guess = memo$rows, delta = s$delta)
    if (!is.null(m)) {
      memo$u <- m$u
      if (d$param == "mean") memo$rows <- m$rows
    }
    memo$par <- par
    memo$m <- m
    m
  }
  # the exact gradient where it is formed: one scalar grouping factor,
  # no zero part
  exact <- d$re$single && is.infinite(d$maxTerm) && !r
  quad <- !is.null(rule) && length(rule$x) > 1L
  value <- function(par) {
    if (identical(par, memo$valuePar)) return(memo$value)
    m <- modes(par)
    ll <- if (is.null(m)) -Inf else mixedLoglik(d, m, split(par)$theta, rule, exact && quad)
    memo$valuePar <- par
    memo$value <- ll
    ll
  }
  f <- function(par) {
    ll <- value(par)
    if (!is.finite(ll)) Inf else -as.vector(ll)
  }
  grad <- NULL
  if (exact) {
    # (with `stale`, the variance slopes of the last exact gradient stand in
    # for this point's, for a preconditioner)
    grad <- function(par, stale = FALSE) {
      m <- modes(par)
      theta <- split(par)$theta
      slopes <- if (stale) memo$slopes
      gr <- if (is.null(m)) NULL
            else if (quad) quadratureGradient(d, m, theta, rule, attr(value(par), "nodes"),
                                              slopes)
            else laplaceGradient(d, m, theta, slopes)
      if (!stale && !is.null(gr)) memo$slopes <- attr(gr, "slopes")
      sel <- c(rep(TRUE, p), rep(!isTRUE(d$nuZero), ncol(d$G)), free)
      moves <- attr(gr, "modeMoves")
      gr <- gr[sel]
      if (is.null(gr) || !all(is.finite(gr))) return(rep(NA_real_, length(par)))
      if (all(is.finite(moves)))
        memo$centre <- list(par = par, u = m$u, moves = moves[, sel, drop = FALSE])
      -gr
    }
  }
  list(f = f, grad = grad, split = split, memo = memo)
}

# The gradient and Hessian of `f` at x by central differences; with the
# exact gradient `grad`, the Hessian by central (or, with `forward`, the
# cheaper forward) differences of that, the steps' gradients by `near`.
numericHessian <- function(f, x, f0 = f(x), grad = NULL, forward = FALSE, near = grad) {
  k <- length(x)
  h <- 1e-4 * pmax(1, abs(x))
  if (!is.null(grad)) {
    H <- matrix(0, k, k)
    g0 <- grad(x)
    for (i in seq_len(k)) {
      e <- numeric(k)
      e[i] <- h[i]
      H[, i] <- if (forward) (near(x + e) - g0) / h[i]
                else (grad(x + e) - grad(x - e)) / (2 * h[i])
    }
    return(list(g = g0, H = (H + t(H)) / 2))
  }
  g <- numeric(k)
  H <- matrix(0, k, k)
  at <- function(i, j, a, b) {
    y <- x
    y[i] <- y[i] + a * h[i]
    y[j] <- y[j] + b * h[j]
    f(y)
  }
  for (i in seq_len(k)) {
    fp <- at(i, i, 1, 0)
    fm <- at(i, i, -1, 0)
    g[i] <- (fp - fm) / (2 * h[i])
    H[i, i] <- (fp - 2 * f0 + fm) / (h[i] * h[i])
    for (j in seq_len(i - 1L)) {
      H[i, j] <- H[j, i] <- (at(i, j, 1, 1) - at(i, j, 1, -1) - at(i, j, -1, 1) +
                               at(i, j, -1, -1)) / (4 * h[i] * h[j])
    }
  }
  list(g = g, H = H)
}

# One run of the outer optimisation with the covariance entries `zero`
# held at 0, from `par` (the free parameters).
mixedOptimise <- function(d, p, q, zero, rule, par, ctrl, search = TRUE, check = TRUE) {
  ob <- mixedObjective(d, p, q, zero, rule)
  opt <- list(par = par, iterations = 0L, evaluations = c("function" = 0L))
  if (search) {
    # With the exact gradient, the search runs in the coordinates that the
    # Hessian at the start makes unit-scaled: between the fixed effects of
    # many rows and a standard deviation the curvatures differ by orders of
    # magnitude, and in the rescaled problem the quasi-Newton steps need a
    # handful of iterations instead of dozens.
    R <- NULL
    if (!is.null(ob$grad)) {
      H0 <- tryCatch(numericHessian(ob$f, par, grad = ob$grad, forward = TRUE,
                                    near = function(x) ob$grad(x, stale = TRUE))$H,
                     error = function(e) NULL)
      if (!is.null(H0) && all(is.finite(H0))) R <- tryCatch(chol(H0), error = function(e) NULL)
    }
    oc <- list(eval.max = 2000L, iter.max = 500L, rel.tol = 1e-12, trace = as.integer(ctrl$trace))
    if (is.null(R)) {
      opt <- stats::nlminb(par, ob$f, ob$grad, control = oc)
    } else {
      p0 <- par
      toPar <- function(z) p0 + backsolve(R, z)
      opt <- stats::nlminb(numeric(length(par)), function(z) ob$f(toPar(z)),
                           function(z) backsolve(R, ob$grad(toPar(z)), transpose = TRUE),
                           control = oc)
      opt$par <- toPar(opt$par)
    }
  }
  if (!check) return(opt$par)
  par <- opt$par
  val <- ob$f(par)
  # a Newton step or two on the central-difference derivatives, which
  # both checks the maximum and takes it the last stretch
  status <- "stuck"
  dh <- NULL
  for (k in if (search) 1:3 else 1L) {
    dh <- numericHessian(ob$f, par, val, ob$grad)
    R <- tryCatch(chol(dh$H), error = function(e) NULL)
    if (is.null(R)) break
    step <- -backsolve(R, backsolve(R, dh$g, transpose = TRUE))
    stat <- -sum(dh$g * step)
    if (is.finite(stat) && stat < 1e-6) {
      status <- "converged"
      break
    }
    t <- 1
    while (t > 1e-3 && !(ob$f(par + t * step) <= val)) t <- t / 2
    if (t <= 1e-3) break
    par <- par + t * step
    val <- ob$f(par)
  }
  if (!search && is.null(dh)) status <- "converged"
  if (is.null(dh) || status != "converged") dh <- numericHessian(ob$f, par, val, ob$grad)
  s <- ob$split(par)
  m <- mixedModes(d, s$beta, s$gamma, s$theta, ob$memo$u, delta = s$delta)
  if (is.null(m)) m <- mixedModes(d, s$beta, s$gamma, s$theta, 0 * ob$memo$u, delta = s$delta)
  if (is.null(m) || !is.finite(val))
    stop("compreg: the marginal log-likelihood of the mixed model cannot be evaluated at the ",
         "point where the search ended (its conditional modes or their curvature cannot be ",
         "found there); the data may hold too few rows per parameter for this model, or ",
         "rows too extreme for it: try fewer terms, nAGQ = 1 or the other form ('param')",
         call. = FALSE)
  list(par = par, value = val, loglik = -val, status = status, hess = dh, s = s, m = m,
       iter = opt$iterations, evaluations = opt$evaluations[["function"]])
}

# The mixed fit: the fixed-effect fit, the outer optimisation, and the
# terms at a standard deviation of 0.  Returns what compreg() puts in the
# object.
mixedRegression <- function(y, X, G, w, off, mf, formula, model, ctrl, start, nAGQ, Z = NULL) {
  re <- mixedTerms(formula, mf, nAGQ)
  p <- model$p
  q <- model$q
  r <- if (is.null(Z)) 0L else ncol(Z)
  keep <- w > 0
  shards <- makeShards(X[keep, , drop = FALSE], G[keep, , drop = FALSE], y[keep], w[keep],
                       off[keep], ctrl$blockRows)
  delta0 <- numeric(0)
  if (r) {
    # the zero-inflated fit without random effects
    fixed <- mixedZeroStart(y, X, G, Z, w, off, model, ctrl)
    fixedLoglik <- fixed$loglik
    beta0 <- fixed$beta
    gamma0 <- fixed$gamma
    delta0 <- fixed$delta
  } else {
    fixed <- compregFitAll(shards, model, ctrl, NULL)
    fixedLoglik <- fixed$at$ll
    beta0 <- fixed$theta[seq_len(p)]
    gamma0 <- logNuStart(fixed, p, q)
  }
  if (model$param == "rate" && q && min(exp(drop(G[keep, , drop = FALSE] %*% gamma0))) < 0.1) {
    # Close to nu = 0 the rates of the rate form must stay below 1, a
    # region that random effects would leave at once; where the
    # fixed-effect fit is that over-dispersed, the between-group variance
    # is likely to take much of it, and the fit starts from the Poisson
    # regression instead.
    beta0 <- poissonStart(shards, p)
    gamma0 <- numeric(q)
  }
  nth <- length(re$theta)
  phi0 <- ifelse(re$diagonal, log(0.5), 0)
  if (!is.null(start)) {
    if (!is.numeric(start) || length(start) != p + q + r + nth || anyNA(start) ||
        any(!is.finite(start)))
      stop("'start' must hold ", p + q + r + nth, " finite numbers: the rate coefficients, ",
           "those of log nu, ", if (r) "those of logit zprob, ", "then the covariance ",
           "parameters (the logs of the standard deviations and the Cholesky factors' ",
           "other entries)", call. = FALSE)
    beta0 <- start[seq_len(p)]
    gamma0 <- start[p + seq_len(q)]
    delta0 <- start[p + q + seq_len(r)]
    phi0 <- start[p + q + r + seq_len(nth)]
  }
  d <- mixedData(y, X, G, w, off, re, model$param, model$maxTerm, Z)
  rule <- if (nAGQ > 1) hermiteRule(as.integer(nAGQ))
  zero <- rep(FALSE, nth)
  par0 <- c(beta0, gamma0, delta0, phi0)
  if (is.null(start) && !r && re$single && model$constNu && re$cnms[[1L]] == "(Intercept)") {
    # the start from the groups' moments, where it lies higher
    alt <- mixedMomentStart(d, beta0, exp(gamma0))
    if (!is.null(alt)) {
      ob <- mixedObjective(d, p, q, zero, NULL)
      if (ob$f(alt) < ob$f(par0)) par0 <- alt
    }
  }
  # the quadrature sums cost a pass over the rows per node: its search
  # starts from the Laplace maximum, which lies close
  if (!is.null(rule)) par0 <- mixedOptimise(d, p, q, zero, NULL, par0, ctrl, check = FALSE)
  fit <- mixedOptimise(d, p, q, zero, rule, par0, ctrl)
  if (r && max(stats::plogis(drop(Z[keep, , drop = FALSE] %*% fit$s$delta))) < 1e-6) {
    # The zero part runs to zprob = 0 in every row: the supremum is the
    # mixed model without it, which is fitted instead and kept if it is no
    # worse (its zero coefficients then -Inf or not identified).
    d1 <- modifyList(d, list(Z = NULL, r = 0L, zeroVanished = TRUE, zeroMatrix = Z))
    at1 <- tryCatch(mixedOptimise(d1, p, q, zero, rule,
                                  c(fit$s$beta, fit$s$gamma, fit$par[p + q + r + seq_len(nth)]),
                                  ctrl), error = function(e) NULL)
    if (!is.null(at1) && at1$loglik >= fit$loglik - 1e-6) {
      fit <- at1
      d <- d1
      r <- 0L
    }
  }
  # scalar terms whose standard deviation heads to 0: hold them there
  scalar <- lengths(re$cnms) == 1L
  termOf <- mixedTermOf(re)
  small <- re$diagonal & scalar[termOf] & fit$s$theta < mixedZeroSd
  if (any(small)) {
    zero <- small
    at0 <- tryCatch(
      if (all(zero) && !r && !isTRUE(d$zeroVanished)) {
        # no random effect is left: the fixed-effect fit is the maximum
        mixedOptimise(d, p, q, zero, rule, c(beta0, gamma0), ctrl, search = FALSE)
      } else if (all(zero)) {
        # (the same with a zero part, whose fit without random effects may
        # have taken other limits: searched from here)
        mixedOptimise(d, p, q, zero, rule, c(fit$s$beta, fit$s$gamma, fit$s$delta), ctrl)
      } else {
        mixedOptimise(d, p, q, zero, rule,
                      c(fit$s$beta, fit$s$gamma, fit$s$delta,
                        fit$par[p + q + r + which(!zero)]), ctrl)
      }, error = function(e) NULL)
    if (!is.null(at0) && at0$loglik >= fit$loglik - 1e-6) fit <- at0
    else zero <- rep(FALSE, nth)
  }
  # a single dispersion that heads to 0 in the mean form: hold it there
  # (the geometric distribution given the random effects) and refit the
  # rest, as the fixed-effect fit takes that boundary.
  # In the rate form that limit needs every rate below 1, which normal
  # random effects on log lam exceed with positive probability: there the
  # fit only says where it stopped.
  towardZero <- model$constNu && exp(fit$s$gamma[[1L]]) < mixedZeroNu
  if (towardZero && model$param == "rate")
    warning("compreg: nu heads to 0, where the rate form's random effects reach rates of 1 ",
            "and more, for which the limit is no distribution; the fit stops at nu = ",
            format(exp(fit$s$gamma[[1L]]), digits = 3), ". The mean form (param = \"mean\") ",
            "has the geometric distribution as its limit", call. = FALSE)
  if (towardZero && model$param == "mean") {
    d0 <- modifyList(d, list(nuZero = TRUE))
    at0 <- tryCatch(mixedOptimise(d0, p, 0L, zero, rule,
                                  c(fit$s$beta, fit$s$delta,
                                    fit$par[p + q + r + seq_len(sum(!zero))]), ctrl),
                    error = function(e) NULL)
    if (!is.null(at0) && at0$loglik >= fit$loglik - 1e-6) {
      fit <- at0
      d <- d0
    }
  }
  mixedResult(fit, d, model, zero, re, rule, nAGQ, fixedLoglik, X, G, off)
}

# The zero-inflated fit of the same rows without random effects, the
# start of the mixed fit and its fixed-effect comparison: its coefficients
# with the limits it may reach (nu = 0, zprob = 0) moved to finite values
# close to them.
mixedZeroStart <- function(y, X, G, Z, w, off, model, ctrl) {
  d <- keptZeroData(y, X, G, Z, w, off)
  fit <- suppressWarnings(zeroFit(d, model$param, model$maxTerm, NULL, ctrl))
  p <- model$p
  q <- model$q
  r <- ncol(Z)
  theta <- fit$coefficients
  gamma <- pmax(theta[p + seq_len(q)], log(1e-3))
  delta <- if (fit$boundary == "all" || length(theta) < p + q + r) {
    # no excess of zeros: a small zprob to start from
    ifelse(colnames(Z) == "(Intercept)", -4, 0)
  } else pmin(pmax(theta[p + q + seq_len(r)], -10), 10)
  list(beta = theta[seq_len(p)], gamma = unname(gamma), delta = unname(delta),
       loglik = fit$loglik)
}

# A start for one random intercept and a single dispersion, from the
# moments of the counts about the fixed-effect fit's means mu_i: with
# mean-form effects b_j ~ N(0, sigma^2), given which the variance is about
# D mu, the squared residuals of the rows and of the groups' totals have
# the expectations
#   sum_i w_i (y_i - mu_i)^2  ~ D sum_i w_i mu_i + s sum_i w_i mu_i^2,
#   sum_j (O_j - E_j)^2       ~ D sum_i w_i mu_i + s sum_j E_j^2,
# s = exp(sigma^2) - 1, O_j and E_j the group's weighted sums of y and mu:
# two equations for s and D.  The fixed fit, which lumps the two, has a
# dispersion well below the conditional one, D about 1 / nu: starting there
# the search spends most of its iterations on nu.  The fixed fit's means
# are those of exp(sigma^2 / 2) times the mode's, so the mean form's
# intercept moves by -sigma^2 / 2; in the rate form the effects act on
# log lam, at nu times their size on log mu, and the rate coefficients are
# the least-squares fit of the log rates that give those means.  NULL
# where the moments say nothing (no spread between the groups beyond the
# rows', or no dispersion left).
mixedMomentStart <- function(d, beta0, nuFixed) {
  eta <- d$off + drop(d$X %*% beta0)
  mu <- if (d$param == "mean") exp(eta)
        else tryCatch(cmpMoments(exp(eta), nuFixed, d$maxTerm)$mean, error = function(e) NULL)
  if (is.null(mu) || !all(is.finite(mu))) return(NULL)
  w <- d$w
  g <- d$re$group
  nl <- d$re$nl[[1L]]
  O <- groupSums(w * d$y, g, nl)
  E <- groupSums(w * mu, g, nl)
  m1 <- sum(w * mu)
  m2 <- sum(w * mu * mu)
  e2 <- sum(E * E)
  within <- sum(w * (d$y - mu)^2)
  if (!(e2 > m2 * (1 + 1e-6)) || !(m1 > 0)) return(NULL)
  spread <- (sum((O - E)^2) - within) / (e2 - m2)
  if (!is.finite(spread) || spread <= 1e-4) return(NULL)
  D <- (within - spread * m2) / m1
  if (!is.finite(D) || D <= 0) return(NULL)
  nu0 <- min(max(1 / D, 0.05), 20)
  sig2 <- log1p(spread)
  icpt <- which(colnames(d$X) == "(Intercept)")
  if (length(icpt) != 1L) return(NULL)
  if (d$param == "mean") {
    beta <- beta0
    beta[[icpt]] <- beta[[icpt]] - sig2 / 2
    sd <- sqrt(sig2)
  } else {
    sol <- mixedMeanRates(list(grid = new.env(parent = emptyenv()), maxTerm = d$maxTerm),
                     log(mu) - sig2 / 2, rep(nu0, length(mu)))
    if (is.null(sol)) return(NULL)
    beta <- tryCatch(stats::lm.wfit(d$X, sol$loglam - d$off, w)$coefficients,
                     error = function(e) NULL)
    if (is.null(beta) || anyNA(beta)) return(NULL)
    sd <- nu0 * sqrt(sig2)
  }
  c(beta, log(nu0), log(sd))
}

# The fields of the fitted object from the finished optimisation.
mixedResult <- function(fit, d, model, zero, re, rule, nAGQ, fixedLoglik, X, G, off) {
  p <- model$p
  q <- model$q
  m <- fit$m
  theta <- fit$s$theta
  nuZero <- isTRUE(d$nuZero)
  # (a zero part that ran to zprob = 0 keeps its coefficients' places, the
  # intercept -Inf and the others not identified)
  vanished <- isTRUE(d$zeroVanished)
  Zm <- if (vanished) d$zeroMatrix else d[["Z"]]
  r <- if (is.null(Zm)) 0L else ncol(Zm)
  delta <- if (vanished) vanishedZeroCoefficients(Zm) else fit$s$delta
  cf <- c(fit$s$beta, fit$s$gamma, delta)
  names(cf) <- c(colnames(X), if (q) sprintf("nu:%s", colnames(G)),
                 if (r) sprintf("zero:%s", colnames(Zm)))
  # names of the covariance parameters on the optimisation scale
  thetaNames <- mixedThetaNames(re)
  free <- c(rep(TRUE, p), rep(!nuZero, q), rep(!vanished, r), !zero)
  k <- length(free)
  parNames <- c(names(cf), thetaNames)
  Vall <- matrix(NA_real_, k, k, dimnames = list(parNames, parNames))
  Vfree <- tryCatch(chol2inv(chol(fit$hess$H)), error = function(e)
    tryCatch(solve(fit$hess$H), error = function(e) matrix(NA_real_, sum(free), sum(free))))
  Vall[free, free] <- Vfree
  V <- Vall[seq_len(p + q + r), seq_len(p + q + r), drop = FALSE]
  score <- numeric(k)
  score[free] <- -fit$hess$g
  names(score) <- parNames
  converged <- fit$status == "converged" && !is.null(m)
  if (!any(d$y[d$w > 0] > 0)) {
    # zeros only: the supremum 0 is a limit, which no step reaches
    converged <- FALSE
    Vall[] <- NA_real_
    V[] <- NA_real_
    warning(if (r) allZeroMessage
            else paste0("compreg: every count is 0: the log-likelihood approaches its ",
                        "supremum 0 only as the mean -> 0 in every row, where the ",
                        "coefficients are not identified; the fit stops near that limit, ",
                        "with converged = FALSE and standard errors NA"), call. = FALSE)
  } else if (!converged)
    warning("compreg: the mixed fit did not reach a point where no step raises the marginal ",
            "log-likelihood; it is returned with converged = FALSE", call. = FALSE)
  # (held there in the mean form only)
  if (nuZero)
    warning("compreg: the maximum lies at the boundary nu = 0, the geometric distribution with ",
            "mean mu given the random effects; the coefficient of log nu is -Inf and its ",
            "standard error NA", call. = FALSE)
  zeroTerms <- unique(names(re$cnms)[mixedTermOf(re)[zero]])
  if (any(zero))
    warning("compreg: the standard deviation of the random effect ",
            paste0("'", mixedThetaNames(re, lme4 = TRUE)[zero], "'", collapse = ", "),
            " is at the boundary 0",
            if (all(zero)) "; the fit is the fixed-effect fit" else "", call. = FALSE)
  # a vector term whose Cholesky factor loses a diagonal entry has a
  # singular covariance matrix (a correlation of +-1 or a variance of 0):
  # the maximum lies on that boundary, approached on the log scale
  flat <- re$diagonal & !zero & theta < mixedZeroSd & lengths(re$cnms)[mixedTermOf(re)] > 1L
  singular <- unique(names(re$cnms)[mixedTermOf(re)[flat]])
  if (length(singular))
    warning("compreg: the covariance matrix of the random effects of ",
            paste0("'", singular, "'", collapse = ", "), " is singular at the maximum ",
            "(a correlation of +-1 or a variance of 0), on the boundary of its parameters",
            call. = FALSE)
  eta <- m$eta0 + m$ops$eta(m$u)
  rows <- m$rows
  Lt <- re$Lambdat
  Lt@x <- theta[re$Lind]
  b <- as.vector(Matrix::crossprod(Lt, m$u))
  condVar <- m$H$condVar()
  names(condVar) <- names(re$cnms)
  if (vanished) warnZeroVanished(d$y[d$w > 0], "CMP mixed model")
  zeroFields <- if (r) mixedZeroFields(d, eta, m) else list()
  out <- list(coefficients = cf, vcov = V, loglik = fit$loglik, score = score,
       converged = converged, iter = fit$iter, boundary = nuZero, diverging = character(0),
       fitted.values = if (model$param == "mean") exp(eta) else rows$mean,
       variance = rows$var, lambda = exp(rows$loglam), nu = m$nu,
       linear.predictors = eta,
       # the parts that only a mixed fit has
       theta = setNames(theta, mixedThetaNames(re, lme4 = TRUE)), vcovAll = Vall, Sigma = mixedSigma(re, theta),
       ranefModes = b, sphericalModes = m$u, condVar = condVar, eta.fixed = m$eta0,
       reTrms = re[c("Zt", "Lambdat", "Lind", "Gp", "lower", "flist", "cnms", "nl", "theta")],
       reBoundary = zeroTerms, reSingular = singular, nAGQ = as.integer(nAGQ), fixedLoglik = fixedLoglik,
       evaluations = fit$evaluations)
  out[names(zeroFields)] <- zeroFields
  out
}

# The per-row values of a zero-inflated mixed fit given the modes, in the
# fields of the zero-inflated fits (compreg-zero.R), so that their
# residuals, masses, tails and draws serve both.
mixedZeroFields <- function(d, eta, m) {
  zeta <- if (is.null(m$zi)) rep(-Inf, length(eta)) else m$zi$zeta
  rows <- zeroRows(d$y, eta, log(m$nu), zeta, d$param, d$maxTerm)
  pi <- rows$pi
  list(fitted.values = (1 - pi) * rows$mean, variance = (1 - pi) * (rows$var + pi * rows$mean^2),
       lambda = exp(rows$logLam), zprob = pi, cmpMean = rows$mean, cmpVar = rows$var,
       covLogFact = rows$covLogFact, workingWeights = rows$info[, "ee"],
       zero.predictors = zeta, zeroBoundary = if (is.null(m$zi)) "all" else "none")
}

# The term of each covariance parameter.
mixedTermOf <- function(re) {
  nc <- lengths(re$cnms)
  rep(seq_along(nc), nc * (nc + 1L) / 2L)
}

# Names of the covariance parameters: "log sd:g:(Intercept)" for a scalar
# term, and for a vector term "log chol:g:x" for a diagonal entry of the
# Cholesky factor, "chol:g:x.(Intercept)" for one below it.
# With `lme4`, the names that lme4 gives its theta: "g.(Intercept)" and
# "g.x.(Intercept)".
mixedThetaNames <- function(re, lme4 = FALSE) {
  out <- character(0)
  for (k in seq_along(re$cnms)) {
    cn <- re$cnms[[k]]
    g <- names(re$cnms)[[k]]
    nc <- length(cn)
    for (j in seq_len(nc)) for (i in j:nc)
      out <- c(out, if (lme4) paste(c(g, if (i == j) cn[[i]] else c(cn[[i]], cn[[j]])), collapse = ".") else if (i == j) sprintf("log %s:%s:%s", if (nc == 1L) "sd" else "chol", g, cn[[i]])
                    else sprintf("chol:%s:%s.%s", g, cn[[i]], cn[[j]]))
  }
  out
}
