# Zero-inflated mixed models: random effects in the count part, a
# fixed-effect zero part.  The marginal likelihood against per-group
# integrals of dzicomp() and against independent Laplace evaluations, the
# maximum against optim(), the boundary zprob = 0, and the methods.

# Grouped counts with structural zeros: a random intercept on log mu,
# zprob = plogis(-0.8 + 0.9 z), and a dispersion nu (over-dispersed below
# 1, under-dispersed above).
zeroGroups <- function(seed, nu, ng = 25, size = 6, zero = TRUE) {
  set.seed(seed)
  g <- rep(seq_len(ng), each = size)
  n <- length(g)
  x <- rnorm(n)
  z <- rbinom(n, 1, 0.5)
  mu <- exp(0.9 + 0.4 * x + rnorm(ng, 0, 0.6)[g])
  y <- rcomp(n, mu = mu, nu = nu)
  if (zero) y[runif(n) < plogis(-0.8 + 0.9 * z)] <- 0
  data.frame(y = y, x = x, z = z, g = g)
}

zeroFits <- local({
  cache <- new.env()
  function(name) {
    if (is.null(cache[[name]])) {
      cache[[name]] <- switch(name,
        # over-dispersed, rate form, a covariate in the zero part
        rate25 = compreg(y ~ x + (1 | g), formulaZero = ~ z, data = zeroGroups(1, 0.6),
                         nAGQ = 25),
        # under-dispersed, mean form, dispersion covariates
        mean25 = compreg(y ~ x + (1 | g), formulaNu = ~ x, formulaZero = ~ 1,
                         data = zeroGroups(2, 2), param = "mean", nAGQ = 25),
        rate = compreg(y ~ x + (1 | g), formulaZero = ~ z, data = zeroGroups(1, 0.6)))
    }
    cache[[name]]
  }
})

test_that("zero-inflated quadrature fits equal the per-group integrals, at their maximum", {
  skip_on_cran()
  for (name in c("rate25", "mean25")) {
    fit <- zeroFits(name)
    expect_true(fit$converged, label = name)
    at <- mixedReference(fit)
    expect_equal(fit$loglik, at, tolerance = 1e-6 / abs(at), label = name)
    # no parameter, moved a small step either way, raises the integral
    k <- length(coef(fit)) + 1L
    for (j in seq_len(k)) for (h in c(-1e-3, 1e-3)) {
      shift <- numeric(k)
      shift[j] <- h
      expect_lte(mixedReference(fit, shift = shift), at + 1e-9,
                 label = sprintf("%s, parameter %d moved by %g", name, j, h))
    }
  }
})

test_that("the zero-inflated Laplace approximation equals independent Laplace evaluations", {
  skip_on_cran()
  # one grouping factor: optimize() per group and a second difference
  fit <- zeroFits("rate")
  expect_true(fit$converged)
  expect_equal(fit$loglik, mixedReference(fit, laplaceLoglik), tolerance = 1e-7)
  # crossed factors, where the zeros' negative curvatures enter the sparse
  # factorisation: a dense Newton reference with the observed curvature
  d <- zeroGroups(4, 0.8, ng = 12, size = 10)
  d$h <- rep(1:8, length.out = nrow(d))
  crossed <- compreg(y ~ x + (1 | g) + (1 | h), formulaZero = ~ z, data = d)
  expect_true(crossed$converged)
  cf <- coef(crossed)
  vc <- VarCorr(crossed)
  design <- refJoinTerms(refTermDesign(factor(d$g), matrix(1, nrow(d), 1), vc$g),
                         refTermDesign(factor(d$h), matrix(1, nrow(d), 1), vc$h))
  ref <- refLaplaceGeneral(d$y, cf[["(Intercept)"]] + cf[["x"]] * d$x,
                           rep(exp(cf[["nu:(Intercept)"]]), nrow(d)), design$Z, design$G,
                           zprob = plogis(cf[["zero:(Intercept)"]] + cf[["zero:z"]] * d$z))
  expect_equal(crossed$loglik, c(ref), tolerance = 1e-7)
})

test_that("an independent maximisation of the integrals finds the same zero-inflated fit", {
  skip_on_cran()
  fit <- compreg(y ~ x + (1 | g), formulaZero = ~ 1, data = zeroGroups(6, 0.7, ng = 15),
                 nAGQ = 25)
  expect_true(fit$converged)
  par0 <- c(coef(fit), log(fit$theta[[1L]]))
  # started a little away from the fit's estimates
  o <- optim(par0 + 0.05, function(p) -mixedReference(fit, shift = p - par0),
             method = "BFGS", control = list(reltol = 1e-12))
  expect_lte(-o$value, fit$loglik + 1e-6)
  expect_equal(unname(o$par), unname(par0), tolerance = 2e-3)
})

test_that("without an excess of zeros the zero part runs to zprob = 0, the plain mixed fit", {
  skip_on_cran()
  plainData <- zeroGroups(5, 1.5, zero = FALSE)
  noZeros <- transform(plainData, y = y + 1)
  for (d in list(plainData, noZeros)) {
    expect_warning(fit <- compreg(y ~ x + (1 | g), formulaZero = ~ z, data = d),
                   "boundary zprob = 0")
    plain <- compreg(y ~ x + (1 | g), data = d)
    expect_true(fit$converged)
    expect_identical(fit$zeroBoundary, "all")
    expect_identical(unname(coef(fit)[c("zero:(Intercept)", "zero:z")]), c(-Inf, NA))
    expect_equal(fit$loglik, plain$loglik, tolerance = 1e-8)
    expect_equal(fixef(fit), fixef(plain), tolerance = 1e-5)
    expect_identical(unname(predict(fit, d[1:3, ], type = "zero")), c(0, 0, 0))
    expect_equal(fitted(fit), fitted(plain), tolerance = 1e-5)
  }
})

