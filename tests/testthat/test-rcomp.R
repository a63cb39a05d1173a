# Random variates: inversion of the table of masses at 0 ... maxTerm with one
# uniform per draw, reproducible from set.seed().

r <- function(n, lam, nu, m) entry("Tevarin_rcomp", n, lam, nu, m)

test_that("each draw inverts one uniform over the counts 0 ... maxTerm", {
  # nu = 0 with lam < 1: masses that fall below any change of the sums long
  # before maxTerm, where the table ends
  cases <- list(list(1, 1, 2L), list(3, 1.2, 30L), list(0.5, 0.3, 60L), list(2, 1, 0L),
                list(0.5, 0, 1000L), list(0.99, 0, 6000L), list(1, 0, 300L))
  for (case in cases) {
    set.seed(7)
    draws <- do.call(r, c(list(500L), case))
    expect_identical(runif(1), { set.seed(7); runif(501)[501] })  # exactly n uniforms
    set.seed(7)
    expect_identical(draws, do.call(literal()$literalRcomp, c(list(500L), case)))
  }
})

test_that("the count maxTerm can be drawn with its own probability", {
  set.seed(1)
  counts <- tabulate(rcomp(20000, 1, 1, 2) + 1L, 3)
  expect_equal(counts / 20000, c(0.4, 0.4, 0.2), tolerance = 0.03)
  expect_true(all(rcomp(100, 0, 1.5, 10) == 0L))   # table (1, 0, 0, ...)
})

test_that("draws follow dcomp (chi-squared goodness of fit)", {
  set.seed(42)
  draws <- rcomp(20000, 4, 0.7, 100)
  probs <- dcomp(0:100, 4, 0.7, 100)
  keep <- 0:14
  observed <- c(tabulate(draws + 1L, 101)[keep + 1L], sum(draws > max(keep)))
  expected <- c(probs[keep + 1L], sum(probs[-(keep + 1L)]))
  expect_gt(suppressWarnings(chisq.test(observed, p = expected / sum(expected)))$p.value, 0.001)
})

test_that("set.seed reproduces draws and successive calls continue one stream", {
  set.seed(99); a <- rcomp(50, 3, 1.2)
  set.seed(99); b <- rcomp(50, 3, 1.2)
  expect_identical(a, b)
  set.seed(99); c1 <- rcomp(20, 3, 1.2); c2 <- rcomp(30, 3, 1.2)
  expect_identical(c(c1, c2), a)
  set.seed(5); before <- .Random.seed
  expect_identical(r(0L, 3, 1.2, 20L), integer(0))
  expect_identical(r(2.9, 3, 1.2, 20L), { set.seed(5); r(2L, 3, 1.2, 20L) })
  set.seed(5); r(0L, 3, 1.2, 20L)
  expect_identical(.Random.seed, before)           # n = 0 draws nothing
})

test_that("a call that fails draws nothing; NaN gives NA", {
  # every failing call, at the entry points of both methods and in rcomp(),
  # with its message (NA: any message); the stream must be where it was
  cases <- list(
    list(quote(r(3L, -1, 1, 10L)), "input 'lam' should be >= 0"),
    list(quote(r(3L, 1, -1, 10L)), "input 'nu' should be >= 0"),
    list(quote(r(-1L, 1, 1, 10L)), "input 'n' should be >= 0"),
    list(quote(r(NA_integer_, 1, 1, 10L)), "input 'n' should be >= 0"),
    list(quote(r(3L, 1, 1, "a")), "not compatible with requested type"),
    list(quote(entry("Tevarin_rcompLog", 3L, -1, 1, Inf)), "input 'lam' should be >= 0"),
    list(quote(entry("Tevarin_rcompLog", 3L, 1, -1, Inf)), "input 'nu' should be >= 0"),
    list(quote(entry("Tevarin_rcompLog", -1L, 1, 1, Inf)), "input 'n' should be >= 0"),
    # an untruncated series that diverges
    list(quote(entry("Tevarin_rcompLog", 3L, 2, 0, Inf)), NA),
    list(quote(rcomp(3, 1, 1, Inf)), "needs method"),
    list(quote(rcomp(3, 1, 1, NA, method = "logspace")), "must not be NA"),
    list(quote(rcomp(1e10, 2, 1)), "must not exceed")
  )
  for (case in cases) {
    set.seed(3); before <- .Random.seed
    message <- errorMessage(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_false(is.na(message), label = paste(label, "fails"))
    if (!is.na(case[[2]])) expect_match(message, case[[2]], fixed = TRUE, label = label)
    expect_identical(.Random.seed, before, label = paste(label, "leaves the stream"))
  }
  set.seed(3)
  expect_identical(r(5L, NaN, 1, 10L), rep(NA_integer_, 5))
  expect_warning(x <- rcomp(3, 1, NaN, 10), "NAs produced")
  expect_identical(x, rep(NA_integer_, 3))
})

test_that("rcomp() takes length(n) draws for a vector n", {
  set.seed(11); a <- rcomp(c(9, 9, 9), 2, 1)
  set.seed(11); b <- rcomp(3, 2, 1)
  expect_identical(a, b)
  expect_identical(rcomp(integer(0), 2, 1), integer(0))
  expect_error(rcomp(1e10, 2, 1), "must not exceed")
})
