# The untruncated log-space method over the whole parameter range: the
# 200-bit reference of tools/logspace-reference.R over a grid of rates from
# 1e-3 to 1e300 and dispersions from 0.05 to 30 (the sum about the mode, the
# quadrature and the expansion on both sides of their switches), the closed
# forms, counts beyond the integer range and the quantile fuzz.

ls <- "logspace"

gridReference <- function() {
  ref <- utils::read.csv(testthat::test_path("fixtures", "logspace-grid.csv"),
                         stringsAsFactors = FALSE, colClasses = c(lam = "character",
                                                                   nu = "character"))
  ref$lamValue <- as.numeric(ref$lam)
  ref$nuValue <- as.numeric(ref$nu)
  list(series = ref[is.na(ref$x), ], counts = ref[!is.na(ref$x), ])
}

# One rounding of log(lam) / nu, carried into mu = lam^(1/nu), costs
# 2^-52 |log mu| relative in log Z, and nu |x - E X| times that in a log
# mass or tail: the allowance of every comparison below.
muRounding <- function(lam, nu) ifelse(nu > 0, 2^-52 * abs(log(lam) / nu), 0)

test_that("log Z, the mean and the variance meet the 200-bit reference everywhere", {
  s <- gridReference()$series
  for (i in seq_len(nrow(s))) {
    r <- s[i, ]
    label <- sprintf("lam = %s, nu = %s (%s)", r$lam, r$nu, r$method)
    logZ <- zcomp(r$lamValue, r$nuValue, Inf, log = TRUE, method = ls)
    m <- Tevarin:::cmpMoments(r$lamValue, r$nuValue, Inf)
    if (r$method == "overflow") {  # the mode lam^(1/nu) is beyond the doubles
      expect_identical(c(logZ, m$mean, m$var), c(Inf, Inf, Inf), label = label)
      next
    }
    expect_lte(scaledError(logZ, r$logZ, abs(r$logZ)),
               1e-15 + muRounding(r$lamValue, r$nuValue), label = label)
    expect_lte(scaledError(m$mean, r$mean, r$mean), 1e-13, label = paste(label, "mean"))
    expect_lte(scaledError(m$var, r$var, r$var), 1e-13, label = paste(label, "variance"))
    expect_identical(ecomp(r$lamValue, r$nuValue, Inf, ls), m$mean)
  }
})

test_that("log masses and log tails meet the 200-bit reference everywhere", {
  ref <- gridReference()
  cnt <- ref$counts
  for (key in unique(paste(cnt$lam, cnt$nu))) {
    r <- cnt[paste(cnt$lam, cnt$nu) == key, ]
    lam <- r$lamValue[1]
    nu <- r$nuValue[1]
    mean <- ref$series$mean[paste(ref$series$lam, ref$series$nu) == key]
    got <- list(dcomp(r$x, lam, nu, Inf, log = TRUE, method = ls),
                pcomp(r$x, lam, nu, Inf, log.p = TRUE, method = ls),
                pcomp(r$x, lam, nu, Inf, lower.tail = FALSE, log.p = TRUE, method = ls))
    want <- list(r$logPmf, r$logLower, r$logUpper)
    for (k in 1:3) {
      known <- !is.na(want[[k]])
      allowed <- 1e-13 * pmax(1, abs(want[[k]])) + nu * abs(r$x - mean) * muRounding(lam, nu)
      expect_true(all((abs(got[[k]] - want[[k]]) <= allowed)[known]),
                  label = paste(c("log pmf", "log lower tail", "log upper tail")[k], key))
    }
  }
})

