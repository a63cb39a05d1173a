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
truth <- c(0.5, 0.4, log(1.5), -1, 0.8)
zeroData <- function(n, param, seed, th = truth) {
  set.seed(seed)
  x <- sample(c(-2, -1, 0, 1, 2), n, replace = TRUE)
  z <- rnorm(n)
  nu <- rep(exp(th[3]), n)
  lin <- exp(th[1] + th[2] * x)
  lam <- if (param == "mean") rateOf(lin, nu) else lin
  y <- rzicomp(n, lam, nu, plogis(th[4] + th[5] * z), maxTerm = Inf, method = "logspace")
  data.frame(y = y, x = x, z = z)
}

test_that("compreg() with formulaZero reaches the maximum that optim() finds", {
  # under- and over-dispersed counts (nu = 1.5 and 0.5): the fit of the
  # latter passes close to nu = 0 on its way, where it tries that limit
  # before it goes on
  cases <- list(list("rate", truth, 17), list("mean", truth, 17),
                list("rate", c(1, 0.5, log(0.5), -1, 1), 2),
                list("mean", c(1, 0.5, log(0.5), -1, 1), 2))
  for (case in cases) {
    param <- case[[1]]
    label <- sprintf("%s, nu = %.1f", param, exp(case[[2]][3]))
    d <- zeroData(300, param, case[[3]], case[[2]])
    fit <- compreg(y ~ x, formulaZero = ~ z, data = d, param = param)
    expect_true(fit$converged, label = label)
    expect_named(coef(fit), c("(Intercept)", "x", "nu:(Intercept)", "zero:(Intercept)",
                              "zero:z"))
    nll <- function(th) {
      v <- tryCatch(sum(logLikRows(d$y, th[1] + th[2] * d$x, rep(th[3], 300),
                                   th[4] + th[5] * d$z, param)),
                    error = function(e) -Inf)
      -v
    }
    # from a start away from the fit, to a tight tolerance
    o <- optim(c(0, 0, 0, 0, 0), nll, method = "BFGS",
               control = list(reltol = 1e-15, maxit = 2000, parscale = rep(0.1, 5)))
    expect_lt(abs(fit$loglik + o$value), 1e-6, label = label)
    expect_lt(max(abs(coef(fit) - o$par)), 1e-4, label = label)
    expect_equal(as.numeric(logLik(fit)), fit$loglik)
    expect_identical(attr(logLik(fit), "df"), 5L)
  }
})

test_that("large counts beside the zeros reach the maximum that optim() finds", {
  # means of 100 to 10^4: started from the Poisson regression of every row,
  # the scoring used to head for a tiny nu that makes the zeros counts
  cases <- list(list("rate", c(3.2, 0.2, log(0.7), 0, 0.5), 3),
                list("mean", c(log(1e4), 0.3, log(0.7), 0, 0.5), 4),
                list("rate", c(2 * log(300), 0.4, log(2), -0.5, 1), 5),
                list("mean", c(log(300), 0.2, log(2), -0.5, 1), 6))
  for (case in cases) {
    param <- case[[1]]
    th <- case[[2]]
    label <- sprintf("%s, nu = %.1f", param, exp(th[3]))
    d <- zeroData(150, param, case[[3]], th)
    fit <- compreg(y ~ x, formulaZero = ~ z, data = d, param = param)
    expect_true(fit$converged, label = label)
    # (the mass from dzicomp() itself: the series of logLikRows()'s rates
    # would be far too long at these means)
    nll <- function(b) {
      eta <- b[1] + b[2] * d$x
      nu <- exp(b[3])
      zp <- plogis(b[4] + b[5] * d$z)
      v <- tryCatch(sum(if (param == "mean") dzicomp(d$y, mu = exp(eta), nu = nu, zprob = zp,
                                                     log = TRUE)
                        else dzicomp(d$y, exp(eta), nu, zp, log = TRUE)),
                    error = function(e) -Inf)
      if (is.finite(v)) -v else 1e300
    }
    o <- optim(th + 0.02, nll, method = "BFGS",
               control = list(reltol = 1e-15, maxit = 2000, parscale = rep(0.1, 5)))
    # (along the rate form's ridge of log lam and nu at large counts optim()
    # may stop a little short: nothing it finds is higher)
    expect_gt(fit$loglik + o$value, -1e-6, label = label)
    expect_lt(max(abs(coef(fit) - o$par)), 1e-2, label = label)
  }
})

