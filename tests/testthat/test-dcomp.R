# The mass function: the scalar operation order, its behaviour beyond the
# range of doubles, and the R wrapper's handling of non-integer counts.

d <- function(x, lam, nu, m, logScale = FALSE) entry("Tevarin_dcomp", x, lam, nu, m, logScale)

test_that("masses match their exact values", {
  cases <- list(
    # Z = 1: lam^x / (x!)^nu, not normalised
    list(x = 3L, lam = 2, nu = 1, m = 0L, want = 1.3333333333333333),
    # x past maxTerm, truncated Z
    list(x = 5L, lam = 2, nu = 1, m = 3L, want = 0.042105263157894736),
    list(x = 2L, lam = 3, nu = 1, m = 0L, want = 4.5),
    list(x = -1L, lam = 2, nu = 1, m = 10L, want = 0),
    list(x = NA_integer_, lam = 2, nu = 1, m = 10L, want = 0),  # the integer NA is a negative count
    list(x = 0L, lam = 0, nu = 2, m = 50L, want = 1),
    list(x = 4L, lam = 0, nu = 2, m = 50L, want = 0),
    list(x = 171L, lam = 2, nu = 1, m = 100L, want = 0),                   # 171! = Inf
    list(x = 171L, lam = 2, nu = 0, m = 100L, want = 2^70),  # Z(2, 0, 100) = 2^101 in doubles
    list(x = 151L, lam = 100, nu = 1, m = 150L, want = 0),                 # Z * x! overflows first
    list(x = 154L, lam = 100, nu = 1, m = 150L, want = 0),
    list(x = 155L, lam = 100, nu = 1, m = 150L, want = NaN),               # 100^155 overflows too
    # 22! is exact, 170! the largest finite factorial
    list(x = 22L, lam = 1, nu = 1, m = 0L, want = 1 / 1124000727777607680000),
    list(x = 170L, lam = 1, nu = 1, m = 0L, want = 1 / 7.257415615307994e306),
    list(x = 171L, lam = 1, nu = 0.5, m = 0L, want = 0)
  )
  for (case in cases)
    expect_identical(d(case$x, case$lam, case$nu, case$m), case$want,
                     label = paste(format(case[1:4]), collapse = ", "))
  expect_equal(d(170L, 2, 1, 100L), 2.79e-257, tolerance = 1e-3)
  expect_equal(d(150L, 100, 1, 150L), 6.51e-7, tolerance = 1e-3)
  # x = 0 is exactly 1 / Z
  expect_identical(d(0L, 3.5, 0.8, 60L), 1 / entry("Tevarin_Z", 3.5, 0.8, 60L))
  # 23! is rounded: the left-to-right product, not the exact integer
  expect_identical(d(23L, 1, 1, 0L), 1 / Reduce(`*`, as.double(1:23)))
})

test_that("vector masses and their logarithms", {
  p <- d(0:2, 1, 1, 10L)
  expect_equal(p, c(0.36787944, 0.36787944, 0.18393972), tolerance = 1e-7)
  expect_identical(d(0:2, 1, 1, 10L, TRUE), log(p))
  expect_identical(d(c(-1L, NA), 1, 1, 10L, TRUE), c(-Inf, -Inf))
  expect_identical(d(c(1.7, 2.2), 2, 1, 10L), d(1:2, 2, 1, 10L))
  expect_identical(d(NaN, 2, 1, 10L), 0)           # NaN becomes the integer NA
  expect_identical(d(1L, NaN, 1, 10L), NaN)
})

test_that("dcomp() follows R's conventions for counts that are not whole", {
  expect_identical(dcomp(0:3, 2, 1.5, 40), d(0:3, 2, 1.5, 40L))
  expect_identical(dcomp(c(0, 2, 5), 2, 1.5, 40, log = TRUE), d(c(0L, 2L, 5L), 2, 1.5, 40L, TRUE))
  expect_warning(r <- dcomp(c(1, 1.5, 2.5), 2, 1, 100), "^non-integer x = 1.500000$")
  expect_identical(r, c(d(1L, 2, 1, 100L), 0, 0))
  expect_warning(expect_identical(dcomp(0.5, 2, 1, 100, log = TRUE), -Inf))
  expect_identical(dcomp(c(1, NA, NaN, Inf, -Inf, 3e9), 2, 1, 100),
                   c(d(1L, 2, 1, 100L), NA, NA, 0, 0, 0))
  # NA positions keep their place after recycling
  expect_identical(dcomp(c(NA, 1L), 2, c(1, 1.5, 2), 100),
                   c(NA, d(1L, 2, 1.5, 100L), NA))
  expect_identical(dcomp(1, numeric(0), 1, 100), numeric(0))
  expect_error(dcomp(1, -2, 1, 100), "input 'lam' should be >= 0")
})
