# The maximum-likelihood fit of the CMP regression.
#
# Every iteration needs only three sums over the rows: the log-likelihood,
# its score and its (observed or expected) information.  compregShard()
# forms them for one block of rows from nothing but those rows and the
# parameters, so the blocks can be summed in any order or place;
# compregSums() adds them up over the blocks of the data.

# Rows per block: small enough that the per-row temporaries of one block
# stay a few megabytes, large enough that the loop over blocks costs nothing.
shardRows <- 65536L

# The data of the rows of positive weight, cut into blocks of rows.  Each
# block is a list of X, G, y, w (prior weights), off (offsets) and
# lfy = log(y!).
makeShards <- function(X, G, y, w, off, size = shardRows) {
  n <- length(y)
  starts <- seq.int(1L, max(n, 1L), by = size)
  lapply(starts, function(s) {
    i <- s:min(n, s + size - 1L)
    list(X = X[i, , drop = FALSE], G = G[i, , drop = FALSE], y = y[i], w = w[i],
         off = off[i], lfy = lgamma(y[i] + 1))
  })
}

# Every pass of the fitter over the data goes through these three, so that
# the blocks may also live on the workers of a cluster (compreg-cluster.R):
# f(block, ...) for each block, in block order; the blocks that f(block)
# makes of each block; and the first block.
overBlocks <- function(shards, f, ...) {
  if (inherits(shards, "compregCluster")) return(clusterOverBlocks(shards, f, ...))
  lapply(shards, f, ...)
}

mapBlocks <- function(shards, f) {
  if (inherits(shards, "compregCluster")) return(clusterMapBlocks(shards, f))
  lapply(shards, f)
}

firstBlock <- function(shards) {
  if (inherits(shards, "compregCluster")) return(shards$first)
  shards[[1L]]
}

# The number of rows (which a handle on a cluster's blocks carries), and
# the sample of rows 1, 1 + k, 1 + 2 k, ... of each block as one block
# (singleStart()).
rowCount <- function(shards) {
  if (inherits(shards, "compregCluster")) return(shards$rows)
  sum(unlist(lapply(shards, blockLength)))
}

rowSample <- function(shards, k) {
  if (inherits(shards, "compregCluster")) return(clusterSample(shards, k))
  sampleBlocks(lapply(shards, everyKth, k))
}

# The rate of each row whose distribution has the mean `mu` at the
# dispersion `nu`: the root in l = log lam of F(l) = log E[Y] = log mu, by
# Newton's method, dF/dl = Var Y / E[Y].  That slope lies between 1 and
# 1 / nu (the index of dispersion of the CMP distribution, rising from 1
# at lam -> 0 towards 1 / nu), so F is convex for nu < 1 and concave for
# nu > 1: Newton's iterates then approach the root from one side after at
# most one overshoot, whose length the slope bound keeps in check.  `l0`
# is a first guess (for instance a prediction from a nearby fit); every
# iterate is held below nu log(mu + 1/nu + 1) + 2 nu, which lies above the
# root (lam^(1/nu) exceeds the mean by less than 1/2 + 1/nu) and keeps the
# series short where nu is small.  At nu = 0 the root is the geometric
# rate mu / (1 + mu).  Returns the log rates and the moments there, or
# NULL when an iterate cannot be summed or the root is not found.
rateForMean <- function(mu, nu, maxTerm, l0 = NULL, tol = 1e-13, maxit = 60L) {
  n <- length(mu)
  top <- nu * log(mu + 1 / nu + 1) + 2 * nu
  top[nu == 0] <- 0
  if (is.null(l0)) l0 <- ifelse(nu >= 1, log(mu), pmin(log(mu), top))
  l <- pmin(l0, top)
  geo <- nu == 0
  l[geo] <- log(mu[geo]) - log1p(mu[geo])
  mom <- NULL
  rows <- seq_len(n)
  logMu <- log(mu)
  for (it in seq_len(maxit)) {
    m <- tryCatch(cmpMoments(l[rows], nu[rows], maxTerm, logRate = TRUE), error = function(e) NULL)
    if (is.null(m) || anyNA(m$mean)) return(NULL)
    if (is.null(mom)) mom <- m else mom[rows, ] <- m
    gap <- logMu[rows] - log(m$mean)
    done <- abs(gap) <= tol | geo[rows] | !is.finite(gap)
    if (any(!is.finite(gap))) return(NULL)
    if (all(done)) return(list(loglam = l, mom = mom))
    move <- rows[!done]
    l[move] <- pmin(l[move] + (gap * m$mean / m$var)[!done], top[move])
    rows <- move
  }
  NULL
}

