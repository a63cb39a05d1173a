# The glm toolkit of compreg fits, in both parameterisations.

params <- c("rate", "mean")
withNA <- local({
  f <- freight
  f$transfers[3] <- NA
  f
})

test_that("at nu = 1 the GLM diagnostics are those of the Poisson glm()", {
  # without dispersion coefficients the model is the Poisson regression,
  # whose leverage, influence, deviance and residuals glm() gives
  g <- glm(broken ~ transfers, family = poisson, data = freight)
  for (param in params) {
    fit <- compreg(broken ~ transfers, ~ 0, data = freight, param = param)
    expect_equal(unname(hatvalues(fit)), unname(hatvalues(g)), tolerance = 1e-8, label = param)
    expect_equal(unname(cooks.distance(fit)), unname(cooks.distance(g)), tolerance = 1e-7)
    expect_equal(deviance(fit), deviance(g), tolerance = 1e-8)
    for (type in c("deviance", "pearson", "response", "working"))
      expect_equal(unname(residuals(fit, type)), unname(residuals(g, type)), tolerance = 1e-7,
                   label = paste(param, type))
    expect_identical(df.residual(fit), df.residual(g))
    expect_equal(unname(weights(fit, "working")), unname(weights(g, "working")),
                 tolerance = 1e-8)
    expect_equal(predict(fit, se.fit = TRUE)$se.fit, predict(g, se.fit = TRUE)$se.fit,
                 tolerance = 1e-6)
  }
})

test_that("partial residuals and model selection at nu = 1 are those of the Poisson glm()", {
  skip_if_not_installed("MASS")
  q <- MASS::quine
  g <- glm(Days ~ Eth + Age + Lrn, family = poisson, data = q)
  for (param in params) {
    fit <- compreg(Days ~ Eth + Age + Lrn, ~ 0, data = q, param = param)
    expect_equal(residuals(fit, "partial"), residuals(g, "partial"), tolerance = 1e-8,
                 label = param)
    expect_equal(extractAIC(fit), extractAIC(g), tolerance = 1e-10)
    for (test in c("Chisq", "none")) {
      mine <- drop1(fit, test = test)
      theirs <- drop1(g, test = test)
      expect_equal(mine$AIC, theirs$AIC, tolerance = 1e-8, label = paste(param, test))
      expect_identical(rownames(mine), rownames(theirs))
      if (test == "Chisq") expect_equal(mine$LRT, theirs$LRT, tolerance = 1e-6)
    }
    expect_equal(add1(fit, ~ . + Sex, test = "Chisq")$LRT,
                 add1(g, ~ . + Sex, test = "Chisq")$LRT, tolerance = 1e-6)
  }
})

test_that("drop1(), add1() and step() select among CMP fits by their likelihoods", {
  skip_if_not_installed("MASS")
  q <- MASS::quine
  for (param in params) {
    fit <- compreg(Days ~ Eth + Sex + Age, data = q, param = param)
    # each single-term deletion refitted by hand
    reduced <- list(Eth = Days ~ Sex + Age, Sex = Days ~ Eth + Age, Age = Days ~ Eth + Sex)
    ll <- vapply(reduced, function(f) compreg(f, data = q, param = param)$loglik, 0)
    d1 <- drop1(fit, test = "Chisq")
    expect_equal(d1$LRT[-1], unname(2 * (fit$loglik - ll)), tolerance = 1e-7, label = param)
    expect_equal(d1$Df[-1], c(1, 1, 3))
    expect_equal(d1$AIC, c(AIC(fit), -2 * ll + 2 * (length(coef(fit)) - d1$Df[-1])),
                 tolerance = 1e-10, ignore_attr = TRUE)
    a1 <- add1(fit, ~ . + Lrn, test = "Chisq")
    bigger <- compreg(Days ~ Eth + Sex + Age + Lrn, data = q, param = param)
    expect_equal(a1$LRT[2], 2 * (bigger$loglik - fit$loglik), tolerance = 1e-7)
    # step() drops Sex, the one deletion that lowers the AIC, and stops
    best <- step(fit, trace = 0)
    expect_identical(deparse(formula(best)), "Days ~ Eth + Age")
    expect_equal(AIC(best), min(d1$AIC), tolerance = 1e-10)
    expect_identical(best$param, param)
    # with the BIC penalty as well
    expect_equal(extractAIC(fit, k = log(nobs(fit)))[[2]], BIC(fit), tolerance = 1e-12)
  }
  # the dispersion and zero formulas go along with each refit
  set.seed(3)
  d <- data.frame(x = rnorm(150), u = rnorm(150), z = rnorm(150))
  d$y <- rzicomp(150, mu = exp(1 + 0.5 * d$x), nu = 1.3, zprob = plogis(-1 + d$z))
  zf <- compreg(y ~ x + u, formulaZero = ~ z, data = d, param = "mean")
  zd <- drop1(zf, test = "Chisq")
  alone <- compreg(y ~ x, formulaZero = ~ z, data = d, param = "mean")
  expect_equal(zd["u", "LRT"], 2 * (zf$loglik - alone$loglik), tolerance = 1e-6)
})

