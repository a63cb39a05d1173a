# Mixed models: the marginal likelihood against independent integrals, the
# maximum, the Poisson limit against glmer, the boundary, the data
# arguments and the errors.

epilData <- function() {
  skip_if_not_installed("MASS")
  data(epil, package = "MASS", envir = environment())
  epil
}

# A random-intercept data set with under-dispersion, an offset and case
# weights, made here so that every part of the data path is in play.
simulatedGroups <- function(seed = 11) {
  set.seed(seed)
  ng <- 30
  g <- rep(seq_len(ng), times = sample(3:7, ng, replace = TRUE))
  n <- length(g)
  x <- rnorm(n)
  t <- runif(n, 0.5, 2)
  b <- rnorm(ng, 0, 0.4)
  y <- rcomp(n, lam = exp(0.8 + 0.5 * x + log(t) + b[g]), nu = 1.6)
  data.frame(y = y, x = x, t = t, g = g, w = sample(1:3, n, replace = TRUE))
}

# The fits that several tests read, made once.
mixedFits <- local({
  cache <- new.env()
  function(name) {
    if (is.null(cache[[name]])) {
      epil <- epilData()
      cache[[name]] <- switch(name,
        epilRate25 = compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = epil,
                             nAGQ = 25),
        epilMean25 = compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = epil,
                             param = "mean", nAGQ = 25),
        epilRate = compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = epil),
        simRate25 = compreg(y ~ x + offset(log(t)) + (1 | g), data = simulatedGroups(),
                            weights = w, nAGQ = 25),
        simRate = compreg(y ~ x + offset(log(t)) + (1 | g), data = simulatedGroups(),
                          weights = w))
    }
    cache[[name]]
  }
})

test_that("the quadrature log-likelihood equals the per-group integrals at the estimates", {
  skip_on_cran()
  for (name in c("epilRate25", "epilMean25", "simRate25")) {
    fit <- mixedFits(name)
    expect_true(fit$converged, label = name)
    expect_equal(fit$loglik, mixedReference(fit), tolerance = 1e-6 / abs(fit$loglik),
                 label = name)
  }
})

test_that("the Laplace log-likelihood equals an independent Laplace approximation", {
  skip_on_cran()
  # (in the rate form, where the curvature of each row is exactly its
  # variance, the reference's finite-difference curvature is the same one)
  for (name in c("epilRate", "simRate"))
    expect_equal(mixedFits(name)$loglik, mixedReference(mixedFits(name), laplaceLoglik),
                 tolerance = 1e-7, label = name)
})

test_that("no small step of any parameter raises the fitted marginal likelihood", {
  skip_on_cran()
  # (the mean form's integral costs a rate solve per node of integrate():
  # its maximum is checked through the rate form's, which shares the search)
  cases <- list(list("epilRate", laplaceLoglik), list("epilRate25", integralLoglik),
                list("simRate25", integralLoglik))
  for (cs in cases) {
    fit <- mixedFits(cs[[1L]])
    k <- length(fit$coefficients) + 1L
    at <- mixedReference(fit, cs[[2L]])
    for (j in seq_len(k)) for (s in c(-1, 1)) {
      shift <- numeric(k)
      shift[j] <- s * 1e-3
      expect_lte(mixedReference(fit, cs[[2L]], shift = shift), at + 1e-9,
                 label = paste(cs[[1L]], j, s))
    }
  }
})

