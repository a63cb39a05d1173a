# The maximum marginal likelihood fit of the CMP mixed model.
#
# With b = Lambda(theta) u, u ~ N(0, I), the marginal likelihood is
#   L = integral of exp(l(eta0 + Z Lambda u)) phi(u) du,
# l the CMP log-likelihood of the rows and eta0 = X beta + offset.  The
# inner problem is the conditional mode u* of
#   f(u) = l(eta0 + Z Lambda u) - |u|^2 / 2,
# by Newton's method with step halving; the curvature is
#   H = Lambda' Z' diag(W) Z Lambda + I,
# W the rows' minus second derivatives of l by eta.  In the rate form
# (eta = log lam) the model is an exponential family in log lam, so the
# score of a row is w (y - E Y) and W = w Var Y exactly, and f is concave.
# In the mean form (eta = log mu) the score is w (y - mu) mu / Var Y and W
# is the expected information w mu^2 / Var Y (Fisher scoring, as glmer
# takes the working weights of a non-canonical link): the mode is the same,
# and the Laplace approximation uses that expected curvature.  Both come
# from the moments that the fixed-effect fit already forms.
#
# The Laplace approximation is log L ~ f(u*) - log det(H) / 2.  Adaptive
# Gauss-Hermite quadrature (one grouping factor, scalar effect) writes each
# group's integral about its mode, scaled by its curvature h_j:
#   log L_j = -log(h_j) / 2 + log sum_k w_k exp(f_j(u*_j + x_k / sqrt(h_j)) + x_k^2 / 2),
# which is the Laplace approximation for one node and exact as the nodes grow.
#
# The outer problem maximises that over the fixed effects, the
# coefficients of log nu and the covariance parameters; the diagonal
# entries of the Cholesky factors (the standard deviations, for scalar
# terms) go on the log scale, so no bound is needed.  A standard deviation
# that heads to 0 is set there and the rest refitted: at 0 the term drops
# out and, with every term there, the fit is the fixed-effect fit.

# The sums of `v` by the groups `g` (integers in 1..n), a vector of n.
groupSums <- function(v, g, n) .Call("Tevarin_groupSums", as.double(v), g, as.integer(n),
                                     PACKAGE = "Tevarin")

# The rates of the mean form at the log means `eta`, solved by
# rateForMean() from a first guess: where the rows share one dispersion,
# the interpolant of rateGuess() on its grid of log means (most rows then
# need one evaluation of their moments), its grid points kept in d$grid
# for as long as the dispersion stays the same; otherwise `near()`, a
# prediction from an earlier state (or NULL for none).
mixedMeanRates <- function(d, eta, nu, near = NULL) {
  l0 <- NULL
  if (!is.null(d$grid) && length(nu) && is.finite(nu[[1L]])) {
    grid <- d$grid
    if (!identical(grid$nu, nu[[1L]])) {
      rm(list = intersect(c("k", "l", "d"), ls(grid)), envir = grid)
      grid$nu <- nu[[1L]]
    }
    l0 <- rateGuess(eta, nu, d$maxTerm, grid, !is.null(near))
  }
  if (is.null(l0) && !is.null(near)) l0 <- near()
  rateForMean(exp(eta), nu, d$maxTerm, l0)
}

# The per-row log-likelihood, score and weight at the linear predictor
# `eta`; NULL where the rows cannot be summed.  `guess`, the state of an
# earlier call, starts the mean form's rate solve.  `zi`, the log
# probabilities of a structural zero and of none (zeroInflation()), makes
# them those of the zero-inflated rows.
mixedRows <- function(d, eta, nu, guess = NULL, zi = NULL) {
  if (!all(is.finite(eta))) return(NULL)
  if (d$param == "rate") {
    if (any(nu == 0 & eta >= 0) && is.infinite(d$maxTerm)) return(NULL)
    mom <- tryCatch(cmpMoments(exp(eta), nu, d$maxTerm), error = function(e) NULL)
    if (is.null(mom)) return(NULL)
    loglam <- eta
    s <- d$w * (d$y - mom$mean)
    W <- d$w * mom$var
  } else {
    mu <- exp(eta)
    if (is.finite(d$maxTerm) && any(mu >= d$maxTerm)) return(NULL)
    sol <- mixedMeanRates(d, eta, nu, if (!is.null(guess))
      function() guess$loglam + guess$he * (eta - guess$eta))
    if (is.null(sol)) return(NULL)
    mom <- sol$mom
    loglam <- sol$loglam
    he <- mu / mom$var
    s <- d$w * (d$y - mu) * he
    W <- d$w * mu * he
  }
  lc <- d$y * loglam - nu * d$lfy - mom$logZ
  ll <- d$w * lc
  if (!is.finite(sum(ll)) || !all(is.finite(W))) return(NULL)
  out <- list(ll = ll, s = s, W = W, loglam = loglam, mean = mom$mean, var = mom$var,
              mom = mom)
  if (d$param == "mean") out <- c(out, list(eta = eta, he = he))
  if (!is.null(zi)) {
    # the count part's score and curvature per unit weight
    sc <- if (d$param == "rate") d$y - mom$mean else (d$y - mu) * he
    Wc <- if (d$param == "rate") mom$var else mu * he
    z <- zeroInflated(d, zi, lc, sc, Wc)
    if (is.null(z)) return(NULL)
    out[names(z)] <- z
  }
  out
}