test_that("working residuals and weights give the score of the fit", {
  # X' W r is the score of the coefficients of formula, zero at the fit
  for (param in params) {
    fit <- compreg(broken ~ transfers, ~ transfers, data = freight, param = param,
                   weights = rep(c(1, 2), 5))
    X <- model.matrix(fit)
    score <- crossprod(X, weights(fit, "working") * residuals(fit, "working"))
    expect_lt(max(abs(score)), 1e-6 * sum(abs(X * weights(fit, "working"))), label = param)
    # the partial residuals are the working ones plus the centred term
    b <- coef(fit)[["transfers"]]
    expect_equal(unname(residuals(fit, "partial")[, "transfers"]),
                 unname(residuals(fit, "working") + b * (freight$transfers -
                                                          mean(freight$transfers))),
                 tolerance = 1e-12)
  }
  # at fitted means: the working residual is (y - mu) / (d mu / d eta), the
  # slope of the mean by finite differences of the rate
  fit <- compreg(broken ~ transfers, data = freight)
  h <- 1e-6
  slope <- (ecomp(fit$lambda * exp(h), fit$nu) - ecomp(fit$lambda * exp(-h), fit$nu)) / (2 * h)
  expect_equal(unname(residuals(fit, "working")), (freight$broken - unname(fitted(fit))) / slope,
               tolerance = 1e-6)
})

test_that("residuals, deviance and weights follow their definitions", {
  rateOfMean <- function(m, nu) uniroot(function(l) ecomp(exp(l), nu, Inf, method = "logspace") - m,
                                        c(-30, 2 * nu * log(m + 2) + 2 * nu + 1),
                                        tol = 1e-13)$root
  for (param in params) {
    fit <- compreg(broken ~ transfers, ~ transfers, data = freight, param = param,
                   weights = rep(c(1, 2), 5))
    y <- freight$broken
    w <- rep(c(1, 2), 5)
    nu <- fit$nu
    sat <- vapply(1:10, function(i) dcomp(y[i], exp(rateOfMean(y[i], nu[i])), nu[i], Inf,
                                          log = TRUE, method = "logspace"), 0)
    own <- dcomp(y, fit$lambda, nu, Inf, log = TRUE, method = "logspace")
    dev <- 2 * w * (sat - own)
    expect_equal(deviance(fit), sum(dev), tolerance = 1e-8, label = param)
    expect_equal(unname(residuals(fit)), sign(y - fitted(fit)) * sqrt(dev), tolerance = 1e-7,
                 ignore_attr = TRUE)
    expect_identical(weights(fit), fit$prior.weights)
    expect_identical(df.residual(fit), 6L)
    # quantile residuals: reproducible, and inside the normal scores of F(y - 1) and F(y)
    set.seed(4)
    q1 <- residuals(fit, "quantile")
    set.seed(4)
    expect_identical(residuals(fit, "quantile"), q1)
    lo <- qnorm(pcomp(y - 1, fit$lambda, nu, Inf, method = "logspace"))
    hi <- qnorm(pcomp(y, fit$lambda, nu, Inf, method = "logspace"))
    expect_true(all(q1 >= lo & q1 <= hi))
  }
  # zero counts have a saturated log-likelihood of 0
  d <- data.frame(y = c(0, 0, 1, 3, 0, 2, 5, 0), x = 1:8)
  fit <- compreg(y ~ x, data = d)
  zero <- d$y == 0
  expect_equal(unname(residuals(fit)[zero]),
               -sqrt(-2 * dcomp(0, fit$lambda[zero], fit$nu[zero], Inf, log = TRUE,
                                method = "logspace")), tolerance = 1e-10)
  # quantile residuals of a well-specified model look standard normal
  set.seed(9)
  x <- runif(3000)
  y <- qcomp(runif(3000), exp(1 + x), 0.6, Inf, method = "logspace")
  r <- residuals(compreg(y ~ x), "quantile")
  expect_gt(ks.test(r, "pnorm")$p.value, 1e-3)
})

