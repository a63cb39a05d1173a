# Validation of rates and dispersions, and recycling to a common length, as
# the mass and distribution functions share them.

test_that("rates are validated before dispersions, with fixed messages", {
  lamMsg <- "input 'lam' should be >= 0"
  nuMsg <- "input 'nu' should be >= 0"
  cases <- list(
    list(lam = c(1, -0.5), nu = -1, error = lamMsg),
    list(lam = c(2, 3), nu = c(1, -2), error = nuMsg),
    list(lam = 1, nu = -Inf, error = nuMsg),
    list(lam = -Inf, nu = 1, error = lamMsg)
  )
  for (case in cases) {
    expect_identical(errorMessage(entry("Tevarin_dcomp", 1L, case$lam, case$nu, 5L, FALSE)),
                     case$error)
    expect_identical(errorMessage(entry("Tevarin_pcomp", 1L, case$lam, case$nu, 5L, TRUE, FALSE)),
                     case$error)
  }
  # NaN, NA, -0 and +Inf pass; an empty call is still validated
  expect_length(entry("Tevarin_dcomp", 1L, c(NaN, NA, 0, Inf), c(NA, -0, 1, 1), 5L, FALSE), 4)
  expect_identical(errorMessage(entry("Tevarin_dcomp", integer(0), -1, 1, 5L, FALSE)), lamMsg)
})

test_that("arguments recycle to the longest length; an empty one empties the result", {
  d <- function(x, lam, nu) entry("Tevarin_dcomp", x, lam, nu, 10L, FALSE)
  expect_identical(d(c(0L, 1L), c(1, 2, 3), 1),
                   c(d(0L, 1, 1), d(1L, 2, 1), d(0L, 3, 1)))
  expect_identical(d(0:4, c(1, 2), 1), d(0:4, c(1, 2, 1, 2, 1), c(1, 1, 1, 1, 1)))
  for (args in list(list(integer(0), c(1, 2), 1), list(1:3, numeric(0), 1),
                    list(1:3, 1, numeric(0)), list(integer(0), numeric(0), numeric(0)))) {
    expect_identical(do.call(d, args), numeric(0))
    expect_identical(entry("Tevarin_pcomp", args[[1]], args[[2]], args[[3]], 10L, FALSE, TRUE),
                     numeric(0))
  }
  x <- c(0L, 1L)
  lam <- c(1, 2, 3)
  d(x, lam, 1)
  expect_identical(x, c(0L, 1L))   # recycling made fresh vectors
})