test_that("the closed forms: geometric at nu = 0, Poisson at nu = 1, two points at nu = Inf", {
  # nu = 0 is geometric for every lam < 1, in constant time near 1
  for (lam in c(1e-3, 0.5, 1 - 1e-6, 1 - 1e-9, 1 - 2^-40, 1 - 2^-53)) {
    expect_equal(zcomp(lam, 0, Inf, log = TRUE, method = ls), -log1p(-lam), tolerance = 1e-15)
    x <- c(0, 10, 1e6, 1e12)
    expect_equal(dcomp(x, lam, 0, Inf, log = TRUE, method = ls), x * log(lam) + log1p(-lam),
                 tolerance = 1e-14)
    expect_equal(pcomp(x, lam, 0, Inf, lower.tail = FALSE, log.p = TRUE, method = ls),
                 (x + 1) * log(lam), tolerance = 1e-14)
    expect_equal(ecomp(lam, 0, Inf, ls), lam / (1 - lam), tolerance = 1e-15)
    expect_equal(vcomp(lam, 0, Inf, ls), lam / (1 - lam)^2, tolerance = 1e-15)
  }
  # nu = 1: log Z is lam itself, the masses and tails those of dpois and ppois
  for (lam in c(0.3, 12, 1e3, 9e7, 1e12, 1e100)) {
    expect_identical(zcomp(lam, 1, Inf, log = TRUE, method = ls), lam)
    x <- unique(pmax(0, round(lam + c(-5, 0, 5, 40) * sqrt(lam))))
    x <- x[x <= 2^53]
    if (length(x)) {
      expect_equal(dcomp(x, lam, 1, Inf, log = TRUE, method = ls), dpois(x, lam, log = TRUE),
                   tolerance = 1e-14)
      for (tail in c(TRUE, FALSE))
        expect_equal(pcomp(x, lam, 1, Inf, lower.tail = tail, log.p = TRUE, method = ls),
                     ppois(x, lam, lower.tail = tail, log.p = TRUE), tolerance = 1e-12)
    }
    expect_identical(c(ecomp(lam, 1, Inf, ls), vcomp(lam, 1, Inf, ls)), c(lam, lam))
  }
  # nu = Inf: only the terms j = 0 and j = 1, as the direct method has it
  expect_identical(zcomp(3, Inf, Inf, method = ls), 4)
  expect_equal(dcomp(0:2, 3, Inf, Inf, method = ls), c(1, 3, 0) / 4)
  expect_equal(pcomp(0:2, 3, Inf, Inf, method = ls), c(1, 4, 4) / 4)
  expect_equal(zcomp(3, Inf, Inf, method = ls), zcomp(3, Inf, 10))
  expect_equal(ecomp(3, Inf, Inf, ls), 0.75)
})