# First guesses of the rates of rows that share one dispersion nu > 0
# (`nu` one number or one per row) in the untruncated distribution, from
# the rates at the points k h of a fixed grid of log means (h = 2^-9,
# so that eta / h and its fraction are exact): the cubic Hermite
# interpolant of log lam in eta between the two grid points around each
# row, with the slopes d log lam / d log mu = mu / Var Y there.  Its error,
# of order h^4 times the fourth derivative, is near the solver's tolerance,
# so that most rows need one evaluation of their moments.  The grid points
# are solved from the solver's own start, each independently of the
# others, and kept in `cache` (an environment shared by the blocks of one
# evaluation), so a row's guess does not depend on the blocks or workers
# that hold it.  A grid point costs the four or five evaluations of a
# solve from that start, a row one evaluation with the grid's guess, one
# to three with a prediction from an earlier state (`near`) and four or
# five without: NULL where the new grid points would cost more than they
# spare, or where the rows do not share one such dispersion.
rateGuess <- function(eta, nu, maxTerm, cache, near) {
  if (is.finite(maxTerm) || !length(nu) || !(nu[[1L]] > 0) || !all(nu == nu[[1L]]))
    return(NULL)
  nu <- nu[[1L]]
  h <- 2^-9
  t <- eta / h
  k <- floor(t)
  # (judged on the block's own points, not on those still missing from the
  # cache, so that whether a block takes the grid's guesses does not depend
  # on the blocks before it either)
  points <- unique(c(k, k + 1))
  if (length(points) > length(eta) * if (near) 1 / 8 else 3 / 4) return(NULL)
  need <- setdiff(points, cache$k)
  if (length(need)) {
    sol <- rateForMean(exp(need * h), rep(nu, length(need)), maxTerm)
    if (is.null(sol)) return(NULL)
    cache$k <- c(cache$k, need)
    cache$l <- c(cache$l, sol$loglam)
    cache$d <- c(cache$d, exp(need * h) / sol$mom$var * h)
  }
  a <- match(k, cache$k)
  b <- match(k + 1, cache$k)
  u <- t - k
  v <- 1 - u
  (1 + 2 * u) * v * v * cache$l[a] + u * v * v * cache$d[a] +
    u * u * (3 - 2 * u) * cache$l[b] - u * u * v * cache$d[b]
}

