# The zero-truncated and the hurdle CMP regressions.

# A hurdle sample: logit P(Y = 0) = -0.5 + z, positive counts zero-truncated
# CMP with log lam = 0.5 + 0.4 x and nu = 1.5.
hurdleData <- function(n = 400, seed = 1) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = rnorm(n), g = factor(sample(c("a", "b"), n, TRUE)))
  d$y <- rhcomp(n, lam = exp(0.5 + 0.4 * d$x), nu = 1.5, zprob = plogis(-0.5 + d$z))
  d
}

# Minus the zero-truncated log-likelihood written with dcomp() alone: the
# rate form log lam = X beta + offset, or the mean form with mu = exp(...),
# and log nu = G gamma; weights w.
truncatedNll <- function(theta, y, X, G, w = 1, off = 0, param = "rate") {
  p <- ncol(X)
  eta <- drop(X %*% theta[seq_len(p)]) + off
  nu <- exp(drop(G %*% theta[-seq_len(p)]))
  lam <- if (param == "rate") exp(eta) else lamcomp(exp(eta), nu)
  -sum(w * (dcomp(y, lam, nu, log = TRUE) - log1p(-dcomp(0, lam, nu))))
}

# The Fisher information of the mean form, sum_i w_i J_i' E[g g'] J_i,
# with g the numerical gradient of the truncated log mass in (log mu,
# log nu) at every count of the row and the expectation a sum over the
# truncated masses (from dcomp(mu = )).
fisherByScores <- function(theta, X, G, w, off, k = 1:150) {
  p <- ncol(X)
  eta <- drop(X %*% theta[seq_len(p)]) + off
  lnu <- drop(G %*% theta[-seq_len(p)])
  w <- rep_len(w, length(eta))
  logMass <- function(e, l) {
    lf <- dcomp(k, mu = exp(e), nu = exp(l), log = TRUE)
    lf - (max(lf) + log(sum(exp(lf - max(lf)))))
  }
  h <- 1e-5
  I <- matrix(0, length(theta), length(theta))
  for (i in seq_along(eta)) {
    ge <- (logMass(eta[i] + h, lnu[i]) - logMass(eta[i] - h, lnu[i])) / (2 * h)
    gn <- (logMass(eta[i], lnu[i] + h) - logMass(eta[i], lnu[i] - h)) / (2 * h)
    pr <- exp(logMass(eta[i], lnu[i]))
    E <- matrix(c(sum(pr * ge * ge), sum(pr * ge * gn), sum(pr * ge * gn), sum(pr * gn * gn)), 2)
    J <- rbind(c(X[i, ], 0 * G[i, ]), c(0 * X[i, ], G[i, ]))
    I <- I + w[i] * crossprod(J, E %*% J)
  }
  I
}

test_that("the truncated fit reaches the maximum that optim() finds with dcomp()", {
  d <- hurdleData(500)
  pos <- d[d$y > 0, ]
  pos$w <- rep(c(1, 2, 0.5), length.out = nrow(pos))
  pos$t <- exp(runif(nrow(pos), -0.3, 0.3))
  cases <- list(
    list(param = "rate", nu = ~ 1, weights = FALSE),
    list(param = "mean", nu = ~ 1, weights = FALSE),
    list(param = "rate", nu = ~ g, weights = TRUE),
    list(param = "mean", nu = ~ g, weights = TRUE)
  )
  for (case in cases) {
    label <- sprintf("%s form, nu %s, weights %s", case$param, deparse(case$nu), case$weights)
    fit <- if (case$weights)
      compreg(y ~ x + offset(log(t)), formulaNu = case$nu, data = pos, weights = w,
              param = case$param, zero = "truncated")
    else compreg(y ~ x, formulaNu = case$nu, data = pos, param = case$param, zero = "truncated")
    expect_true(fit$converged, label = label)
    X <- model.matrix(~ x, pos)
    G <- model.matrix(case$nu, pos)
    w <- if (case$weights) pos$w else 1
    off <- if (case$weights) log(pos$t) else 0
    f <- function(th) truncatedNll(th, pos$y, X, G, w, off, case$param)
    o <- optim(rep(0, ncol(X) + ncol(G)), f, method = "BFGS",
               control = list(reltol = 1e-15, maxit = 1000))
    o <- optim(o$par, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
    # the fit is at least as high as optim's best point, and they agree
    expect_gte(logLik(fit) + 1e-8, -o$value, label = label)
    expect_equal(unname(coef(fit)), o$par, tolerance = 1e-4, label = label)
    expect_equal(as.numeric(logLik(fit)), -f(unname(coef(fit))), tolerance = 1e-10,
                 label = label)
    # the covariance is the inverse of the Fisher information: in the rate
    # form, an exponential family, it is the observed one at the maximum,
    # the numerical Hessian of the independent likelihood
    if (case$param == "rate") {
      H <- optimHess(unname(coef(fit)), f)
      expect_equal(unname(vcov(fit)), solve(H), tolerance = 2e-3, label = label)
    } else {
      I <- fisherByScores(unname(coef(fit)), X, G, w, off)
      expect_equal(unname(vcov(fit)), unname(solve(I)), tolerance = 1e-5, label = label)
    }
  }
})

test_that("the hurdle fit is the logistic fit of the zeros plus the truncated fit", {
  d <- hurdleData(600, seed = 2)
  for (param in c("rate", "mean")) {
    fit <- compreg(y ~ x, formulaZero = ~ z, data = d, param = param, zero = "hurdle")
    bin <- glm(y == 0 ~ z, family = binomial, data = d)
    tr <- compreg(y ~ x, data = d[d$y > 0, ], param = param, zero = "truncated")
    expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(bin) + logLik(tr))), 1e-6,
              label = param)
    expect_identical(attr(logLik(fit), "df"), 5L)
    expect_equal(coef(fit)[c("zero:(Intercept)", "zero:z")], coef(bin), tolerance = 1e-7,
                 ignore_attr = TRUE)
    expect_equal(coef(fit)[1:3], coef(tr), tolerance = 1e-8)
    V <- vcov(fit)
    expect_equal(unname(V[4:5, 4:5]), unname(vcov(bin)), tolerance = 1e-5)
    expect_equal(V[1:3, 1:3], vcov(tr), tolerance = 1e-8)
    expect_identical(unname(V[1:3, 4:5]), matrix(0, 3, 2))
    # the default formulaZero is ~ 1: the share of zeros
    f1 <- compreg(y ~ x, data = d, param = param, zero = "hurdle")
    expect_equal(unname(plogis(coef(f1)[["zero:(Intercept)"]])), mean(d$y == 0),
                 tolerance = 1e-9)
  }
})

