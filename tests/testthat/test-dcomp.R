# The mass function: the scalar operation order, its behaviour beyond the
# range of doubles, and the R wrapper's handling of non-integer counts.

d <- function(x, lam, nu, m, logScale = FALSE) entry("Tevarin_dcomp", x, lam, nu, m, logScale)

test_that("masses match their exact values", {
  cases <- list(
    list(3L, 2, 1, 0L, 1.3333333333333333),      # Z = 1: lam^x / (x!)^nu, not normalised
    list(5L, 2, 1, 3L, 0.042105263157894736),    # x past maxTerm, truncated Z
    list(2L, 3, 1, 0L, 4.5),
    list(-1L, 2, 1, 10L, 0),
    list(NA_integer_, 2, 1, 10L, 0),             # the integer NA is a negative count
    list(0L, 0, 2, 50L, 1),
    list(4L, 0, 2, 50L, 0),
    list(171L, 2, 1, 100L, 0),                   # 171! = Inf
    list(171L, 2, 0, 100L, 2^70),                # Z(2, 0, 100) = 2^101 in doubles
    list(151L, 100, 1, 150L, 0),                 # Z * x! overflows first
    list(154L, 100, 1, 150L, 0),
    list(155L, 100, 1, 150L, NaN),               # 100^155 overflows too
    # 22! is exact, 170! the largest finite factorial
    list(22L, 1, 1, 0L, 1 / 1124000727777607680000),
    list(170L, 1, 1, 0L, 1 / 7.257415615307994e306),
    list(171L, 1, 0.5, 0L, 0)
  )
  for (case in cases)
    expect_identical(do.call(d, case[1:4]), case[[5]],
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
  expect_warning(r <- dcomp(c(1, 1.5, 2.5), 2, 1), "^non-integer x = 1.500000$")
  expect_identical(r, c(d(1L, 2, 1, 100L), 0, 0))
  expect_warning(expect_identical(dcomp(0.5, 2, 1, log = TRUE), -Inf))
  expect_identical(dcomp(c(1, NA, NaN, Inf, -Inf, 3e9), 2, 1),
                   c(d(1L, 2, 1, 100L), NA, NA, 0, 0, 0))
  # NA positions keep their place after recycling
  expect_identical(dcomp(c(NA, 1L), 2, c(1, 1.5, 2)),
                   c(NA, d(1L, 2, 1.5, 100L), NA))
  expect_identical(dcomp(1, numeric(0), 1), numeric(0))
  expect_error(dcomp(1, -2, 1), "input 'lam' should be >= 0")
})
