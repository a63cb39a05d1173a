# CMP regression: the maximum-likelihood fit, its score and information,
# the refusals, and the methods of the fitted object.

test_that("the log-likelihood is the sum of the log masses, also truncated", {
  # Every count is below 30 and Z(lam, nu) up to j = 30 is a finite double
  # here, so the direct mass function checks the likelihood independently.
  fit <- compreg(broken ~ transfers, data = freight, maxTerm = 30)
  expect_true(fit$converged)
  direct <- dcomp(freight$broken, fit$lambda, fit$nu, maxTerm = 30, log = TRUE)
  expect_equal(fit$loglik, sum(direct), tolerance = 1e-12)
  expect_equal(unname(fitted(fit)),
               unname(ycomp(fit$lambda, fit$nu, 30) / zcomp(fit$lambda, fit$nu, 30)),
               tolerance = 1e-12)
})

test_that("Poisson data give nu near 1 and the Poisson coefficients", {
  set.seed(7)
  n <- 2000
  x <- runif(n, -1, 1)
  y <- rpois(n, exp(1 + 0.6 * x))
  fit <- compreg(y ~ x)
  g <- glm(y ~ x, family = poisson)
  se <- sqrt(diag(vcov(fit)))
  expect_true(fit$converged)
  expect_lt(abs(coef(fit)[["nu:(Intercept)"]]), 2 * se[[3]])
  expect_lt(max(abs(coef(fit)[1:2] - coef(g)) / se[1:2]), 2)
  expect_lt(max(abs(fitted(fit) / fitted(g) - 1)), 0.01)
  expect_gte(fit$loglik, as.numeric(logLik(g)))
  # without dispersion coefficients nu is 1: the Poisson regression itself
  pois <- compreg(y ~ x, ~ 0)
  expect_equal(coef(pois), coef(g), tolerance = 1e-8)
  expect_equal(pois$loglik, as.numeric(logLik(g)), tolerance = 1e-12)
})

test_that("bad data are refused with a clear error", {
  f <- freight
  with <- function(col, i, value) {
    f[[col]][i] <- value
    f
  }
  f$twice <- 2 * f$transfers
  f$zero <- 0
  f$off <- 0
  refusal <- function(formula, formulaNu, data, weights, maxTerm, error)
    list(formula = formula, formulaNu = formulaNu, data = data, weights = weights,
         maxTerm = maxTerm, error = error)
  cases <- list(
    refusal(broken ~ transfers, ~ 1, with("broken", 3, 2.5), NULL, Inf, "whole counts: found 2.5"),
    refusal(broken ~ transfers, ~ 1, with("broken", 3, -1), NULL, Inf,
            "must not be negative: found -1"),
    refusal(broken ~ transfers, ~ 1, with("broken", 3, Inf), NULL, Inf, "whole counts: found Inf"),
    refusal(factor(broken) ~ transfers, ~ 1, f, NULL, Inf, "numeric vector of counts"),
    refusal(broken ~ transfers, ~ 1, with("transfers", 2, Inf), NULL, Inf,
         "non-finite values in the model matrix of 'formula', column transfers"),
    refusal(broken ~ 1, ~ transfers, with("transfers", 2, -Inf), NULL, Inf,
         "model matrix of 'formulaNu', column transfers"),
    refusal(broken ~ transfers + twice, ~ 1, f, NULL, Inf,
         "'formula' is not of full rank: twice is aliased"),
    refusal(broken ~ transfers, ~ transfers + twice, f, NULL, Inf,
         "'formulaNu' is not of full rank: twice is aliased"),
    refusal(broken ~ transfers, ~ 0 + zero, f, NULL, Inf,
         "'formulaNu' is not of full rank: zero is aliased"),
    refusal(broken ~ transfers, ~ 1, f, -(1:10), Inf, "'weights' must be finite and non-negative"),
    refusal(broken ~ transfers, ~ 1, f, c(1, Inf, rep(1, 8)), Inf,
            "'weights' must be finite and non-negative"),
    refusal(broken ~ transfers + offset(off), ~ 1, with("off", 4, -Inf), NULL, Inf,
            "the offset must be finite"),
    refusal(broken ~ transfers, ~ 1, f, rep(0, 10), Inf, "no observations with a positive weight"),
    refusal(broken ~ transfers, ~ 1, f, NULL, 20, "counts above maxTerm = 20: found 22"),
    refusal(broken ~ transfers, ~ 1, f, NULL, -1, "'maxTerm' must be Inf or a non-negative"),
    refusal(broken ~ transfers, ~ 1, f, NULL, NA, "'maxTerm' must not be NA"),
    refusal(~ transfers, ~ 1, f, NULL, Inf, "'formula' must be a two-sided formula"),
    refusal(broken ~ transfers, broken ~ 1, f, NULL, Inf, "'formulaNu' must be a one-sided"),
    refusal(broken ~ transfers, ~ offset(transfers), f, NULL, Inf, "must not contain offset")
  )
  for (case in cases)
    expect_error(compreg(case$formula, case$formulaNu, data = case$data, weights = case$weights,
                         maxTerm = case$maxTerm),
                 case$error, fixed = TRUE, label = case$error)
  expect_error(compreg(broken ~ transfers, data = f, control = list(tol = 1)),
               "unknown 'control' entries: tol")
  # the rank is judged on the rows that count: a column that is only
  # non-zero where the weight is 0 is aliased
  f$only1 <- c(1, rep(0, 9))
  expect_error(compreg(broken ~ transfers + only1, data = f, weights = c(0, rep(1, 9))),
               "only1 is aliased")
})

