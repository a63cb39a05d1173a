# The starting points of the CMP fit: the Poisson regression, the moment
# start and the fits of a sample of the rows of a large fit.

# The Poisson regression by Newton's method with step halving, from the
# log of the mean count: the starting point of the CMP fit (its nu = 1).
poissonStart <- function(shards, p, maxit = 50L) {
  totals <- overBlocks(shards, weightedTotals)
  ybar <- sum(vapply(totals, `[[`, 0, 1L)) / sum(vapply(totals, `[[`, 0, 2L))
  pois <- function(beta) {
    ll <- 0
    score <- 0
    neg <- 0
    for (part in overBlocks(shards, poissonBlock, beta)) {
      ll <- ll + part$ll
      score <- score + part$score
      neg <- neg + part$neg
    }
    if (!is.finite(ll)) return(NULL)
    list(ll = ll, score = score, neg = neg)
  }
  # the intercept-like start: least squares of log(ybar) on X less the offset
  first <- firstBlock(shards)
  X1 <- first$X
  beta <- if (p) qr.coef(qr(X1), log(ybar + 0.1) - first$off) else numeric()
  beta[is.na(beta)] <- 0
  at <- pois(beta)
  if (is.null(at) || !p) return(beta)
  for (it in seq_len(maxit)) {
    R <- tryCatch(chol(at$neg), error = function(e) NULL)
    if (is.null(R)) break
    step <- backsolve(R, backsolve(R, at$score, transpose = TRUE))
    if (sum(step * at$score) < 1e-10) break
    t <- 1
    repeat {
      trial <- pois(beta + t * step)
      if (!is.null(trial) && trial$ll >= at$ll) break
      t <- t / 2
      if (t < 1e-10) return(beta)
    }
    beta <- beta + t * step
    at <- trial
  }
  beta
}

# The weighted total of the counts and the total weight of one block.
weightedTotals <- function(s) c(sum(s$w * s$y), sum(s$w))

# The Poisson log-likelihood, score and information of one block at beta.
poissonBlock <- function(s, beta) {
  eta <- s$off + drop(s$X %*% beta)
  mu <- exp(eta)
  list(ll = sum(s$w * (s$y * eta - mu - s$lfy)),
       score = drop(crossprod(s$X, s$w * (s$y - mu))),
       neg = crossprod(s$X, (s$w * mu) * s$X))
}

# Rows of the sample that starts a large single-dispersion fit.  The fit of
# the sample lands within sampling error of the maximum, where Newton's
# method on all rows takes a step or two fewer than from the moment start,
# each step of it costing the moments of every row; the fit of the sample
# costs a few of those steps on a fraction of the rows.
sampleRows <- 8192L

# The score statistic at which the fit of the sample stops.  The sample's
# maximum lies some p n / m from the maximum of all n rows (p parameters,
# m sampled rows) in the units of the score statistic over all rows; a
# statistic of epsilon over the sample adds about epsilon n / m to that,
# a fraction of a percent at 0.01, and spares the sample its last steps.
sampleEpsilon <- 0.01

# The start of the single-dispersion fit: on more than four samples' worth
# of rows, the maximum of every k-th row (k the ratio of the rows to
# sampleRows), taken in each block from its first row so that it does not
# depend on where the blocks are kept; else, or where that fit fails or
# ends elsewhere than at an interior converged maximum, the moment start.
singleStart <- function(shards, model, ctrl) {
  n <- rowCount(shards)
  if (n > 4 * sampleRows) {
    sub <- rowSample(shards, n %/% sampleRows)
    m1 <- modifyList(model, list(scale = "nu"))
    fit <- tryCatch({
      s0 <- momentStart(sub, model)
      compregNewton(s0$theta, sub, m1,
                    modifyList(ctrl, list(trace = FALSE, epsilon = max(ctrl$epsilon, sampleEpsilon))),
                    at = s0$at)
    }, error = function(e) NULL)
    if (!is.null(fit) && fit$status == "converged" && fit$theta[[model$p + 1L]] > 0) {
      at <- compregSums(fit$theta, shards, m1)
      if (!is.null(at)) return(list(theta = fit$theta, at = at))
    }
  }
  momentStart(shards, model)
}

# The rows of positive weight of a zero-inflated model, as zeroFit() reads them.
keptZeroData <- function(y, X, G, Z, w, off) {
  keep <- w > 0
  list(y = y[keep], w = w[keep], X = X[keep, , drop = FALSE], G = G[keep, , drop = FALSE],
       Z = Z[keep, , drop = FALSE], offset = off[keep])
}