# The sums over one block of rows, at the rate coefficients `beta` and the
# dispersion part `disp`: nu itself when `scale` is "nu" (a single
# dispersion, G a column of ones), the coefficients of log nu when it is
# "log".  `param` is "rate" (log lam = X beta + offset) or "mean"
# (log E[Y] = X beta + offset).  Returns the log-likelihood `ll`, the
# score and `neg`, minus the Hessian (rate) or the expected information
# (mean) with respect to c(beta, disp), and the per-row `state`: log rates,
# means, variances and, in the mean form, the derivatives of log lam that
# predict the rates of nearby parameters (`guess`, the state of an earlier
# call on the same block, and `grid`, rateGuess()'s cache, only speed that
# solve).  NULL where the likelihood cannot be formed, or where a row
# proves it below `lowest`.
compregShard <- function(shard, beta, disp, param, scale, maxTerm, lowest = -Inf,
                         guess = NULL, grid = NULL, pivot = NULL) {
  eta <- shard$off + drop(shard$X %*% beta)
  nu <- if (scale == "nu") rep(disp, length(eta)) else exp(drop(shard$G %*% disp))
  if (!all(is.finite(eta)) || !all(is.finite(nu) & nu >= 0)) return(NULL)
  w <- shard$w
  y <- shard$y
  if (param == "rate") {
    loglam <- eta
    if (any(nu == 0 & eta >= 0) && is.infinite(maxTerm)) return(NULL)
    if (lowest > -Inf) {
      # log P(y) <= log t_y - log t_k for any k, t_j = lam^j / (j!)^nu being
      # the terms of Z and Z >= t_k; take k near the mode lam^(1/nu).  Each
      # row adds a log-probability <= 0, so one row's w times this bound
      # caps the whole log-likelihood: it spares summing the (possibly
      # astronomically long) series of steps that overshoot.
      r <- eta / nu
      if (any(nu == 0)) r[nu == 0] <- -Inf
      k <- floor(exp(pmin(r, 35)))
      if (is.finite(maxTerm)) k <- pmin(k, maxTerm)
      bound <- (y - k) * eta - nu * (shard$lfy - lgamma(k + 1))
      if (any(w * bound < lowest)) return(NULL)
    }
    mom <- if (!is.null(grid)) momentGrid(eta, nu, maxTerm, grid)
    if (is.null(mom)) mom <- tryCatch(cmpMoments(eta, nu, maxTerm, logRate = TRUE), error = function(e) NULL)
    if (is.null(mom)) return(NULL)
    # exponential family in (log lam, -nu): minus the Hessian is the
    # covariance of (Y, log Y!)
    se <- y - mom$mean
    sn <- mom$meanLogFact - shard$lfy
    hee <- mom$var
    hen <- -mom$covLogFact
    hnn <- mom$varLogFact
  } else {
    mu <- exp(eta)
    if (is.finite(maxTerm) && any(mu >= maxTerm)) return(NULL)
    sol <- if (!is.null(grid)) momentGrid(eta, nu, maxTerm, grid, "mean")
    # the grid's interpolated rates are not the roots to the digits that
    # rows summed about their centres resolve: those blocks solve their own
    if (!is.null(sol) && any(needsCentring(shard$lfy, nu, sol$mom, maxTerm))) sol <- NULL
    if (is.null(sol)) {
      l0 <- NULL
      if (!is.null(grid)) l0 <- rateGuess(eta, nu, maxTerm, grid, !is.null(guess))
      if (is.null(l0) && !is.null(guess))
        l0 <- guess$loglam + guess$he * (eta - guess$eta) + guess$hn * (nu - guess$nu)
      sol <- rateForMean(mu, nu, maxTerm, l0)
    }
    if (is.null(sol)) return(NULL)
    mom <- sol$mom
    loglam <- sol$loglam
    # d log lam / d log mu = mu / Var Y and d log lam / d nu = Cov(Y, log Y!) / Var Y
    he <- mu / mom$var
    hn <- mom$covLogFact / mom$var
    se <- (y - mu) * he
    sn <- (y - mu) * hn + mom$meanLogFact - shard$lfy
    hee <- mu * he
    hen <- 0 * mu
    hnn <- pmax(mom$varLogFact - mom$covLogFact * hn, 0)
  }
  terms <- y * loglam - nu * shard$lfy - mom$logZ
  # rows whose terms are too large to difference: their pieces from the
  # sums about their centres (compreg-centred.R), the grid's moments not
  # used for them
  big <- needsCentring(shard$lfy, nu, mom, maxTerm)
  cen <- NULL
  if (any(big)) {
    cen <- centredPieces(y, loglam, nu, mom, big, param, if (param == "mean") mu,
                         if (scale == "nu") pivot)
  }
  if (!is.null(cen)) {
    r <- cen$rows
    terms[r] <- cen$ll
    se[r] <- cen$se
    sn[r] <- cen$sn
    hee[r] <- cen$hee
    hen[r] <- cen$hen
    hnn[r] <- cen$hnn
    mom$mean[r] <- cen$mean
    mom$var[r] <- cen$var
    if (param == "mean") {
      he[r] <- cen$he
      hn[r] <- cen$hn
    }
  }
  ll <- sum(w * terms)
  if (!is.finite(ll)) return(NULL)
  X <- shard$X
  G <- shard$G
  if (scale == "nu") {
    sd <- sum(w * sn)
    hed <- drop(crossprod(X, w * hen))
    hdd <- sum(w * hnn)
  } else {
    # by log nu: every derivative by nu gains a factor nu, and the second
    # derivative the first one's curvature term (zero in expectation)
    zn <- w * nu * sn
    sd <- drop(crossprod(G, zn))
    hed <- crossprod(X, (w * nu * hen) * G)
    curv <- if (param == "rate") zn else 0
    hdd <- crossprod(G, (w * nu * nu * hnn - curv) * G)
  }
  neg <- rbind(cbind(crossprod(X, (w * hee) * X), hed), cbind(t(hed), hdd))
  score <- c(drop(crossprod(X, w * se)), sd)
  if (!all(is.finite(score)) || !all(is.finite(neg))) return(NULL)
  state <- list(loglam = loglam, mean = mom$mean, var = mom$var)
  if (param == "mean") state <- c(state, list(eta = eta, nu = nu, he = he, hn = hn))
  out <- list(ll = ll, score = score, neg = neg, state = state)
  if (param == "rate" && scale == "nu" && !is.null(pivot)) {
    # the nu coordinate in the pivot's coordinates (eta - nu b0, nu): the
    # plain rows by the chain rule, the centred ones from their own sums
    snPhi <- sn + pivot * se
    henPhi <- hen + pivot * hee
    hnnPhi <- hnn + pivot * (2 * hen + pivot * hee)
    if (!is.null(cen)) {
      snPhi[r] <- cen$snPhi
      henPhi[r] <- cen$henPhi
      hnnPhi[r] <- cen$hnnPhi
    }
    hedPhi <- drop(crossprod(X, w * henPhi))
    out$negPhi <- rbind(cbind(neg[seq_len(ncol(X)), seq_len(ncol(X)), drop = FALSE], hedPhi),
                        cbind(t(hedPhi), sum(w * hnnPhi)))
    out$scorePhi <- c(score[seq_len(ncol(X))], sum(w * snPhi))
    out$centred <- !is.null(cen)
  }
  out
}