test_that("a fit that has not converged is returned with a warning", {
  expect_warning(fit <- compreg(broken ~ transfers, data = freight, control = list(maxit = 1)),
                 "no convergence in 1 steps")
  expect_false(fit$converged)
  expect_identical(fit$iter, 1L)
  expect_output(print(summary(fit)), "NOT converged after 1")
})

test_that("weights, offsets, subsets and missing values enter as in glm()", {
  base <- compreg(broken ~ transfers, data = freight)
  twice <- compreg(broken ~ transfers, data = freight, weights = rep(2, 10))
  stacked <- compreg(broken ~ transfers, data = rbind(freight, freight))
  expect_equal(coef(twice), coef(stacked), tolerance = 1e-8)
  expect_equal(twice$loglik, stacked$loglik, tolerance = 1e-12)
  expect_equal(vcov(twice), vcov(stacked), tolerance = 1e-6)
  expect_equal(coef(twice), coef(base), tolerance = 1e-8)
  # only relative weights matter, also when they are far below 1
  tiny <- compreg(broken ~ transfers, data = freight, weights = rep(0.01, 10))
  expect_true(tiny$converged)
  expect_equal(coef(tiny), coef(base), tolerance = 1e-8)
  # a zero weight drops the row from the likelihood but not from fitted()
  w <- c(0, rep(1, 9))
  dropped <- compreg(broken ~ transfers, data = freight, weights = w)
  expect_equal(coef(dropped), coef(compreg(broken ~ transfers, data = freight[-1, ])),
               tolerance = 1e-8)
  expect_identical(c(nobs(dropped), length(fitted(dropped))), c(9L, 10L))
  expect_identical(attr(logLik(dropped), "nobs"), 9L)
  # an offset given as an argument or as a term is the same model, also
  # when predicting at new data
  byArg <- compreg(broken ~ transfers, data = freight, offset = log(transfers + 1))
  byTerm <- compreg(broken ~ transfers + offset(log(transfers + 1)), data = freight)
  expect_equal(coef(byArg), coef(byTerm))
  nd <- data.frame(transfers = c(0, 4))
  expect_equal(predict(byArg, nd), predict(byTerm, nd))
  expect_equal(predict(byArg, nd), log(c(1, 5)) + drop(cbind(1, c(0, 4)) %*% coef(byArg)[1:2]),
               ignore_attr = TRUE)
  f <- freight
  f$transfers[2] <- NA
  expect_identical(nobs(compreg(broken ~ transfers, data = f)), 9L)
  expect_identical(nobs(compreg(broken ~ transfers, data = freight, subset = transfers < 3)), 9L)
})