# The log probabilities of a structural zero and of none at the zero
# coefficients `delta`, for mixedRows().
zeroInflation <- function(d, delta) {
  zeta <- drop(d[["Z"]] %*% delta)
  list(logPi = stats::plogis(zeta, log.p = TRUE), log1mPi = stats::plogis(-zeta, log.p = TRUE),
       zeta = zeta)
}

# The zero-inflated rows from the count part's log-likelihood `lc`, score
# `sc` and curvature `Wc` by eta (per unit weight).  A positive count has
# log(1 - pi) + lc, whose derivatives in eta are those of the count part.
# A zero has log P0, P0 = pi + (1 - pi) f(0), the log-sum-exp of log pi and
# log(1 - pi) + lc: with q = (1 - pi) f(0) / P0 the probability that the
# zero came from the count part, its score is q sc and its curvature
#   q Wc - q (1 - q) sc^2,
# which falls below 0 where a zero is better explained by the zero part.
# The mode's Newton steps then take the curvature without that term
# (`Wstep`, never negative), the Laplace approximation the whole of it.
zeroInflated <- function(d, zi, lc, sc, Wc) {
  y0 <- d$y == 0
  l <- zeroInflatedLoglik(lc, zi$logPi, zi$log1mPi, y0)
  q <- exp(zi$log1mPi[y0] + lc[y0] - l[y0])
  s <- sc
  s[y0] <- q * sc[y0]
  Ws <- Wc
  Ws[y0] <- q * Wc[y0]
  W <- Ws
  W[y0] <- Ws[y0] - q * (1 - q) * sc[y0] * sc[y0]
  ll <- d$w * l
  if (!is.finite(sum(ll))) return(NULL)
  list(ll = ll, s = d$w * s, W = d$w * W, Wstep = d$w * Ws)
}

# The log-likelihoods of zero-inflated rows (per unit weight) from those of
# their count part, `lc`: log(1 - pi) + lc, and for a zero (`y0`) the
# log-sum-exp of that with log pi.
zeroInflatedLoglik <- function(lc, logPi, log1mPi, y0) {
  l <- log1mPi + lc
  l[y0] <- logSumExp(logPi[y0], l[y0])
  l
}

# The operators of Z Lambda at theta: `eta(u)` its product with u, `grad(s)`
# the product of its transpose with a row vector, and `factor(W)` the
# curvature H with its solve and log determinant.  One grouping factor with
# a scalar effect keeps H diagonal (a sum per group); otherwise H is a
# sparse matrix factored by Matrix's Cholesky, its pattern fixed by Zt.
mixedOperators <- function(d, theta) {
  re <- d$re
  if (re$single) {
    g <- re$group
    sig <- theta[[1L]]
    nl <- re$nl[[1L]]
    sumBy <- function(v) groupSums(v, g, nl)
    return(list(
      eta = function(u) sig * u[g],
      grad = function(s) sig * sumBy(s),
      factor = function(W) {
        h <- sig * sig * sumBy(W) + 1
        # (a zero-inflated group's h can be negative away from its mode;
        # such a curvature is not used, see curvatureUsable())
        list(solve = function(v) v / h, logdet = if (all(h > 0)) sum(log(h)) else NaN, h = h,
             condVar = function() list(sig * sig / h))
      }))
  }
  Lt <- re$Lambdat
  Lt@x <- theta[re$Lind]
  A <- methods::as(Lt %*% re$Zt, "CsparseMatrix")
  # A diag(sqrt(W)) scales each column of A: its stored entries times the
  # root of their column's weight (the same products as the sparse
  # multiplication, without its dispatch in every Newton step)
  # (and the products with A and its transpose as sums over its entries
  # by column and by row)
  column <- rep.int(seq_len(ncol(A)), diff(A@p))
  row <- A@i + 1L
  list(
    eta = function(u) groupSums(A@x * u[row], column, ncol(A)),
    grad = function(s) groupSums(A@x * s[column], row, nrow(A)),
    factor = function(W) {
      AW <- A
      AW@x <- A@x * sqrt(pmax(W, 0))[column]
      parent <- AW
      if (any(W < 0)) {
        # (zero-inflated rows can have a negative curvature: A W A' as the
        # difference of the products of its two signs' columns)
        AN <- A
        AN@x <- A@x * sqrt(pmax(-W, 0))[column]
        parent <- methods::as(Matrix::forceSymmetric(Matrix::tcrossprod(AW) -
                                                       Matrix::tcrossprod(AN)), "CsparseMatrix")
      }
      L <- tryCatch(suppressWarnings(Matrix::update(d$chol, parent, mult = 1)),
                    error = function(e) NULL)
      if (is.null(L)) return(NULL)
      Lf <- methods::as(L, "sparseMatrix")
      list(solve = function(v) as.vector(Matrix::solve(L, v, system = "A")),
           logdet = 2 * sum(log(Matrix::diag(Lf))),
           condVar = function() mixedCondVar(re, Lt, L))
    })
}