test_that("na.exclude pads fitted values, residuals, predictions and the rest", {
  for (param in params) {
    ex <- compreg(broken ~ transfers, data = withNA, param = param, na.action = na.exclude)
    om <- compreg(broken ~ transfers, data = withNA, param = param)
    expect_identical(coef(ex), coef(om))
    padded <- list(fitted(ex), residuals(ex), residuals(ex, "pearson"), predict(ex),
                   predict(ex, type = "response"), hatvalues(ex), cooks.distance(ex),
                   weights(ex), simulate(ex, seed = 1)$sim_1,
                   predict(ex, se.fit = TRUE)$se.fit)
    for (v in padded) {
      expect_length(v, 10)
      expect_identical(unname(which(is.na(v))), 3L, label = param)
    }
    expect_length(fitted(om), 9)
    expect_length(residuals(om), 9)
  }
})

test_that("predictions carry delta-method standard errors and intervals", {
  nd <- data.frame(transfers = c(0, 1.5, NA))
  for (param in params) {
    fit <- compreg(broken ~ transfers, ~ transfers, data = freight, param = param)
    cf <- coef(fit)
    V <- vcov(fit)
    # numeric gradients of each prediction by the coefficients
    moved <- function(th, type) {
      f2 <- fit
      f2$coefficients <- setNames(th, names(cf))
      log(predict(f2, nd[1:2, , drop = FALSE], type = type))
    }
    for (type in c("link", "response", "lambda", "nu")) {
      p <- predict(fit, nd, type = type, se.fit = TRUE, interval = "confidence")
      expect_true(is.na(p$fit[3, "fit"]) && is.na(p$se.fit[3]), label = type)
      D <- vapply(seq_along(cf), function(k) {
        h <- 1e-6 * c(1, 1, 1, 1)[k]
        up <- cf
        up[k] <- up[k] + h
        dn <- cf
        dn[k] <- dn[k] - h
        if (type == "link") (moved(up, type) - moved(dn, type)) / 2 / h * 0 +
          (predict(`$<-`(fit, "coefficients", up), nd[1:2, , drop = FALSE]) -
             predict(`$<-`(fit, "coefficients", dn), nd[1:2, , drop = FALSE])) / (2 * h)
        else (moved(up, type) - moved(dn, type)) / (2 * h)
      }, numeric(2))
      seLog <- sqrt(rowSums((D %*% V) * D))
      value <- p$fit[1:2, "fit"]
      se <- if (type == "link") seLog else value * seLog
      expect_equal(unname(p$se.fit[1:2]), unname(se), tolerance = 1e-5,
                   label = paste(param, type))
      z <- qnorm(0.975)
      lwr <- if (type == "link") value - z * se else value * exp(-z * seLog)
      expect_equal(unname(p$fit[1:2, "lwr"]), unname(lwr), tolerance = 1e-5)
    }
    expect_identical(predict(fit, nd)[[3]], NA_real_)
    expect_identical(predict(fit, nd, type = "response")[[3]], NA_real_)
  }
})

test_that("anova() tests nested fits by likelihood ratio", {
  for (param in params) {
    f0 <- compreg(broken ~ 1, data = freight, param = param)
    f1 <- compreg(broken ~ transfers, data = freight, param = param)
    f2 <- compreg(broken ~ transfers, ~ transfers, data = freight, param = param)
    a <- anova(f2, f0, f1)
    expect_s3_class(a, "anova")
    expect_identical(a$logLik, c(f0$loglik, f1$loglik, f2$loglik))
    expect_equal(a[["LR stat"]][2:3], 2 * c(f1$loglik - f0$loglik, f2$loglik - f1$loglik))
    expect_equal(a[["Pr(>Chi)"]][2], pchisq(a[["LR stat"]][2], 1, lower.tail = FALSE))
    expect_identical(a[["Resid. Df"]], c(8, 7, 6))
    # against nu = 1: the Poisson glm's log-likelihood
    one <- anova(f1)
    expect_equal(one$logLik[1], as.numeric(logLik(glm(broken ~ transfers, poisson, freight))),
                 tolerance = 1e-10)
  }
  expect_error(anova(compreg(broken ~ 1, data = freight), compreg(broken ~ 1, data = freight[-1, ])),
               "not fitted to the same responses")
  expect_error(anova(compreg(broken ~ 1, data = freight),
                     compreg(broken ~ transfers, data = freight, param = "mean")),
               "mix the rate and the mean")
})

