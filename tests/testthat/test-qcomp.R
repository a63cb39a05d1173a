# Quantiles: the smallest count whose lower tail, pcomp's running sum bit
# for bit, reaches p within R's fuzz, searched over 0 ... maxTerm.

q <- function(p, lam, nu, m = 100L, lower = TRUE, logp = FALSE)
  entry("Tevarin_qcomp", p, lam, nu, m, lower, logp)

eps <- .Machine$double.eps

test_that("qcomp() searches the lower tail of pcomp() within the fuzz", {
  pairs <- list(
    list(3, 1.2, 100L),
    list(0.5, 0.3, 60L),
    list(1, 1, 2L),       # Z = 2.5: the tail at 2 is exactly 1
    list(10, 0.5, 200L),  # every mass past 170 is 0
    list(0.9, 0, 300L),   # geometric
    list(0, 1.5, 10L),    # all the mass at 0
    list(2, 1, 0L),       # maxTerm 0: the count 0 alone
    list(3, 1.2, -3L),
    list(100, 1, 154L),   # Z * x! overflows for x >= 151: the tail stops short of 1
    list(100, 1, 160L),   # Z = Inf: no mass is positive
    list(NaN, 1, 20L),
    list(2, NA, 20L)
  )
  for (pair in pairs) {
    tails <- entry("Tevarin_pcomp", 0:max(pair[[3]], 0L), pair[[1]], pair[[2]], pair[[3]],
                   TRUE, FALSE)
    tails <- tails[is.finite(tails) & tails <= 1]
    # the tails themselves and points just inside and just outside the fuzz
    p <- c(0, 1e-300, 0.1, 0.5, 0.9, 1 - 1e-15, 1, NA, NaN,
           tails, tails * (1 + 60 * eps), tails * (1 + 70 * eps))
    p <- p[is.na(p) | p <= 1]
    expect_identical(do.call(q, c(list(p), pair)),
                     do.call(literal()$literalQcomp, c(list(p), pair, TRUE, FALSE)),
                     label = paste(format(pair), collapse = ", "))
  }
  expect_identical(q(1, 100, 1, 154L), 150)   # the last count whose mass counted
  expect_identical(q(c(0, 0.5), 100, 1, 160L), c(0, NaN))
})

test_that("qcomp() inverts pcomp() up to the count where the tail passes 1", {
  expect_identical(qcomp(pcomp(0:20, 3, 1.2, 100), 3, 1.2, 100), as.double(0:20))
  expect_identical(qcomp(1, 3, 1.2, 100), 20)
  expect_identical(qcomp(0, 3, 1.2, 100), 0)
  expect_gt(pcomp(21, 3, 1.2, 100), 1)              # so 21 is never a quantile
})

test_that("tails and log scale are read as qpois() reads them", {
  p <- c(0.01, 0.1, 0.3, 0.5, 0.77, 0.95, 0.999)
  for (lower in c(TRUE, FALSE)) {
    expect_identical(q(p, 4, 1, 100L, lower), qpois(p, 4, lower), label = lower)
    expect_identical(q(log(p), 4, 1, 100L, lower, TRUE), qpois(log(p), 4, lower, TRUE),
                     label = lower)
  }
  # the conversions to the lower tail, exactly as documented; for the last p
  # 0.5 - p + 0.5 is one ulp above 1 - p, which moves the quantile from 4 to 5
  p <- c(0, 1e-20, 0.3, pcomp(0:22, 3, 1.2, 100)[pcomp(0:22, 3, 1.2, 100) <= 1], 1,
         0.082304233108505612)
  expect_identical(q(p, 3, 1.2, 100L, FALSE), q(0.5 - p + 0.5, 3, 1.2))
  expect_identical(q(log(p), 3, 1.2, 100L, TRUE, TRUE), q(exp(log(p)), 3, 1.2))
  expect_identical(q(log(p), 3, 1.2, 100L, FALSE, TRUE), q(-expm1(log(p)), 3, 1.2))
  # the ends of the range on each scale
  expect_identical(q(c(0, 1), 3, 1.2, 100L, FALSE), c(20, 0))
  expect_identical(q(c(-Inf, 0), 3, 1.2, 100L, TRUE, TRUE), c(0, 20))
  expect_identical(q(c(-Inf, 0), 3, 1.2, 100L, FALSE, TRUE), c(20, 0))
})

test_that("NaN is kept and a p out of range gives NaN with one warning", {
  expect_silent(r <- q(c(NA, NaN, 0.5), 3, 1.2))
  expect_identical(r, c(NA, NaN, 2))
  cases <- list(
    list(p = c(-0.1, 0.5, 1.5, 2), logp = FALSE, want = c(NaN, 2, NaN, NaN)),
    list(p = c(0.1, -0.5, -Inf), logp = TRUE, want = c(NaN, 3, 0)),   # exp(-0.5) = 0.61
    list(p = -1e-300, logp = FALSE, want = NaN)
  )
  for (case in cases) {
    w <- warningsOf(r <- q(case$p, 3, 1.2, 100L, TRUE, case$logp))
    expect_identical(w, "NaNs produced")
    expect_identical(r, case$want)
  }
  expect_identical(warningsOf(qcomp(c(3, 4), 3, 1.2, 100)), "NaNs produced")
  expect_length(warningsOf(q(c(-0, 1), 3, 1.2)), 0)
})

test_that("qcomp() recycles, groups pairs by their bits and keeps empty input empty", {
  p <- c(0.1, 0.5, 0.99, 1, 0, 0.7, 0.3)
  lam <- c(3, 0.5, 3, 0, -0)
  nu <- c(1.2, 0.3)
  got <- q(p, lam, nu, 60L)
  one <- mapply(function(pi, l, n) q(pi, l, n, 60L), p, rep_len(lam, 7), rep_len(nu, 7))
  expect_identical(got, one)
  expect_identical(qcomp(c(a = 0.5), 3, 1.2, 100), c(a = 2))  # the names of p
  for (args in list(list(numeric(0), 3, 1.2), list(0.5, numeric(0), 1.2),
                    list(0.5, 3, numeric(0))))
    expect_identical(do.call(q, args), numeric(0))
  expect_identical(errorMessage(q(numeric(0), -1, 1)), "input 'lam' should be >= 0")
  expect_identical(errorMessage(q(0.5, c(1, -1), -1)), "input 'lam' should be >= 0")
  expect_identical(errorMessage(q(0.5, 1, c(1, -1))), "input 'nu' should be >= 0")
})

test_that("Tevarin_qcomp uses R's coercion and checks maxTerm", {
  expect_identical(q(TRUE, 3L, 1.2), q(1, 3, 1.2))          # R's coercion
  expect_identical(q(-0.1, 3, 1.2, 100L, NA, NA), q(-0.1, 3, 1.2, 100L, TRUE, TRUE))
  expect_identical(q(0.5, 3, 1.2, 7.9), q(0.5, 3, 1.2, 7L))
  expect_error(qcomp(0.5, 3, 1.2, NA), "'maxTerm' must not be NA")
})

test_that("the warning turned into an error leaves the stream balanced", {
  op <- options(warn = 2)
  on.exit(options(op))
  expect_error(q(2, 3, 1.2), "NaNs produced")
  options(op)
  expectStreamBalanced()
})
