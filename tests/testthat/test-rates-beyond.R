# Means whose rates lie beyond the largest double (lam^j overflows at j = 1):
# the mean form carries the rate as log lam, from lamcomp() to the sums.

test_that("the mean form past the doubles, against 200-bit sums at the log rate", {
  skip_if_not_installed("Rmpfr")
  skip_on_cran()
  # mu = 50 (log lam 392) keeps its rate a double: the same checks hold
  # on both sides of log lam = 709.78; nu = 1e4 is nearly a point mass
  cases <- data.frame(mu = c(50, 3000, 1e4, 1e6, 3),
                      nu = c(100, 100, 100, 100, 1e4))
  for (i in seq_len(nrow(cases))) {
    mu <- cases$mu[i]
    nu <- cases$nu[i]
    label <- sprintf("mu = %g, nu = %g", mu, nu)
    tStar <- mpfrLogRateOfMean(mu, nu)
    at <- mpfrAtLogRate(tStar, nu)
    t <- lamcomp(mu, nu, log = TRUE)
    ulpT <- 2^(floor(log2(t)) - 52)
    v <- as.numeric(at$var)
    # the log rate to a few of its ulps, and the mean to what one ulp of
    # log lam moves it (the variance times that ulp), plus its own ulps
    expect_lte(abs(t - as.numeric(tStar)) / ulpT, 4, label = label)
    ulpMu <- 2^(floor(log2(mu)) - 52)
    expect_lte(abs(ecomp(mu = mu, nu = nu) - mu), 4 * ulpMu + v * ulpT, label = label)
    if (v > 1e-300) {
      expect_lte(abs(vcomp(mu = mu, nu = nu) / v - 1), 1e-13, label = label)
    }
    expect_lte(abs(elogfact(mu = mu, nu = nu) / as.numeric(at$meanLogFact) - 1), 1e-14,
               label = label)
    expect_identical(is.finite(lamcomp(mu, nu)), t < log(.Machine$double.xmax), label = label)

    # the distribution at the double log rate the mean form uses
    ref <- mpfrAtLogRate(t, nu)
    x <- unique(round(mu + c(-3, -1, 0, 1, 3) * sqrt(mu / nu)))
    # (errors relative to the log, or absolute below 1: the mass at x is
    # conditioned on the log rate as (x - mean) ulps of it)
    err <- function(got, want) max(scaledError(got, want, pmax(1, abs(want))))
    logp <- ref$logp[match(x, ref$j)]
    expect_lte(err(dcomp(x, mu = mu, nu = nu, log = TRUE), logp), 1e-13, label = label)
    cum <- cumsum(ref$p)
    below <- as.numeric(log(cum[match(x, ref$j)]))
    # the upper tail summed from its own terms: 1 - P(X <= x) cancels to
    # nothing at 200 bits where the tail is below 2^-200 (mu = 3, nu = 1e4)
    above <- vapply(x, function(k) as.numeric(log(sum(ref$p[ref$j > k]))), numeric(1))
    expect_lte(err(pcomp(x, mu = mu, nu = nu, log.p = TRUE), below), 1e-13, label = label)
    expect_lte(err(pcomp(x, mu = mu, nu = nu, lower.tail = FALSE, log.p = TRUE), above), 1e-13,
               label = label)
    # quantiles: the smallest count whose lower tail reaches p
    p <- c(0.1, 0.5, 0.9)
    want <- ref$j[vapply(p, function(pp) which(as.numeric(cum) >= pp)[1], 1L)]
    expect_identical(qcomp(p, mu = mu, nu = nu), want, label = label)
  }
  # the figures that were Inf, 0 and -Inf
  expect_lte(abs(pcomp(1e4, mu = 1e4, nu = 100) - 0.52), 0.01)
  expect_gt(dcomp(3, mu = 3, nu = 1e4, log = TRUE), -1e-300)
})