test_that("confint() gives Wald and profile-likelihood limits", {
  for (param in params) {
    fit <- compreg(broken ~ transfers, data = freight, param = param)
    se <- sqrt(diag(vcov(fit)))
    w <- confint(fit)
    expect_equal(w[, 1], coef(fit) - qnorm(0.975) * se)
    expect_identical(colnames(w), c("2.5 %", "97.5 %"))
    pr <- confint(fit, c("transfers", "nu:(Intercept)"), method = "profile")
    # at each limit of the slope, the fit with that slope held in an
    # offset lies qchisq(0.95, 1) / 2 below the maximum
    for (v in pr["transfers", ]) {
      held <- compreg(broken ~ 1 + offset(v * transfers), data = freight, param = param)
      expect_equal(2 * (fit$loglik - held$loglik), qchisq(0.95, 1), tolerance = 1e-5,
                   label = param)
    }
    expect_true(pr[2, 1] < coef(fit)[[3]] && coef(fit)[[3]] < pr[2, 2])
  }
})

test_that("simulate() draws from the fitted distributions, reproducibly", {
  for (param in params) {
    fit <- compreg(broken ~ transfers, data = freight, param = param)
    s <- simulate(fit, nsim = 400, seed = 17)
    expect_identical(dim(s), c(10L, 400L))
    expect_identical(names(s)[1:2], c("sim_1", "sim_2"))
    expect_identical(simulate(fit, nsim = 400, seed = 17), s)
    expect_identical(attr(s, "seed"), structure(17, kind = as.list(RNGkind())))
    means <- rowMeans(s)
    expect_lt(max(abs(means - fitted(fit)) / sqrt(fit$variance / 400)), 4.5)
  }
})

test_that("model.matrix(), model.frame() and plot() work on the fit", {
  for (param in params) {
    fit <- compreg(broken ~ transfers, ~ transfers, data = freight, param = param)
    expect_equal(model.matrix(fit), cbind(1, freight$transfers), ignore_attr = TRUE)
    expect_identical(colnames(model.matrix(fit, "nu")), c("(Intercept)", "transfers"))
    expect_identical(model.frame(fit)$broken, freight$broken)
    expect_equal(sum(hatvalues(fit)), 2)
    grDevices::pdf(NULL)
    expect_identical(plot(fit), fit)
    plot(fit, which = 1)
    grDevices::dev.off()
  }
})

test_that("tidy(), glance() and augment() follow the generics", {
  skip_if_not(requireNamespace("generics", quietly = TRUE),
              "the tidy methods need the generics package")
  for (param in params) {
    fit <- compreg(broken ~ transfers, data = freight, param = param)
    td <- generics::tidy(fit, conf.int = TRUE)
    expect_identical(td$term, names(coef(fit)))
    # the coefficients of log mu in the mean form
    expect_identical(td$component, c(rep(if (param == "mean") "mu" else "lambda", 2), "nu"))
    expect_equal(td$std.error, unname(sqrt(diag(vcov(fit)))))
    expect_equal(td$conf.low, unname(confint(fit)[, 1]))
    gl <- generics::glance(fit)
    expect_identical(c(gl$logLik, gl$deviance, gl$nobs), c(fit$loglik, deviance(fit), 10))
    au <- generics::augment(fit)
    expect_identical(au$.fitted, unname(fitted(fit)))
    expect_identical(au$.hat, unname(hatvalues(fit)))
    nd <- generics::augment(fit, newdata = data.frame(transfers = 0:1), se_fit = TRUE)
    expect_identical(names(nd), c("transfers", ".fitted", ".se.fit"))
  }
})
