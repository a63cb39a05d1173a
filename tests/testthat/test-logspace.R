# The log-space method: accuracy against a 200-bit reference, agreement
# with the direct method where that one is exact, the exact cases, the
# untruncated series and the interface around it.

ls <- "logspace"

test_that("series and moments meet the 200-bit reference", {
  s <- logspaceReference()$series
  for (i in seq_len(nrow(s))) {
    r <- s[i, ]
    label <- sprintf("lam = %g, nu = %g, maxTerm = %g", r$lam, r$nu, r$maxTerm)
    got <- c(zcomp(r$lam, r$nu, r$maxTerm, ls, log = TRUE),
             ycomp(r$lam, r$nu, r$maxTerm, ls, log = TRUE),
             wcomp(r$lam, r$nu, r$maxTerm, ls, log = TRUE))
    want <- c(r$logZ, r$logY, r$logW)
    expect_lte(max(scaledError(got, want, pmax(1, abs(want)))), 1e-13, label = label)
    # The moments carry the rounding of the log terms, whose magnitude is
    # up to 1e4 times log Z here: a tiny variance (1e-8 at lam = 9e7,
    # nu = 0.05, where the mass sits at maxTerm) keeps 12 digits.
    m <- Tevarin:::cmpMoments(r$lam, r$nu, r$maxTerm)
    want <- unlist(r[c("mean", "var", "meanLogFact", "varLogFact", "covLogFact")])
    got <- unlist(m[c("mean", "var", "meanLogFact", "varLogFact", "covLogFact")])
    expect_lte(max(scaledError(got, want, abs(want))), 1e-11, label = label)
    expect_identical(m$logZ, zcomp(r$lam, r$nu, r$maxTerm, ls, log = TRUE))
  }
})

test_that("log pmf and both log tails meet the 200-bit reference", {
  cnt <- logspaceReference()$counts
  for (key in unique(paste(cnt$lam, cnt$nu, cnt$maxTerm))) {
    r <- cnt[paste(cnt$lam, cnt$nu, cnt$maxTerm) == key, ]
    lam <- r$lam[1]
    nu <- r$nu[1]
    m <- r$maxTerm[1]
    scale <- pmax(1, abs(r$x * log(lam)), nu * lfactorial(r$x), abs(r$logZ))
    got <- list(dcomp(r$x, lam, nu, m, log = TRUE, method = ls),
                pcomp(r$x, lam, nu, m, log.p = TRUE, method = ls),
                pcomp(r$x, lam, nu, m, lower.tail = FALSE, log.p = TRUE, method = ls))
    want <- list(r$logPmf, r$logLower, r$logUpper)
    for (k in 1:3)
      expect_lte(max(scaledError(got[[k]], want[[k]], scale)), 1e-13,
                 label = paste(c("log pmf", "log lower tail", "log upper tail")[k], key))
  }
})