test_that("counts that are all 0 are told, not reported as a maximum", {
  d <- data.frame(y = rep(0, 12), x = rep(1:4, 3), z = rep(c(0, 1), 6))
  expect_warning(fit <- compreg(y ~ x, formulaZero = ~ z, data = d), "every count is 0")
  expect_true(all(is.na(fit$vcov)))
  expect_lt(abs(fit$loglik), 1e-6)
})

test_that("Wald intervals of the zero-inflated fit cover the truth", {
  skip_on_cran()
  # 100 data sets of 300 rows in each form: 500 intervals per form
  for (param in c("rate", "mean")) {
    hits <- t(vapply(1:100, function(s) {
      set.seed(500 + s)
      n <- 300
      d <- data.frame(x = rnorm(n), z = rnorm(n))
      lin <- exp(truth[1] + truth[2] * d$x)
      lam <- if (param == "mean") exp(Tevarin:::rateForMean(lin, rep(1.5, n), Inf)$loglam)
             else lin
      d$y <- rzicomp(n, lam, 1.5, plogis(truth[4] + truth[5] * d$z), maxTerm = Inf,
                     method = "logspace")
      ci <- confint(compreg(y ~ x, formulaZero = ~ z, data = d, param = param))
      ci[, 1] < truth & truth < ci[, 2]
    }, logical(5)))
    expect_gt(mean(hits), 0.9, label = param)
    expect_lt(mean(hits), 0.99, label = param)
    expect_true(all(colMeans(hits) >= 0.85), label = param)
  }
})

test_that("a zero part that runs to zprob = 0 stops at the boundary with a warning", {
  set.seed(2)
  n <- 400
  x <- rnorm(n)
  g <- rep(0:1, length.out = n)
  y0 <- qcomp(runif(n), exp(0.3 + 0.5 * x), 1.3, maxTerm = Inf, method = "logspace")
  # no zeros at all, and fewer zeros than the CMP part gives: the supremum
  # is the CMP regression itself
  fewer <- y0
  fewer[which(y0 == 0)[c(TRUE, FALSE)]] <- 1L
  cases <- list(list(y0 + 1L, ~ x, "has no zeros"),
                list(fewer, ~ 1, "no excess of zeros"))
  for (case in cases) for (param in c("rate", "mean")) {
    d <- data.frame(y = case[[1]], x = x)
    ref <- compreg(y ~ x, data = d, param = param)
    w <- warningsOf(fit <- compreg(y ~ x, formulaZero = case[[2]], data = d, param = param))
    expect_match(w, case[[3]], all = FALSE)
    expect_match(w, "zprob = 0", all = FALSE)
    expect_true(fit$converged)
    expect_lt(fit$iter, 30)
    expect_lt(abs(fit$loglik - ref$loglik), 1e-6)
    expect_lt(max(abs(coef(fit)[1:3] - coef(ref))), 1e-4)
    zc <- coef(fit)[grep("^zero:", names(coef(fit)))]
    expect_identical(unname(zc), c(-Inf, rep(NA, length(zc) - 1L)))
    expect_true(all(is.na(sqrt(diag(vcov(fit)))[names(zc)])))
    expect_identical(unname(predict(fit, type = "zero")), rep(0, n))
    expect_equal(unname(predict(fit, data.frame(x = 1:2), type = "zero")), c(0, 0))
    expect_equal(fitted(fit), fitted(ref))
  }
  # excess zeros in one group only, none at all in the other: that group's
  # zprob runs to 0, the other's is interior
  y <- y0
  y[g == 0 & runif(n) < 0.4] <- 0L
  y[g == 1] <- y[g == 1] + 1L
  d <- data.frame(y = y, x = x, g = g)
  expect_warning(fit <- compreg(y ~ x, formulaZero = ~ g, data = d),
                 "coefficients zero:g diverge")
  expect_true(fit$converged)
  nll <- function(th) tryCatch(-sum(dzicomp(y, exp(th[1] + th[2] * x), exp(th[3]),
                                            ifelse(g == 0, plogis(th[4]), 0), maxTerm = Inf,
                                            log = TRUE, method = "logspace")),
                               error = function(e) Inf)
  o <- optim(c(0, 0, 0, 0), nll, method = "BFGS",
             control = list(reltol = 1e-15, maxit = 1000, parscale = rep(0.1, 4)))
  expect_lt(abs(fit$loglik + o$value), 1e-6)
  expect_lt(max(abs(coef(fit)[1:4] - o$par)), 1e-4)
  expect_lt(sum(coef(fit)[4:5]), -23)
  expect_true(is.na(sqrt(vcov(fit)["zero:g", "zero:g"])))
})