# The conditional covariance matrices of each term's effects, Lambda H^-1
# Lambda', as an array nc x nc x levels per term.
mixedCondVar <- function(re, Lt, L) {
  q <- nrow(Lt)
  Hi <- Matrix::solve(L, Matrix::Diagonal(q), system = "A")
  V <- Matrix::crossprod(Lt, Hi %*% Lt)
  out <- vector("list", length(re$cnms))
  for (k in seq_along(re$cnms)) {
    nc <- length(re$cnms[[k]])
    nl <- re$nl[[k]]
    a <- array(0, c(nc, nc, nl))
    for (j in seq_len(nl)) {
      i <- re$Gp[[k]] + (j - 1L) * nc + seq_len(nc)
      a[, , j] <- as.matrix(V[i, i, drop = FALSE])
    }
    out[[k]] <- a
  }
  out
}

# The conditional modes at (beta, gamma, theta), from `u0`: Newton's method
# on f(u) with step halving until the Newton decrement g' H^-1 g is below
# `tol` or the step below 1e-12 in every effect; `guess` as in mixedRows().  Returns the modes, the rows there, f(u*), log det H and the
# operators; NULL where the rows cannot be summed or no step rises.
mixedModes <- function(d, beta, gamma, theta, u0, tol = 1e-24, maxit = 500L, guess = NULL,
                       delta = NULL) {
  eta0 <- d$off + drop(d$X %*% beta)
  nu <- exp(drop(d$G %*% gamma))
  if (!all(is.finite(nu))) return(NULL)
  zi <- if (!is.null(d[["Z"]])) zeroInflation(d, delta)
  ops <- mixedOperators(d, theta)
  u <- u0
  # (`guess`, the rows of an earlier evaluation, starts the mean form's
  # rate solve near its root)
  rows <- mixedRows(d, eta0 + ops$eta(u), nu, guess, zi)
  if (is.null(rows) && any(u != 0)) {
    u <- 0 * u
    rows <- mixedRows(d, eta0 + ops$eta(u), nu, zi = zi)
  }
  if (is.null(rows)) return(NULL)
  done <- function() {
    # the curvature of the Laplace approximation must be that of f itself
    if (!curvatureUsable(H)) return(NULL)
    list(u = u, rows = rows, f = f, H = H, ops = ops, eta0 = eta0, nu = nu, zi = zi)
  }
  f <- sum(rows$ll) - sum(u * u) / 2
  for (it in seq_len(maxit)) {
    g <- ops$grad(rows$s) - u
    H <- ops$factor(rows$W)
    # away from the mode a zero-inflated group's curvature can be negative:
    # the step then takes the part that is not
    Hs <- if (!curvatureUsable(H) && !is.null(rows$Wstep)) ops$factor(rows$Wstep) else H
    if (is.null(Hs)) return(NULL)
    step <- Hs$solve(g)
    dec <- sum(g * step)
    if (!is.finite(dec)) return(NULL)
    if (dec < tol || max(abs(step)) < 1e-12) return(done())
    t <- 1
    # Close to the mode the rise of a step, dec / 2, is below what the sum
    # of the rows' log-likelihoods resolves, while the log determinant of
    # the curvature still moves with u at first order: there the full
    # steps are taken without that check, until they are negligible.
    if (dec < 1e-8) {
      new <- mixedRows(d, eta0 + ops$eta(u + step), nu, rows, zi)
      if (!is.null(new)) {
        u <- u + step
        rows <- new
        f <- sum(new$ll) - sum(u * u) / 2
        next
      }
    }
    repeat {
      un <- u + t * step
      new <- mixedRows(d, eta0 + ops$eta(un), nu, rows, zi)
      fn <- if (is.null(new)) -Inf else sum(new$ll) - sum(un * un) / 2
      if (fn >= f) break
      t <- t / 2
      if (t < 1e-12) {
        # no rise along the step: the mode is as close as double sums allow
        if (dec < 1e-6) return(done())
        return(NULL)
      }
    }
    u <- un
    rows <- new
    f <- fn
  }
  # Out of iterations.  Where the curvature is the expected one (the mean
  # form, zero-inflated rows) rather than f's own, Newton's method becomes
  # Fisher scoring, whose convergence is only linear, and slow for strongly
  # under-dispersed rows far from their means: a mode whose Newton
  # decrement is below 1e-10 is kept, f being within 1e-10 of its maximum.
  g <- ops$grad(rows$s) - u
  H <- ops$factor(rows$W)
  if (curvatureUsable(H)) {
    dec <- sum(g * H$solve(g))
    if (is.finite(dec) && dec < 1e-10) return(done())
  }
  NULL
}

