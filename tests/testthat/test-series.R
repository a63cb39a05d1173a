# The series Z, Y and W through their entry points, against values that pin
# the operation order to the last bit.

test_that("series match their exact values", {
  cases <- list(
    list(routine = "Tevarin_Z", lam = 0, nu = 1, m = 30L, want = 1),
    list(routine = "Tevarin_Z", lam = 1, nu = 1, m = 30L, want = 2.7182818284590455),
    list(routine = "Tevarin_Z", lam = 2, nu = 1, m = 30L, want = 7.389056098930649),
    list(routine = "Tevarin_Z", lam = 2, nu = 1, m = 22L, want = 7.389056098930649),
    list(routine = "Tevarin_Z", lam = 2, nu = 1, m = 1023L, want = 7.389056098930649),
    # 2^1024 overflows where j! is Inf
    list(routine = "Tevarin_Z", lam = 2, nu = 1, m = 1024L, want = NaN),
    list(routine = "Tevarin_Y", lam = 2, nu = 1, m = 23L, want = 14.778112197861297),
    list(routine = "Tevarin_Y", lam = 2, nu = 1, m = 1014L, want = 14.778112197861297),
    list(routine = "Tevarin_Y", lam = 2, nu = 1, m = 1015L, want = NaN),        # j * 2^j overflows
    list(routine = "Tevarin_Z", lam = 100, nu = 1, m = 154L, want = 2.6881165708861014e43),
    # 100^155 overflows, 155! does not
    list(routine = "Tevarin_Z", lam = 100, nu = 1, m = 155L, want = Inf),
    list(routine = "Tevarin_Z", lam = 100, nu = 1, m = 170L, want = Inf),
    list(routine = "Tevarin_Z", lam = 100, nu = 1, m = 171L, want = NaN),
    list(routine = "Tevarin_Z", lam = 1, nu = 1, m = 17L, want = 2.7182818284590455),
    list(routine = "Tevarin_Z", lam = 1, nu = 1, m = 100000L, want = 2.7182818284590455),
    list(routine = "Tevarin_Z", lam = 1, nu = 0, m = 41L, want = 42),
    list(routine = "Tevarin_Z", lam = 2, nu = 0, m = 1023L, want = Inf),
    list(routine = "Tevarin_Z", lam = 2, nu = 0, m = 3000L, want = Inf),  # nu = 0: Inf, never NaN
    list(routine = "Tevarin_W", lam = 2, nu = 1, m = 171L, want = NaN),  # log(171!) = Inf over Inf
    list(routine = "Tevarin_W", lam = 0, nu = 1, m = 170L, want = 0),
    list(routine = "Tevarin_W", lam = 0, nu = 2, m = 171L, want = NaN),         # Inf * 0
    list(routine = "Tevarin_W", lam = 0.5, nu = 0, m = 171L, want = Inf),
    list(routine = "Tevarin_W", lam = 0.5, nu = 0, m = 1074L, want = Inf),
    # 0.5^1075 underflows to 0
    list(routine = "Tevarin_W", lam = 0.5, nu = 0, m = 1075L, want = NaN),
    list(routine = "Tevarin_Z", lam = 3, nu = NaN, m = 1L, want = 4),           # pow(1, NaN) = 1
    list(routine = "Tevarin_Z", lam = 3, nu = NaN, m = 2L, want = NaN),
    list(routine = "Tevarin_Z", lam = 0, nu = 2.5, m = 500L, want = 1),
    list(routine = "Tevarin_Y", lam = 0, nu = 2.5, m = 500L, want = 0),
    # negative rates are summed as they come
    list(routine = "Tevarin_Z", lam = -1, nu = 0, m = 1L, want = 0),
    list(routine = "Tevarin_Z", lam = -1, nu = 0, m = 2L, want = 1)
  )
  for (case in cases) {
    got <- entry(case$routine, case$lam, case$nu, case$m)
    expect_identical(got, case$want,
                     label = sprintf("%s(%g, %g, %d)", case$routine, case$lam, case$nu, case$m))
  }
  expect_equal(entry("Tevarin_W", 2, 1, 170L), 8.0628, tolerance = 1e-4)
  expect_true(is.finite(entry("Tevarin_Z", 2, 0, 1022L)))
})

test_that("maxTerm <= 0, NA included, leaves only the j = 0 term", {
  lam <- c(2, NaN, -3, Inf)
  nu <- c(1, 1, NaN, -1)
  for (m in list(0L, -5L, NA_integer_, -2147483647L)) {
    expect_identical(entry("Tevarin_Z", lam, nu, m), rep(1, 4))
    expect_identical(entry("Tevarin_Y", lam, nu, m), rep(0, 4))
    expect_identical(entry("Tevarin_W", lam, nu, m), rep(0, 4))
  }
})

test_that("vector series keep elements independent and lengths as lam", {
  expect_identical(entry("Tevarin_Z", c(1, NaN, 2), 1, 30L),
                   c(2.7182818284590455, NaN, 7.389056098930649))
  expect_identical(entry("Tevarin_Z", numeric(0), numeric(0), 5L), numeric(0))
  expect_identical(entry("Tevarin_W", numeric(0), c(1, 2), 5L), numeric(0))
  # a longer nu is read only as far as lam reaches; a shorter one recycles
  expect_identical(entry("Tevarin_Z", c(1, 2), c(1, 1, -7), 30L),
                   c(2.7182818284590455, 7.389056098930649))
  expect_identical(entry("Tevarin_Y", c(1, 2, 1), c(1, 0), 30L),
                   c(entry("Tevarin_Y", 1, 1, 30L), entry("Tevarin_Y", 2, 0, 30L),
                     entry("Tevarin_Y", 1, 1, 30L)))
  expect_match(errorMessage(entry("Tevarin_Z", 1, numeric(0), 5L)), "'nu'")
})

test_that("the loop ends after maxTerm = 2147483647 without wrapping", {
  skip_on_cran()  # about 2^31 terms: tens of seconds
  expect_identical(entry("Tevarin_Z", 0.5, 2, 2147483647L),
                   entry("Tevarin_Z", 0.5, 2, 200L))
})

test_that("the R functions recycle as R does and check maxTerm", {
  expect_identical(zcomp(c(0, 1, 2), 1, 30L), c(1, 2.7182818284590455, 7.389056098930649))
  expect_identical(zcomp(2, c(1, 0.5, 2), 40L),
                   entry("Tevarin_Z", c(2, 2, 2), c(1, 0.5, 2), 40L))
  expect_identical(ycomp(c(1, 2, 3), 1.5, 100), entry("Tevarin_Y", c(1, 2, 3), 1.5, 100L))
  expect_identical(wcomp(3, 0.7, 50), entry("Tevarin_W", 3, 0.7, 50L))
  expect_identical(zcomp(numeric(0), 1, 100), numeric(0))
  expect_identical(ycomp(1:3, numeric(0), 100), numeric(0))
  expect_identical(zcomp(c(a = 1, b = 2), 1, 100), setNames(zcomp(c(1, 2), 1, 100), c("a", "b")))
  expect_error(zcomp(1, 1, NA), "'maxTerm' must not be NA")
  expect_error(zcomp(1, 1, 1:2), "single number")
  expect_error(zcomp(1, 1, 3e9), "between")
  expect_error(zcomp("a", 1), "'lam' must be numeric, not character", fixed = TRUE)
  # rates of a type the native code refuses are not recycled first
  expect_error(zcomp(sum, numeric(0)), "^not compatible with requested type$")
  expect_error(wcomp(new.env(), 1:2), "^not compatible with requested type$")
})
