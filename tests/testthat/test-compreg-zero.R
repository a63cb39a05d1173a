# The numerics of the zero-inflated regression: each row's log-likelihood,
# score and information, checked against dzicomp() and numerical
# derivatives of it, and the fit against an independent maximisation.

zrow <- function(...) Tevarin:::zeroRows(...)

# The rate whose mean is mu, found independently: for each distinct pair,
# a root of the mean summed from the masses of dcomp() over counts far past
# every mean met in the bracket.
rateOf <- function(mu, nu) {
  pairs <- unique(data.frame(mu = mu, nu = nu))
  lam <- vapply(seq_len(nrow(pairs)), function(i) {
    m <- pairs$mu[i]
    v <- pairs$nu[i]
    lo <- v * log(m + 0.5) - 4
    hi <- v * log(m + 1) + 1
    k <- 0:ceiling(20 * (m + 1) * exp(1 / v) + 100)
    meanAt <- function(ll) sum(k * dcomp(k, exp(ll), v, maxTerm = Inf, method = "logspace"))
    exp(uniroot(function(ll) log(meanAt(ll)) - log(m), c(lo, hi), tol = 1e-15)$root)
  }, numeric(1))
  lam[match(paste(mu, nu), paste(pairs$mu, pairs$nu))]
}

# The log-likelihood of each row from dzicomp(), at the predictors
# (eta, log nu, logit zprob).
logLikRows <- function(y, eta, logNu, zeta, param) {
  nu <- exp(logNu)
  lam <- if (param == "mean") rateOf(exp(eta), nu) else exp(eta)
  dzicomp(y, lam, nu, plogis(zeta), maxTerm = Inf, log = TRUE, method = "logspace")
}

# Central differences of f at v, one row at a time (f returns one value per
# row and takes the three predictors as a matrix).
numGrad <- function(f, v, h = 1e-5) {
  sapply(1:3, function(j) {
    up <- v; up[, j] <- up[, j] + h
    dn <- v; dn[, j] <- dn[, j] - h
    (f(up) - f(dn)) / (2 * h)
  })
}

rowsFixture <- data.frame(
  y = c(0, 0, 0, 1, 3, 7, 0, 12, 2, 0),
  eta = c(0.2, 1.5, -1, 0.7, 1.1, 2, 3, 2.4, -0.3, 0.9),
  logNu = c(0, 0.4, -0.7, 0.3, -0.2, 0.9, -1.2, 0.1, 1.4, 0.5),
  zeta = c(-1, 0.5, 2, -0.3, 0, 1, -2.5, 0.2, -4, 3)
)

test_that("row log-likelihoods are those of dzicomp()", {
  f <- rowsFixture
  for (param in c("rate", "mean")) {
    got <- zrow(f$y, f$eta, f$logNu, f$zeta, param)$loglik
    expect_equal(got, logLikRows(f$y, f$eta, f$logNu, f$zeta, param), tolerance = 1e-12,
                 label = param)
  }
})

test_that("the score is the gradient of the log-likelihood", {
  f <- rowsFixture
  v <- as.matrix(f[, c("eta", "logNu", "zeta")])
  for (param in c("rate", "mean")) {
    num <- numGrad(function(v) logLikRows(f$y, v[, 1], v[, 2], v[, 3], param), v)
    got <- zrow(f$y, f$eta, f$logNu, f$zeta, param)$scores
    expect_equal(unname(got), num, tolerance = 1e-7, label = param)
  }
})

test_that("the observed information is minus the Hessian (rate form)", {
  f <- rowsFixture
  v <- as.matrix(f[, c("eta", "logNu", "zeta")])
  scoreAt <- function(v, j) zrow(f$y, v[, 1], v[, 2], v[, 3], "rate")$scores[, j]
  got <- zrow(f$y, f$eta, f$logNu, f$zeta, "rate", information = "observed")$info
  # differences of the score, itself checked against dzicomp() above
  hess <- lapply(1:3, function(j) numGrad(function(v) scoreAt(v, j), v, 1e-6))
  cols <- list(ee = c(1, 1), en = c(1, 2), nn = c(2, 2), ez = c(1, 3), nz = c(2, 3),
               zz = c(3, 3))
  for (k in names(cols)) {
    ij <- cols[[k]]
    expect_equal(unname(got[, k]), -hess[[ij[1]]][, ij[2]], tolerance = 1e-6, label = k)
    expect_equal(-hess[[ij[1]]][, ij[2]], -hess[[ij[2]]][, ij[1]], tolerance = 1e-6)
  }
  expect_error(zrow(0, 1, 0, 0, "mean", information = "observed"), "third moments")
})

test_that("the Fisher information is the expected outer product of the score", {
  f <- rowsFixture[c(1, 2, 5, 8, 9), ]   # means well inside the counts summed
  k <- 0:150
  for (param in c("rate", "mean")) for (i in seq_len(nrow(f))) {
    v <- matrix(unlist(f[i, c("eta", "logNu", "zeta")]), length(k), 3, byrow = TRUE)
    s <- numGrad(function(v) logLikRows(k, v[, 1], v[, 2], v[, 3], param), v)
    prob <- exp(logLikRows(k, v[1, 1], v[1, 2], v[1, 3], param))
    ref <- crossprod(s * prob, s)
    got <- zrow(f$y[i], f$eta[i], f$logNu[i], f$zeta[i], param)$info
    expect_equal(unname(got[1, ]), ref[cbind(c(1, 1, 2, 1, 2, 3), c(1, 2, 2, 3, 3, 3))],
                 tolerance = 1e-6, label = sprintf("%s, row %d", param, i))
  }
})