test_that("with nu = 1 the fit is glmer's Poisson mixed model", {
  skip_on_cran()
  skip_if_not_installed("lme4")
  epil <- epilData()
  data(grouseticks, package = "lme4", envir = environment())
  cases <- list(
    list(f = y ~ trt + lbase + lage + V4 + (1 | subject), data = epil, nAGQ = 1),
    list(f = y ~ trt + lbase + lage + V4 + (1 | subject), data = epil, nAGQ = 25),
    list(f = y ~ lbase + V4 + (1 + V4 | subject), data = epil, nAGQ = 1),
    list(f = TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | LOCATION), data = grouseticks,
         nAGQ = 1))
  ctrl <- lme4::glmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 1e5))
  for (cs in cases) {
    fit <- compreg(cs$f, formulaNu = ~ 0, data = cs$data, nAGQ = cs$nAGQ)
    ref <- lme4::glmer(cs$f, data = cs$data, family = poisson, nAGQ = cs$nAGQ, control = ctrl)
    lab <- paste(deparse1(cs$f), cs$nAGQ)
    # glmer's log-likelihood, less the saturated model's in versions that
    # report it so, is the marginal one of the Poisson mixed model
    llRef <- as.numeric(logLik(ref))
    sat <- sum(dpois(cs$data[[all.vars(cs$f)[1L]]], cs$data[[all.vars(cs$f)[1L]]], log = TRUE))
    if (cs$nAGQ > 1 && abs(llRef + sat - fit$loglik) < abs(llRef - fit$loglik)) llRef <- llRef + sat
    expect_equal(fit$loglik, llRef, tolerance = 1e-6, label = lab)
    expect_equal(unname(fit$coefficients), unname(lme4::fixef(ref)), tolerance = 1e-4,
                 label = lab)
    expect_equal(sqrt(diag(fit$vcov)), sqrt(diag(as.matrix(vcov(ref)))),
                 tolerance = 1e-3, ignore_attr = TRUE, label = lab)
  }
})

test_that("Poisson mixed data give nu near 1 and glmer's fixed effects", {
  skip_on_cran()
  skip_if_not_installed("lme4")
  set.seed(5)
  ng <- 80
  g <- rep(seq_len(ng), each = 6)
  x <- rnorm(length(g))
  d <- data.frame(y = rpois(length(g), exp(1 + 0.4 * x + rnorm(ng, 0, 0.5)[g])), x = x, g = g)
  fit <- compreg(y ~ x + (1 | g), data = d)
  ref <- lme4::glmer(y ~ x + (1 | g), data = d, family = poisson)
  se <- sqrt(diag(fit$vcov))
  expect_lt(abs(fit$coefficients[["nu:(Intercept)"]]), 2 * se[["nu:(Intercept)"]])
  # in the rate form log lam = log mu only at nu = 1: compare in the mean form
  fitMean <- compreg(y ~ x + (1 | g), data = d, param = "mean")
  expect_true(all(abs(fitMean$coefficients[1:2] - lme4::fixef(ref)) <
                    sqrt(diag(fitMean$vcov))[1:2]))
})

test_that("a standard deviation at 0 is the boundary, where the fit is the fixed-effect fit", {
  # counts that vary within groups but whose group totals are as equal as
  # counts can be: the between-group variance has its maximum at 0
  d <- data.frame(y = rep(c(0, 1, 2, 3, 5), 12), g = rep(1:12, each = 5))
  expect_warning(fit <- compreg(y ~ 1 + (1 | g), data = d), "boundary 0")
  fixed <- compreg(y ~ 1, data = d)
  expect_true(fit$converged)
  expect_identical(fit$reBoundary, "g")
  expect_equal(unname(fit$theta), 0)
  expect_equal(fit$coefficients, fixed$coefficients, tolerance = 1e-8)
  expect_equal(fit$loglik, fixed$loglik, tolerance = 1e-10)
  expect_equal(attr(logLik(fit), "df"), 3)
})