test_that("the geometric series: the moments of log X! near lam = 1", {
  # the 200-bit sums of tools/geometric-reference.R, up to lam = 1 - 1e-4,
  # untruncated and truncated (the end within the first terms, just past
  # them, holding much of the mass, and holding none), and lam >= 1 up to
  # maxTerm = 2e9
  ref <- utils::read.csv(testthat::test_path("fixtures", "geometric-reference.csv"))
  cols <- c("logZ", "mean", "var", "meanLogFact", "varLogFact", "covLogFact")
  for (i in seq_len(nrow(ref))) {
    r <- ref[i, ]
    label <- sprintf("lam = %.17g, maxTerm = %g", r$lam, r$maxTerm)
    m <- Tevarin:::cmpMoments(r$lam, 0, r$maxTerm)
    got <- c(unlist(m[cols]), logW = wcomp(r$lam, 0, r$maxTerm, method = ls, log = TRUE))
    want <- unlist(r[c(cols, "logW")])
    expect_lte(max(abs(got - want) / abs(want)), 1e-14, label = label)
  }
  # beyond: E[log X!] = sum_k lam^k log k, and with t = -log lam (Mellin)
  #   sum_k e^(-t k) log k = -(gamma + log t) / t + log(2 pi) / 2
  #                          + zeta'(-1) t - zeta'(-2) t^2 / 2 + O(t^3);
  # Var log X! and Cov(X, log X!) tend to those of T (log T - 1 - log t) / t
  # and T / t, T exponential with mean 1: with L = -1 - log t,
  #   t^2 Var log X! -> Gamma''(3) - (1 - gamma)^2 + 2 (2 - gamma) L + L^2,
  #   t^2 Cov -> 2 - gamma + L,
  # to within 1e-13 from lam = 1 - 1e-9
  euler <- -digamma(1)
  zeta1 <- -0.16542114370045092921  # zeta'(-1) = 1/12 - log(Glaisher's A)
  zeta2 <- -0.030448457058393270780  # zeta'(-2) = -zeta(3) / (4 pi^2)
  gamma3 <- 2 * ((1.5 - euler)^2 + pi^2 / 6 - 1.25)  # Gamma''(3)
  for (lam in c(1 - 1e-6, 1 - 1e-9, 1 - 2^-40, 1 - 2^-53)) {
    label <- sprintf("lam = 1 - %.3g", 1 - lam)
    t <- -log(lam)
    meanLogFact <- -(euler + log(t)) / t + log(2 * pi) / 2 + zeta1 * t - zeta2 * t^2 / 2
    expect_equal(elogfact(lam, 0), meanLogFact, tolerance = 1e-14, label = label)
    expect_equal(wcomp(lam, 0, log = TRUE), log(meanLogFact) - log1p(-lam), tolerance = 1e-14,
                 label = label)
    if (lam < 1 - 1e-7) next
    m <- Tevarin:::cmpMoments(lam, 0, Inf)
    L <- -1 - log(t)
    expect_equal(m$varLogFact * t^2, gamma3 - (1 - euler)^2 + 2 * (2 - euler) * L + L^2,
                 tolerance = 1e-13, label = label)
    expect_equal(m$covLogFact * t^2, 2 - euler + L, tolerance = 1e-13, label = label)
  }
  # lam = 1 with a limit n: uniform on 0 ... n, mean n / 2, variance
  # n (n + 2) / 12, and sum_(j <= n) log j! = log G(n + 2), Barnes' G:
  #   log G(z + 1) = z^2 log(z) / 2 - 3 z^2 / 4 + z log(2 pi) / 2
  #                  - log(z) / 12 + zeta'(-1) + 1 / (240 z^2) + O(z^-4)
  for (n in c(1e5, 2^28, 2147483647)) {
    z <- n + 1
    logG <- z^2 * log(z) / 2 - 0.75 * z^2 + z * log(2 * pi) / 2 - log(z) / 12 + zeta1 +
      1 / (240 * z^2)
    m <- Tevarin:::cmpMoments(1, 0, n)
    expect_equal(c(m$mean, m$var, m$meanLogFact), c(n / 2, n * (n + 2) / 12, logG / z),
                 tolerance = 1e-14, label = paste("lam = 1, maxTerm =", n))
  }
})

test_that("counts and quantiles beyond the integer range", {
  expect_equal(dcomp(2^31, 3, 1, Inf, log = TRUE, method = ls), dpois(2^31, 3, log = TRUE),
               tolerance = 1e-13)
  expect_equal(dcomp(c(2^31, 2^40, 2^53), 2^40, 1, Inf, log = TRUE, method = ls),
               dpois(c(2^31, 2^40, 2^53), 2^40, log = TRUE), tolerance = 1e-13)
  expect_equal(pcomp(2^40 + c(-1e6, 0, 1e6), 2^40, 1, Inf, log.p = TRUE, method = ls),
               ppois(2^40 + c(-1e6, 0, 1e6), 2^40, log.p = TRUE), tolerance = 1e-12)
  expect_identical(qcomp(c(0.01, 0.5, 0.99), 1e12, 1, Inf, method = ls),
                   qpois(c(0.01, 0.5, 0.99), 1e12))
  # a mode of 1e24 (nu = 0.5), beyond 2^53: the quantile is a double within
  # a hair of the normal one (the spread is 1.4e12, the skewness 5e-13, an
  # ulp 1.3e8)
  sd <- sqrt(1e24 / 0.5)
  expect_lt(abs(qcomp(0.3, 1e12, 0.5, Inf, method = ls) - (1e24 + qnorm(0.3) * sd)), 1e-3 * sd)
  set.seed(5)
  d <- rcomp(1000, 1e12, 1, Inf, method = ls)
  expect_type(d, "double")
  expect_lt(abs(mean(d) - 1e12), 5 * sqrt(1e12 / 1000))
  expect_type(rcomp(10, 3, 1.2, Inf, method = ls), "integer")
})

