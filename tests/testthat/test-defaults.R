# What the R functions give with their defaults (the untruncated
# distribution by the log-space method), and R's conventions for their
# arguments and results.

test_that("the defaults give the distribution itself", {
  # the Poisson case against R's own functions; relative errors
  cases <- list(
    list(got = quote(qcomp(0.99, 95, 1)), want = quote(qpois(0.99, 95)), tol = 0),
    list(got = quote(ecomp(95, 1)), want = 95, tol = 1e-13),
    list(got = quote(vcomp(95, 1)), want = 95, tol = 1e-13),
    list(got = quote(dcomp(100, 100, 1)), want = quote(dpois(100, 100)), tol = 1e-13),
    list(got = quote(pcomp(60, 80, 1)), want = quote(ppois(60, 80)), tol = 1e-13),
    list(got = quote(pcomp(400, 300, 1, lower.tail = FALSE)),
         want = quote(ppois(400, 300, lower.tail = FALSE)), tol = 1e-11),
    list(got = quote(zcomp(100, 1, log = TRUE)), want = 100, tol = 1e-15)
  )
  for (case in cases) {
    got <- eval(case$got)
    want <- eval(case$want)
    expect_lte(abs(got / want - 1), case$tol, label = deparse(case$got))
  }
  # the mass at 10 for lam = 1.5, nu = 0.1, from its terms summed apart
  j <- 0:20000
  logTerms <- j * log(1.5) - 0.1 * lgamma(j + 1)
  top <- max(logTerms)
  want <- exp(logTerms[11] - top - log(sum(exp(logTerms - top))))
  expect_equal(dcomp(10, 1.5, 0.1), want, tolerance = 1e-12)
  # draws around a mean of 501,321 (the direct series overflows there)
  set.seed(5)
  x <- rcomp(1e5, exp(5.25), 0.4)
  expect_lt(abs(mean(x) - ecomp(exp(5.25), 0.4)), 3 * sd(x) / sqrt(1e5))
})

test_that("a truncation index asks for the direct method, Inf for the log-space one", {
  calls <- list(
    quote(dcomp(0:5, 2.5, 0.8, M)), quote(pcomp(0:5, 2.5, 0.8, M, lower.tail = FALSE)),
    quote(qcomp(c(0.1, 0.9), 2.5, 0.8, M)), quote(ecomp(2.5, 0.8, M)),
    quote(vcomp(2.5, 0.8, M)), quote(elogfact(2.5, 0.8, M)), quote(zcomp(2.5, 0.8, M)),
    quote(ycomp(2.5, 0.8, M)), quote(wcomp(2.5, 0.8, M)), quote(tailcomp(2.5, 0.8, M))
  )
  for (call in calls) {
    label <- deparse(call)
    asked <- function(M, method) {
      e <- call
      e$method <- method
      eval(e, list(M = M))
    }
    expect_identical(eval(call, list(M = 40L)), asked(40L, "direct"), label = label)
    expect_identical(eval(call, list(M = Inf)), asked(Inf, "logspace"), label = label)
    expect_error(asked(Inf, "direct"), "'maxTerm = Inf' needs method = \"logspace\"",
                 fixed = TRUE, label = label)
  }
  # the default is Inf
  expect_identical(dcomp(0:5, 2.5, 0.8), dcomp(0:5, 2.5, 0.8, Inf, method = "logspace"))
})

test_that("the direct method warns where it silently gave 0 or -Inf", {
  vanished <- "where the value is a normal double.*method = \"logspace\""
  # x! overflowed: the truncated distribution's mass is 1.2e-300
  expect_warning(expect_identical(dcomp(2073, 1, 0.05, 886L), 0), vanished)
  expect_gt(dcomp(2073, 1, 0.05, 886L, method = "logspace"), 1e-300)
  # lam^x underflowed: the log mass is -1429, not -Inf
  expect_warning(expect_identical(dcomp(2, 1e-310, 2, maxTerm = 100L, log = TRUE), -Inf),
                 vanished)
  expect_warning(pcomp(250, 300, 1, 400, log.p = TRUE), "Inf or NaN|normal double")
  # what was asked: the masses and tails of the truncated distribution
  expect_silent(pcomp(120, 3, 1, 100, lower.tail = FALSE))
  expect_silent(dcomp(0:60, 50, 1, 30))
  # a mass below the doubles that is 0 in both methods
  expect_silent(dcomp(400, 2, 1, 400))
})