# The sums over all blocks at theta = c(beta, disp); NULL if any block fails.
compregSums <- function(theta, shards, model, lowest = -Inf, guess = NULL,
                        grid = new.env(parent = emptyenv())) {
  if (inherits(shards, "compregCluster"))
    return(clusterSums(theta, shards, model, lowest, guess))
  p <- model$p
  beta <- theta[seq_len(p)]
  disp <- theta[-seq_len(p)]
  states <- vector("list", length(shards))
  # the pivot b0 of the coordinates (eta - nu b0, nu) in which rows summed
  # about their centres give a well-conditioned Newton system (a cluster's
  # workers are given the one of the first block in `model`)
  pivot <- if (is.null(model$pivot)) pivotOf(shards[[1L]], theta, model) else model$pivot
  acc <- emptySums()
  for (b in seq_along(shards)) {
    part <- compregShard(shards[[b]], beta, disp, model$param, model$scale, model$maxTerm,
                         lowest - acc$ll, guess[[b]], grid, pivot)
    if (is.null(part)) return(NULL)
    acc <- addSums(acc, part, pivot)
    states[[b]] <- part$state
  }
  finishSums(acc, states, shards[[1L]], p, pivot)
}

# The running sums over the blocks: from emptySums(), each block's part
# added in block order by addSums() (on a cluster too, so that the totals
# are the same bits), and finishSums() gives what the fitter reads.
emptySums <- function() list(ll = 0, score = 0, neg = 0, negPhi = 0, scorePhi = 0, centred = FALSE)

