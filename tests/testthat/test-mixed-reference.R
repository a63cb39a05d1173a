# The references for the mixed models checked against each other and, at
# nu = 1, against lme4's Poisson fits, so that the mixed fitter's own tests can
# lean on them.

test_that("the references reproduce glmer's Poisson marginal likelihoods at nu = 1", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  e <- MASS::epil
  X <- model.matrix(~ trt + lbase + lage + V4, e)
  f <- y ~ trt + lbase + lage + V4 + (1 | subject)
  g1 <- lme4::glmer(f, family = poisson, data = e)
  g25 <- lme4::glmer(f, family = poisson, data = e, nAGQ = 25)
  ll1 <- as.numeric(logLik(g1))
  ll25 <- as.numeric(logLik(g25))
  # Some lme4 versions report the quadrature log-likelihood less the saturated
  # model's sum(dpois(y, y, log = TRUE)); the Laplace one is always the full
  # one, and the two differ by far less than the saturated term (-382.95).
  if (abs(ll25 - ll1) > 50) ll25 <- ll25 + sum(dpois(e$y, e$y, log = TRUE))
  expect_equal(ll25, -666.76642, tolerance = 1e-7)

  s1 <- unname(lme4::getME(g1, "theta"))
  s25 <- unname(lme4::getME(g25, "theta"))
  cases <- list(
    list(what = "integrate, mean form", ref = ll25,
         got = refMarginalIntegrate(e$y, X, e$subject, lme4::fixef(g25), s25, nu = 1,
                                    param = "mean")),
    list(what = "integrate, rate form", ref = ll25,
         got = refMarginalIntegrate(e$y, X, e$subject, lme4::fixef(g25), s25, nu = 1)),
    list(what = "Laplace by group", ref = ll1,
         got = refLaplaceByGroup(e$y, X, e$subject, lme4::fixef(g1), s1, nu = 1)),
    list(what = "Laplace, joint Newton", ref = ll1,
         got = c(refLaplace(e$y, X, e$subject, lme4::fixef(g1), s1, nu = 1))))
  for (k in cases) expect_equal(k$got, k$ref, tolerance = 1e-6 / 666, label = k$what)

  # two crossed grouping factors
  gt <- lme4::grouseticks
  gg <- lme4::glmer(TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | LOCATION),
                    family = poisson, data = gt)
  th <- lme4::getME(gg, "theta")
  Xg <- model.matrix(~ YEAR + scale(HEIGHT), gt)
  got <- refLaplace(gt$TICKS, Xg, list(gt$BROOD, gt$LOCATION), lme4::fixef(gg),
                    unname(th[c("BROOD.(Intercept)", "LOCATION.(Intercept)")]), nu = 1)
  expect_equal(c(got), as.numeric(logLik(gg)), tolerance = 1e-6 / 988)
})

test_that("integrate and Laplace agree with each other away from nu = 1", {
  skip_on_cran()
  set.seed(11)
  n <- 400
  d <- data.frame(x = runif(n, -1, 1), g = factor(rep(1:4, each = n / 4)))
  X <- model.matrix(~ x, d)
  cases <- expand.grid(param = c("rate", "mean"), nu = c(0.4, 2.5), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    param <- cases$param[i]
    nu <- cases$nu[i]
    beta <- if (param == "rate") c(0.8 * nu, 0.5 * nu) else c(1.2, 0.5)
    y <- refSimulateMixed(X, d$g, beta, 0.6, nu, param)
    label <- sprintf("%s form, nu = %g", param, nu)
    full <- refMarginalIntegrate(y, X, d$g, beta, 0.6, nu = nu, param = param)
    byGroup <- refLaplaceByGroup(y, X, d$g, beta, 0.6, nu = nu, param = param)
    joint <- refLaplace(y, X, d$g, beta, 0.6, nu = nu, param = param)
    # the two Laplace codes compute the same number by different routes
    expect_equal(c(joint), byGroup, tolerance = 1e-9, label = label)
    # with 100 rows a group the Laplace error is small but not nothing
    expect_lt(abs(byGroup - full), 5e-3, label = label)
    expect_gt(abs(byGroup - full), 1e-9, label = label)
    # nu by a design equals nu given row by row
    viaDesign <- refMarginalIntegrate(y, X, d$g, beta, 0.6, Xnu = cbind(1, d$x),
                                      gamma = c(log(nu), 0.3), param = param)
    byRow <- refMarginalIntegrate(y, X, d$g, beta, 0.6, nu = nu * exp(0.3 * d$x),
                                  param = param)
    expect_equal(viaDesign, byRow, tolerance = 1e-12, label = label)
  }
})

test_that("the references' edge cases: tiny sigma, weights, the expected curvature", {
  set.seed(5)
  d <- data.frame(x = rnorm(60), g = factor(rep(1:6, each = 10)))
  X <- model.matrix(~ x, d)
  y <- refSimulateMixed(X, d$g, c(1, 0.3), 0.5, 0.7, "mean")
  beta <- c(1, 0.3)
  # as sigma vanishes the integral tends to the fixed-effect log-likelihood
  fixedLL <- sum(dcomp(y, lamcomp(exp(drop(X %*% beta)), 0.7), 0.7, log = TRUE))
  expect_equal(refMarginalIntegrate(y, X, d$g, beta, 1e-5, nu = 0.7, param = "mean"),
               fixedLL, tolerance = 1e-8)
  # integer weights are repeated rows
  w <- rep(c(1, 2, 3), 20)
  rows <- rep(seq_along(y), w)
  for (param in c("rate", "mean")) {
    expect_equal(refMarginalIntegrate(y, X, d$g, beta, 0.5, nu = 0.7, param = param,
                                      weights = w),
                 refMarginalIntegrate(y[rows], X[rows, ], d$g[rows], beta, 0.5, nu = 0.7,
                                      param = param),
                 tolerance = 1e-9, label = param)
  }
  # in the rate form the observed information of a row is its variance, so
  # the observed and expected curvatures give the same Laplace value; in the
  # mean form they differ by a little
  obsRate <- refLaplace(y, X, d$g, beta, 0.5, nu = 0.7)
  expRate <- refLaplace(y, X, d$g, beta, 0.5, nu = 0.7, curvature = "expected")
  expect_equal(c(obsRate), c(expRate), tolerance = 1e-9)
  obsMean <- refLaplace(y, X, d$g, beta, 0.5, nu = 0.7, param = "mean")
  expMean <- refLaplace(y, X, d$g, beta, 0.5, nu = 0.7, param = "mean", curvature = "expected")
  expect_gt(abs(c(obsMean) - c(expMean)), 1e-6)
  expect_lt(abs(c(obsMean) - c(expMean)), 0.5)
})