test_that("means of modes far beyond 2^53 where the asymptotic mean is exact", {
  # lam^(1/nu) - (nu - 1) / (2 nu) is the mean to the doubles at such a
  # mode, and mu / nu + O(1) the variance; a rate of 1e400 or 1e10000
  cases <- data.frame(mu = c(1e200, 1e300, 1e100), nu = c(2, 1.5, 100))
  for (i in seq_len(nrow(cases))) {
    mu <- cases$mu[i]
    nu <- cases$nu[i]
    label <- sprintf("mu = %g, nu = %g", mu, nu)
    t <- lamcomp(mu, nu, log = TRUE)
    expect_identical(lamcomp(mu, nu), Inf, label = label)
    # one rounding of log mu, nu times over, and a few ulps of t
    expect_lte(abs(t / (nu * log(mu)) - 1), 4 * 2^-52, label = label)
    expect_lte(abs(ecomp(mu = mu, nu = nu) / mu - 1), 4 * 2^-52 * (1 + log(mu)), label = label)
    expect_lte(abs(vcomp(mu = mu, nu = nu) / (mu / nu) - 1), 1e-12, label = label)
    # the median sits within a spread of the mean, far below the rounding
    # of the mode that one ulp of log lam makes: (ulp of t) / nu relative
    expect_lte(abs(qcomp(0.5, mu = mu, nu = nu) / mu - 1), 4 * 2^-52 * t / nu, label = label)
  }
})

test_that("the log-rate routines are the rate routines wherever exp(log lam) is a double", {
  t <- c(-800, -30, -1, 0, log(2.5), 15, 300, 709.7)
  nu <- c(0.3, 1, 2.5, 40)
  g <- expand.grid(t = t, nu = nu)
  same <- function(logRate, rate, ...)
    expect_identical(.Call(logRate, ..., PACKAGE = "Tevarin"), .Call(rate, ..., PACKAGE = "Tevarin"))
  expect_identical(.Call("Tevarin_momentsLogRate", g$t, g$nu, Inf, PACKAGE = "Tevarin"),
                   .Call("Tevarin_moments", exp(g$t), g$nu, Inf, PACKAGE = "Tevarin"))
  x <- c(0, 1, 3, 17, 250)
  for (logScale in c(FALSE, TRUE)) {
    expect_identical(.Call("Tevarin_dcompLogRate", x, g$t, g$nu, Inf, logScale, PACKAGE = "Tevarin"),
                     .Call("Tevarin_dcompLog", x, exp(g$t), g$nu, Inf, logScale, PACKAGE = "Tevarin"))
    for (lower in c(TRUE, FALSE)) {
      expect_identical(.Call("Tevarin_pcompLogRate", x, g$t, g$nu, Inf, lower, logScale,
                             PACKAGE = "Tevarin"),
                       .Call("Tevarin_pcompLog", x, exp(g$t), g$nu, Inf, lower, logScale,
                             PACKAGE = "Tevarin"))
      p <- if (logScale) log(c(0.1, 0.5, 0.99)) else c(0.1, 0.5, 0.99)
      expect_identical(.Call("Tevarin_qcompLogRate", p, g$t, g$nu, Inf, lower, logScale,
                             PACKAGE = "Tevarin"),
                       .Call("Tevarin_qcompLog", p, exp(g$t), g$nu, Inf, lower, logScale,
                             PACKAGE = "Tevarin"))
    }
  }
  # a log rate takes any sign; the dispersion is validated as ever
  expect_error(.Call("Tevarin_momentsLogRate", 1, -1, Inf, PACKAGE = "Tevarin"),
               "input 'nu' should be >= 0")
  # beyond the doubles: at nu = 1 the mean is the rate itself, beyond the
  # doubles too; nu = 0 has no series, and a NaN log rate no rate
  m <- .Call("Tevarin_momentsLogRate", c(800, 800, NaN), c(1, 0, 2), Inf, PACKAGE = "Tevarin")
  expect_identical(m[4:6], c(Inf, NaN, NaN))
})