test_that("nothing untruncated is refused but the divergent series", {
  # once refused: modes past 2^31, tails and draws of long series, a rate
  # near 1 at nu = 0, nu = Inf
  calls <- list(
    quote(zcomp(1577836800, 1, Inf, log = TRUE, method = ls)),
    quote(zcomp(2e9, 1, Inf, log = TRUE, method = ls)),
    quote(pcomp(3e7, 3e7, 1, Inf, method = ls)),
    quote(pcomp(1e8, 1e4, 0.5, Inf, method = ls)),
    quote(pcomp(50^5, 50, 0.2, Inf, lower.tail = FALSE, method = ls)),
    quote(qcomp(0.5, 1e4, 0.5, Inf, method = ls)),
    quote(rcomp(3, 50, 0.2, Inf, method = ls)),
    quote(Tevarin:::cmpMoments(10, 0.05)),
    quote(zcomp(1 - 1e-9, 0, Inf, method = ls)),
    quote(zcomp(3, Inf, Inf, method = ls)),
    quote(dcomp(1, 1e300, 0.05, Inf, method = ls)))
  for (call in calls) {
    v <- eval(call)
    expect_false(anyNA(v), label = deparse(call))
  }
  expect_equal(pcomp(1e8, 1e4, 0.5, Inf, method = ls), 0.5, tolerance = 1e-3)
  expect_identical(zcomp(1e300, 0.05, Inf, log = TRUE, method = ls), Inf)
  expect_error(zcomp(1, 0, Inf, method = ls), "does not converge")
  expect_error(pcomp(1, 1 + 1e-9, 0, Inf, method = ls), "does not converge")
})

