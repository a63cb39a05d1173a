# Methods of CMP mixed models: the parameters (fixef, ranef, VarCorr),
# predictions, simulation, inference and the tidy forms, checked against
# independent computations (the Laplace reference of helper-mixed.R, closed
# forms, fits without random effects).

mixedFits <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    set.seed(7)
    n <- 300
    d <- data.frame(x = runif(n, -1, 1), f = factor(rep(c("a", "b"), n / 2)),
                    g = factor(rep(sprintf("G%02d", 1:20), each = 15)),
                    h = factor(rep(1:10, 30)))
    S <- matrix(c(0.25, 0.06, 0.06, 0.16), 2)
    B <- matrix(rnorm(40), 20) %*% chol(S)
    bh <- rnorm(10, 0, 0.4)
    gi <- as.integer(d$g)
    d$ys <- rcomp(n, exp(0.5 + B[gi, 1] + (0.4 + B[gi, 2]) * d$x - 0.3 * (d$f == "b")), 0.7)
    d$yc <- rcomp(n, exp(0.5 + 0.4 * d$x + B[gi, 1] + bh[as.integer(d$h)]), 0.7)
    d$ym <- rcomp(n, nu = 0.7, mu = exp(1 + 0.4 * d$x + B[gi, 1]))
    cache <<- list(
      d = d,
      rate = compreg(ys ~ x + f + (1 | g), data = d),
      mean = compreg(ym ~ x + (1 | g), data = d, param = "mean"),
      slope = compreg(ys ~ x + f + (1 + x | g), data = d),
      crossed = compreg(yc ~ x + (1 | g) + (1 | h), data = d),
      fixed = compreg(ys ~ x + f, data = d))
    cache
  }
})

# The reference Laplace evaluation at a fit's estimates, with the random
# effects' design written out from the data.
referenceAt <- function(fit, d, y, terms) {
  cf <- coef(fit)
  X <- model.matrix(fit)
  eta0 <- drop(X %*% cf[colnames(X)])
  nu <- exp(cf[["nu:(Intercept)"]])
  design <- do.call(refJoinTerms, terms)
  refLaplaceGeneral(y, eta0, rep(nu, length(y)), design$Z, design$G, param = fit$param,
                    curvature = if (fit$param == "mean") "expected" else "observed")
}

test_that("fixef, ranef and VarCorr match an independent Laplace evaluation at the estimates", {
  fits <- mixedFits()
  d <- fits$d
  one <- function(M) cbind(`(Intercept)` = rep(1, nrow(d)), M)
  cases <- list(
    list(name = "rate", y = d$ys, terms = function(f) list(
      refTermDesign(d$g, one(NULL), f$Sigma[[1]])), factors = "g"),
    list(name = "mean", y = d$ym, terms = function(f) list(
      refTermDesign(d$g, one(NULL), f$Sigma[[1]])), factors = "g"),
    list(name = "slope", y = d$ys, terms = function(f) list(
      refTermDesign(d$g, one(cbind(x = d$x)), f$Sigma[[1]])), factors = "g"),
    list(name = "crossed", y = d$yc, terms = function(f) list(
      refTermDesign(d$g, one(NULL), VarCorr(f)$g), refTermDesign(d$h, one(NULL), VarCorr(f)$h)),
      factors = c("g", "h")))
  for (k in cases) {
    fit <- fits[[k$name]]
    expect_true(fit$converged, label = k$name)
    ref <- referenceAt(fit, d, k$y, k$terms(fit))
    expect_equal(fit$loglik, c(ref), tolerance = 1e-8, label = k$name)
    expect_identical(names(fixef(fit)), colnames(model.matrix(fit)))
    re <- ranef(fit)
    expect_identical(names(re), k$factors)
    Hinv <- solve(attr(ref, "hessian"))
    at <- 0L
    for (g in k$factors) {
      r <- re[[g]]
      expect_identical(rownames(r), levels(d[[g]]), label = k$name)
      nc <- ncol(r)
      idx <- at + seq_len(nrow(r) * nc)
      # the reference orders the effects level by level
      expect_equal(unname(as.matrix(r)), matrix(attr(ref, "modes")[idx], ncol = nc, byrow = TRUE),
                   tolerance = 1e-6, label = paste(k$name, g, "modes"))
      cv <- attr(r, "condVar")
      expect_identical(dim(cv), c(nc, nc, nrow(r)))
      for (l in c(1L, nrow(r))) {
        i <- at + (l - 1L) * nc + seq_len(nc)
        expect_equal(cv[, , l], Hinv[i, i], tolerance = 1e-5,
                     label = paste(k$name, g, "condVar of level", l))
      }
      at <- at + length(idx)
    }
    # the standard deviations are the covariance parameters of lme4's theta
    vc <- as.data.frame(VarCorr(fit))
    expect_named(vc, c("grp", "var1", "var2", "vcov", "sdcor"))
    expect_equal(vc$sdcor[is.na(vc$var2)]^2, vc$vcov[is.na(vc$var2)])
  }
})

