# Moments of the truncated distribution and the truncation check: ratios of
# the series, the variance formed as documented, and their known values.

call4 <- function(name, lam, nu, m = 100L) entry(paste0("Tevarin_", name), lam, nu, m)

# sum_j (j * j) * lam^j / (j!)^nu with the running factorial and power, in
# R's double arithmetic (no nu of 2 below: R squares by x * x, not pow)
secondSum <- function(lam, nu, m) {
  s <- 0; f <- 1; p <- lam
  for (j in seq_len(max(m, 0L))) {
    f <- f * j
    s <- s + ((j * j) * p) / f^nu
    p <- p * lam
  }
  s
}

pairs <- list(
  list(2.7, 0.8, 80L), list(0.37, 1.3, 60L), list(0.5, 0.3, 60L), list(3, 1.2, 100L), list(10, 0.5, 170L), list(3, 0, 30L),
  list(4, 1, 150L), list(0, 1.5, 20L), list(2, 1, 0L), list(NaN, 1, 10L), list(Inf, 1, 10L)
)

test_that("moments are the series ratios; the variance second - mean * mean", {
  for (pair in pairs) {
    label <- paste(format(pair), collapse = ", ")
    z <- do.call(call4, c("Z", pair))
    y <- do.call(call4, c("Y", pair))
    expect_identical(do.call(call4, c("ecomp", pair)), y / z, label = label)
    expect_identical(do.call(call4, c("elogfact", pair)), do.call(call4, c("W", pair)) / z,
                     label = label)
    mean <- y / z
    second <- do.call(secondSum, pair) / z
    expect_identical(do.call(call4, c("vcomp", pair)), second - mean * mean, label = label)
  }
  # a grid of rates with full mantissas: about half of them change their last
  # bit if the numerator of the companion is formed as j * (j * lam^j)
  set.seed(2)
  lam <- runif(40, 0.1, 20) * pi
  z <- call4("Z", lam, 1.3)
  mean <- call4("Y", lam, 1.3) / z
  second <- vapply(lam, secondSum, numeric(1), nu = 1.3, m = 100L) / z
  expect_identical(call4("vcomp", lam, 1.3), second - mean * mean)
})

test_that("moments agree with sums over the masses and with known distributions", {
  for (pair in pairs[1:7]) {
    k <- 0:pair[[3]]
    mass <- entry("Tevarin_dcomp", k, pair[[1]], pair[[2]], pair[[3]], FALSE)
    mean <- sum(k * mass)
    label <- paste(format(pair), collapse = ", ")
    expect_equal(do.call(ecomp, pair), mean, tolerance = 1e-13, label = label)
    expect_equal(do.call(vcomp, pair), sum((k - mean)^2 * mass), tolerance = 1e-12, label = label)
    expect_equal(do.call(elogfact, pair), sum(lfactorial(k) * mass), tolerance = 1e-12,
                 label = label)
  }
  lam <- c(0.5, 3, 20)
  expect_equal(ecomp(lam, 1, 150), lam, tolerance = 1e-14)         # Poisson
  expect_equal(vcomp(lam, 1, 150), lam, tolerance = 1e-12)
  lam <- c(0.2, 0.5, 0.9)
  expect_equal(ecomp(lam, 0, 2000), lam / (1 - lam), tolerance = 1e-13)  # geometric
  expect_equal(vcomp(lam, 0, 2000), lam / (1 - lam)^2, tolerance = 1e-12)
  # maxTerm <= 0 leaves the count 0 alone
  for (m in c(0L, -4L)) {
    expect_identical(ecomp(c(2, NaN), 1, m), c(0, 0))
    expect_identical(vcomp(c(2, NaN), 1, m), c(0, 0))
    expect_identical(elogfact(c(2, NaN), 1, m), c(0, 0))
  }
})

test_that("tailcomp() is the mass of the last count that Z really contains", {
  cases <- list(
    list(lam = 3, nu = 1.2, m = 100L, last = 100L),
    list(lam = 10, nu = 0.5, m = 150L, last = 150L),
    list(lam = 10, nu = 0.5, m = 171L, last = 170L),   # 171! overflows: the series ends at 170
    list(lam = 10, nu = 0.5, m = 300L, last = 170L),
    list(lam = 0.9, nu = 0, m = 300L, last = 300L),    # nu = 0: no cut at 170
    list(lam = 0, nu = 1, m = 50L, last = 50L),
    list(lam = 2, nu = 1, m = 0L, last = 0L),          # the j = 0 term alone: 1
    list(lam = 2, nu = 1, m = -5L, last = 0L)
  )
  for (case in cases)
    expect_identical(tailcomp(case$lam, case$nu, case$m),
                     entry("Tevarin_dcomp", case$last, case$lam, case$nu, case$m, FALSE),
                     label = paste(format(case), collapse = ", "))
  expect_gt(tailcomp(10, 0.5, 300), 5e-7)       # about 1e-6, not 0
  expect_lt(tailcomp(10, 0.5, 300), 2e-6)
  expect_identical(tailcomp(2, 1, 0), 1)
  # NA (not NaN) where Z is +Inf or NaN
  expect_identical(tailcomp(c(100, NaN, 3), c(1, 1, NaN), 160), rep(NA_real_, 3))
  expect_identical(tailcomp(3, 1.2, 1000), NA_real_)   # 3^j overflows past 647
})

test_that("moments and tailcomp() validate, recycle and keep empty input empty", {
  for (name in c("ecomp", "vcomp", "elogfact", "tailcomp")) {
    f <- get(name)
    expect_identical(f(c(1, 2, 3), c(1, 0.5), 30), c(f(1, 1, 30), f(2, 0.5, 30), f(3, 1, 30)),
                     label = name)
    expect_identical(f(c(a = 1, b = 2), 1, 30), setNames(f(c(1, 2), 1, 30), c("a", "b")),
                     label = name)
    expect_null(attributes(call4(name, c(a = 1), structure(1, class = "x"))), label = name)
    expect_identical(f(numeric(0), 1), numeric(0), label = name)
    expect_identical(f(1, numeric(0)), numeric(0), label = name)
    expect_identical(errorMessage(f(c(1, -1), -1)), "input 'lam' should be >= 0", label = name)
    expect_identical(errorMessage(f(1, c(1, -Inf))), "input 'nu' should be >= 0", label = name)
    expect_identical(errorMessage(f(numeric(0), -1)), "input 'nu' should be >= 0", label = name)
    expect_identical(errorMessage(call4(name, "a", -1, 1:2)), "expecting a single value",
                     label = name)                                           # maxTerm first
    expect_identical(errorMessage(call4(name, "a", NULL, 5L)),
                     "not compatible with requested type", label = name)    # then nu
    expect_identical(errorMessage(call4(name, "a", -1, 5L)),
                     "not compatible with requested type", label = name)    # lam before validation
    expect_identical(call4(name, TRUE, 1L, 10.7), call4(name, 1, 1, 10L), label = name)
    expect_error(f(1, 1, NA), "'maxTerm' must not be NA", label = name)
  }
})