test_that("the methods of a zero-inflated fit use the mixture", {
  for (param in c("rate", "mean")) {
    d <- zeroData(200, param, 3)
    d$y[5] <- NA
    fit <- compreg(y ~ x, formulaZero = ~ z, data = d, param = param,
                   na.action = na.exclude)
    ok <- !is.na(d$y)
    cf <- coef(fit)
    lam <- predict(fit, type = "lambda")[ok]
    nu <- predict(fit, type = "nu")[ok]
    zp <- predict(fit, type = "zero")[ok]
    expect_equal(unname(zp), plogis(cf[["zero:(Intercept)"]] + cf[["zero:z"]] * d$z[ok]),
                 tolerance = 1e-12)
    # the mean and variance of the mixture, summed from dzicomp()
    k <- 0:200
    mass <- vapply(seq_along(lam), function(i)
      dzicomp(k, lam[i], nu[i], zp[i], maxTerm = Inf, method = "logspace"), numeric(201))
    m <- colSums(k * mass)
    v <- colSums(k^2 * mass) - m^2
    expect_equal(unname(fitted(fit)[ok]), m, tolerance = 1e-10)
    expect_equal(unname(predict(fit, type = "response")[ok]), m, tolerance = 1e-10)
    expect_true(is.na(fitted(fit)[5]) && is.na(residuals(fit)[5]))
    expect_equal(unname(residuals(fit, "pearson")[ok]), (d$y[ok] - m) / sqrt(v),
                 tolerance = 1e-8)
    expect_equal(unname(residuals(fit, "response")[ok]), d$y[ok] - m, tolerance = 1e-10)
    expect_equal(deviance(fit), sum(residuals(fit)^2, na.rm = TRUE))
    # each quantile residual lies between the tails of its count
    set.seed(9)
    rq <- residuals(fit, "quantile")[ok]
    lo <- pzicomp(d$y[ok] - 1, lam, nu, zp, maxTerm = Inf, method = "logspace")
    hi <- pzicomp(d$y[ok], lam, nu, zp, maxTerm = Inf, method = "logspace")
    expect_true(all(pnorm(rq) >= lo - 1e-12 & pnorm(rq) <= hi + 1e-12))
    set.seed(9)
    expect_identical(residuals(fit, "quantile")[ok], rq)
    # simulate() draws from rzicomp() with the fitted parameters
    sims <- simulate(fit, nsim = 2, seed = 4)
    set.seed(4)
    expect_identical(c(sims$sim_1[ok], sims$sim_2[ok]),
                     rzicomp(2 * sum(ok), lam, nu, zp, maxTerm = Inf, method = "logspace"))
    expect_true(is.na(sims$sim_1[5]))
    # predictions at new data, with standard errors from the delta method
    nd <- data.frame(x = c(0, 1, NA), z = c(0.5, -1, 0))
    pz <- predict(fit, nd, type = "zero", se.fit = TRUE)
    V <- vcov(fit)[4:5, 4:5]
    grad <- cbind(1, nd$z) * plogis(cf[[4]] + cf[[5]] * nd$z) *
      (1 - plogis(cf[[4]] + cf[[5]] * nd$z))
    expect_equal(unname(pz$se.fit[1:2]), sqrt(rowSums((grad %*% V) * grad))[1:2],
                 tolerance = 1e-10)
    pr <- predict(fit, nd, type = "response", interval = "confidence")
    expect_true(is.na(pr[3, "fit"]))
    expect_true(all(pr[1:2, "lwr"] < pr[1:2, "fit"] & pr[1:2, "fit"] < pr[1:2, "upr"]))
    eps <- 1e-6
    numResp <- function(b) {
      f2 <- fit
      f2$coefficients <- b
      predict(f2, nd[1:2, ], type = "response")
    }
    gr <- vapply(1:5, function(j) {
      up <- cf; up[j] <- up[j] + eps
      dn <- cf; dn[j] <- dn[j] - eps
      (log(numResp(up)) - log(numResp(dn))) / (2 * eps)
    }, numeric(2))
    seNum <- pr[1:2, "fit"] * sqrt(rowSums((gr %*% vcov(fit)) * gr))
    expect_equal(unname(predict(fit, nd[1:2, ], type = "response", se.fit = TRUE)$se.fit),
                 unname(seNum), tolerance = 1e-5)
    # three tables, the leverage of the rate part, tidy and glance, plot
    s <- summary(fit)
    expect_identical(rownames(s$coefficients)[s$zeroRows], c("zero:(Intercept)", "zero:z"))
    expect_output(print(s), "Zero-inflation coefficients")
    expect_equal(sum(hatvalues(fit), na.rm = TRUE), 2)
    expect_true(all(cooks.distance(fit)[ok] >= 0))
    skip_if_not_installed("generics")
    td <- generics::tidy(fit)
    expect_identical(td$component, c(rep(if (param == "mean") "mu" else "lambda", 2), "nu",
                                     "zero", "zero"))
    expect_identical(generics::glance(fit)$logLik, fit$loglik)
    pdf(NULL)
    expect_identical(plot(fit), fit)
    dev.off()
  }
})