test_that("VarCorr of a correlated term: the table, the correlation and its printing", {
  fit <- mixedFits()$slope
  S <- fit$Sigma$g
  vc <- as.data.frame(VarCorr(fit))
  expect_equal(vc$var1, c("(Intercept)", "x", "(Intercept)"))
  expect_equal(vc$var2, c(NA, NA, "x"))
  expect_equal(vc$vcov, c(S[1, 1], S[2, 2], S[2, 1]))
  expect_equal(vc$sdcor[3], S[2, 1] / sqrt(S[1, 1] * S[2, 2]))
  # the Cholesky factor of theta gives the same matrix
  L <- matrix(c(fit$theta[1:2], 0, fit$theta[3]), 2)
  expect_equal(unname(L %*% t(L)), unname(S))
  out <- capture.output(print(VarCorr(fit)))
  expect_match(out[1], "Groups +Name +Std.Dev. +Corr")
  expect_match(out[3], sprintf("x +%s +%s", format(sqrt(S[2, 2]), digits = 5),
                               formatC(vc$sdcor[3], digits = 2, format = "f")))
})

test_that("predict() with and without the random effects, at the data and at new data", {
  fits <- mixedFits()
  d <- fits$d
  for (name in c("rate", "mean", "slope", "crossed")) {
    fit <- fits[[name]]
    X <- model.matrix(fit)
    fixedPart <- unname(drop(X %*% fixef(fit)))
    re <- ranef(fit)
    # Z b by hand: each factor's effects at the row's level times the row's covariates
    randomPart <- numeric(nrow(d))
    for (g in names(re)) {
      r <- as.matrix(re[[g]])[as.character(d[[g]]), , drop = FALSE]
      M <- cbind(1, d$x)[, seq_len(ncol(r)), drop = FALSE]
      randomPart <- randomPart + unname(rowSums(r * M))
    }
    eta <- fixedPart + randomPart
    expect_equal(unname(predict(fit)), eta, tolerance = 1e-10, label = name)
    expect_equal(unname(predict(fit, re.form = NA)), fixedPart, tolerance = 1e-10, label = name)
    expect_equal(unname(predict(fit, re.form = ~ 0)), fixedPart, tolerance = 1e-10, label = name)
    expect_equal(predict(fit, d), predict(fit), tolerance = 1e-12, label = name)
    nu <- exp(coef(fit)[["nu:(Intercept)"]])
    mean <- if (fit$param == "mean") exp(eta) else ecomp(exp(eta), nu)
    expect_equal(unname(predict(fit, type = "response")), mean, tolerance = 1e-9, label = name)
    expect_equal(unname(fitted(fit)), mean, tolerance = 1e-9, label = name)
    # rows in another order are matched to their levels, not their positions
    o <- rev(seq_len(nrow(d)))
    expect_equal(unname(predict(fit, d[o, ], type = "response")), mean[o], tolerance = 1e-9,
                 label = name)
  }
  fit <- fits$crossed
  nd <- d[c(1, 2, 3), ]
  nd$g <- factor(c("G01", "new", "G03"))
  expect_error(predict(fit, nd), "levels of 'g' that the fit has not seen \\(new\\)")
  got <- predict(fit, nd, allow.new.levels = TRUE)
  atNew <- predict(fit, nd[2, ], re.form = NA) + ranef(fit)$h[as.character(nd$h[2]), 1]
  expect_equal(unname(got[2]), unname(atNew))
  expect_equal(unname(got[1]), unname(predict(fit)[1]))
  at3 <- predict(fit, nd[3, ], re.form = NA) + ranef(fit)$g["G03", 1] +
    ranef(fit)$h[as.character(nd$h[3]), 1]
  expect_equal(unname(got[3]), unname(at3))
  expect_error(predict(fit, re.form = ~ (1 | g)), "'re.form' must be NULL")
})