test_that("lamcomp(log = TRUE) is log(lamcomp()) where the rate is a double", {
  mu <- c(1e-6, 0.3, 7.5, 1e3, 0, Inf, NA, 1e4, 2)
  nu <- c(0.4, 0, 2, 30, 1, 2, 1, 100, Inf)
  got <- lamcomp(mu, nu, log = TRUE)
  finite <- is.finite(lamcomp(mu, nu)) | is.na(mu) | mu %in% c(0, Inf) | nu == Inf
  expect_identical(got[finite], log(lamcomp(mu, nu))[finite])
  expect_true(got[8] > log(.Machine$double.xmax))
  m <- matrix(c(3, 1e4), 1, dimnames = list("a", c("x", "y")))
  expect_identical(attributes(lamcomp(m, 100, log = TRUE)), attributes(m))
  expect_error(lamcomp(3, 1, log = NA), "'log' must be TRUE or FALSE")
  # a mode of 1e300 narrower than the spacing of the doubles there has no
  # series to sum from its log rate: the rate stays Inf, with no error
  expect_identical(lamcomp(c(1e300, 1e4), c(1e300, 100), log = TRUE)[1], Inf)
  expect_identical(ecomp(mu = 1e300, nu = 1e300), Inf)
  # a p out of range warns once, also where the rate lies beyond the doubles
  w <- character(0)
  r <- withCallingHandlers(qcomp(c(0.5, 2), mu = 1e4, nu = 100),
                           warning = function(c) {
                             w <<- c(w, conditionMessage(c))
                             invokeRestart("muffleWarning")
                           })
  expect_identical(w, "NaNs produced")
  expect_identical(r, c(1e4, NaN))
})

test_that("draws of means whose rates lie beyond the doubles", {
  # one pair: inversion of one uniform per draw, the quantiles of those
  # uniforms (whose tails the 200-bit test above holds)
  set.seed(3)
  d <- rcomp(300, mu = 1e4, nu = 100)
  set.seed(3)
  u <- runif(300)
  expect_identical(as.double(d), qcomp(u, mu = 1e4, nu = 100))
  # a pair per draw, rates past the doubles among rates within them: the
  # sample moments of each pair, within five standard errors (variance
  # 100.005 at mu = 1e4, nu = 100; the Poisson-like pair 5 at nu = 1)
  set.seed(4)
  n <- 6000
  d <- rcomp(n, mu = c(1e4, 5), nu = c(100, 1))
  a <- d[c(TRUE, FALSE)]
  b <- d[c(FALSE, TRUE)]
  expect_lt(abs(mean(a) - 1e4), 5 * sqrt(100 / (n / 2)))
  expect_lt(abs(var(a) / 100.005 - 1), 5 * sqrt(2 / (n / 2)))
  expect_lt(abs(mean(b) - 5), 5 * sqrt(5 / (n / 2)))
  # a mode past 2^53 has no draws, as for any rate
  expect_warning(r <- rcomp(2, mu = c(1e17, 1e17), nu = c(100, 50)), "NAs produced")
  expect_identical(r, c(NA_integer_, NA_integer_))
})

test_that("a regression on counts near 1e9 converges at the maximum, in both forms", {
  # variance 1e4 at mean 1e9: nu near 1e5 and log lam near 2e6, past the
  # doubles as a rate, and nu log y! near 2e15.  The maximum from an
  # independent optimisation of the log-likelihood written with
  # dcomp(log = TRUE) in (log mu, log nu)
  set.seed(9)
  y <- 1e9 + rpois(200, 1e4)
  nll <- function(p) -sum(dcomp(y, mu = exp(p[1]), nu = exp(p[2]), log = TRUE))
  o <- optim(c(log(mean(y)), log(mean(y) / var(y))), nll, control = list(reltol = 1e-12))
  expect_lt(abs(exp(o$par[2]) / 1.1336e5 - 1), 1e-3)
  for (param in c("rate", "mean")) {
    fit <- compreg(y ~ 1, param = param)
    expect_true(fit$converged, label = param)
    atFit <- -nll(c(log(fit$fitted.values[1]), log(fit$nu[1])))
    # no worse than the independent maximum, and what the fit reports is
    # the log-likelihood of its own estimates
    expect_gt(atFit, -o$value - 1e-6, label = param)
    expect_lt(abs(as.numeric(logLik(fit)) - atFit), 1e-6, label = param)
    expect_lt(abs(fit$nu[1] / exp(o$par[2]) - 1), 1e-4, label = param)
    # the standard error of log nu against the curvature of the same
    # independent log-likelihood along log nu, by central differences
    # (mu and nu are orthogonal in the mean form's expected information)
    if (param == "mean") {
      b <- c(log(fit$fitted.values[1]), log(fit$nu[1]))
      d2 <- (nll(b + c(0, 0.05)) - 2 * nll(b) + nll(b - c(0, 0.05))) / 0.05^2
      expect_lt(abs(fit$vcov[2, 2] * d2 - 1), 0.05)
    }
  }
})