test_that("the model frame is model.frame()'s under every na.action", {
  # compreg() first makes the frame with na.pass and keeps it when no row
  # has an NA and R's own na.actions would leave it as it is; each case is
  # checked against stats::model.frame() itself, with the random numbers
  # that the formula draws
  set.seed(5)
  clean <- data.frame(y = rpois(30, 3), x = rnorm(30), g = gl(3, 10))
  holes <- clean
  holes$x[c(4, 9)] <- NA
  flagged <- clean
  attr(flagged, "na.action") <- stats::na.fail
  dropLarge <- function(d) d[d$y <= 3, , drop = FALSE]
  frameCall <- function(formula, data, ...)
    as.call(c(list(quote(stats::model.frame), formula = formula, data = data),
              list(...), drop.unused.levels = TRUE))
  cases <- list(
    list(quote(clean), NULL), list(quote(holes), NULL),
    list(quote(holes), quote(na.exclude)), list(quote(clean), quote(na.exclude)),
    list(quote(clean), "na.omit"), list(quote(clean), quote(na.fail)),
    list(quote(holes), quote(na.fail)), list(quote(clean), quote(dropLarge)),
    list(quote(holes), quote(dropLarge)), list(quote(flagged), NULL))
  for (option in c("na.omit", "na.exclude", "na.fail")) for (case in cases)
    for (formula in list(y ~ x + g, y ~ jitter(x) + g)) {
      args <- if (is.null(case[[2]])) list() else list(na.action = case[[2]])
      call <- do.call(frameCall, c(list(formula, case[[1]]), args))
      label <- paste(option, deparse1(call))
      old <- options(na.action = option)
      set.seed(1)
      got <- tryCatch(Tevarin:::modelFrame(call, environment(), eval(case[[1]])),
                      error = conditionMessage)
      seedGot <- .Random.seed
      set.seed(1)
      want <- tryCatch(eval(call), error = conditionMessage)
      options(old)
      expect_identical(got, want, label = label)
      expect_identical(seedGot, .Random.seed, label = label)
    }
  # end to end: the rows that a custom na.action drops stay dropped
  expect_identical(nobs(compreg(y ~ x, data = clean, na.action = dropLarge)),
                   sum(clean$y <= 3))
})

test_that("fitted values, residuals and predictions agree with the model", {
  fit <- compreg(broken ~ transfers, ~ transfers, data = freight)
  cf <- coef(fit)
  X <- model.matrix(~ transfers, freight)
  eta <- drop(X %*% cf[1:2])
  nu <- exp(drop(X %*% cf[3:4]))
  m <- Tevarin:::cmpMoments(exp(eta), nu)
  expect_equal(unname(fitted(fit)), m$mean)
  expect_equal(unname(residuals(fit, "response")), freight$broken - m$mean)
  expect_equal(unname(residuals(fit, "pearson")), (freight$broken - m$mean) / sqrt(m$var))
  types <- c("link", "response", "lambda", "nu")
  expected <- list(eta, m$mean, exp(eta), nu)
  for (i in seq_along(types)) {
    expect_equal(predict(fit, type = types[i]), expected[[i]], ignore_attr = TRUE, label = types[i])
    expect_equal(predict(fit, freight, type = types[i]), predict(fit, type = types[i]),
                 label = types[i])
  }
  # factors keep their levels and contrasts at new data
  ff <- freight
  ff$route <- factor(ifelse(ff$transfers > 1, "long", "short"), levels = c("short", "long"))
  fac <- compreg(broken ~ route, data = ff)
  expect_equal(predict(fac, data.frame(route = "long"), type = "response"),
               predict(fac, type = "response")[3], ignore_attr = TRUE)
})

test_that("summary and print report the coefficients, nu and the fit", {
  fit <- compreg(broken ~ transfers, data = freight)
  s <- summary(fit)
  se <- sqrt(diag(vcov(fit)))
  expect_identical(s$coefficients[, "z value"], coef(fit) / se)
  expect_identical(s$coefficients[, "Pr(>|z|)"], 2 * pnorm(-abs(coef(fit) / se)))
  expect_identical(s$nu, c(Estimate = exp(coef(fit)[[3]]), `Std. Error` = exp(coef(fit)[[3]]) * se[[3]]))
  out <- capture.output(print(s))
  expect_true(any(grepl("^nu = 5.782 \\(std. error 2.59", out)))
  expect_true(any(grepl("Log-likelihood: -18.6449 on 3 Df", out)))
  expect_output(print(fit), "nu = 5.782")
  # nu is reported on its own scale only when it is one constant
  expect_null(summary(compreg(broken ~ transfers, ~ transfers, data = freight))$nu)
})