test_that("simulate() draws new random effects by default and holds the modes with re.form = NULL", {
  fit <- mixedFits()$mean
  d <- mixedFits()$d
  a <- simulate(fit, nsim = 3, seed = 11)
  expect_identical(simulate(fit, nsim = 3, seed = 11), a)
  expect_identical(dim(a), c(nrow(d), 3L))
  set.seed(2)
  before <- runif(1)
  set.seed(2)
  invisible(simulate(fit, nsim = 1, seed = 5))
  expect_identical(runif(1), before)
  sigma <- sqrt(VarCorr(fit)$g[1, 1])
  nsim <- 2000
  fresh <- as.matrix(simulate(fit, nsim = nsim, seed = 1))
  held <- as.matrix(simulate(fit, nsim = nsim, seed = 1, re.form = NULL))
  # the mean form's marginal mean is exp(X beta) E exp(b) = exp(X beta + sigma^2 / 2)
  marginal <- exp(fit$eta.fixed + sigma^2 / 2)
  groupOf <- as.integer(d$g)
  totals <- function(s) rowsum(s, groupOf)
  tf <- totals(fresh)
  th <- totals(held)
  expect_equal(mean(fresh), mean(marginal), tolerance = 4 * sd(colMeans(fresh)) / sqrt(nsim) /
                 mean(marginal))
  expect_equal(unname(rowMeans(th)), as.vector(rowsum(fitted(fit), groupOf)), tolerance = 0.02)
  # new effects add the between-group variance to each group's total
  expect_true(all(apply(tf, 1, var) > 1.5 * apply(th, 1, var)))
})

test_that("logLik, AIC, BIC and nobs count the variance parameters", {
  fits <- mixedFits()
  for (name in c("rate", "slope", "crossed")) {
    fit <- fits[[name]]
    ll <- logLik(fit)
    k <- length(coef(fit)) + c(rate = 1, slope = 3, crossed = 2)[[name]]
    expect_equal(attr(ll, "df"), k)
    expect_equal(AIC(fit), -2 * fit$loglik + 2 * k)
    expect_equal(BIC(fit), -2 * fit$loglik + log(300) * k)
    expect_identical(nobs(fit), 300L)
  }
})

test_that("anova() tests random effects against the fit without them and between nested fits", {
  fits <- mixedFits()
  mixed <- fits$rate
  fixed <- fits$fixed
  lr <- 2 * (mixed$loglik - fixed$loglik)
  one <- anova(mixed)
  expect_equal(one[["LR stat"]][2], lr, tolerance = 1e-6)
  expect_equal(one[["Pr(>Chi)"]][2], pchisq(lr, 1, lower.tail = FALSE), tolerance = 1e-6)
  expect_match(gsub("\n", " ", attr(one, "heading")[3]),
               format.pval(0.5 * pchisq(lr, 1, lower.tail = FALSE), digits = 4), fixed = TRUE)
  for (tab in list(anova(fixed, mixed), anova(mixed, fixed))) {
    expect_equal(tab$npar, c(length(coef(fixed)), length(coef(fixed)) + 1))
    expect_equal(tab[["LR stat"]][2], lr, tolerance = 1e-6)
    expect_match(attr(tab, "heading")[3], "boundary")
  }
  slope <- fits$slope
  tab <- anova(mixed, slope)
  expect_equal(tab$Df[2], 2)
  expect_equal(tab[["LR stat"]][2], 2 * (slope$loglik - mixed$loglik))
  expect_error(anova(mixed, fits$mean), "same responses")
})

test_that("confint(): Wald intervals for the coefficients and the standard deviations", {
  fits <- mixedFits()
  fit <- fits$rate
  z <- qnorm(0.975)
  ci <- confint(fit)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(ci[names(coef(fit)), 1], coef(fit) - z * se)
  expect_equal(ci[names(coef(fit)), 2], coef(fit) + z * se)
  seLog <- sqrt(fit$vcovAll["log sd:g:(Intercept)", "log sd:g:(Intercept)"])
  expect_equal(unname(ci["sd:g:(Intercept)", ]), unname(fit$theta) * exp(c(-1, 1) * z * seLog),
               tolerance = 1e-6)
  expect_identical(rownames(confint(fit, "x")), "x")
  expect_error(confint(fit, "nothing"), "names no parameter")
  cs <- confint(fits$slope, level = 0.9)
  cor <- as.data.frame(VarCorr(fits$slope))$sdcor[3]
  expect_true(cs["cor:g:x.(Intercept)", 1] < cor && cor < cs["cor:g:x.(Intercept)", 2])
  expect_true(all(abs(cs["cor:g:x.(Intercept)", ]) < 1))
  expect_error(confint(fits$slope, "sd:g:x", method = "profile"), "scalar")
})