addSums <- function(acc, part, pivot) {
  acc$ll <- acc$ll + part$ll
  acc$score <- acc$score + part$score
  acc$neg <- acc$neg + part$neg
  if (!is.null(pivot)) {
    acc$negPhi <- acc$negPhi + part$negPhi
    acc$scorePhi <- acc$scorePhi + part$scorePhi
    acc$centred <- acc$centred || part$centred
  }
  acc
}

finishSums <- function(acc, states, first, p, pivot) {
  out <- list(ll = acc$ll, score = acc$score, neg = acc$neg, states = states)
  if (!is.null(pivot))
    out <- c(out, list(negPhi = acc$negPhi, scorePhi = acc$scorePhi, centred = acc$centred))
  pivotSums(out, first, p, pivot)
}

# The smallest dispersion of one block's rows at the coefficients gamma.
blockMinNu <- function(s, gamma) min(exp(drop(s$G %*% gamma)))

# A block with the dispersion model replaced by a single intercept.
unitDispersion <- function(s) modifyList(s, list(G = matrix(1, length(s$y), 1L)))

# Newton's method for the log-likelihood over the free coordinates of
# theta (the others held where they are).  With a single dispersion
# (scale "nu") theta is c(beta, nu) and nu is held in [0, Inf): a step that
# would cross 0 stops there, and at nu = 0 with a score pointing below it,
# nu stays out of the step.  In the rate form that problem is concave, and
# Newton's method with step halving finds the global maximum.  With
# dispersion covariates (scale "log") theta is c(beta, gamma); minus the
# Hessian is then damped (Levenberg-Marquardt) where it is not positive
# definite, and no step moves a coefficient of log nu by more than 5.
# Convergence is the score test: s' A^-1 s below epsilon, A being the
# matrix of the step; the step it prescribes is still taken.  Along a ray
# where some rows' nu falls to 0 the log-likelihood approaches its supremum
# without reaching it.  Once a step in that direction gains less than 1e-7,
# the direction is held where it is (those rows' nu, a few units of log nu
# from 0, then add less than that to the log-likelihood) and Newton's
# method goes on in the coordinates orthogonal to it, until their own
# score test is met; `diverging` names the coordinates that the held
# directions move.
compregNewton <- function(theta, shards, model, ctrl, fixed = rep(FALSE, length(theta)),
                          at = NULL) {
  p <- model$p
  k <- length(theta)
  nuAt <- if (model$scale == "nu") p + 1L else 0L
  dispIdx <- setdiff(seq_len(k), seq_len(p))
  if (is.null(at)) at <- compregSums(theta, shards, model)
  if (is.null(at))
    stop("the log-likelihood cannot be evaluated at the starting values", call. = FALSE)
  iter <- 0L
  status <- "maxit"
  diverging <- integer()
  # the diverging directions held, one column each, and the orthonormal
  # basis of the free coordinates' subspace orthogonal to them
  held <- matrix(0, k, 0L)
  basis <- NULL
  # Newton's step over the coordinates `f` (or, with directions held, over
  # the columns of `basis`), with minus the Hessian damped until it is
  # positive definite
  newtonStep <- function(f) {
    step <- numeric(k)
    if (!length(f)) return(step)
    # rows summed about their centres: the step solved in the pivot's
    # coordinates, where minus the Hessian keeps its digits; its score
    # statistic is the same quadratic form there
    if (!is.null(at$T) && is.null(basis) && length(f) == k) {
      u <- dampedSolve(at$negPhi, at$scorePhi)
      return(structure(drop(at$T %*% u), stat = sum(at$scorePhi * u)))
    }
    if (!is.null(basis)) {
      A <- crossprod(basis, at$neg %*% basis)
      u <- dampedSolve(A, drop(crossprod(basis, at$score)))
      return(drop(basis %*% u))
    }
    step[f] <- dampedSolve(at$neg[f, f, drop = FALSE], at$score[f])
    step
  }
  dampedSolve <- function(A, s) {
    R <- tryCatch(chol(A), error = function(e) NULL)
    damp <- 0
    while (is.null(R)) {
      scale <- pmax(abs(diag(A)), 1e-8)
      damp <- if (damp) damp * 10 else 1e-6
      if (damp > 1e12)
        stop("the information is singular at step ", iter,
             ": the model is not identifiable from these data", call. = FALSE)
      R <- tryCatch(chol(A + diag(damp * scale, nrow(A))), error = function(e) NULL)
    }
    backsolve(R, backsolve(R, s, transpose = TRUE))
  }
  repeat {
    free <- !fixed
    step <- newtonStep(which(free))
    # at nu = 0, nu stays out of the step when the step would take it below
    if (nuAt && free[nuAt] && theta[nuAt] == 0 && step[nuAt] <= 0) {
      free[nuAt] <- FALSE
      step <- newtonStep(which(free))
    }
    f <- which(free)
    stat <- if (!is.null(attr(step, "stat"))) attr(step, "stat")
            else if (is.null(basis)) sum(at$score[f] * step[f]) else sum(at$score * step)
    step <- as.vector(step)
    final <- stat < ctrl$epsilon
    if (ctrl$trace)
      cat(sprintf("step %d: log-likelihood %.10g, score statistic %.3g\n", iter, at$ll, stat))
    # a score statistic far below the tolerance leaves nothing for the
    # last step to gain beyond the rounding of the log-likelihood
    if (!length(f) || stat < ctrl$epsilon^2) {
      status <- "converged"
      break
    }
    if (iter >= ctrl$maxit) break
    iter <- iter + 1L
    t <- 1
    hitsBound <- FALSE
    if (nuAt && free[nuAt] && step[nuAt] < 0 && theta[nuAt] + step[nuAt] <= 0) {
      t <- theta[nuAt] / -step[nuAt]
      hitsBound <- TRUE
    }
    if (model$scale == "log") {
      big <- max(abs(step[dispIdx]))
      if (big > 5) t <- min(t, 5 / big)
    }
    trial <- NULL
    # within the tolerance the step's gain, s' A^-1 s / 2, is below the
    # rounding of the summed log-likelihood: the step is taken unless it
    # loses more than that rounding, and it is not halved (a shorter step
    # would be judged by rounding alone)
    slack <- if (final) 1e-12 * (1 + abs(at$ll)) else 0
    for (h in 0:ctrl$maxHalf) {
      cand <- theta + t * step
      if (hitsBound && h == 0L) cand[nuAt] <- 0
      trial <- compregSums(cand, shards, model, if (final) -Inf else at$ll, at$states)
      if (!is.null(trial) && (trial$ll > at$ll || (final && trial$ll >= at$ll - slack))) break
      trial <- NULL
      if (final) break
      t <- t / 2
    }
    if (is.null(trial)) {
      # within the tolerance a step that gains nothing only says that the
      # maximum is reached to rounding
      status <- if (final) "converged" else "stuck"
      break
    }
    gain <- trial$ll - at$ll
    theta <- cand
    at <- trial
    if (final) {
      status <- "converged"
      break
    }
    if (model$scale == "log" && gain < 1e-7 && ncol(held) < length(dispIdx)) {
      moved <- dispIdx[abs(t * step[dispIdx]) > 0.1]
      nuMin <- min(unlist(overBlocks(shards, blockMinNu, theta[dispIdx])))
      if (length(moved) && nuMin < 1e-4) {
        v <- numeric(k)
        v[dispIdx] <- divergingDirection(shards, theta[dispIdx], step[dispIdx])
        held <- cbind(held, v / sqrt(sum(v * v)))
        inFree <- which(!fixed)
        Q <- qr(held[inFree, , drop = FALSE])
        basis <- matrix(0, k, length(inFree) - Q$rank)
        basis[inFree, ] <- qr.Q(Q, complete = TRUE)[, -seq_len(Q$rank), drop = FALSE]
        diverging <- dispIdx[rowSums(abs(held[dispIdx, , drop = FALSE])) > 1e-6]
      }
    }
  }
  list(theta = theta, at = at, iter = iter, status = status, diverging = diverging,
       free = free)
}