# Reference maxima, each checked against an independent maximisation
# (optim of the summed log masses; the geometric case by its closed-form
# likelihood): rate coefficients, log nu, logLik, and whether the maximum
# lies at the boundary nu = 0.
quine <- if (requireNamespace("MASS", quietly = TRUE)) MASS::quine
overDispersed <- local({
  set.seed(1)
  d <- data.frame(x = rnorm(200))
  d$y <- rnbinom(200, size = 0.5, mu = exp(1.5 + 0.3 * d$x))
  d
})
largeCounts <- local({
  set.seed(5)
  d <- data.frame(x = rnorm(400))
  d$y <- qcomp(runif(400), exp(17 + 0.1 * d$x), 2, maxTerm = Inf, method = "logspace")
  d
})
references <- list(
  list("freight, rate", broken ~ transfers, freight, "rate",
       c(13.8248, 1.48384), 1.75473, -18.64489, FALSE),
  list("freight, mean", broken ~ transfers, freight, "mean",
       c(2.353380, 0.263542), 1.746321, -18.679827, FALSE),
  list("quine, rate", Days ~ Eth + Sex + Age + Lrn, quine, "rate",
       NULL, log(0.02376), -546.0158, FALSE),
  list("beyond the geometric", y ~ x, overDispersed, "rate",
       c(-0.20553, 0.06033), -Inf, -527.8746, TRUE)
)

test_that("the fit reaches each reference maximum", {
  for (r in references) {
    if (is.null(r[[3]])) next
    if (r[[8]]) {
      expect_warning(fit <- compreg(r[[2]], data = r[[3]], param = r[[4]]), "boundary nu = 0",
                     label = r[[1]])
    } else {
      expect_no_warning(fit <- compreg(r[[2]], data = r[[3]], param = r[[4]]))
    }
    expect_true(fit$converged, label = r[[1]])
    expect_lt(abs(fit$loglik - r[[7]]), 1e-4, label = r[[1]])
    cf <- coef(fit)
    if (!is.null(r[[5]])) {
      b <- cf[seq_along(r[[5]])]
      expect_lt(max(abs(b - r[[5]]) / pmax(1, abs(r[[5]]))), 1e-3, label = r[[1]])
    }
    lognu <- cf[["nu:(Intercept)"]]
    if (is.finite(r[[6]])) {
      expect_lt(abs(lognu - r[[6]]) / max(1, abs(r[[6]])), 1e-3, label = r[[1]])
    } else {
      expect_identical(lognu, -Inf, label = r[[1]])
      expect_true(fit$boundary, label = r[[1]])
      expect_true(is.na(sqrt(diag(vcov(fit)))[["nu:(Intercept)"]]), label = r[[1]])
      expect_identical(unname(predict(fit, type = "nu")), rep(0, nrow(r[[3]])), label = r[[1]])
      # the limit's log-likelihood: the geometric regression itself
      lam <- fit$lambda
      expect_equal(fit$loglik, sum(r[[3]]$y * log(lam) + log1p(-lam)), tolerance = 1e-12)
    }
  }
})

test_that("counts in the thousands converge with the default control", {
  expect_no_warning(fit <- compreg(y ~ x, data = largeCounts))
  expect_true(fit$converged)
  expect_gte(fit$loglik, -2120.70 - 1e-4)
  expect_equal(exp(coef(fit)[[3]]), 2, tolerance = 0.1)
})

