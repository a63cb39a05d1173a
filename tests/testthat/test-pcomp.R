# The distribution function: running sums in increasing k, the complement
# before the logarithm, nothing clamped.

p <- function(q, lam, nu, m, lower = TRUE, logp = FALSE)
  entry("Tevarin_pcomp", q, lam, nu, m, lower, logp)

test_that("tails are running sums and their complements, unclamped", {
  q <- c(-1L, 0L, 1L, 2L, 3L)
  expect_identical(p(q, 1, 1, 2L), c(0, 0.4, 0.8, 1, 1.0666666666666667))
  expect_identical(p(q, 1, 1, 2L, FALSE),
                   c(1, 0.6, 0.19999999999999996, 0, -0.06666666666666665))
  expect_identical(p(c(0L, 2L, 3L), 1, 1, 2L, FALSE, TRUE), c(log(0.6), -Inf, NaN))
  expect_identical(p(-1L, 1, 1, 2L, TRUE, TRUE), -Inf)
  expect_identical(p(2L, 1, 1, 0L), 2.5)                        # Z = 1
  expect_identical(p(NA_integer_, 1, 1, 2L), 0)
  expect_identical(p(NA_integer_, 1, 1, 2L, FALSE), 1)
  expect_identical(p(0:2, 1, 1, 2L), c(0.4, 0.8, 1))
  # the sum is the masses added in increasing k
  masses <- entry("Tevarin_dcomp", 0:12, 3, 0.7, 40L, FALSE)
  expect_identical(p(12L, 3, 0.7, 40L), Reduce(`+`, masses, accumulate = FALSE))
})

test_that("pcomp() floors limits and answers NA and infinite limits itself", {
  expect_identical(pcomp(0:3, 2, 1.5, 40), p(0:3, 2, 1.5, 40L))
  expect_identical(pcomp(c(-0.5, 1.9), 1, 1, 2), c(0, 0.8))      # floor, not truncation
  expect_identical(pcomp(c(NA, Inf, -Inf, 5e9), 1, 1, 2), c(NA, 1, 0, 1))
  expect_identical(pcomp(c(NA, Inf, -Inf), 1, 1, 2, lower.tail = FALSE), c(NA, 0, 1, 0)[1:3])
  expect_identical(pcomp(c(Inf, -Inf), 1, 1, 2, log.p = TRUE), c(0, -Inf))
  expect_identical(pcomp(c(Inf, 1), 1, 1, 2, lower.tail = FALSE, log.p = TRUE),
                   c(-Inf, log(0.19999999999999996)))
  expect_identical(pcomp(c(NA, 1L), 1, c(1, 1, 1), 2), c(NA, 0.8, NA))
  expect_identical(pcomp(integer(0), 1, 1, 100), numeric(0))
  expect_error(pcomp(1, c(1, -1), 1, 100), "input 'lam' should be >= 0")
})