test_that("a profile interval of a standard deviation lies where an independent profile says", {
  skip_on_cran()
  fit <- mixedFits()$rate
  d <- mixedFits()$d
  ci <- confint(fit, "sd:g:(Intercept)", method = "profile")
  X <- model.matrix(fit)
  # the profile log-likelihood at sd = s, maximised over the other
  # parameters with the reference Laplace approximation
  prof <- function(s) {
    f <- function(par) tryCatch(-c(refLaplace(d$ys, X, d$g, par[1:3], s, nu = exp(par[4]))),
                                error = function(e) 1e10)
    -optim(coef(fit), f, method = "BFGS", control = list(reltol = 1e-12))$value
  }
  drop <- qchisq(0.95, 1) / 2
  for (s in ci) expect_equal(fit$loglik - prof(s), drop, tolerance = 2e-3)
  expect_true(ci[1] < fit$theta && fit$theta < ci[2])
})

test_that("residuals of every type and fitted values are the conditional ones", {
  fit <- mixedFits()$rate
  d <- mixedFits()$d
  lam <- unname(exp(predict(fit)))
  nu <- exp(coef(fit)[["nu:(Intercept)"]])
  mu <- ecomp(lam, nu)
  expect_equal(unname(residuals(fit, "response")), d$ys - mu, tolerance = 1e-9)
  expect_equal(unname(residuals(fit, "pearson")), (d$ys - mu) / sqrt(vcomp(lam, nu)),
               tolerance = 1e-8)
  expect_equal(sum(residuals(fit, "deviance")^2), deviance(fit))
  set.seed(1)
  q1 <- residuals(fit, "quantile")
  set.seed(1)
  expect_identical(residuals(fit, "quantile"), q1)
  lower <- pcomp(d$ys - 1, lam, nu)
  upper <- pcomp(d$ys, lam, nu)
  expect_true(all(pnorm(q1) >= lower - 1e-12 & pnorm(q1) <= upper + 1e-12))
  expect_error(hatvalues(fit), "fixed-effect fits only")
})

test_that("summary() prints a random-effects block and the boundary", {
  fits <- mixedFits()
  fit <- fits$crossed
  s <- summary(fit)
  expect_equal(s$coefficients[, 2], sqrt(diag(vcov(fit))))
  out <- capture.output(print(s))
  at <- grep("^Random effects:", out)
  expect_length(at, 1L)
  expect_match(out[at + 1], "Groups +Name +Std.Dev.")
  line <- strsplit(trimws(out[at + 2]), " +")[[1]]
  expect_identical(line[1:2], c("g", "(Intercept)"))
  expect_equal(as.numeric(line[3]), sqrt(VarCorr(fit)$g[1, 1]), tolerance = 1e-3)
  expect_true(any(grepl("Number of obs: 300, groups:  g, 20; h, 10", out, fixed = TRUE)))
  expect_true(any(grepl("Laplace approximation", out, fixed = TRUE)))
  # print() counts the variance parameters among the degrees of freedom
  shown <- capture.output(print(fit))
  expect_true(any(grepl(sprintf("Log-likelihood: %s on %d Df",
                                format(fit$loglik, digits = 6), length(coef(fit)) + 2L),
                        shown, fixed = TRUE)))
  expect_true(any(startsWith(shown, "Random effects:")))
  # a grouping factor with no variance between its groups ends at 0
  d <- fits$d
  set.seed(3)
  d$y0 <- rcomp(nrow(d), 0.8 * exp(0.4 * d$x), 0.7)
  expect_warning(f0 <- compreg(y0 ~ x + (1 | h), data = d), "boundary 0")
  expect_identical(f0$reBoundary, "h")
  expect_true(any(grepl("'h' is at the boundary 0", capture.output(summary(f0)))))
  expect_equal(unname(confint(f0, "sd:h:(Intercept)")[1, ]), c(0, NA))
})