# TRUE for a factored curvature that is positive definite.
curvatureUsable <- function(H) !is.null(H) && (is.null(H$h) || all(H$h > 0))

# The marginal log-likelihood from the modes: the Laplace approximation, or
# with `rule` (hermiteRule()) the adaptive Gauss-Hermite sum of one scalar
# grouping factor.
# With `moments`, the rows' moments at the nodes are formed (rate form)
# and returned with the nodes' terms and effects in attr(, "nodes"), for
# quadratureGradient().
mixedLoglik <- function(d, m, theta, rule = NULL, moments = FALSE) {
  if (is.null(rule) || length(rule$x) == 1L) return(m$f - m$H$logdet / 2)
  re <- d$re
  g <- re$group
  sig <- theta[[1L]]
  h <- m$H$h
  sd <- 1 / sqrt(h)
  nl <- length(h)
  K <- length(rule$x)
  # every node of every group in one pass over n x K rows
  U <- outer(m$u, rep(1, K)) + outer(sd, rule$x)
  eta <- rep(m$eta0, K) + sig * as.vector(U[g, , drop = FALSE])
  ll <- mixedNodeLoglik(d, eta, rep(m$nu, K), m$rows, moments, m$zi)
  if (is.null(ll)) return(-Inf)
  byGroup <- matrix(groupSums(ll, rep(g, K) + nl * rep(seq_len(K) - 1L, each = length(g)),
                              nl * K), nl, K)
  terms <- byGroup - U * U / 2 + rep(log(rule$w) + rule$x^2 / 2, each = nl)
  top <- apply(terms, 1L, max)
  out <- sum(top + log(rowSums(exp(terms - top)))) - sum(log(h)) / 2
  if (moments) attr(out, "nodes") <- list(terms = terms, U = U, mom = attr(ll, "mom"))
  out
}

# The rows' log-likelihoods at the linear predictors `eta` of the
# quadrature nodes (the rows repeated once per node): in the rate form
# only log Z is needed; in the mean form the rates are solved from the
# mode's, moved along d log lam / d log mu.
mixedNodeLoglik <- function(d, eta, nu, rows, moments = FALSE, zi = NULL) {
  if (!all(is.finite(eta))) return(NULL)
  K <- length(eta) %/% length(d$y)
  y <- rep(d$y, K)
  lfy <- rep(d$lfy, K)
  w <- rep(d$w, K)
  if (d$param == "rate") {
    if (any(nu == 0 & eta >= 0) && is.infinite(d$maxTerm)) return(NULL)
    mom <- NULL
    logZ <- tryCatch(if (moments) (mom <- cmpMoments(exp(eta), nu, d$maxTerm))$logZ
                     else .Call("Tevarin_logZ", exp(eta), nu, logspaceMaxTerm(d$maxTerm),
                                PACKAGE = "Tevarin"), error = function(e) NULL)
    if (is.null(logZ)) return(NULL)
    loglam <- eta
  } else {
    mu <- exp(eta)
    if (is.finite(d$maxTerm) && any(mu >= d$maxTerm)) return(NULL)
    sol <- mixedMeanRates(d, eta, nu, function()
      rep(rows$loglam, K) + rep(rows$he, K) * (eta - rep(rows$eta, K)))
    if (is.null(sol)) return(NULL)
    mom <- sol$mom
    logZ <- mom$logZ
    loglam <- sol$loglam
  }
  lc <- y * loglam - nu * lfy - logZ
  ll <- w * (if (is.null(zi)) lc
             else zeroInflatedLoglik(lc, rep(zi$logPi, K), rep(zi$log1mPi, K), y == 0))
  if (!is.finite(sum(ll))) return(NULL)
  if (moments) attr(ll, "mom") <- mom
  ll
}