test_that("the freight maxima agree with an independent optim()", {
  X <- model.matrix(~ transfers, freight)
  y <- freight$broken
  rateOfMean <- function(mu, nu) vapply(mu, function(m) uniroot(function(l)
    ecomp(exp(l), nu, Inf, method = "logspace") - m, c(-30, 30), tol = 1e-13)$root, 0)
  # optim() may wander where a series cannot be summed: -1e10 there
  safe <- function(f) function(th) tryCatch(f(th), error = function(e) -1e10)
  ll <- list(
    rate = safe(function(th) sum(dcomp(y, exp(drop(X %*% th[1:2])), exp(th[3]), Inf,
                                       log = TRUE, method = "logspace"))),
    mean = safe(function(th) sum(dcomp(y, exp(rateOfMean(exp(drop(X %*% th[1:2])), exp(th[3]))),
                                       exp(th[3]), Inf, log = TRUE, method = "logspace"))))
  for (param in names(ll)) {
    fit <- compreg(broken ~ transfers, data = freight, param = param)
    o <- optim(unname(coef(fit)) + c(0.2, -0.05, 0.1), function(th) -ll[[param]](th),
               method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
    expect_gte(fit$loglik, -o$value - 1e-9)
    expect_equal(fit$loglik, ll[[param]](unname(coef(fit))), tolerance = 1e-12)
    se <- sqrt(diag(vcov(fit)))
    # optim() stops on the flat ridge of the rate form within 0.01 standard errors
    expect_lt(max(abs(o$par - coef(fit)) / se), 0.01, label = param)
  }
})

test_that("a large fit starts from the maximum of every k-th row, and ends at the maximum", {
  # 33000 rows: more than four samples of 8192, so every 33000 %/% 8192 =
  # 4th row, taken in each block from its first row; with blocks of 10000
  # rows (each starting at a row 1 mod 4) that is the same sample
  set.seed(4)
  n <- 33000
  d <- data.frame(x = rnorm(n))
  d$y <- qcomp(runif(n), exp(0.5 + 0.4 * d$x), 1.5, maxTerm = Inf, method = "logspace")
  X <- cbind(1, d$x)
  for (param in c("rate", "mean")) {
    # (the sample's fit stops at a score statistic of 0.01)
    sample <- compreg(y ~ x, data = d[seq(1, n, by = 4), ], param = param,
                      control = list(epsilon = 0.01))
    for (rows in c(65536, 10000)) {
      shards <- Tevarin:::makeShards(X, X[, 1, drop = FALSE], d$y, rep(1, n), rep(0, n), rows)
      model <- list(param = param, p = 2L, q = 1L, maxTerm = Inf, constNu = TRUE)
      s <- Tevarin:::singleStart(shards, model, Tevarin:::compregControl(list()))
      expect_equal(s$theta, c(coef(sample)[1:2], exp(coef(sample)[[3]])), tolerance = 1e-12,
                   ignore_attr = TRUE, label = paste(param, rows))
      expect_equal(s$at$ll, Tevarin:::compregSums(s$theta, shards, modifyList(model,
                   list(scale = "nu")))$ll, tolerance = 1e-14)
    }
    fit <- compreg(y ~ x, data = d, param = param)
    far <- compreg(y ~ x, data = d, param = param, start = c(0, 0, 0))
    expect_true(fit$converged)
    expect_equal(fit$loglik, far$loglik, tolerance = 1e-12, label = param)
    expect_lt(max(abs(coef(fit) - coef(far)) / sqrt(diag(vcov(fit)))), 1e-4)
  }
})

test_that("the grid guesses rates near the roots, whatever it already holds", {
  set.seed(6)
  eta <- runif(8000, -1, 2)
  for (nu in c(0.3, 1.5, 3)) {
    cache <- new.env(parent = emptyenv())
    g <- Tevarin:::rateGuess(eta, nu, Inf, cache, FALSE)
    expect_lt(max(abs(log(ecomp(exp(g), nu, Inf, method = "logspace")) - eta)), 1e-12,
              label = paste("nu", nu))
    # a cache filled by other rows first gives the same guesses
    filled <- new.env(parent = emptyenv())
    part <- Tevarin:::rateGuess(eta[eta < 0.5], nu, Inf, filled, FALSE)
    expect_identical(part, g[eta < 0.5])
    expect_identical(Tevarin:::rateGuess(eta, nu, Inf, filled, FALSE), g)
  }
  # rows spread over more grid points than they are worth: no guesses
  expect_null(Tevarin:::rateGuess(c(-2, 0, 3), 1.5, Inf, new.env(), FALSE))
})

test_that("the moments of a large block from the grid are those of the sums", {
  # (dispersion, range of log lam, whether the grid must serve); near the
  # geometric limit (lam -> 1 at a small nu) the moments bend too fast for
  # the grid, which then declines or stays within its tolerances
  cases <- list(list(0.6, c(-1, 2), TRUE), list(1.5, c(-2, 4), TRUE), list(1, c(-1, 1), TRUE),
                list(8, c(0, 8), TRUE), list(0.05, c(-2, -0.001), FALSE),
                list(0.3, c(-6, 0), TRUE), list(0.3, c(-6, 1), FALSE))
  tol <- c(logZ = 1e-13, mean = 2e-11, var = 1e-8, meanLogFact = 2e-11, varLogFact = 1e-8,
           covLogFact = 1e-8)
  set.seed(12)
  for (case in cases) {
    label <- sprintf("nu = %g", case[[1]])
    eta <- runif(40000, case[[2]][1], case[[2]][2])
    nu <- rep(case[[1]], length(eta))
    got <- Tevarin:::momentGrid(eta, nu, Inf, new.env(parent = emptyenv()))
    if (case[[3]]) expect_false(is.null(got), label = label)
    if (is.null(got)) next
    want <- Tevarin:::cmpMoments(exp(eta), nu)
    for (f in names(tol))
      expect_lt(max(abs(got[[f]] - want[[f]]) / (1 + abs(want[[f]]))), tol[[f]],
                label = paste(label, f))
  }
  # the mean form: the rates of the means exp(eta), and the moments there
  # (log Z by the cubic interpolant)
  tol[["logZ"]] <- 2e-12
  for (nu in c(0.6, 1.5, 4)) {
    eta <- runif(40000, -1, 2)
    got <- Tevarin:::momentGrid(eta, rep(nu, 40000), Inf, new.env(parent = emptyenv()), "mean")
    expect_false(is.null(got), label = paste("mean form", nu))
    want <- Tevarin:::rateForMean(exp(eta), rep(nu, 40000), Inf)
    expect_lt(max(abs(got$loglam - want$loglam) / (1 + abs(want$loglam))), 2e-12)
    for (f in names(tol))
      expect_lt(max(abs(got$mom[[f]] - want$mom[[f]]) / (1 + abs(want$mom[[f]]))), tol[[f]],
                label = paste("mean form", nu, f))
  }
  # declined: too few rows, dispersions that differ, a truncated series
  eta <- runif(20000, -1, 1)
  grid <- function(...) Tevarin:::momentGrid(..., cache = new.env(parent = emptyenv()))
  expect_null(grid(eta[1:4000], rep(1.2, 4000), Inf))
  expect_null(grid(eta, rep(c(1.2, 1.3), 10000), Inf))
  expect_null(grid(eta, rep(1.2, 20000), 50))
  # a fit on blocks too small for the grid (every row's moments summed)
  # ends where the fit on large blocks does
  set.seed(13)
  d <- data.frame(x = rnorm(40000), g = rbinom(40000, 1, 0.5))
  d$y <- rcomp(40000, mu = exp(1 + 0.3 * d$x - 0.5 * d$g), nu = 0.6)
  for (param in c("rate", "mean")) {
    fit <- compreg(y ~ x + g, data = d, param = param)
    summed <- compreg(y ~ x + g, data = d, param = param, control = list(blockRows = 4000))
    expect_true(fit$converged)
    expect_equal(fit$loglik, summed$loglik, tolerance = 1e-13, label = param)
    expect_equal(coef(fit), coef(summed), tolerance = 1e-9, label = param)
    expect_equal(vcov(fit), vcov(summed), tolerance = 1e-8, label = param)
    expect_equal(fit$variance, summed$variance, tolerance = 1e-9, label = param)
    expect_equal(fit$lambda, summed$lambda, tolerance = 1e-11, label = param)
  }
})

test_that("the score is the gradient and the information its derivative", {
  # Away from the optimum, with a dispersion covariate and an offset, so
  # that every block is exercised; the rate form's matrix is minus the
  # Hessian, the mean form's the expected information (checked against
  # the outer product of the scores of simulated responses).
  X <- model.matrix(~ transfers, freight)
  shard <- Tevarin:::makeShards(X, X, freight$broken, rep(1, 10), rep(0.3, 10))[[1]]
  theta <- c(1.2, 0.12, 0.4, 0.1)
  at <- function(th, param, s = shard)
    Tevarin:::compregShard(s, th[1:2], th[3:4], param, "log", Inf)
  h <- 1e-5
  shifted <- function(k, d, param) {
    th <- theta
    th[k] <- th[k] + d
    at(th, param)
  }
  for (param in c("rate", "mean")) {
    a <- at(theta, param)
    fd <- vapply(1:4, function(k) (shifted(k, h, param)$ll - shifted(k, -h, param)$ll) / (2 * h), 0)
    expect_equal(a$score, fd, tolerance = 1e-7, label = param, ignore_attr = TRUE)
  }
  a <- at(theta, "rate")
  hess <- vapply(1:4, function(k) (shifted(k, h, "rate")$score - shifted(k, -h, "rate")$score) /
                   (2 * h), numeric(4))
  expect_equal(-hess, a$neg, tolerance = 1e-6, ignore_attr = TRUE)
  # the expected information of the mean form: the mean of score' score
  set.seed(3)
  eta <- 0.3 + drop(X %*% theta[1:2])
  nu <- exp(drop(X %*% theta[3:4]))
  lam <- exp(Tevarin:::rateForMean(exp(eta), nu, Inf)$loglam)
  outer <- matrix(0, 4, 4)
  sims <- 4000
  for (i in seq_len(sims)) {
    s <- shard
    s$y <- qcomp(runif(10), lam, nu, Inf, method = "logspace")
    s$lfy <- lgamma(s$y + 1)
    sc <- at(theta, "mean", s)$score
    outer <- outer + tcrossprod(sc) / sims
  }
  info <- at(theta, "mean")$neg
  expect_lt(max(abs(outer - info) / sqrt(outer(diag(info), diag(info)))), 0.08)
})

test_that("a dispersion covariate never lowers the maximum", {
  cases <- list(list(broken ~ transfers, ~ transfers, freight),
                list(Days ~ Eth + Age, ~ Sex, quine))
  for (case in cases) {
    if (is.null(case[[3]])) next
    for (param in c("rate", "mean")) {
      one <- compreg(case[[1]], data = case[[3]], param = param)
      two <- compreg(case[[1]], case[[2]], data = case[[3]], param = param)
      expect_true(two$converged)
      expect_gte(two$loglik, one$loglik - 1e-8)
      # the same maximum from its own estimates, and from the other
      # side of nu = 1
      again <- compreg(case[[1]], case[[2]], data = case[[3]], param = param,
                       start = coef(two) * 0.9)
      expect_equal(again$loglik, two$loglik, tolerance = 1e-9)
      expect_equal(coef(again), coef(two), tolerance = 1e-4)
    }
  }
})

test_that("nu can reach 0 for one level of a factor only", {
  set.seed(2)
  d <- data.frame(g = factor(rep(c("a", "b"), each = 150)), x = rnorm(300))
  d$y <- ifelse(d$g == "a", rpois(300, exp(1 + 0.3 * d$x)),
                rnbinom(300, size = 0.4, mu = exp(1 + 0.3 * d$x)))
  expect_warning(fit <- compreg(y ~ x, ~ g, data = d), "nu:gb diverge")
  expect_true(fit$converged)
  expect_identical(fit$diverging, "nu:gb")
  expect_true(is.na(vcov(fit)["nu:gb", "nu:gb"]))
  # the supremum: nu = 0 for level b, the level a maximum at its own nu
  b <- d$g == "b"
  geo <- function(beta) {
    lam <- exp(beta[1] + beta[2] * d$x[b])
    if (any(lam >= 1)) return(-Inf)
    sum(d$y[b] * log(lam) + log1p(-lam))
  }
  ra <- function(th) sum(dcomp(d$y[!b], exp(th[1] + th[2] * d$x[!b]), exp(th[3]), Inf,
                               log = TRUE, method = "logspace"))
  joint <- function(th) {
    v <- geo(th[1:2]) + ra(th)
    if (is.finite(v)) v else -1e10
  }
  o <- optim(c(coef(fit)[1:2], coef(fit)[3]), function(th) -joint(th),
             control = list(reltol = 1e-14, maxit = 5000))
  expect_lt(abs(fit$loglik + o$value), 1e-4)
})

test_that("a diverging dispersion level is held while the others reach their maximum", {
  # quine's mean form with nu ~ Eth + Age: nu runs to 0 for age group F0,
  # along the direction -1 (intercept), +1 (F1, F2, F3) of the
  # coefficients of log nu.  The supremum -544.744399 is that of an
  # independent BFGS polish: F0's rows geometric with mean mu, the other
  # rows' log masses from dcomp() at the rates root-found from the sums of
  # their masses.
  expect_warning(fit <- compreg(Days ~ Eth + Sex + Age + Lrn, formulaNu = ~ Eth + Age,
                                data = MASS::quine, param = "mean"), "diverge")
  expect_true(fit$converged)
  expect_identical(fit$diverging, c("nu:(Intercept)", "nu:AgeF1", "nu:AgeF2", "nu:AgeF3"))
  expect_lt(abs(fit$loglik + 544.744399), 2e-6)
  # the coefficients that stay finite are at their own maximum: those of
  # log mu and nu:EthN, and the contrasts of log nu among F1, F2, F3
  s <- fit$score
  expect_lt(max(abs(s[c(1:7, 9)])), 1e-3)
  expect_lt(max(abs(s[10:12] - mean(s[10:12]))), 1e-3)
  expect_true(all(is.na(vcov(fit)[fit$diverging, fit$diverging])))
})

test_that("degenerate counts are told as the boundary they reach", {
  cases <- list(
    list("constant counts", y ~ 1, data.frame(y = rep(3, 50)), "certain", "nu -> Inf"),
    list("two rows, two counts", y ~ x, data.frame(y = c(2, 5), x = c(0, 1)), "certain",
         "nu -> Inf"),
    list("all zeros", y ~ 1, data.frame(y = rep(0, 20)), "zeros", "lam -> 0"),
    list("all zeros, a covariate", y ~ x, data.frame(y = rep(0, 20), x = 1:20), "zeros",
         "lam -> 0"))
  for (case in cases) for (param in c("rate", "mean")) {
    label <- paste(case[[1]], param)
    w <- character()
    fit <- withCallingHandlers(compreg(case[[2]], data = case[[3]], param = param),
                               warning = function(cond) {
                                 w <<- c(w, conditionMessage(cond))
                                 invokeRestart("muffleWarning")
                               })
    expect_length(w, 1L)
    expect_match(w, case[[5]], fixed = TRUE, label = label)
    expect_false(grepl("boundary nu = 0", w), label = label)
    expect_true(fit$converged, label = label)
    expect_identical(fit$degenerate, case[[4]], label = label)
    expect_false(fit$boundary, label = label)
    # the supremum of a likelihood of counts that one model can make
    # certain: every row's log mass near 0
    expect_gt(fit$loglik, -1e-6, label = label)
    expect_true(all(is.na(vcov(fit)[, "nu:(Intercept)"])), label = label)
  }
  expect_no_warning(compreg(y ~ 1, data = data.frame(y = c(rep(3, 49), 4))))
})

test_that("the mean form gets where the rate form does from hard starts", {
  # strongly over-dispersed huge counts: log mu is near linear in z at the
  # rate form's maximum, so the mean form reaches about its log-likelihood
  set.seed(5)
  z <- abs(rnorm(200))
  big <- data.frame(z = z, y = round(1e6 * (1 + 0.5 * z)))
  rate <- compreg(y ~ z, data = big)
  mean <- compreg(y ~ z, data = big, param = "mean")
  expect_true(mean$converged)
  expect_gt(mean$loglik, rate$loglik - 0.1)
  expect_equal(mean$loglik, sum(dcomp(big$y, mean$lambda, mean$nu, maxTerm = Inf, log = TRUE,
                                      method = "logspace")), tolerance = 1e-10)
  # a start whose means overflow: the fit goes on from one it can evaluate
  set.seed(4)
  d <- data.frame(x = rnorm(100))
  d$y <- rcomp(100, mu = exp(1 + 0.4 * d$x), nu = 0.8)
  fit <- compreg(y ~ x, data = d, param = "mean")
  from <- compreg(y ~ x, data = d, param = "mean", start = c(10, 10, 3))
  expect_true(from$converged)
  expect_equal(from$loglik, fit$loglik, tolerance = 1e-10)
  expect_equal(coef(from), coef(fit), tolerance = 1e-5)
})

test_that("start is checked and rescues nothing it should not change", {
  fit <- compreg(broken ~ transfers, data = freight)
  from <- compreg(broken ~ transfers, data = freight, start = c(0, 0, 0))
  expect_equal(coef(from), coef(fit), tolerance = 1e-6)
  for (bad in list(c(1, 2), c(1, NA, 0), "a", c(Inf, 0, 0)))
    expect_error(compreg(broken ~ transfers, data = freight, start = bad), "'start' must hold 3")
})

test_that("Wald intervals cover at their level", {
  skip_on_cran()
  # 200 data sets of 200 rows from known models, fitted in both forms
  set.seed(11)
  x <- rnorm(200)
  truth <- list(rate = c(0.8, 0.4), mean = c(1, 0.3))
  covered <- list()
  for (nu in c(0.3, 3)) for (param in c("rate", "mean")) {
    beta <- truth[[param]]
    lam <- if (param == "rate") exp(beta[1] + beta[2] * x)
           else exp(Tevarin:::rateForMean(exp(beta[1] + beta[2] * x), rep(nu, 200), Inf)$loglam)
    hits <- matrix(NA, 200, 3)
    for (s in 1:200) {
      y <- qcomp(runif(200), lam, nu, Inf, method = "logspace")
      fit <- compreg(y ~ x, param = param)
      ci <- confint(fit)
      hits[s, ] <- ci[, 1] <= c(beta, log(nu)) & c(beta, log(nu)) <= ci[, 2]
    }
    cover <- colMeans(hits)
    label <- sprintf("nu = %g, %s", nu, param)
    expect_true(all(cover >= 0.90 & cover <= 0.99), label = paste(label, toString(cover)))
  }
})