# The start of a large zero-inflated fit (compreg-zero.R): on more than
# four samples' worth of rows
# (sampleRows, as in the fit without zeros), the maximum of every k-th row
# (k the ratio of the rows to sampleRows), found from the EM start to the
# sample's tolerance sampleEpsilon.  It lies within sampling error of the
# maximum of all rows, where the scoring of all rows takes a few steps
# instead of the many from the EM start, each step of it costing the
# moments of every row.  NULL (the EM start) on fewer rows, or where the
# sample's fit fails or ends elsewhere than at an interior maximum.
sampleZeroStart <- function(d, param, maxTerm, ctrl) {
  n <- length(d$y)
  if (n <= 4 * sampleRows) return(NULL)
  i <- seq.int(1L, n, by = n %/% sampleRows)
  sub <- list(y = d$y[i], w = d$w[i], X = d$X[i, , drop = FALSE], G = d$G[i, , drop = FALSE],
              Z = d$Z[i, , drop = FALSE], offset = d$offset[i])
  fit <- tryCatch(zeroFit(sub, param, maxTerm, NULL,
                          modifyList(ctrl, list(trace = FALSE,
                                                epsilon = max(ctrl$epsilon, sampleEpsilon)))),
                  error = function(e) NULL)
  if (is.null(fit) || !fit$converged || fit$boundary != "none" || fit$nuBoundary ||
      !all(is.finite(fit$coefficients)))
    return(NULL)
  fit$coefficients
}

# The coefficients of log nu from a fit of compregFitAll(), as a start for
# a model that adds to it: a single nu (kept on its own scale there, and
# 0 at its boundary) as its log, at least log(1e-3).
logNuStart <- function(fit, p, q) {
  if (!q) numeric(0)
  else if (fit$scale == "nu") log(max(fit$theta[[p + 1L]], 1e-3))
  else fit$theta[p + seq_len(q)]
}

# Of the start `theta` and the one from the CMP regression of the positive
# counts with the logistic regression of the zeros, the one of the higher
# log-likelihood.
betterZeroStart <- function(d, param, maxTerm, ctrl, theta) {
  p <- ncol(d$X)
  q <- ncol(d$G)
  pos <- d$w > 0 & d$y > 0
  model <- list(param = param, p = p, q = q, maxTerm = maxTerm,
                constNu = q == 1L && all(d$G == 1))
  alt <- tryCatch({
    shards <- makeShards(d$X[pos, , drop = FALSE], d$G[pos, , drop = FALSE], d$y[pos],
                         d$w[pos], d$offset[pos], ctrl$blockRows)
    fit <- compregFitAll(shards, model, modifyList(ctrl, list(trace = FALSE)), NULL)
    gamma <- logNuStart(fit, p, q)
    zf <- suppressWarnings(stats::glm.fit(d$Z, as.numeric(d$y == 0), d$w,
                                          family = stats::binomial()))
    c(fit$theta[seq_len(p)], gamma, pmin(pmax(zf$coefficients, -10), 10))
  }, error = function(e) NULL)
  if (is.null(alt) || !all(is.finite(alt))) return(theta)
  at <- function(th) tryCatch(zeroShard(th, d, param, maxTerm)$loglik, error = function(e) -Inf)
  if (at(alt) > at(theta)) alt else theta
}

blockLength <- function(s) length(s$y)

# Rows 1, 1 + k, 1 + 2 k, ... of one block.
everyKth <- function(s, k) {
  i <- seq.int(1L, length(s$y), by = k)
  list(X = s$X[i, , drop = FALSE], G = s$G[i, , drop = FALSE], y = s$y[i], w = s$w[i],
       off = s$off[i], lfy = s$lfy[i])
}

# The blocks of a sample joined into one.
sampleBlocks <- function(parts) {
  join <- function(name, f) do.call(f, lapply(parts, `[[`, name))
  list(list(X = join("X", rbind), G = join("G", rbind), y = join("y", c), w = join("w", c),
            off = join("off", c), lfy = join("lfy", c)))
}

# A start for the single-dispersion fit near its maximum: the Poisson
# regression, nu from its Pearson dispersion (Var Y is about mu / nu), and
# in the rate form log lam = nu log(mu + (nu - 1) / (2 nu)), the large-mean
# approximation of the CMP mean, regressed on X.  It is used where its
# log-likelihood beats that of the Poisson fit at nu = 1.
momentStart <- function(shards, model) {
  p <- model$p
  beta <- poissonStart(shards, p)
  pearson <- 0
  total <- 0
  llPois <- 0
  for (part in overBlocks(shards, pearsonBlock, beta)) {
    pearson <- pearson + part[[1L]]
    total <- total + part[[2L]]
    llPois <- llPois + part[[3L]]
  }
  if (!is.finite(pearson) || pearson <= 0) return(list(theta = c(beta, 1)))
  nu0 <- min(max(total / pearson, 0.05), 20)
  rate <- beta
  if (model$param == "rate" && p) {
    s <- firstBlock(shards)
    mu <- exp(s$off + drop(s$X %*% beta))
    target <- nu0 * log(pmax(mu + (nu0 - 1) / (2 * nu0), mu / (1 + mu))) - s$off
    rate <- qr.coef(qr(s$X * sqrt(s$w)), target * sqrt(s$w))
    rate[is.na(rate)] <- 0
  }
  cand <- c(rate, nu0)
  at <- compregSums(cand, shards, modifyList(model, list(scale = "nu")), llPois)
  if (is.null(at) || at$ll <= llPois) list(theta = c(beta, 1)) else list(theta = cand, at = at)
}

# The Pearson statistic, the total weight and the Poisson log-likelihood of
# one block at beta.
pearsonBlock <- function(s, beta) {
  mu <- exp(s$off + drop(s$X %*% beta))
  c(sum(s$w * (s$y - mu)^2 / mu), sum(s$w), sum(s$w * dpois(s$y, mu, log = TRUE)))
}