test_that("counts more dispersed than the geometric within groups take nu to 0", {
  skip_on_cran()
  set.seed(2)
  g <- rep(1:30, each = 8)
  d <- data.frame(y = rnbinom(length(g), mu = exp(1 + rnorm(30, 0, 0.3)[g]), size = 0.3), g = g)
  # in the rate form the limit is no distribution once random effects
  # reach rates of 1: the fit says so
  expect_warning(compreg(y ~ 1 + (1 | g), data = d), "nu heads to 0")
  cases <- list(list(param = "mean", nAGQ = 25, ref = integralLoglik),
                list(param = "mean", nAGQ = 1, ref = NULL))
  for (cs in cases) {
    expect_warning(fit <- compreg(y ~ 1 + (1 | g), data = d, param = cs$param, nAGQ = cs$nAGQ),
                   "boundary nu = 0")
    expect_true(fit$converged, label = cs$param)
    expect_true(fit$boundary, label = cs$param)
    expect_identical(fit$coefficients[["nu:(Intercept)"]], -Inf)
    expect_true(is.na(fit$vcov[2, 2]) && all(is.finite(fit$vcov[1, 1])))
    if (is.null(cs$ref)) next
    # the geometric mixed model's own marginal, and no small positive nu above it
    expect_equal(fit$loglik, mixedReference(fit, cs$ref), tolerance = 1e-7, label = cs$param)
    for (lognu in c(-8, -5)) {
      near <- fit
      near$coefficients[["nu:(Intercept)"]] <- lognu
      expect_lte(mixedReference(near, cs$ref), fit$loglik + 1e-9)
    }
  }
})

test_that("subset, weights, na.action and a numeric grouping variable act as in lme4", {
  skip_on_cran()
  sim <- simulatedGroups(3)
  base <- compreg(y ~ x + (1 | g), data = sim, weights = w)
  # case weights are repeated rows
  long <- sim[rep(seq_len(nrow(sim)), sim$w), ]
  cases <- list(
    weights = list(compreg(y ~ x + (1 | g), data = long), base),
    factor = list(compreg(y ~ x + (1 | g), data = transform(sim, g = factor(g)), weights = w),
                  base),
    subset = list(compreg(y ~ x + (1 | g), data = sim, weights = w, subset = x > -1),
                  compreg(y ~ x + (1 | g), data = sim[sim$x > -1, ], weights = w)))
  na <- sim
  na$g[c(2, 9, 20)] <- NA
  cases$na <- list(compreg(y ~ x + (1 | g), data = na, weights = w, na.action = na.omit),
                   compreg(y ~ x + (1 | g), data = sim[-c(2, 9, 20), ], weights = w))
  for (nm in names(cases)) {
    a <- cases[[nm]][[1L]]
    b <- cases[[nm]][[2L]]
    expect_equal(a$loglik, b$loglik, tolerance = 1e-8, label = nm)
    expect_equal(a$coefficients, b$coefficients, tolerance = 1e-5, label = nm)
    expect_equal(unname(a$theta), unname(b$theta), tolerance = 1e-5, label = nm)
  }
  expect_identical(nobs(cases$na[[1L]]), nrow(sim) - 3L)
})

test_that("bad random-effect input stops with an error that names the problem", {
  d <- data.frame(y = c(0, 1, 3, 2, 5, 1, 0, 2), x = c(1, 2, 3, 4, 1, 2, 3, 4),
                  g = rep(1:2, each = 4), h = rep(1:4, 2), one = 1)
  cases <- list(
    list(quote(compreg(y ~ x + (1 | one), data = d)), "only one level"),
    list(quote(compreg(y ~ x + (1 | g) + (1 | h), data = d, nAGQ = 5)), "one grouping factor"),
    list(quote(compreg(y ~ x + (1 + x | g), data = d, nAGQ = 5)), "scalar random effect"),
    list(quote(compreg(y ~ x + (1 | g), data = d, nAGQ = 2.5)), "whole number"),
    list(quote(compreg(y ~ x + (1 | g), data = d, nAGQ = NA)), "whole number"),
    list(quote(compreg(y ~ x + (1 | g), data = d, nAGQ = 0)), "whole number"),
    list(quote(compreg(y ~ x, data = d, nAGQ = 3)), "random-effect terms"),
    list(quote(compreg(y ~ x, formulaNu = ~ (1 | g), data = d)), "'formulaNu'"),
    list(quote(compreg(y ~ x, formulaZero = ~ (1 | g), data = d)), "'formulaZero'"),
    list(quote(compreg(y ~ x + (1 | g), data = d, cluster = "x")), "cluster"),
    list(quote(compreg(y ~ x + (1 | g), data = d, start = c(1, 2))), "'start'"))
  for (cs in cases) expect_error(eval(cs[[1L]]), cs[[2L]], label = deparse1(cs[[1L]]))
})