test_that("the methods of a zero-inflated mixed fit carry the zero part", {
  skip_on_cran()
  fit <- zeroFits("rate")
  d <- zeroGroups(1, 0.6)
  pi <- predict(fit, type = "zero")
  expect_equal(unname(pi), plogis(coef(fit)[["zero:(Intercept)"]] + coef(fit)[["zero:z"]] * d$z))
  # the mean of the count given the modes: (1 - zprob) times the CMP mean
  cmpMean <- ecomp(exp(unname(fit$linear.predictors)), fit$nu)
  expect_equal(unname(fitted(fit)), (1 - unname(pi)) * cmpMean, tolerance = 1e-10)
  expect_equal(predict(fit, d, type = "response"), fitted(fit), tolerance = 1e-10)
  expect_equal(predict(fit, d, type = "zero"), pi)
  # at the population level only the count part changes
  pop <- predict(fit, d, type = "response", re.form = NA)
  expect_equal(unname(pop), (1 - unname(pi)) * ecomp(exp(unname(fit$eta.fixed)), fit$nu),
               tolerance = 1e-10)
  plain <- compreg(y ~ x + (1 | g), data = zeroGroups(1, 0.6, zero = FALSE))
  expect_error(predict(plain, type = "zero"), "formulaZero")
  # the fitted masses and tails are those of dzicomp and pzicomp
  r <- residuals(fit, "pearson")
  expect_equal(unname(r), unname((d$y - fitted(fit)) / sqrt(fit$variance)))
  expect_true(all(is.finite(residuals(fit, "deviance"))))
  # simulations draw structural zeros, reproducibly
  s1 <- simulate(fit, nsim = 20, seed = 3)
  expect_identical(s1, simulate(fit, nsim = 20, seed = 3))
  plainSim <- simulate(plain, nsim = 20, seed = 3)
  expect_gt(mean(as.matrix(s1) == 0), mean(as.matrix(plainSim) == 0) + 0.1)
  expect_output(print(summary(fit)), "Zero-inflation coefficients")
  expect_output(print(fit), "Zero-inflation coefficients")
  ci <- confint(fit)
  expect_true(all(c("zero:(Intercept)", "zero:z", "sd:g:(Intercept)") %in% rownames(ci)))
  # the profile of the standard deviation refits the zero part along with the rest
  prof <- confint(fit, "sd:g:(Intercept)", method = "profile")
  expect_true(prof[1] < fit$theta[[1L]] && fit$theta[[1L]] < prof[2])
  # at the upper limit the independent Laplace evaluation, maximised over the
  # other parameters by optim(), is the maximum less qchisq(0.95, 1) / 2
  par0 <- c(coef(fit), log(fit$theta[[1L]]))
  k <- length(par0)
  o <- suppressWarnings(optim(par0[-k], function(rest)
    -mixedReference(fit, laplaceLoglik, shift = c(rest, log(prof[2])) - par0), method = "BFGS"))
  expect_equal(fit$loglik + o$value, qchisq(0.95, 1) / 2, tolerance = 1e-4)
  expect_equal(attr(logLik(fit), "df"), 6)
  # the test of the random effects is against the zero-inflated fit without them
  fixed <- compreg(y ~ x, formulaZero = ~ z, data = d)
  expect_equal(fit$fixedLoglik, fixed$loglik, tolerance = 1e-8)
  # the tidy forms and emmeans read the zero part
  skip_if_not_installed("generics")
  td <- generics::tidy(fit)
  zr <- td[td$component == "zero", ]
  expect_equal(zr$estimate, unname(coef(fit)[c("zero:(Intercept)", "zero:z")]))
  expect_equal(zr$std.error, unname(sqrt(diag(vcov(fit)))[4:5]))
  skip_if_not_installed("emmeans")
  em <- summary(emmeans::emmeans(fit, ~ z, mode = "zero", at = list(z = c(0, 1))))
  expect_equal(em$emmean, coef(fit)[["zero:(Intercept)"]] + c(0, 1) * coef(fit)[["zero:z"]])
})

test_that("counts that are all 0 are told, in mixed fits with and without a zero part", {
  skip_on_cran()
  d <- zeroGroups(7, 1, ng = 10, size = 4)
  d$y <- 0
  fits <- list(zero = quote(compreg(y ~ x + (1 | g), formulaZero = ~ 1, data = d)),
               plain = quote(compreg(y ~ x + (1 | g), data = d)))
  for (nm in names(fits)) {
    expect_warning(fit <- eval(fits[[nm]]), "every count is 0", label = nm)
    expect_false(fit$converged, label = nm)
    expect_true(all(is.na(fit$vcov)), label = nm)
    expect_lt(abs(fit$loglik), 1e-6, label = nm)
  }
})

test_that("data too thin for the model end in a fit or an error of the fitter's own", {
  skip_on_cran()
  # one count of 1 among 15 rows: the zero-inflated start's scoring met
  # non-finite information here, and stopped inside eigen()
  d <- data.frame(y = c(rep(0, 7), 1, rep(0, 7)),
                  x = c(0.75, -0.65, -0.99, 2.02, -0.78, -0.01, -0.18, -0.2, 0.34, -1.48,
                        0.94, 1.58, 0.74, 0.2, -1.51),
                  z = c(0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0), g = rep(1:5, each = 3))
  res <- tryCatch(suppressWarnings(compreg(y ~ x + (1 | g), formulaZero = ~ z, data = d,
                                           param = "mean", nAGQ = 9)),
                  error = function(e) e)
  if (inherits(res, "error")) {
    expect_match(conditionMessage(res), "^compreg: ")
  } else {
    expect_true(is.finite(res$loglik) && res$loglik <= 0)
  }
})