test_that("tidy(), glance() and emmeans for mixed fits", {
  skip_if_not_installed("generics")
  fit <- mixedFits()$slope
  fx <- generics::tidy(fit, effects = "fixed", conf.int = TRUE)
  expect_equal(fx$estimate, unname(coef(fit)))
  expect_equal(fx$conf.low, unname(confint(fit)[names(coef(fit)), 1]))
  rp <- generics::tidy(fit, effects = "ran_pars", conf.int = TRUE)
  expect_equal(rp$term, c("sd__(Intercept)", "sd__x", "cor__(Intercept).x"))
  expect_equal(rp$estimate, as.data.frame(VarCorr(fit))$sdcor)
  expect_equal(rp$conf.high, unname(confint(fit)[c("sd:g:(Intercept)", "sd:g:x",
                                                   "cor:g:x.(Intercept)"), 2]))
  expect_identical(nrow(generics::tidy(fit)), nrow(fx) + nrow(rp))
  # a scalar term's sd: the delta method from the log sd, sd * se(log sd)
  rate <- mixedFits()$rate
  one <- generics::tidy(rate, effects = "ran_pars")
  expect_equal(one$std.error,
               unname(rate$theta) * sqrt(rate$vcovAll["log sd:g:(Intercept)",
                                                      "log sd:g:(Intercept)"]),
               tolerance = 1e-6)
  # the correlation's: (1 - r^2) times that of atanh(r), consistent with confint()
  z <- qnorm(0.975)
  r <- rp$estimate[3]
  seAtanh <- (atanh(rp$conf.high[3]) - atanh(r)) / z
  expect_equal(rp$std.error[3], (1 - r^2) * seAtanh, tolerance = 1e-6)
  gl <- generics::glance(fit)
  expect_equal(gl$logLik, fit$loglik)
  expect_equal(gl$AIC, AIC(fit))
  expect_identical(gl$ngroups, 20L)
  skip_if_not_installed("emmeans")
  d <- mixedFits()$d
  em <- as.data.frame(emmeans::emmeans(fit, ~ f))
  b <- fixef(fit)
  expect_equal(em$emmean, unname(b[["(Intercept)"]] + b[["x"]] * mean(d$x) + c(0, b[["fb"]])),
               tolerance = 1e-10)
})

test_that("predict() at new data forms nested, numeric and factor-slope terms as the fit did", {
  set.seed(5)
  d <- data.frame(x = rnorm(240), a = factor(rep(1:6, each = 40)), b = factor(rep(1:4, 60)),
                  f = factor(sample(c("u", "v"), 240, TRUE)))
  d$y <- rcomp(240, exp(0.5 + 0.3 * d$x + rnorm(6, 0, 0.4)[d$a] +
                          rnorm(24, 0, 0.3)[as.integer(interaction(d$a, d$b))]), 0.8)
  d$num <- as.numeric(as.character(d$a)) * 10
  fits <- list(nested = compreg(y ~ x + (1 | a/b), data = d),
               numeric = compreg(y ~ x + (1 | num), data = d),
               slope = suppressWarnings(compreg(y ~ x + (1 + f | a), data = d)))
  expect_identical(names(ranef(fits$nested)), c("b:a", "a"))
  expect_identical(rownames(ranef(fits$numeric)$num), as.character(1:6 * 10))
  # rows of one level of f only: its model matrix must keep both columns
  rows <- which(d$f == "v")[c(5, 1, 9)]
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_equal(predict(fit, d[rows, ]), predict(fit)[rows], tolerance = 1e-12, label = name)
  }
})

test_that("augment() of a mixed fit: conditional and population fitted values", {
  skip_if_not_installed("generics")
  fit <- mixedFits()$rate
  d <- mixedFits()$d
  a <- generics::augment(fit)
  expect_equal(a$.fitted, unname(fitted(fit)))
  expect_equal(a$.resid, unname(residuals(fit)))
  pop <- generics::augment(fit, re.form = NA, type.predict = "link")
  expect_equal(pop$.fitted, unname(predict(fit, re.form = NA)))
  nd <- d[1:2, ]
  nd$g <- c("G01", "unseen")
  expect_error(generics::augment(fit, newdata = nd), "not seen")
  an <- generics::augment(fit, newdata = nd, allow.new.levels = TRUE, re.form = NULL)
  expect_equal(an$.fitted[1], unname(fitted(fit)[1]))
})