test_that("prior weights count rows, and offsets enter the rate part", {
  d <- zeroData(150, "rate", 3)
  d$w <- rep(c(0, 1, 2), length.out = 150)
  d$o <- 0.1 * d$z
  fw <- compreg(y ~ x + offset(o), formulaZero = ~ z, data = d, weights = w)
  fl <- compreg(y ~ x + offset(o), formulaZero = ~ z, data = d[rep(1:150, d$w), ])
  expect_equal(coef(fw), coef(fl), tolerance = 1e-10)
  expect_equal(fw$loglik, fl$loglik, tolerance = 1e-12)
  # rows of weight 0 are outside the fit but have their fitted values
  expect_length(fitted(fw), 150)
  expect_equal(predict(fw, d[1:3, ], type = "response"), fitted(fw)[1:3], tolerance = 1e-12)
})

test_that("nested fits with and without the zero part compare by anova()", {
  d <- zeroData(300, "rate", 5)
  f0 <- compreg(y ~ x, data = d)
  f1 <- compreg(y ~ x, formulaZero = ~ 1, data = d)
  f2 <- compreg(y ~ x, formulaZero = ~ z, data = d)
  a <- anova(f2, f0, f1)
  expect_identical(a$Df, c(NA, 1, 1))
  expect_equal(a$`LR stat`[2:3], 2 * c(f1$loglik - f0$loglik, f2$loglik - f1$loglik))
  expect_match(attr(a, "heading")[2], "zero ~z")
  expect_gt(f1$loglik, f0$loglik)
})