# The direction of the coefficients of log nu along which some rows' nu
# runs to 0: where the rows of nu below 1e-4 are those of a set of columns
# (a factor's level, say), the least-squares solution of G d = -1 on those
# rows and 0 on the others leaves the rest of the rows' nu where it is;
# otherwise the last step's own direction `step`.
divergingDirection <- function(shards, gamma, step) {
  parts <- overBlocks(shards, lowNuSums, gamma)
  GtG <- Reduce(`+`, lapply(parts, `[[`, "GtG"))
  Gtt <- Reduce(`+`, lapply(parts, `[[`, "Gtt"))
  low <- sum(vapply(parts, `[[`, 0, "low"))
  d <- tryCatch(drop(solve(GtG, Gtt)), error = function(e) NULL)
  # the residual sum of squares t't - d'G't, t't being the count of low rows
  if (is.null(d) || !all(is.finite(d)) || low - sum(d * Gtt) > 1e-6 * low) return(step)
  d
}

# For one block: G'G, G't and t't for t = -1 on the rows whose nu is below
# 1e-4 at the coefficients gamma, 0 elsewhere.
lowNuSums <- function(s, gamma) {
  tt <- -(exp(drop(s$G %*% gamma)) < 1e-4)
  list(GtG = crossprod(s$G), Gtt = drop(crossprod(s$G, tt)), low = sum(tt * tt))
}