test_that("the mass at nu = 1 and nu = 0 keeps its bits where its log is large", {
  skip_if_not_installed("Rmpfr")
  skip_on_cran()
  # exp(log p) would carry |log p| times the rounding of log p: 4.5e-15 of
  # the mass at dcomp(40, 7.5, 1), over 1000 ulps of dcomp(1000, 0.5, 0).
  # The counts run from the mode to where the mass leaves the normal doubles:
  # near the mode, the two tails, rates from 1e-200 to 1.7e308.
  set.seed(11)
  around <- function(lam, width) unique(pmax(0, round(lam + sqrt(lam) * runif(12, -width, width))))
  poisson <- list(
    list(lam = 7.5, x = c(0:3, 40, 60, 120, 200)),
    list(lam = 0.5, x = c(1:5, 100, 180)),
    list(lam = 40, x = c(1, 5, around(40, 6), 150, 300, 420)),
    list(lam = 1e3, x = c(5, 100, around(1e3, 38), 2500, 3100)),
    list(lam = 12345.678, x = around(12345.678, 38)),
    list(lam = 1e10, x = around(1e10, 38)),
    list(lam = 1e30, x = around(1e30, 38)),
    list(lam = 3e180, x = around(3e180, 38)),   # x + lam past 2^600
    list(lam = 1.7e308, x = around(1.7e308, 38)),
    list(lam = 1e-200, x = 1:3))
  for (case in poisson) {
    ref <- poissonMassReference(case$x, case$lam)
    normal <- getExportedValue("Rmpfr", "asNumeric")(ref) >= .Machine$double.xmin
    x <- case$x[normal]
    ref <- ref[normal]
    got <- ulpsFrom(dcomp(x, case$lam, 1), ref)
    # within 4 ulps of the error of R's own dpois
    expect_lte(max(got - ulpsFrom(dpois(x, case$lam), ref)), 4, label = paste("lam =", case$lam))
    expect_lte(max(got), 4, label = paste("lam =", case$lam))
  }
  # the geometric law: its closed form, once rounded by pow(); truncated,
  # over 1 - lam^(maxTerm + 1) (and above 1, counts up to and past the limit)
  geometric <- list(list(lam = 0.5, m = Inf, x = c(0, 1, 1000, 1020)),
                    list(lam = 0.999, m = Inf, x = c(1, 17, 1e4, 7e5)),
                    list(lam = 1e-3, m = Inf, x = c(1, 2, 50, 102)),
                    list(lam = 0.3, m = Inf, x = c(3, 400, 588)),
                    list(lam = 0.5, m = 2000, x = c(0, 1, 1000, 1020)),
                    list(lam = 0.999, m = 1e6, x = c(0, 1, 3e5, 7e5)),
                    list(lam = 1 - 1e-9, m = 1e4, x = c(0, 5e3, 1e4)),
                    list(lam = 1.001, m = 5000, x = c(0, 1, 2500, 5000, 5003)),
                    list(lam = 2, m = 2000, x = c(1000, 1990, 2000)))
  for (case in geometric) {
    ref <- geometricMassReference(case$x, case$lam, case$m)
    expect_lte(max(ulpsFrom(dcomp(case$x, case$lam, 0, case$m, method = ls), ref)), 4,
               label = sprintf("lam = %g, maxTerm = %g", case$lam, case$m))
  }
})

test_that("the log mass near the mode meets 200-bit sums by every route to log Z", {
  skip_if_not_installed("Rmpfr")
  skip_on_cran()
  # the masses take log Z from the cheapest route that holds it: the
  # expansion to its sixth term from nu mu of about 700 (nu up to 30), the
  # trapezoid rule nearer 0, else the quadrature or the walk; each within a
  # few ulps of the log mass, and what the rounding of lam moves it by,
  # (x - E X) times half an ulp: small about the mode
  cases <- rbind(
    data.frame(mu = c(31.6, 50, 100, 262), nu = 2),            # trapezoid
    data.frame(mu = c(60, 300), nu = 1.5),
    data.frame(mu = 30, nu = 3),
    data.frame(mu = c(1500, 3000), nu = c(0.5, 0.3)),          # expansion
    data.frame(mu = c(1200, 5e4), nu = 1.5),
    data.frame(mu = c(1000, 2000), nu = c(3, 5)),
    data.frame(mu = 600, nu = 1.2))                           # between
  for (i in seq_len(nrow(cases))) {
    lam <- cases$mu[i]^cases$nu[i]
    nu <- cases$nu[i]
    s <- sqrt(cases$mu[i] / nu)
    x <- unique(pmax(0, floor(cases$mu[i] + c(-2, 0, 0.5, 3) * s)))
    ref <- getExportedValue("Rmpfr", "asNumeric")(logMassReference(x, lam, nu))
    got <- dcomp(x, lam, nu, log = TRUE, method = ls)
    ulp <- 2^(floor(log2(abs(ref))) - 52)
    allowed <- 8 * ulp + abs(x - cases$mu[i]) * 2^-53
    expect_lte(max(abs(got - ref) / allowed), 1, label = sprintf("mu = %g, nu = %g", cases$mu[i], nu))
  }
})