test_that("zero-inflated fits refuse what they cannot do", {
  d <- zeroData(100, "rate", 8)
  d$w <- 1
  fit <- compreg(y ~ x, formulaZero = ~ z, data = d)
  plain <- compreg(y ~ x, data = d)
  cases <- list(
    list(quote(compreg(y ~ x, formulaZero = y ~ z, data = d)), "one-sided formula"),
    list(quote(compreg(y ~ x, formulaZero = "z", data = d)), "one-sided formula"),
    list(quote(compreg(y ~ x, formulaZero = ~ z + offset(x), data = d)), "offset"),
    list(quote(compreg(y ~ x, formulaZero = ~ z + I(2 * z), data = d)), "not of full rank"),
    list(quote(compreg(y ~ x, formulaZero = ~ 0, data = d)), "no terms"),
    list(quote(compreg(y ~ x, formulaZero = ~ z, data = d, start = c(0, 0, 0))),
         "5 finite numbers"),
    list(quote(anova(fit)), "anova\\(fit0, fit\\)"),
    list(quote(confint(fit, method = "profile")), "not available for zero-inflated"),
    list(quote(predict(plain, type = "zero")), "formulaZero"),
    list(quote(model.matrix(plain, "zero")), "no zero part")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  start <- coef(fit) + 0.1
  expect_equal(coef(compreg(y ~ x, formulaZero = ~ z, data = d, start = start)), coef(fit),
               tolerance = 1e-4)
})

test_that("data beyond the geometric distribution reach the zero-inflated geometric limit", {
  set.seed(1)
  n <- 400
  x <- rnorm(n)
  y <- rnbinom(n, size = 0.5, mu = exp(1.5 + 0.3 * x))
  y[runif(n) < 0.3] <- 0L
  d <- data.frame(y = y, x = x)
  for (param in c("rate", "mean")) {
    expect_warning(fit <- compreg(y ~ x, formulaZero = ~ 1, data = d, param = param),
                   "boundary nu = 0, the zero-inflated geometric")
    expect_true(fit$converged)
    expect_identical(coef(fit)[["nu:(Intercept)"]], -Inf)
    expect_true(is.na(vcov(fit)["nu:(Intercept)", "nu:(Intercept)"]))
    expect_identical(unname(predict(fit, type = "nu")), rep(0, n))
    # the limit, maximised independently: P(y) = (1 - lam) lam^y, with
    # lam = mu / (1 + mu) in the mean form
    nll <- function(th) {
      eta <- th[1] + th[2] * x
      lam <- if (param == "mean") exp(eta) / (1 + exp(eta)) else exp(eta)
      if (any(lam >= 1)) return(Inf)
      -sum(dzicomp(y, lam, 0, plogis(th[3]), maxTerm = Inf, log = TRUE, method = "logspace"))
    }
    st <- if (param == "mean") c(1, 0, 0) else c(-1, 0, 0)
    o <- optim(st, nll, method = "BFGS",
               control = list(reltol = 1e-15, maxit = 1000, parscale = rep(0.1, 3)))
    expect_lt(abs(fit$loglik + o$value), 1e-6, label = param)
    expect_lt(max(abs(coef(fit)[c(1, 2, 4)] - o$par)), 1e-4, label = param)
  }
})

test_that("nu can run to 0 for one level of a factor in a zero-inflated fit", {
  set.seed(2)
  d <- data.frame(g = factor(rep(c("a", "b"), each = 150)), x = rnorm(300), z = rnorm(300))
  d$y <- ifelse(d$g == "a", rpois(300, exp(1 + 0.3 * d$x)),
                rnbinom(300, size = 0.4, mu = exp(1 + 0.3 * d$x)))
  d$y[runif(300) < plogis(-1 + d$z)] <- 0
  expect_warning(fit <- compreg(y ~ x, ~ g, formulaZero = ~ z, data = d), "nu:gb diverge")
  expect_true(fit$converged)
  expect_identical(fit$diverging, "nu:gb")
  expect_true(is.na(vcov(fit)["nu:gb", "nu:gb"]))
  # the supremum: level b zero-inflated geometric, level a zero-inflated
  # CMP at its own nu
  b <- d$g == "b"
  nll <- function(th) {
    lam <- exp(th[1] + th[2] * d$x)
    pz <- plogis(th[4] + th[5] * d$z)
    if (any(lam[b] >= 1)) return(1e10)
    geo <- ifelse(d$y[b] == 0, log(pz[b] + (1 - pz[b]) * (1 - lam[b])),
                  log1p(-pz[b]) + log1p(-lam[b]) + d$y[b] * log(lam[b]))
    -(sum(geo) + sum(dzicomp(d$y[!b], lam[!b], exp(th[3]), pz[!b], maxTerm = Inf, log = TRUE,
                             method = "logspace")))
  }
  cf <- coef(fit)
  o <- optim(unname(cf[c(1:3, 5:6)]), nll, control = list(reltol = 1e-14, maxit = 5000))
  expect_lt(abs(fit$loglik + o$value), 1e-4)
})

test_that("a large zero-inflated fit started from a sample of its rows ends at the maximum", {
  skip_on_cran()
  set.seed(8)
  n <- 40000
  d <- data.frame(x = rnorm(n), z = rnorm(n))
  d$y <- rzicomp(n, exp(0.5 + 0.4 * d$x), 0.7, plogis(-1 + 0.5 * d$z), maxTerm = Inf,
                 method = "logspace")
  fit <- compreg(y ~ x, formulaZero = ~ z, data = d)
  expect_true(fit$converged)
  # from a start elsewhere, by the scoring of all rows alone
  from <- compreg(y ~ x, formulaZero = ~ z, data = d, start = c(0, 0, 0, 0, 0))
  expect_true(from$converged)
  expect_lt(abs(fit$loglik - from$loglik), 1e-7)
  expect_equal(coef(fit), coef(from), tolerance = 1e-5)
})