# The whole fit.  In the mean form, where the fit cannot start (rates of
# the start's means that overflow, say) or ends short of a maximum, the
# rate form is fitted from the same start, whose concave problem Newton's
# method solves from anywhere it can evaluate, and the mean form goes on
# from the least-squares fit of the log means of that fit: near it log mu
# is close to linear in the covariates.  The better of the two mean-form
# fits is kept.
compregFitAll <- function(shards, model, ctrl, start = NULL) {
  fit <- compregFitBest(shards, model, ctrl, start)
  fit$degenerate <- degeneracy(shards, model, fit)
  fit
}

# "zeros" where every count of positive weight is 0, "certain" where the
# fit converged with every row's variance below 1e-6 (each row's count
# certain, nu -> Inf), else "none".  The variances are looked at only
# where every row's nu is above 10, the only place where they can be so
# small.
degeneracy <- function(shards, model, fit) {
  totals <- overBlocks(shards, weightedTotals)
  if (sum(vapply(totals, `[[`, 0, 1L)) == 0) return("zeros")
  p <- model$p
  if (!model$q || fit$status != "converged") return("none")
  disp <- fit$theta[-seq_len(p)]
  nuMin <- if (fit$scale == "nu") disp else min(unlist(overBlocks(shards, blockMinNu, disp)))
  if (!(nuMin > 10)) return("none")
  # the variances of the last evaluation where the blocks are here; on a
  # cluster formed again on the workers
  top <- if (!inherits(shards, "compregCluster"))
    unlist(lapply(fit$at$states, function(st) max(st$var)))
  else unlist(overBlocks(shards, blockMaxVar, fit$theta, modifyList(model, list(scale = fit$scale))))
  if (length(top) && all(is.finite(top)) && max(top) < 1e-6) "certain" else "none"
}

# The largest variance of one block's rows at theta.
blockMaxVar <- function(s, theta, model) {
  p <- model$p
  part <- compregShard(s, theta[seq_len(p)], theta[-seq_len(p)], model$param, model$scale,
                       model$maxTerm)
  if (is.null(part)) NA_real_ else max(part$state$var)
}