test_that("quantiles at p near 0 and 1 follow qpois in both tails and on the log scale", {
  cases <- expand.grid(lam = c(3, 12, 1000), p = c(1e-14, 1e-13 / 3, 2^-50, 1 - 1e-14,
                                                     1 - 1e-13 / 3, 1 - 2^-50, 1 - 2^-52),
                       lower = c(TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- sprintf("qcomp(%.17g, %g, lower.tail = %s)", cs$p, cs$lam, cs$lower)
    expect_identical(qcomp(cs$p, cs$lam, 1, Inf, lower.tail = cs$lower, method = ls),
                     qpois(cs$p, cs$lam, lower.tail = cs$lower), label = label)
    expect_identical(qcomp(log(cs$p), cs$lam, 1, Inf, lower.tail = cs$lower, log.p = TRUE,
                           method = ls),
                     qpois(log(cs$p), cs$lam, lower.tail = cs$lower, log.p = TRUE),
                     label = paste(label, "log.p"))
  }
  expect_identical(qcomp(-1e-20, 12, 1, Inf, log.p = TRUE, method = ls), 56)
  expect_identical(pcomp(56, 12, 1, Inf, log.p = TRUE, method = ls),
                   ppois(56, 12, log.p = TRUE))
  # p = 1 of the lower tail, p = 0 of the upper: the untruncated end
  expect_identical(qcomp(c(1, 0), 5, 1, Inf, method = ls), c(Inf, 0))
  expect_identical(qcomp(0, 5, 1.3, Inf, lower.tail = FALSE, method = ls), Inf)
  expect_identical(qcomp(-Inf, 5, 1.3, Inf, lower.tail = FALSE, log.p = TRUE, method = ls), Inf)
  expect_identical(qcomp(0, 5, 1.3, Inf, log.p = TRUE, method = ls), Inf)
  # round trips through both tails and the log scale, far into the upper tail
  for (pr in list(c(0.095, 1), c(12, 1), c(1000, 1), c(40, 2.5), c(1e6, 0.7)))
    for (tail in c(TRUE, FALSE)) for (lg in c(FALSE, TRUE)) {
      mode <- floor(pr[1]^(1 / pr[2]))
      x <- unique(pmax(0, round(mode + seq(-30, 60) * sqrt(mode / pr[2] + 1) / 3)))
      p <- pcomp(x, pr[1], pr[2], Inf, lower.tail = tail, log.p = lg, method = ls)
      # where the tail is a normal double and the mass at x is above the
      # fuzz (as for qpois(ppois(x)), a neighbour within the fuzz qualifies)
      mass <- dcomp(x, pr[1], pr[2], Inf, method = ls)
      plain <- if (lg) exp(p) else p
      normal <- plain > 1e-300 & mass > 64 * .Machine$double.eps * pmax(plain, abs(p))
      expect_identical(qcomp(p[normal], pr[1], pr[2], Inf, lower.tail = tail, log.p = lg,
                             method = ls), x[normal],
                       label = sprintf("lam = %g, nu = %g, lower.tail = %s, log.p = %s",
                                       pr[1], pr[2], tail, lg))
    }
})

test_that("repeated pairs of the series give the bits of one pair, both methods", {
  for (m in c("direct", "logspace")) for (f in list(zcomp, ycomp, wcomp)) {
    one <- suppressWarnings(f(3, 1.2, 1000, method = m))
    many <- suppressWarnings(f(rep(3, 1e4), rep(1.2, 1e4), 1000, method = m))
    expect_true(all(vapply(many, identical, logical(1), one)), label = m)
  }
  lam <- c(2, 5, 2, 5, 0.5)
  nu <- c(1.5, 0.8, 1.5, 0.8, 2)
  for (m in c("direct", "logspace"))
    expect_identical(zcomp(lam, nu, 100, method = m),
                     vapply(seq_along(lam), function(i) zcomp(lam[i], nu[i], 100, method = m),
                            numeric(1)))
})

test_that("a log tail near 0 is log1p of the other tail, with its digits", {
  for (nu in c(0.7, 1, 1.3, 3)) {
    up <- pcomp(0:2, 25, nu, Inf, lower.tail = FALSE, log.p = TRUE, method = ls)
    lower <- pcomp(0:2, 25, nu, Inf, method = ls)
    expect_equal(up, log1p(-lower), tolerance = 1e-13, label = paste("nu =", nu))
    expect_lt(max(up), 0)
  }
  expect_equal(pcomp(0, 25, 1, Inf, lower.tail = FALSE, log.p = TRUE, method = ls),
               ppois(0, 25, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-15)
})

test_that("modes near DBL_MAX and dispersions near the smallest normal have their values", {
  big <- .Machine$double.xmax
  tiny <- 2.2250738585072e-308  # the smallest normal, as a literal
  up <- function(x) x + 2^(floor(log2(x)) - 52)    # the next double
  down <- function(x) x - 2^(floor(log2(x)) - 52)  # the one before (x not a power of 2)
  # Poisson rates past DBL_MAX / 2, where ppois itself gives NaN: the spread
  # 1e154 is far below an ulp of the mode (2e292), so the tail at the rate
  # is 1/2 and that of its neighbours 0 and 1; a count past DBL_MAX is Inf
  quantiles <- list(
    list(p = c(0.1, 0.9), lam = 1e308, lower = TRUE, log = FALSE, want = c(1e308, up(1e308))),
    list(p = c(0.1, 0.9), lam = 1e308, lower = FALSE, log = FALSE, want = c(up(1e308), 1e308)),
    list(p = log(c(0.1, 0.9)), lam = 1e308, lower = TRUE, log = TRUE, want = c(1e308, up(1e308))),
    list(p = log(c(0.1, 0.9)), lam = 1e308, lower = FALSE, log = TRUE, want = c(up(1e308), 1e308)),
    list(p = c(1e-300, 0.1, 0.9), lam = big, lower = TRUE, log = FALSE, want = c(big, big, Inf)),
    list(p = c(0.1, 0.9), lam = big, lower = FALSE, log = FALSE, want = c(Inf, big)))
  for (cs in quantiles)
    expect_identical(qcomp(cs$p, cs$lam, 1, Inf, lower.tail = cs$lower, log.p = cs$log,
                           method = ls), cs$want,
                     label = sprintf("qcomp(%s, %g, 1, lower.tail = %s, log.p = %s)",
                                     toString(signif(cs$p, 3)), cs$lam, cs$lower, cs$log))
  expect_equal(pcomp(c(down(1e308), 1e308, up(1e308)), 1e308, 1, Inf, method = ls),
               c(0, 0.5, 1), tolerance = 1e-13)
  expect_equal(pcomp(big, big, 1, Inf, lower.tail = FALSE, log.p = TRUE, method = ls), log(0.5),
               tolerance = 1e-13)
  # a mode of 1e308 at nu = 0.5 (the rate 1e154), whose variance 2e308
  # overflows; the mode is one rounding of log(lam) / nu away
  rounding <- 2^-52 * log(1e308)
  expect_lte(max(abs(qcomp(c(0.1, 0.9), 1e154, 0.5, Inf, method = ls) / 1e308 - 1)), rounding)
  expect_lte(abs(ecomp(1e154, 0.5, Inf, ls) / 1e308 - 1), rounding)
  expect_identical(vcomp(1e154, 0.5, Inf, ls), Inf)
  # dispersions below 1e-305: the geometric series lam^j to the doubles, on
  # both sides of the switch to its closed form (j log(lam) / nu overflows
  # at j = 6 for lam = 0.5, nu = tiny); truncated, a rate of 2 puts half of
  # the mass at the limit (the logs of the terms there, 1.4e9, carry an ulp
  # of their own as at nu = 0)
  logRounding <- 4 * 2^-52 * 2e9 * log(2)
  for (nu in c(5e-324, 1e-310, tiny, 1e-307, 1e-305, 1e-300)) {
    label <- paste("nu =", nu)
    expect_equal(zcomp(0.5, nu, Inf, log = TRUE, method = ls), log(2), tolerance = 1e-15,
                 label = label)
    expect_equal(c(ecomp(0.5, nu, Inf, ls), vcomp(0.5, nu, Inf, ls), ecomp(0.999, nu, Inf, ls)),
                 c(1, 2, 999), tolerance = 1e-14, label = label)
    expect_equal(pcomp(0:3, 0.5, nu, Inf, method = ls), 1 - 0.5^(1:4), tolerance = 1e-15,
                 label = label)
    expect_identical(qcomp(c(0.5, 0.9, 0.999), 0.5, nu, Inf, method = ls), c(0, 3, 9),
                     label = label)
    expect_equal(dcomp(2e9 - 0:1, 2, nu, 2e9, method = ls), c(0.5, 0.25),
                 tolerance = logRounding, label = label)
    expect_equal(ecomp(2, nu, 2e9, ls), 2e9 - 1, tolerance = 1e-15, label = label)
    # a far count, where j log mu of the direct form overflows for nu below
    # about 1e-297: the log mass and the log upper tail of the geometric law
    expect_equal(c(dcomp(1e12, 0.5, nu, Inf, log = TRUE, method = ls),
                   pcomp(1e12, 0.5, nu, Inf, lower.tail = FALSE, log.p = TRUE, method = ls)),
                 c(1e12 + 1, 1e12 + 1) * log(0.5), tolerance = 1e-15, label = label)
  }
})

test_that("slowly falling series with a small mode meet the 200-bit reference", {
  # nu of 1e-5 and 1e-6 with lam within 1e-3 of 1 (below, at and above 1,
  # untruncated and truncated): the terms fall so slowly that the sums run
  # over hundreds of thousands of terms
  ref <- utils::read.csv(testthat::test_path("fixtures", "slow-series-reference.csv"),
                         stringsAsFactors = FALSE,
                         colClasses = c(lam = "character", nu = "character"))
  series <- ref[is.na(ref$x), ]
  for (i in seq_len(nrow(series))) {
    r <- series[i, ]
    lam <- as.numeric(r$lam)
    nu <- as.numeric(r$nu)
    label <- sprintf("lam = %s, nu = %s, maxTerm = %s", r$lam, r$nu, r$maxTerm)
    m <- unlist(Tevarin:::cmpMoments(lam, nu, r$maxTerm))
    want <- unlist(r[c("logZ", "mean", "var", "meanLogFact", "varLogFact", "covLogFact")])
    expect_lte(abs(m[1] - want[1]) / abs(want[1]), 1e-15, label = label)
    expect_true(all(abs(m[-1] - want[-1]) <= 1e-13 * abs(want[-1])), label = label)
    expect_identical(zcomp(lam, nu, r$maxTerm, log = TRUE, method = ls), m[[1]])
    cnt <- ref[!is.na(ref$x) & ref$lam == r$lam & ref$nu == r$nu & ref$maxTerm == r$maxTerm, ]
    got <- list(dcomp(cnt$x, lam, nu, r$maxTerm, log = TRUE, method = ls),
                pcomp(cnt$x, lam, nu, r$maxTerm, log.p = TRUE, method = ls),
                pcomp(cnt$x, lam, nu, r$maxTerm, lower.tail = FALSE, log.p = TRUE, method = ls))
    wanted <- cnt[c("logPmf", "logLower", "logUpper")]
    for (k in 1:3)
      expect_true(all(abs(got[[k]] - wanted[[k]]) <= 1e-13 * pmax(1, abs(wanted[[k]]))),
                  label = paste(label, names(wanted)[k]))
    # the quantiles invert the tails where the mass is above their fuzz
    p <- exp(cnt$logLower)
    inner <- p < 1 - 1e-6
    expect_identical(qcomp(p[inner], lam, nu, r$maxTerm, method = ls), as.numeric(cnt$x[inner]),
                     label = label)
  }
})

test_that("a mode above the head with a spread too wide for the quadrature is summed whole", {
  skip_on_cran()
  # mu = 200, nu = 1e-6: a spread of 14142 about a mode of 200, terms falling
  # by e^-1 over some 8e4 counts past it (once refused or walked term by
  # term); the obvious sum of the terms on the log scale, out to 6e6 where
  # they are below e^-45 of the largest, is the reference
  lam <- exp(1e-6 * log(200))
  nu <- 1e-6
  j <- 0:6e6
  l <- j * log(lam) - nu * lgamma(j + 1)
  top <- max(l)
  expect_lt(l[length(l)] - top, -45)
  w <- exp(l - top)
  z <- sum(w)
  mean <- sum(j * w) / z
  var <- sum((j - mean)^2 * w) / z
  m <- Tevarin:::cmpMoments(lam, nu, Inf)
  expect_equal(c(m$logZ, m$mean, m$var), c(top + log(z), mean, var), tolerance = 1e-12)
  x <- c(1e4, 1e5, 5e5)
  expect_equal(pcomp(x, lam, nu, Inf, log.p = TRUE, method = ls), log(cumsum(w)[x + 1] / z),
               tolerance = 1e-12)
  expect_identical(qcomp(c(0.1, 0.5, 0.9), lam, nu, Inf, method = ls),
                   as.double(j[findInterval(c(0.1, 0.5, 0.9), cumsum(w) / z) + 1]))
})

test_that("a dispersion of 1e-300 is the geometric series, at lam up to 1", {
  # nu log j! is below 1e-280 wherever the geometric terms matter: every
  # value equals the nu = 0 one to rounding, and lam = 1 has a series of
  # 1e297 terms, E X = 1 / (nu log(1 / nu)) to first order
  x <- c(0, 1, 1e3, 1e9, 1e12, 1e300)
  for (lam in c(1 - 1e-6, 1 - 1e-9, 1 - 2^-40)) {
    label <- paste("lam =", lam)
    expect_equal(unlist(Tevarin:::cmpMoments(lam, 1e-300, Inf)),
                 unlist(Tevarin:::cmpMoments(lam, 0, Inf)), tolerance = 1e-15, label = label)
    for (lower in c(TRUE, FALSE))
      expect_equal(pcomp(x, lam, 1e-300, Inf, lower.tail = lower, log.p = TRUE, method = ls),
                   pcomp(x, lam, 0, Inf, lower.tail = lower, log.p = TRUE, method = ls),
                   tolerance = 1e-14, label = label)
    expect_equal(dcomp(x, lam, 1e-300, Inf, log = TRUE, method = ls),
                 x * log(lam) + log1p(-lam), tolerance = 1e-14, label = label)
    q <- c(1e-10, 0.1, 0.5, 0.99)
    expect_identical(qcomp(q, lam, 1e-300, Inf, method = ls), qcomp(q, lam, 0, Inf, method = ls))
  }
  m <- Tevarin:::cmpMoments(1, 1e-300, Inf)
  expect_true(is.finite(m$logZ) && m$mean > 1e296 && m$mean < 1e298)
  expect_equal(m$logZ, log(m$mean), tolerance = 0.01)
  # the approach to nu = 0 is smooth: the change is linear in nu
  d <- sapply(c(1e-10, 1e-12), function(nu)
    unlist(Tevarin:::cmpMoments(0.999, nu, Inf)) - unlist(Tevarin:::cmpMoments(0.999, 0, Inf)))
  expect_equal(unname(d[, 1] / d[, 2]), rep(100, 6), tolerance = 1e-4)
})

test_that("slow series give draws and quantiles from their tails", {
  set.seed(11)
  r <- rcomp(2000, 1 - 1e-6, 1e-12)
  # the geometric law of mean 1e6 to 1e-6: its quartiles
  expect_equal(unname(quantile(r, c(0.25, 0.5, 0.75))), 1e6 * log(c(4 / 3, 2, 4)),
               tolerance = 0.1)
  expect_identical(qcomp(0.5, 1, 1e-300, Inf, method = ls) > 1e296, TRUE)
  expect_true(all(is.finite(rcomp(3, 1, 1e-300))))
})

test_that("tails past 2^52 of a dispersion near DBL_MAX return at once with their values", {
  skip_on_cran()
  # lam^x / (x!)^nu with nu >= 1e280 vanishes past x = 1: the law has two
  # points, 0 and 1, with masses 1 / (1 + lam) and lam / (1 + lam).  The
  # upper tails from these counts walked up to 2^31 terms of NaN (0 times
  # an infinite slope, or x log lam and nu log x! both infinite) and gave
  # NaN.  A child R with a time limit runs them: a hang leaves no result.
  M <- .Machine$double.xmax
  cases <- data.frame(q = c(1e308, 1e308, 1e16, 2^52 + 2, M, 1e307, M, 1e300),
                      lam = c(1, 1, 1, 2, 1e300, 1e300, 1e300, 0.5),
                      nu = c(1e308, 1e308, 1e308, 1e300, 1e280, 1e308, 1e308, M),
                      lower = c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, TRUE),
                      log = c(FALSE, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, TRUE))
  r <- childResult(c(
    sprintf("cases <- %s", paste(deparse(cases), collapse = "")),
    "p <- mapply(function(q, lam, nu, lower, log) pcomp(q, lam, nu, lower.tail = lower,",
    "                                                   log.p = log),",
    "            cases$q, cases$lam, cases$nu, cases$lower, cases$log)",
    "qs <- qcomp(c(0.25, 0.75), 1, 1e308)",
    "saveRDS(list(p = p, qs = qs), file.path(childDir, 'result.rds'))"))
  # every count q >= 1 holds the whole law below it
  expected <- ifelse(cases$lower, ifelse(cases$log, 0, 1), ifelse(cases$log, -Inf, 0))
  expect_identical(r$p, expected)
  expect_identical(r$qs, c(0, 1))
})