test_that("where the direct method is finite and uncut, both methods agree", {
  grid <- expand.grid(lam = c(1e-3, 0.5, 2, 10, 100), nu = c(0.3, 1, 2.5, 6, 20),
                      maxTerm = c(30L, 100L, 170L))
  for (i in seq_len(nrow(grid))) {
    lam <- grid$lam[i]
    nu <- grid$nu[i]
    m <- grid$maxTerm[i]
    label <- sprintf("lam = %g, nu = %g, maxTerm = %d", lam, nu, m)
    direct <- tryCatch(c(zcomp(lam, nu, m), ycomp(lam, nu, m), wcomp(lam, nu, m)),
                       warning = function(w) NULL)
    if (is.null(direct)) next
    logspace <- c(zcomp(lam, nu, m, ls), ycomp(lam, nu, m, ls), wcomp(lam, nu, m, ls))
    expect_lte(max(scaledError(logspace, direct, pmax(direct, .Machine$double.xmin))), 1e-13,
               label = label)
    # The masses and tails on the log scale, relative to the magnitude of
    # the log terms: a mass of 1e-260 has a log of -600, one ulp of which
    # is 1e-13 of the mass on any log-scale method.
    x <- 0:m
    scale <- pmax(1, abs(x * log(lam)), nu * lfactorial(x), log(direct[1]))
    # where x! overflows the direct log mass is -Inf, with a warning; those
    # counts are not compared
    d <- withCallingHandlers(dcomp(x, lam, nu, m, log = TRUE), warning = function(w)
      if (grepl("normal double", conditionMessage(w))) invokeRestart("muffleWarning"))
    p <- pcomp(x, lam, nu, m, log.p = TRUE)
    keep <- d > log(1e-300)
    expect_lte(max(scaledError(dcomp(x, lam, nu, m, log = TRUE, method = ls), d, scale)[keep]),
               1e-13, label = label)
    expect_lte(max(scaledError(pcomp(x, lam, nu, m, log.p = TRUE, method = ls), p, scale)[keep]),
               1e-13, label = label)
  }
})