test_that("the posterior of a structural zero is zprob over the mass at zero", {
  f <- rowsFixture
  got <- zrow(f$y, f$eta, f$logNu, f$zeta, "rate")$r
  zp <- plogis(f$zeta)
  ref <- ifelse(f$y == 0,
                zp / dzicomp(0, exp(f$eta), exp(f$logNu), zp, maxTerm = Inf,
                             method = "logspace"), 0)
  expect_equal(got, ref, tolerance = 1e-13)
})

# Zero-inflated data with a known truth: log lam (or log mu) = 0.5 + 0.4 x,
# nu = 1.5, logit zprob = -1 + 0.8 z.  x takes five values, so that the
# independent rates of the mean form are few.
zeroData <- function(n, param, seed) {
  set.seed(seed)
  x <- sample(c(-2, -1, 0, 1, 2), n, replace = TRUE)
  z <- rnorm(n)
  nu <- rep(1.5, n)
  lin <- exp(0.5 + 0.4 * x)
  lam <- if (param == "mean") rateOf(lin, nu) else lin
  y <- rzicomp(n, lam, nu, plogis(-1 + 0.8 * z), maxTerm = Inf, method = "logspace")
  list(y = y, w = rep(1, n), X = cbind(1, x), G = matrix(1, n, 1), Z = cbind(1, z),
       offset = numeric(n))
}

test_that("the fit reaches the maximum that optim() finds", {
  for (param in c("rate", "mean")) {
    d <- zeroData(300, param, 17)
    fit <- Tevarin:::zeroFit(d, param)
    expect_true(fit$converged, label = param)
    nll <- function(th) {
      v <- tryCatch(sum(logLikRows(d$y, th[1] + th[2] * d$X[, 2], rep(th[3], 300),
                                   th[4] + th[5] * d$Z[, 2], param)),
                    error = function(e) -Inf)
      -v
    }
    # from a start away from the fit, to a tight tolerance
    o <- optim(c(0, 0, 0, 0, 0), nll, method = "BFGS",
               control = list(reltol = 1e-15, maxit = 2000, parscale = rep(0.1, 5)))
    expect_lt(abs(fit$loglik + o$value), 1e-6, label = param)
    expect_lt(max(abs(fit$coefficients - o$par)), 1e-4, label = param)
    expect_lt(sum(fit$score * solve(fit$info, fit$score)), 1e-8)
  }
})

test_that("a zero part that runs to zprob = 0 stops at the boundary", {
  set.seed(2)
  n <- 400
  x <- rnorm(n)
  y0 <- qcomp(runif(n), exp(0.3 + 0.5 * x), 1.3, maxTerm = Inf, method = "logspace")
  frame <- function(y, Z) list(y = y, w = rep(1, n), X = cbind(1, x), G = matrix(1, n, 1),
                               Z = Z, offset = numeric(n))
  plain <- function(y) compreg(y ~ x, data = data.frame(y = y, x = x))
  # no zeros at all, and fewer zeros than the CMP part gives: the supremum
  # is the CMP regression itself
  fewer <- y0
  fewer[which(y0 == 0)[c(TRUE, FALSE)]] <- 1L
  for (case in list(list(y0 + 1L, cbind(1, x)), list(fewer, matrix(1, n, 1)))) {
    for (param in c("rate", "mean")) {
      fit <- Tevarin:::zeroFit(frame(case[[1]], case[[2]]), param)
      expect_identical(fit$boundary, "all")
      expect_true(fit$converged)
      expect_lt(fit$iter, 30)
      expect_identical(fit$rows$pi, rep(0, n))
      if (param == "rate") {
        ref <- plain(case[[1]])
        expect_lt(abs(fit$loglik - ref$loglik), 1e-6)
        expect_lt(max(abs(fit$coefficients - coef(ref))), 1e-4)
      }
    }
  }
  # excess zeros in one group only, none at all in the other: that group's
  # zprob runs to 0, the other's is interior
  g <- rep(0:1, length.out = n)
  y <- y0
  y[g == 0 & runif(n) < 0.4] <- 0L
  y[g == 1] <- y[g == 1] + 1L
  fit <- Tevarin:::zeroFit(frame(y, cbind(1, g)), "rate")
  expect_identical(fit$boundary, "some")
  expect_true(fit$converged)
  nll <- function(th) tryCatch(-sum(dzicomp(y, exp(th[1] + th[2] * x), exp(th[3]),
                                            ifelse(g == 0, plogis(th[4]), 0), maxTerm = Inf,
                                            log = TRUE, method = "logspace")),
                               error = function(e) Inf)
  o <- optim(c(0, 0, 0, 0), nll, method = "BFGS",
             control = list(reltol = 1e-15, maxit = 1000, parscale = rep(0.1, 4)))
  expect_lt(abs(fit$loglik + o$value), 1e-6)
  expect_lt(max(abs(fit$coefficients[1:4] - o$par)), 1e-4)
  expect_lt(fit$coefficients[4] + fit$coefficients[5], -23)
})
