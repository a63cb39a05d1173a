# The estimated marginal means of compreg fits, through the emmeans package.

skip_if_not(requireNamespace("emmeans", quietly = TRUE),
            "the emmeans support needs the emmeans package")
params <- c("rate", "mean")

# The mean of a CMP distribution from its terms, summed far into the tail.
cmpMeanByTerms <- function(lam, nu, top = 600) {
  vapply(seq_along(lam), function(i) {
    k <- 0:top
    lt <- k * log(lam[[i]]) - nu[[i]] * lgamma(k + 1)
    p <- exp(lt - max(lt))
    sum(k * p) / sum(p)
  }, 0)
}

test_that("emmeans() gives marginal means on the link and response scales", {
  ff <- freight
  ff$many <- factor(ifelse(ff$transfers > 1, "many", "few"))
  for (param in params) {
    fit <- compreg(broken ~ many, data = ff, param = param)
    link <- as.data.frame(emmeans::emmeans(fit, ~ many))
    nd <- data.frame(many = factor(c("few", "many")))
    p <- predict(fit, nd, se.fit = TRUE)
    expect_equal(link$emmean, unname(p$fit), tolerance = 1e-10, label = param)
    resp <- as.data.frame(emmeans::emmeans(fit, ~ many, type = "response"))
    expect_equal(resp[[2]], exp(unname(p$fit)), tolerance = 1e-10)
    if (param == "mean")
      expect_equal(resp[[2]], unname(predict(fit, nd, type = "response")), tolerance = 1e-8)
  }
})

test_that("emmeans() builds its grid from the model frame of the fit", {
  set.seed(31)
  D <- data.frame(x = rnorm(60), g = factor(rep(c("a", "b", "c"), 20)),
                  h = factor(rep(c("u", "v"), each = 30)))
  D$y <- rcomp(60, mu = exp(1 + 0.3 * D$x + 0.5 * (D$g == "b")), nu = 0.8)
  fo <- y ~ x + g + h
  # the data are a local argument, which the call cannot find again
  inside <- function(dat, param) compreg(fo, data = dat, param = param)
  for (param in params) {
    fit <- inside(D, param)
    em <- as.data.frame(emmeans::emmeans(fit, ~ g))
    # by hand: the linear predictor at the mean of x, averaged over h
    b <- coef(fit)[1:5]
    byHand <- vapply(c("a", "b", "c"), function(lv)
      mean(b[[1]] + b[[2]] * mean(D$x) + (lv == "b") * b[[3]] + (lv == "c") * b[[4]] +
             c(0, b[[5]])), 0)
    expect_equal(em$emmean, unname(byHand), tolerance = 1e-12, label = param)
    # changed data do not move the means of the fit
    changed <- D
    changed$x <- changed$x + 10
    D2 <- D
    fit2 <- compreg(fo, data = D2, param = param)
    before <- as.data.frame(emmeans::emmeans(fit2, ~ g))
    D2$x <- D2$x + 10
    D2 <- D2[1:20, ]
    expect_identical(as.data.frame(emmeans::emmeans(fit2, ~ g)), before, label = param)
    # and data given to emmeans are used
    given <- as.data.frame(emmeans::emmeans(fit2, ~ g, data = changed))
    expect_equal(given$emmean - before$emmean, rep(10 * b[[2]], 3),
                 tolerance = 1e-10)
  }
})

test_that("mode = \"response\" averages the means of the count, with delta-method errors", {
  set.seed(202)
  n <- 300
  s1 <- data.frame(x = rnorm(n), z = rnorm(n), g = factor(sample(c("a", "b", "c"), n, TRUE)))
  s1$y <- rzicomp(n, mu = exp(1 + 0.5 * s1$x + 0.6 * (s1$g == "b")), nu = 1.4,
                  zprob = plogis(-1 + s1$z))
  cases <- list(
    list(param = "rate", zero = FALSE),
    list(param = "mean", zero = FALSE),
    list(param = "rate", zero = TRUE),
    list(param = "mean", zero = TRUE))
  for (cs in cases) {
    label <- paste(cs$param, if (cs$zero) "zero-inflated" else "")
    fit <- if (cs$zero) compreg(y ~ x + g, formulaZero = ~ z, data = s1, param = cs$param)
           else compreg(y ~ x + g, data = s1, param = cs$param)
    # the mean of the count at level lv, x and z at their means, as a
    # function of all the coefficients
    countMean <- function(th, lv) {
      eta <- th[[1]] + th[[2]] * mean(s1$x) + (lv == "b") * th[[3]] + (lv == "c") * th[[4]]
      nu <- exp(th[[5]])
      m <- if (cs$param == "mean") exp(eta) else cmpMeanByTerms(exp(eta), nu)
      if (cs$zero) m <- (1 - plogis(th[[6]] + th[[7]] * mean(s1$z))) * m
      m
    }
    th <- unname(coef(fit))
    gradient <- function(lv) vapply(seq_along(th), function(j) {
      h <- 1e-5 * max(1, abs(th[[j]]))
      up <- th
      dn <- th
      up[j] <- up[j] + h
      dn[j] <- dn[j] - h
      (countMean(up, lv) - countMean(dn, lv)) / (2 * h)
    }, 0)
    em <- as.data.frame(emmeans::emmeans(fit, ~ g, mode = "response"))
    lv <- c("a", "b", "c")
    expect_equal(em$emmean, vapply(lv, countMean, 0, th = th), tolerance = 1e-8,
                 ignore_attr = TRUE, label = label)
    se <- vapply(lv, function(l) { d <- gradient(l); sqrt(drop(d %*% vcov(fit) %*% d)) }, 0)
    expect_equal(em$SE, unname(se), tolerance = 1e-5, label = label)
    # the contrast of two levels carries their covariance
    ct <- as.data.frame(emmeans::contrast(emmeans::emmeans(fit, ~ g, mode = "response"),
                                          list(ba = c(-1, 1, 0))))
    d <- gradient("b") - gradient("a")
    expect_equal(ct$SE, sqrt(drop(d %*% vcov(fit) %*% d)), tolerance = 1e-5, label = label)
  }
})

test_that("a zero-inflated fit labels what its marginal means are", {
  set.seed(7)
  n <- 200
  d <- data.frame(g = factor(rep(c("a", "b"), n / 2)), z = rnorm(n))
  d$y <- rzicomp(n, mu = exp(1 + 0.5 * (d$g == "b")), nu = 1.2, zprob = plogis(-0.5 + d$z))
  fit <- compreg(y ~ g, formulaZero = ~ z, data = d, param = "mean")
  cmp <- emmeans::emmeans(fit, ~ g, type = "response")
  expect_identical(names(as.data.frame(cmp))[2], "cmp.mean")
  expect_match(paste(capture.output(print(cmp)), collapse = " "), "not of the count")
  expect_equal(as.data.frame(cmp)$cmp.mean, exp(cumsum(coef(fit)[1:2])), tolerance = 1e-10,
               ignore_attr = TRUE)
  count <- emmeans::emmeans(fit, ~ g, mode = "response")
  expect_match(paste(capture.output(print(count)), collapse = " "), "(1 - zprob) mu",
               fixed = TRUE)
  zp <- as.data.frame(emmeans::emmeans(fit, ~ z, mode = "zero", type = "response",
                                       at = list(z = c(-1, 1))))
  expect_equal(zp$zprob, plogis(coef(fit)[[4]] + c(-1, 1) * coef(fit)[[5]]), tolerance = 1e-12)
  expect_error(emmeans::emmeans(compreg(y ~ g, data = d), ~ g, mode = "zero"),
               "needs a fit with 'formulaZero'")
})