test_that("far outside the doubles the log-space method stays exact", {
  # the Poisson case at a count of 1000, and its upper tail at 40 for rate 2
  expect_equal(dcomp(1000, 1000, 1, maxTerm = Inf, method = ls, log = TRUE),
               dpois(1000, 1000, log = TRUE), tolerance = 1e-10)
  expect_equal(pcomp(40, 2, 1, maxTerm = Inf, lower.tail = FALSE, method = ls),
               ppois(40, 2, lower.tail = FALSE), tolerance = 1e-12)
  expect_equal(pcomp(0:2000, 300, 1, Inf, lower.tail = FALSE, log.p = TRUE, method = ls),
               ppois(0:2000, 300, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-12)
  expect_equal(pcomp(0:200, 300, 1, Inf, log.p = TRUE, method = ls),
               ppois(0:200, 300, log.p = TRUE), tolerance = 1e-12)
  # the airfreight regression's rates: Z is finite only on the log scale
  expect_true(is.finite(zcomp(9e7, 5.8, Inf, method = ls, log = TRUE)))
  expect_warning(expect_identical(zcomp(9e7, 5.8, 100), NaN), "gave Inf or NaN")
  # (a truncated series with a small mode is summed in the direct form from a
  # table of log j!, the untruncated one about its mode: the same to 1e-13)
  expect_equal(zcomp(9e7, 5.8, 100, ls, log = TRUE), zcomp(9e7, 5.8, Inf, ls, log = TRUE),
               tolerance = 1e-15)
  # nu < 1: the terms past j = 170 count
  expect_equal(zcomp(10, 0.5, 300, ls) / zcomp(10, 0.5, 170, ls), 1 + 3e-6, tolerance = 1e-6)
  # the geometric distribution, untruncated
  expect_equal(zcomp(0.5, 0, Inf, ls), 2, tolerance = 1e-15)
  expect_equal(Tevarin:::cmpMoments(0.5, 0)$var, 2, tolerance = 1e-14)
})

test_that("zero terms, empty series and limits at maxTerm are exact", {
  cases <- list(
    list(call = quote(zcomp(0, 2.5, Inf, ls, log = TRUE)), want = 0),
    list(call = quote(ycomp(0, 2.5, Inf, ls, log = TRUE)), want = -Inf),
    # log 0! = log 1! = 0
    list(call = quote(wcomp(c(0, 3), 2.5, 1, ls, log = TRUE)), want = c(-Inf, -Inf)),
    list(call = quote(zcomp(c(NaN, 3), 1, 0, ls)), want = c(1, 1)),  # only the term j = 0
    list(call = quote(entry("Tevarin_logZ", 3, 1, -Inf)), want = 0),
    # nu = Inf keeps the terms j = 0 and 1, as the direct method does
    list(call = quote(zcomp(c(NaN, Inf, 2), c(1, 1, Inf), 10, ls)), want = c(NaN, NaN, exp(log1p(2)))),
    list(call = quote(dcomp(0:2, 0, 1.5, Inf, method = ls)), want = c(1, 0, 0)),
    list(call = quote(dcomp(c(-1, 0), 3, 1.5, 20, log = TRUE, method = ls)),
         want = c(-Inf, -zcomp(3, 1.5, 20, ls, log = TRUE))),
    list(call = quote(pcomp(c(-1, 5, 6, 1e10), 3, 1.5, 5, method = ls)), want = c(0, 1, 1, 1)),
    list(call = quote(pcomp(c(-1, 5, 6, Inf), 3, 1.5, 5, lower.tail = FALSE, method = ls)),
         want = c(1, 0, 0, 0)),
    list(call = quote(pcomp(c(-1, 5), 3, 1.5, 5, log.p = TRUE, method = ls)), want = c(-Inf, 0)),
    list(call = quote(pcomp(0:1, 0, 1, Inf, lower.tail = FALSE, method = ls)), want = c(0, 0)),
    list(call = quote(pcomp(0:1, NaN, 1, Inf, method = ls)), want = c(NaN, NaN)),
    list(call = quote(Tevarin:::cmpMoments(c(0, 5), 1, c(Inf))$var[1]), want = 0)
  )
  for (case in cases) expect_identical(eval(case$call), case$want, label = deparse(case$call))
  # Y and W of a tiny rate, whose terms lie below the doubles relative to Z's
  expect_equal(wcomp(1e-200, 1, Inf, ls, log = TRUE), log(log(2) / 2) + 2 * log(1e-200),
               tolerance = 1e-15)
  expect_equal(ycomp(1e-300, 2, 50, ls, log = TRUE), log(1e-300), tolerance = 1e-15)
  # a truncated series is summed to its last term: here the terms grow to it
  expect_equal(zcomp(1, 0, 41, ls), 42, tolerance = 1e-15)
  expect_equal(Tevarin:::cmpMoments(2, 0, 10)$mean, sum(0:10 * 2^(0:10)) / sum(2^(0:10)),
               tolerance = 1e-14)
})

test_that("the untruncated series is refused where it cannot be summed", {
  cases <- list(
    list(call = quote(zcomp(1, 0, Inf, ls)), error = "does not converge"),
    list(call = quote(dcomp(1, c(0.5, 2), 0, Inf, method = ls)),
         error = "lam = 2, nu = 0 does not converge"),
    list(call = quote(zcomp(1, 1, Inf, "direct")), error = "needs method = \"logspace\""),
    list(call = quote(pcomp(1, 1, 1, Inf, method = "direct")), error = "needs method = \"logspace\""),
    list(call = quote(rcomp(1, 1, 1, Inf, "direct")), error = "needs method = \"logspace\""),
    list(call = quote(zcomp(1, 1, NA, ls)), error = "must not be NA"),
    list(call = quote(zcomp(-1, 1, 10, ls)), error = "input 'lam' should be >= 0"),
    list(call = quote(Tevarin:::cmpMoments(1, -1)), error = "input 'nu' should be >= 0"),
    list(call = quote(zcomp(1, 1, 10, ls, log = NA)), error = "'log' must be TRUE or FALSE"),
    list(call = quote(entry("Tevarin_logZ", 1, 1, NaN)),
         error = "input 'maxTerm' should not be NaN")
  )
  for (case in cases)
    expect_error(eval(case$call), case$error, fixed = TRUE, label = deparse(case$call))
  # a finite maxTerm sums the divergent series as far as asked
  expect_equal(zcomp(2, 0, 2000, ls, log = TRUE), 2001 * log(2), tolerance = 1e-15)
})

test_that("series too long to sum are refused at once, and long tails are not kept", {
  # A series whose sum is beyond the doubles (a dispersion of the smallest
  # double at lam = 1, Z near 1e320) is refused before any long work; at
  # nu = 1e-300 it is summed (Z near 1e297).  A truncated geometric series
  # of 1e8 terms is a closed form.
  expect_error(entry("Tevarin_pcompLog", 3L, 1, 5e-324, Inf, TRUE, FALSE),
               "needs more terms than can be summed")
  expect_true(is.finite(zcomp(1, 1e-300, Inf, ls, log = TRUE)))
  set.seed(1)
  d <- rcomp(5, 1, 0, maxTerm = 1e8, method = "logspace")
  expect_true(all(d >= 0 & d <= 1e8))
  expect_equal(pcomp(5e7 - 1, 1, 0, 1e8 - 1, method = ls), 0.5, tolerance = 1e-15)
  expectStreamBalanced()
})

test_that("the log-space entry points follow the common frame", {
  expect_null(attributes(entry("Tevarin_logZ", c(a = 1), 1, Inf)))
  expect_null(attributes(entry("Tevarin_moments", c(a = 1), 1, Inf)))
  expect_identical(entry("Tevarin_logZ", 1:2, 1, 10L), entry("Tevarin_logZ", c(1, 2), 1, 10))
  # recycling and empty arguments as in dcomp
  expect_identical(entry("Tevarin_logY", c(1, 2), c(1, 1, 1), Inf),
                   entry("Tevarin_logY", c(1, 2, 1), 1, Inf))
  expect_identical(entry("Tevarin_logZ", numeric(0), 1, 5), numeric(0))
  expect_identical(entry("Tevarin_pcompLog", 1:3, 1, numeric(0), 5, TRUE, FALSE), numeric(0))
  expect_identical(nrow(Tevarin:::cmpMoments(numeric(0), 1)), 0L)
  for (f in list(function() entry("Tevarin_logZ", 1, 0, Inf),
                 function() entry("Tevarin_rcompLog", 3L, -1, 1, 5))) {
    expect_error(f())
    expectStreamBalanced()
  }
})

test_that("draws invert the log-space distribution with one uniform each", {
  set.seed(3)
  u <- runif(2000)
  set.seed(3)
  draws <- rcomp(2000, 1000, 1, Inf, method = ls)
  expect_identical(runif(1), { set.seed(3); runif(2001)[2001] })
  cdf <- pcomp(0:2000, 1000, 1, Inf, method = ls)
  expect_identical(draws, findInterval(u, cdf))   # the first count whose cdf exceeds u
  set.seed(42)
  draws <- rcomp(20000, 4, 0.7, Inf, method = ls)
  probs <- dcomp(0:14, 4, 0.7, Inf, method = ls)
  observed <- c(tabulate(draws + 1L, 15), sum(draws > 14))
  expected <- c(probs, 1 - sum(probs))
  expect_gt(suppressWarnings(chisq.test(observed, p = expected))$p.value, 0.001)
  expect_identical(rcomp(5, 0, 2, Inf, method = ls), rep(0L, 5))
  expect_identical(rcomp(5, 3, 2, 0, method = ls), rep(0L, 5))
  expect_warning(x <- rcomp(2, NaN, 1, 10, method = ls), "NAs produced")
  expect_identical(x, c(NA_integer_, NA_integer_))
})

test_that("the direct method warns where it fails and points to the log-space one", {
  overflow <- "gave Inf or NaN.*method = \"logspace\""
  cut <- "past j = 170.*method = \"logspace\""
  expect_warning(expect_identical(zcomp(100, 1, 160), Inf), overflow)
  expect_warning(zcomp(50, 1, 300), overflow)
  expect_warning(expect_identical(zcomp(10, 0.5, 300), zcomp(10, 0.5, 170)), cut)
  expect_warning(dcomp(3, 50, 1, 300), overflow)
  expect_warning(pcomp(3, 10, 0.5, 300), cut)
  expect_warning(expect_warning(rcomp(2, 50, 1, 300), overflow), "NAs produced")
  expect_warning(ycomp(100, 1, 160, log = TRUE), overflow)
  # a log mass of -Inf where x! overflowed, the true one being about -1200
  expect_warning(dcomp(0:300, 2, 1, 300, log = TRUE), "gave -Inf where the value is a normal double")
  # no warning: a long but settled series, a mass 0 where the true one is
  # below the doubles, NaN parameters, a negative rate that the direct
  # series sums as it comes
  expect_silent(zcomp(2, 1, 1000))
  expect_silent(dcomp(400:402, 2, 1, 400))
  expect_silent(zcomp(c(NaN, 1), 1, 50))
  expect_silent(zcomp(-2, 1, 50))
  # direct with log = TRUE is the logarithm of the direct value
  expect_identical(zcomp(2.5, 0.7, 60, log = TRUE), log(zcomp(2.5, 0.7, 60)))
})

test_that("the direct method's warnings look at every element of vector parameters", {
  overflow <- "gave Inf or NaN"
  cut <- "past j = 170"
  # where the failing element is, and whether its own pair is fine, decide
  # the warning; so does the one pair among many whose series was cut
  cases <- list(
    list(call = quote(zcomp(c(2, 3, 100), 1, 160)), warning = overflow),
    list(call = quote(zcomp(c(NaN, 100), 1, 160)), warning = overflow),
    list(call = quote(zcomp(c(100, 2), c(NA, 1), 160)), warning = NA),
    list(call = quote(zcomp(c(-1, 100), c(1, Inf), 160)), warning = NA),
    list(call = quote(ecomp(rep(c(2, 50), 50), 1, 300)), warning = overflow),
    list(call = quote(zcomp(c(2, 2, 10), c(1, 1, 0.5), 300)), warning = cut),
    list(call = quote(zcomp(c(2, 10), c(NA, 0.5), 300)), warning = cut),
    list(call = quote(dcomp(1:3, c(2, 10), c(2, 0.5), 300)), warning = cut),
    # the largest rate and the smallest dispersion belong to different
    # pairs: the bound of all of them together is not small, no pair is cut
    list(call = quote(zcomp(c(10, 2), c(3, 0.5), 300)), warning = NA),
    list(call = quote(zcomp(c(10, 10), c(0.5, NaN), 170)), warning = NA),
    # W vanishes where pow(2, nu) overflows, its true value being 3e-306;
    # a W of 0 at lam = 0 is right
    list(call = quote(wcomp(c(3, 1e13), c(1, 1100), 5)), warning = "gave 0 where"),
    list(call = quote(wcomp(c(0, 3), 1100, 5)), warning = NA),
    # so does E[log X!] = W / Z (true value 1.9e-306), and the variance
    # Y2 / Z - (Y / Z)^2 cancels where the mean rounds to 1 (true 1e-20);
    # a variance of 0 at lam = 0 is right
    list(call = quote(elogfact(c(2, 1e3), c(1, 1025), 10)), warning = "gave 0 where"),
    list(call = quote(vcomp(c(2, 1e20), c(1, 2000), 10)),
         warning = "gave 0 where.*moments cancelled"),
    list(call = quote(vcomp(c(0, 3), 2000, 10)), warning = NA),
    list(call = quote(elogfact(0, 1025, 10)), warning = NA),
    # masses past x = 170 vanish with x!: at (3, 1.2) the mass at 199 is
    # e^-811, a true 0, the mass at 171 e^-666, a normal double; the one
    # lost value may stand behind many true zeros
    list(call = quote(dcomp(rep(199, 100), 3, 1.2, 100)), warning = NA),
    list(call = quote(dcomp(c(rep(199, 100), 171), 3, 1.2, 100)), warning = "gave 0 where"),
    list(call = quote(dcomp(c(171, rep(199, 100)), 3, 1.2, 100)), warning = "gave 0 where")
  )
  for (case in cases) {
    label <- deparse(case$call)
    if (is.na(case$warning)) expect_silent(eval(case$call))
    else expect_warning(eval(case$call), case$warning, label = label)
  }
})

test_that("log-space quantiles search the log-space tails", {
  # round trips through both tails, far into the upper one
  for (tail in c(TRUE, FALSE)) {
    x <- 0:60
    p <- pcomp(x, 3, 1, Inf, lower.tail = tail, method = ls)
    keep <- if (tail) p < 1 - 1e-12 else p > 0
    expect_identical(qcomp(p[keep], 3, 1, Inf, lower.tail = tail, method = ls),
                     as.double(x[keep]), label = paste("lower.tail =", tail))
  }
  expect_identical(qcomp(pcomp(0:20, 3, 1.2, 100, method = ls), 3, 1.2, 100, method = ls), as.double(0:20))
  # nu = 1 is the Poisson distribution, whose upper tail qpois searches itself
  probs <- c(1e-300, 1e-30, 0.01, 0.5, 0.99, 1)
  for (tail in c(TRUE, FALSE)) {
    pr <- if (tail) probs[-6] else probs
    expect_identical(qcomp(pr, 1000, 1, Inf, lower.tail = tail, method = ls),
                     qpois(pr, 1000, lower.tail = tail), label = paste("lower.tail =", tail))
  }
  # p = 1 of a lower tail is the end of the support: Inf untruncated, as
  # qpois(1, .), the limit when truncated, 1 at nu = Inf
  expect_identical(qcomp(1, 1000, 1, c(Inf), method = ls), Inf)
  expect_identical(qcomp(1, 1000, 1, 300, method = ls), 300)
  expect_identical(qcomp(1, 3, Inf, Inf, method = ls), 1)
  expect_identical(qcomp(log(probs), 2, 1, Inf, lower.tail = FALSE, log.p = TRUE, method = ls),
                   qpois(log(probs), 2, lower.tail = FALSE, log.p = TRUE))
  expect_identical(qcomp(-1e4, 2, 1, Inf, lower.tail = FALSE, log.p = TRUE, method = ls),
                   qpois(-1e4, 2, lower.tail = FALSE, log.p = TRUE))
  # the ends: p = 0 of an upper tail is Inf untruncated, maxTerm truncated
  expect_identical(qcomp(c(0, 1), 3, 1.2, 50, lower.tail = FALSE, method = ls), c(50, 0))
  expect_identical(qcomp(c(0, 1), 3, 1.2, Inf, lower.tail = FALSE, method = ls), c(Inf, 0))
  expect_identical(qcomp(c(0, 1), 0, 1.2, Inf, method = ls), c(0, 0))
  expect_warning(r <- qcomp(c(-1, NaN, NA, 0.5), 3, 1.2, 100, method = ls), "NaNs produced")
  expect_identical(r, c(NaN, NaN, NA, qcomp(0.5, 3, 1.2, 100)))
  expect_identical(qcomp(0.5, NaN, 1, Inf, method = ls), NaN)
  expect_identical(qcomp(numeric(0), 3, 1.2, 100, method = ls), numeric(0))
  expect_error(qcomp(0.5, 1, 0, Inf, method = ls), "does not converge")
  expect_error(qcomp(0.5, 3, 1, Inf, method = "direct"), "needs method = \"logspace\"", fixed = TRUE)
})

test_that("log tails far below the doubles keep their value, and quantiles find them", {
  up <- function(q, lam, nu) pcomp(q, lam, nu, lower.tail = FALSE, log.p = TRUE, method = ls)
  # P(X > 1) where the term of 2 carries it (the next is below 1e-300 of it):
  # log t_2 - log Z from the closed forms of the two or three first terms
  cases <- list(
    list(lam = 0.5, nu = 1e4, want = 2 * log(0.5) - 1e4 * log(2) - log1p(0.5)),      # -6933.26
    list(lam = 1e-300, nu = 0.5, want = 2 * log(1e-300) - 0.5 * log(2) - log1p(1e-300)),
    list(lam = 1e10, nu = 1100, want = 2 * log(1e10) - 1100 * log(2) - log1p(1e10)))  # -739.436047
  for (case in cases)
    expect_equal(up(1, case$lam, case$nu), case$want, tolerance = 1e-13,
                 label = sprintf("log P(X > 1), lam = %g, nu = %g", case$lam, case$nu))
  # the log upper tail at q is never below the log mass at q + 1, up to the
  # roundings of the two routes; from q = 0 up, and about the mode
  for (lam in c(1e-300, 0.5, 1e10)) for (nu in c(0.5, 1, 1100, 1e4)) {
    mode <- floor(exp(log(lam) / nu))
    q <- unique(c(0:400, if (mode < 1e15) pmax(0, mode + (-300:300))))
    mass <- dcomp(q + 1, lam, nu, log = TRUE, method = ls)
    expect_true(all(up(q, lam, nu) >= mass - 1e-13 * abs(mass)),
                label = sprintf("lam = %g, nu = %g", lam, nu))
  }
  # the quantiles of those tails: log P(X > 1) = -6933.26 > -12000 >= log P(X > 2)
  expect_identical(qcomp(c(-12000, -30000), 0.5, 1e4, lower.tail = FALSE, log.p = TRUE, method = ls),
                   c(2, 3))
  for (lam in c(1e-300, 0.1, 0.5, 2, 1e3, 1e10)) for (nu in c(1100, 1e4)) {
    p <- up(0:6, lam, nu)
    inside <- p < 0 & p > -Inf
    expect_identical(qcomp(p[inside], lam, nu, lower.tail = FALSE, log.p = TRUE, method = ls),
                     as.double(0:6)[inside], label = sprintf("lam = %g, nu = %g", lam, nu))
  }
})

test_that("log-space moments and the truncation check", {
  m <- Tevarin:::cmpMoments(c(3, 1e3, 0.5), c(1.2, 1, 0), Inf)
  expect_identical(ecomp(c(3, 1e3, 0.5), c(1.2, 1, 0), Inf, ls), m$mean)
  expect_identical(vcomp(c(3, 1e3, 0.5), c(1.2, 1, 0), Inf, ls), m$var)
  expect_identical(elogfact(c(3, 1e3, 0.5), c(1.2, 1, 0), Inf, ls), m$meanLogFact)
  # against the direct series where those are exact
  for (nu in c(0.5, 1, 2)) {
    expect_equal(ecomp(4, nu, 100, ls), ecomp(4, nu, 100), tolerance = 1e-13)
    expect_equal(vcomp(4, nu, 100, ls), vcomp(4, nu, 100), tolerance = 1e-12)
    expect_equal(elogfact(4, nu, 100, ls), elogfact(4, nu, 100), tolerance = 1e-13)
  }
  expect_warning(expect_identical(ecomp(50, 1, 300), NaN), "gave Inf or NaN")
  expect_equal(ecomp(50, 1, 300, ls), 50, tolerance = 1e-14)
  # the last term kept: past 170 on the log scale, none for Inf
  expect_identical(tailcomp(10, 0.5, 300, ls), dcomp(300, 10, 0.5, 300, method = ls))
  expect_lt(tailcomp(10, 0.5, 300, ls), 1e-25)
  expect_identical(tailcomp(c(10, NaN), 0.5, Inf, ls), c(0, NaN))
  expect_identical(tailcomp(3, 1.2, 0, ls), 1)
  expect_error(tailcomp(2, 0, Inf, ls), "does not converge")
})