test_that("regressions on counts near 1e9 with a factor, with and without an intercept", {
  set.seed(3)
  g <- factor(rep(1:2, each = 100))
  y <- c(1e9 + rpois(100, 1e4), 2e9 + rpois(100, 2e4))
  nll <- function(p) -sum(dcomp(y, mu = exp(p[1] + p[2] * (g == "2")), nu = exp(p[3]), log = TRUE))
  o <- optim(c(log(1e9), log(2), log(1e5)), nll, control = list(reltol = 1e-13, maxit = 2000))
  o <- optim(o$par, nll, control = list(reltol = 1e-13, maxit = 2000))
  for (param in c("rate", "mean")) for (form in list(y ~ g, y ~ 0 + g)) {
    fit <- compreg(form, data = data.frame(y = y, g = g), param = param)
    lab <- paste(param, deparse(form))
    expect_true(fit$converged, label = lab)
    atFit <- sum(dcomp(y, mu = fit$fitted.values, nu = fit$nu, log = TRUE))
    expect_gt(atFit, -o$value - 1e-6, label = lab)
    expect_lt(abs(as.numeric(logLik(fit)) - atFit), 1e-6, label = lab)
  }
})

test_that("log y! - log c! - (y - c) log c keeps its digits near the centre", {
  cases <- data.frame(
    y = c(1e9 + 100, 1e9 - 3000, 1e9 + 1, 2e9, 51, 10, 0, 0, 8, 1012345, 14, 1.2e9, 1e15 + 7),
    c = c(1e9, 1e9, 1e9, 1e9, 50, 50, 3, 1e9, 7, 1e6, 20, 1e9, 1e15))
  ref <- with(cases, {
    ym <- Rmpfr::mpfr(y, 200)
    cm <- Rmpfr::mpfr(c, 200)
    Rmpfr::asNumeric(lgamma(ym + 1) - lgamma(cm + 1) - (ym - cm) * log(cm))
  })
  h <- Tevarin:::centredLogFact(cases$y, cases$c)
  expect_lt(max(abs(h - ref) / abs(ref)), 1e-13)
})

test_that("zero-inflated means whose rates lie beyond the doubles", {
  # the mixture of a point mass at 0 and the CMP part, whose mean form the
  # 200-bit test above holds
  x <- c(0, 9990, 1e4, 10013)
  z <- 0.2
  expect_equal(dzicomp(x, mu = 1e4, nu = 100, zprob = z),
               z * (x == 0) + (1 - z) * dcomp(x, mu = 1e4, nu = 100), tolerance = 1e-15)
  expect_equal(pzicomp(x, mu = 1e4, nu = 100, zprob = z),
               z + (1 - z) * pcomp(x, mu = 1e4, nu = 100), tolerance = 1e-15)
  # quantiles: the smallest count whose lower tail reaches p
  p <- c(0.1, 0.3, 0.6, 0.95)
  q <- qzicomp(p, mu = 1e4, nu = 100, zprob = z)
  fuzz <- 64 * .Machine$double.eps
  expect_true(all(pzicomp(q, mu = 1e4, nu = 100, zprob = z) >= p * (1 - fuzz)))
  expect_true(all(q == 0 | pzicomp(q - 1, mu = 1e4, nu = 100, zprob = z) < p * (1 - fuzz)))
  expect_identical(q[1], 0)
  set.seed(6)
  d <- rzicomp(4000, mu = 1e4, nu = 100, zprob = 0.3)
  expect_lt(abs(mean(d == 0) - 0.3), 5 * sqrt(0.3 * 0.7 / 4000))
  expect_lt(abs(mean(d[d > 0]) - 1e4), 5 * sqrt(100 / sum(d > 0)))
})