compregFitBest <- function(shards, model, ctrl, start = NULL) {
  if (model$param != "mean") return(compregFitForm(shards, model, ctrl, start))
  first <- tryCatch(compregFitForm(shards, model, ctrl, start), error = function(e) e)
  if (!inherits(first, "error") && first$status == "converged") return(first)
  rate <- tryCatch(compregFitForm(shards, modifyList(model, list(param = "rate")), ctrl, start),
                   error = function(e) NULL)
  second <- NULL
  if (!is.null(rate)) {
    p <- model$p
    parts <- overBlocks(shards, rateFitLogMeans, rate$theta, p, rate$scale, model$maxTerm)
    XtX <- Reduce(`+`, lapply(parts, `[[`, 1L))
    Xtl <- Reduce(`+`, lapply(parts, `[[`, 2L))
    beta <- tryCatch(drop(solve(XtX, Xtl)), error = function(e) NULL)
    disp <- rate$theta[-seq_len(p)]
    if (rate$scale == "nu") disp <- log(disp)
    if (!is.null(beta) && all(is.finite(beta)) && all(!is.na(disp)) &&
        (model$q == 0L || all(is.finite(disp))))
      second <- tryCatch(compregFitForm(shards, model, ctrl, c(beta, disp)),
                         error = function(e) NULL)
  }
  if (inherits(first, "error")) {
    if (is.null(second)) stop(first)
    return(second)
  }
  if (!is.null(second) && (second$status == "converged" || second$at$ll > first$at$ll))
    return(second)
  first
}

# For one block: X'X and X'(log m - offset) for the means m of the rows in
# the rate form at theta = c(beta, disp) (`scale` as in compregShard()).
rateFitLogMeans <- function(s, theta, p, scale, maxTerm) {
  eta <- s$off + drop(s$X %*% theta[seq_len(p)])
  disp <- theta[-seq_len(p)]
  nu <- if (!length(disp)) rep(1, length(eta)) else if (scale == "nu") rep(disp, length(eta))
        else exp(drop(s$G %*% disp))
  mom <- cmpMoments(eta, nu, maxTerm, logRate = TRUE)
  list(crossprod(s$X), drop(crossprod(s$X, log(mom$mean) - s$off)))
}

# One fit in the form of `model`: the Poisson start, the single-dispersion
# fit in (beta, nu) and, with dispersion covariates, the fit in (beta,
# gamma) from there.  `start`, if given, is c(beta, coefficients of log nu).
compregFitForm <- function(shards, model, ctrl, start = NULL) {
  p <- model$p
  q <- model$q
  if (!is.null(start)) {
    if (!is.numeric(start) || length(start) != p + q || anyNA(start) ||
        any(is.infinite(start[seq_len(p)])))
      stop("'start' must hold ", p + q, " numbers: the rate coefficients, then those of log nu",
           call. = FALSE)
  }
  if (q == 0L) {
    # nu = 1 throughout: the Poisson regression, by the same Newton method
    m0 <- modifyList(model, list(scale = "log"))
    theta <- if (is.null(start)) poissonStart(shards, p) else start
    return(c(compregNewton(theta, shards, m0, ctrl), list(scale = "log")))
  }
  if (model$constNu) {
    s0 <- if (is.null(start)) singleStart(shards, model, ctrl) else
      list(theta = c(start[seq_len(p)], exp(start[[p + 1L]])))
    m1 <- modifyList(model, list(scale = "nu"))
    return(c(compregNewton(s0$theta, shards, m1, ctrl, at = s0$at), list(scale = "nu")))
  }
  if (is.null(start)) {
    # the single-dispersion maximum, as log nu = intercept (or on the
    # intercept-free model's first column, the best constant the columns
    # allow being found by the covariate fit itself)
    s1 <- mapBlocks(shards, unitDispersion)
    m1 <- modifyList(model, list(scale = "nu", q = 1L))
    s0 <- singleStart(s1, m1, ctrl)
    c1 <- compregNewton(s0$theta, s1, m1, ctrl, at = s0$at)
    nu0 <- max(c1$theta[[p + 1L]], 0.01)
    G1 <- firstBlock(shards)$G
    gamma <- qr.coef(qr(G1), rep(log(nu0), nrow(G1)))
    gamma[is.na(gamma)] <- 0
    start <- c(c1$theta[seq_len(p)], gamma)
  }
  m2 <- modifyList(model, list(scale = "log"))
  c(compregNewton(start, shards, m2, ctrl), list(scale = "log"))
}