test_that("predictions, residuals and simulations use the hurdle law", {
  d <- hurdleData(300, seed = 3)
  fit <- compreg(y ~ x, formulaZero = ~ z, data = d, zero = "hurdle")
  cf <- coef(fit)
  nd <- data.frame(x = c(-1, 0.5, 2), z = c(0, 1, -1))
  k <- 1:200
  # the means by sums over the masses of dcomp(), at the coefficients
  means <- function(cf, nd) {
    lam <- exp(cf[1] + cf[2] * nd$x)
    nu <- exp(cf[3])
    pi <- plogis(cf[4] + cf[5] * nd$z)
    count <- vapply(seq_along(lam), function(i) {
      f <- dcomp(k, lam[i], nu)
      sum(k * f) / sum(f)
    }, 0)
    list(count = count, response = (1 - pi) * count, zero = pi)
  }
  ref <- means(cf, nd)
  for (type in c("count", "response", "zero")) {
    got <- predict(fit, nd, type = type, se.fit = TRUE)
    expect_equal(unname(got$fit), ref[[type]], tolerance = 1e-10, label = type)
    # the delta method with a numerical gradient of the same sums
    J <- vapply(seq_along(cf), function(j) {
      h <- 1e-6 * max(1, abs(cf[j]))
      up <- cf; up[j] <- up[j] + h
      dn <- cf; dn[j] <- dn[j] - h
      (means(up, nd)[[type]] - means(dn, nd)[[type]]) / (2 * h)
    }, numeric(nrow(nd)))
    se <- sqrt(rowSums((J %*% vcov(fit)) * J))
    expect_equal(unname(got$se.fit), se, tolerance = 1e-5, label = type)
  }
  expect_equal(predict(fit, type = "link")[1:3],
               setNames(cf[1] + cf[2] * d$x[1:3], 1:3))
  expect_equal(fitted(fit), predict(fit, type = "response"))
  ci <- predict(fit, nd, type = "zero", interval = "confidence")
  expect_true(all(ci[, "lwr"] < ci[, "fit"] & ci[, "fit"] < ci[, "upr"]))

  # the fitted law of each row is dhcomp() at the estimates
  lam <- exp(cf[1] + cf[2] * d$x)
  pi <- plogis(cf[4] + cf[5] * d$z)
  nu <- exp(cf[[3]])
  set.seed(5)
  u <- runif(nrow(d))
  set.seed(5)
  r <- residuals(fit, "quantile")
  lo <- phcomp(d$y - 1, lam, nu, pi)
  hi <- phcomp(d$y, lam, nu, pi)
  expect_equal(unname(r), qnorm(lo + u * (hi - lo)), tolerance = 1e-10)
  # the deviance: the saturated hurdle has P(0) = 1 for zeros and the
  # truncated maximum over the rate for the positives (found by optimize())
  sat <- vapply(d$y, function(y) {
    if (y == 0) return(0)
    if (y == 1) return(0)                          # the supremum, as lam -> 0
    -optimize(function(l) -dztcomp(y, exp(l), nu, log = TRUE), c(-30, 10), tol = 1e-12)$objective
  }, 0)
  expect_equal(deviance(fit), sum(2 * (sat - dhcomp(d$y, lam, nu, pi, log = TRUE))),
               tolerance = 1e-8)
  expect_equal(unname(residuals(fit, "pearson")),
               unname((d$y - fitted(fit)) / sqrt(fit$variance)))
  # the variance of Y against sums over dhcomp()
  kk <- 0:200
  v1 <- sum(kk^2 * dhcomp(kk, lam[1], nu, pi[1])) - sum(kk * dhcomp(kk, lam[1], nu, pi[1]))^2
  expect_equal(fit$variance[[1]], v1, tolerance = 1e-10)
  sims <- simulate(fit, nsim = 2, seed = 9)
  set.seed(9)
  expect_identical(c(sims$sim_1, sims$sim_2), rhcomp(2 * nrow(d), rep(lam, 2), nu, rep(pi, 2)))
})

