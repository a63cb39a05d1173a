# CMP regression: the maximum-likelihood fit, its score and information,
# the refusals, and the methods of the fitted object.

# The data list that compregEval() takes, for all rows of unit weight.
evalData <- function(X, G, y, off = rep(0, length(y)))
  list(X = X, G = G, y = y, w = rep(1, length(y)), off = off, lfy = lgamma(y + 1))

test_that("the airfreight fit is the maximum-likelihood fit", {
  fit <- compreg(broken ~ transfers, data = freight)
  est <- c(13.825, 1.4838, 1.7547)
  se <- c(6.24, 0.689, 0.449)
  expect_true(fit$converged)
  expect_lt(abs(fit$loglik + 18.6449), 1e-4)
  expect_lt(max(abs(coef(fit) - est) / se), 0.01)
  expect_equal(unname(sqrt(diag(vcov(fit)))), se, tolerance = 0.01)
  expect_equal(exp(coef(fit)[["nu:(Intercept)"]]), 5.782, tolerance = 1e-3)
  # the score, recomputed at the estimates, vanishes
  d <- evalData(model.matrix(~ transfers, freight), matrix(1, 10, 1), freight$broken)
  at <- Tevarin:::compregEval(unname(coef(fit)), d, Inf)
  expect_lt(max(abs(at$score)), 1e-6)
  expect_identical(at$ll, fit$loglik)
  # the Poisson fit it started from, and the likelihood-ratio test of nu = 1
  expect_lt(abs(fit$poisson$loglik + 23.1973), 1e-4)
  expect_equal(fit$poisson$loglik,
               as.numeric(logLik(glm(broken ~ transfers, poisson, freight))))
  a <- anova(fit)
  expect_equal(a[["LR stat"]][2], 2 * (fit$loglik - fit$poisson$loglik))
  expect_equal(a[["Chi Df"]][2], 1)
  expect_equal(a[["Pr(>Chi)"]][2], pchisq(a[["LR stat"]][2], 1, lower.tail = FALSE))
  expect_identical(c(AIC(fit), BIC(fit)),
                   c(-2 * fit$loglik + 6, -2 * fit$loglik + 3 * log(10)))
})

test_that("the log-likelihood is the sum of the log masses, also truncated", {
  # Every count is below 30 and Z(lam, nu) up to j = 30 is a finite double
  # here, so the direct mass function checks the likelihood independently.
  fit <- compreg(broken ~ transfers, data = freight, maxTerm = 30)
  expect_true(fit$converged)
  direct <- dcomp(freight$broken, fit$lambda, fit$nu, maxTerm = 30, log = TRUE)
  expect_equal(fit$loglik, sum(direct), tolerance = 1e-12)
  expect_equal(unname(fitted(fit)),
               ycomp(fit$lambda, fit$nu, 30) / zcomp(fit$lambda, fit$nu, 30), tolerance = 1e-12)
})

test_that("the score is the gradient and the information its expectation", {
  # Away from the optimum, with a dispersion covariate so that every block
  # of the information is exercised.
  X <- model.matrix(~ transfers, freight)
  d <- evalData(X, X, freight$broken, off = rep(0.3, 10))
  theta <- c(10, 1.2, 1.4, 0.1)
  at <- Tevarin:::compregEval(theta, d, Inf)
  h <- 1e-5
  shifted <- function(k, s) {
    th <- theta
    th[k] <- th[k] + s
    Tevarin:::compregEval(th, d, Inf)
  }
  fd <- vapply(1:4, function(k) (shifted(k, h)$ll - shifted(k, -h)$ll) / (2 * h), 0)
  expect_equal(unname(at$score), fd, tolerance = 1e-7)
  # Minus the Hessian, by differences of the score, is the expected
  # information less the term that log nu's curvature adds: the dispersion
  # score of each row times g_i g_i'.
  hess <- vapply(1:4, function(k) (shifted(k, h)$score - shifted(k, -h)$score) / (2 * h),
                 numeric(4))
  nu <- exp(drop(X %*% theta[3:4]))
  m <- Tevarin:::cmpMoments(exp(0.3 + drop(X %*% theta[1:2])), nu)
  curv <- crossprod(X, nu * (m$meanLogFact - d$lfy) * X)
  expected <- at$info
  expected[3:4, 3:4] <- expected[3:4, 3:4] - curv
  expect_equal(-hess, expected, tolerance = 1e-6, ignore_attr = TRUE)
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
  expect_equal(fit$poisson$coefficients, coef(g), tolerance = 1e-8)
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
    refusal(broken ~ transfers, ~ 1, f, -(1:10), Inf, "'weights' must be finite and non-negative"),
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
  expect_warning(fit <- compreg(broken ~ transfers, data = freight, control = list(maxit = 2)),
                 "no convergence in 2 steps")
  expect_false(fit$converged)
  expect_identical(fit$iter, 2L)
  expect_output(print(summary(fit)), "NOT converged after 2")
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

test_that("fitted values, residuals and predictions agree with the model", {
  fit <- compreg(broken ~ transfers, ~ transfers, data = freight)
  cf <- coef(fit)
  X <- model.matrix(~ transfers, freight)
  eta <- drop(X %*% cf[1:2])
  nu <- exp(drop(X %*% cf[3:4]))
  m <- Tevarin:::cmpMoments(exp(eta), nu)
  expect_equal(unname(fitted(fit)), m$mean)
  expect_equal(unname(residuals(fit)), freight$broken - m$mean)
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