test_that("mu = gives the distribution of that mean", {
  expect_equal(dcomp(0:40, mu = 7.5, nu = 1), dpois(0:40, 7.5), tolerance = 1e-13)
  lam <- lamcomp(4, 1.7)
  pairs <- list(
    list(quote(dcomp(0:8, mu = 4, nu = 1.7)), quote(dcomp(0:8, lam, 1.7))),
    list(quote(pcomp(0:8, mu = 4, nu = 1.7, lower.tail = FALSE)),
         quote(pcomp(0:8, lam, 1.7, lower.tail = FALSE))),
    list(quote(qcomp(c(0.2, 0.7), mu = 4, nu = 1.7)), quote(qcomp(c(0.2, 0.7), lam, 1.7))),
    list(quote(ecomp(mu = 4, nu = 1.7)), quote(ecomp(lam, 1.7))),
    list(quote(vcomp(mu = 4, nu = 1.7)), quote(vcomp(lam, 1.7))),
    list(quote(elogfact(mu = 4, nu = 1.7)), quote(elogfact(lam, 1.7))),
    list(quote({ set.seed(1); rcomp(20, mu = 4, nu = 1.7) }), quote({ set.seed(1); rcomp(20, lam, 1.7) }))
  )
  for (p in pairs) expect_identical(eval(p[[1]]), eval(p[[2]]), label = deparse(p[[1]]))
  expect_error(dcomp(1, 2, 1, mu = 2), "not both")
  expect_error(dcomp(1, nu = 1), "give 'lam' or 'mu'")
  expect_error(ecomp(mu = 2, nu = 1, maxTerm = 100), "needs maxTerm = Inf")
})

test_that("results keep the names, dim and dimnames of the argument whose length they take", {
  m <- matrix(c(0, 1, 2, 5), 2, dimnames = list(c("a", "b"), c("u", "v")))
  named <- c(a = 1, b = 2)
  cases <- list(
    list(quote(dcomp(m, 2, 1)), quote(dpois(m, 2))),
    list(quote(dcomp(1, named, 1)), quote(dpois(1, named))),
    list(quote(dcomp(c(u = 1, v = 2), matrix(1:2, 1), 1)), quote(dpois(c(u = 1, v = 2), matrix(1:2, 1)))),
    list(quote(pcomp(m, 2, 1)), quote(ppois(m, 2))),
    list(quote(qcomp(c(p = 0.5), 2, 1)), quote(qpois(c(p = 0.5), 2))),
    list(quote(ecomp(named, 1)), quote(named)),
    list(quote(zcomp(m, 1, log = TRUE)), quote(m)),
    list(quote(tailcomp(1, named)), quote(named * 0)),
    list(quote(lamcomp(named, 1)), quote(named))
  )
  for (case in cases) {
    got <- eval(case[[1]])
    want <- eval(case[[2]])
    expect_identical(attributes(got), attributes(want), label = deparse(case[[1]]))
    expect_equal(as.vector(got), as.vector(want), tolerance = 1e-13, label = deparse(case[[1]]))
  }
  expect_null(attributes(dcomp(1:2, c(a = 2), 1:3)))   # the argument of length 3 has none
})

test_that("counts, rates and dispersions of the wrong type name the argument", {
  cases <- list(
    list(quote(dcomp(factor(c("3", "5")), 2, 1)), "'x' must be numeric, not a factor"),
    list(quote(dcomp("3", 2, 1)), "'x' must be numeric, not character"),
    list(quote(pcomp(3, "2", 1)), "'lam' must be numeric, not character"),
    list(quote(qcomp(0.5, 2, factor(1))), "'nu' must be numeric, not a factor"),
    list(quote(qcomp(0.5 + 1i, 2, 1)), "'p' must be real"),
    list(quote(ecomp(2 + 1i, 1)), "'lam' must be real"),
    list(quote(lamcomp("4", 1)), "'mu' must be numeric, not character"),
    list(quote(rcomp(3, 2, "1")), "'nu' must be numeric, not character"),
    list(quote(dcomp(1, 2, 1, log = c(TRUE, FALSE))), "'log' must be TRUE or FALSE"),
    list(quote(pcomp(1, 2, 1, lower.tail = logical(0))), "'lower.tail' must be TRUE or FALSE"),
    list(quote(qcomp(0.5, 2, 1, log.p = "yes")), "'log.p' must be TRUE or FALSE")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  # a complex number without an imaginary part is its real part
  expect_identical(dcomp(3 + 0i, 2, 1), dcomp(3, 2, 1))
})

test_that("counts within 1e-7 of a whole number are that number, as in dpois", {
  expect_silent(got <- dcomp((0.1 * 3) * 10, 5, 1))
  expect_identical(got, dcomp(3, 5, 1))
  expect_identical(dcomp(1e9 + 0.01, 1e9, 1), dcomp(1e9, 1e9, 1))   # 1e-7 of the count
  expect_warning(dcomp(3.001, 5, 1), "non-integer x")
  expect_identical(pcomp(2.99999999, 5, 1), pcomp(3, 5, 1))
  expect_identical(pcomp(2.999, 5, 1), pcomp(2, 5, 1))
})

test_that("lam = Inf gives the limits of the untruncated distribution", {
  expect_identical(dcomp(c(0, 3), Inf, 1), c(0, 0))
  expect_identical(dcomp(3, Inf, 1, log = TRUE), -Inf)
  expect_identical(pcomp(3, Inf, 1), 0)
  expect_identical(pcomp(3, Inf, 1, lower.tail = FALSE), 1)
  expect_identical(qcomp(c(0, 0.5, 1), Inf, 1), c(0, Inf, Inf))
  expect_identical(c(ecomp(Inf, 0.5), vcomp(Inf, 2), zcomp(Inf, 1)), c(Inf, Inf, Inf))
  expect_identical(dcomp(3, Inf, NaN), NaN)                          # NaN stays NaN
  expect_identical(dcomp(3, Inf, 1, maxTerm = 10), NaN)              # a truncation keeps its value
})