test_that("anova() tests nu = 1 against the truncated Poisson fit, and nested fits", {
  d <- hurdleData(400, seed = 4)
  pos <- d[d$y > 0, ]
  fit <- compreg(y ~ x, data = pos, zero = "truncated")
  X <- model.matrix(~ x, pos)
  nll0 <- function(b) {
    lam <- exp(drop(X %*% b))
    -sum(dpois(pos$y, lam, log = TRUE) - ppois(0, lam, lower.tail = FALSE, log.p = TRUE))
  }
  o <- optim(c(0, 0), nll0, method = "BFGS", control = list(reltol = 1e-15))
  a <- anova(fit)
  expect_equal(a$logLik[1], -o$value, tolerance = 1e-8)
  expect_equal(a$`LR stat`[2], 2 * (as.numeric(logLik(fit)) + o$value), tolerance = 1e-6)
  h <- compreg(y ~ x, formulaZero = ~ z, data = d, zero = "hurdle")
  bin <- glm(y == 0 ~ z, family = binomial, data = d)
  expect_equal(anova(h)$logLik[1], -o$value + as.numeric(logLik(bin)), tolerance = 1e-8)
  h0 <- compreg(y ~ 1, formulaZero = ~ z, data = d, zero = "hurdle")
  nest <- anova(h0, h)
  expect_equal(nest$`LR stat`[2], 2 * (h$loglik - h0$loglik))
  expect_equal(nest$Df[2], 1)
  # a hurdle and a zero-inflated or plain fit are not nested in each other
  zi <- compreg(y ~ x, formulaZero = ~ z, data = d)
  expect_error(anova(zi, h), "not nested")
  expect_error(anova(h, compreg(y ~ x, data = d)), "not nested")
  # Wald intervals, the summary, tidy() and glance()
  ci <- confint(h)
  se <- sqrt(diag(vcov(h)))
  expect_equal(unname(ci[, 2]), unname(coef(h) + qnorm(0.975) * se))
  expect_error(confint(h, method = "profile"), "profile intervals are not available")
  s <- summary(h)
  expect_output(print(s), "Hurdle coefficients (logit P(Y = 0))", fixed = TRUE)
  expect_equal(s$coefficients[, 2], se)
  skip_if_not_installed("generics")
  td <- generics::tidy(h)
  expect_identical(td$component, c("lambda", "lambda", "nu", "zero", "zero"))
  expect_equal(generics::glance(fit)$logLik, as.numeric(logLik(fit)))
  au <- generics::augment(h)
  expect_equal(au$.fitted, unname(fitted(h)))
})

test_that("emmeans gives the means of the count part", {
  skip_if_not_installed("emmeans")
  d <- hurdleData(400, seed = 6)
  fit <- compreg(y ~ g, data = d[d$y > 0, ], zero = "truncated", param = "mean")
  em <- summary(emmeans::emmeans(fit, ~ g, type = "response"))
  b <- coef(fit)
  expect_equal(em$mean, unname(exp(c(b[1], b[1] + b[2]))), tolerance = 1e-10)
})

test_that("hurdle and truncated fits refuse what they cannot do", {
  d <- hurdleData(200, seed = 7)
  rownames(d) <- paste0("obs", seq_len(nrow(d)))
  first0 <- rownames(d)[which(d$y == 0)[1]]
  expect_error(compreg(y ~ x, data = d, zero = "truncated"),
               paste0("row ", first0, " of the data is 0"), fixed = TRUE)
  expect_error(compreg(y ~ x, formulaZero = ~ z, data = d, zero = "truncated"),
               "leave 'formulaZero' NULL")
  pos <- d[d$y > 0, ]
  fit <- compreg(y ~ x, data = pos, zero = "truncated")
  expect_error(predict(fit, type = "zero"), "needs a hurdle fit")
  expect_error(compreg(y ~ x, data = pos, zero = "truncated", start = 1:2), "'start' must hold 3")
  expect_error(compreg(y ~ x, data = d, zero = "both"), "should be one of")
  expect_error(compreg(y ~ x, data = d, zero = "hurdle", cluster = 1), "cannot run on a cluster")
})
