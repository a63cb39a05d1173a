# The rate of a given mean.

test_that("lamcomp() inverts the mean where it has a closed form", {
  mu <- c(1e-6, 0.3, 1, 7.5, 123.25, 1e3)
  # the Poisson rate is the mean; the geometric rate is mu / (1 + mu)
  expect_lte(max(abs(lamcomp(mu, 1) / mu - 1)), 4 * .Machine$double.eps)
  expect_identical(lamcomp(mu, 0), mu / (1 + mu))
  expect_identical(lamcomp(c(0, Inf, NA, 3), c(2, 2, 2, Inf)), c(0, Inf, NA, NaN))
  expect_identical(lamcomp(numeric(0), 1), numeric(0))
  expect_error(lamcomp(-1, 1), "input 'mu' should be >= 0")
  expect_error(lamcomp(1, -1), "input 'nu' should be >= 0")
  # pairs repeat: each is solved once, all the same
  expect_identical(lamcomp(c(3, 5, 3, 5), c(0.5, 2)), rep(lamcomp(c(3, 5), c(0.5, 2)), 2))
})

test_that("the mean at the rate of lamcomp() is mu, against a 200-bit mean", {
  skip_if_not_installed("Rmpfr")
  skip_on_cran()
  # Rmpfr is not a dependency of the package: its functions are looked up
  # only when it is installed
  mpfr <- getExportedValue("Rmpfr", "mpfr")
  bits <- 200
  # the 200-bit mean at the double rate, summed over a window of +-20
  # standard deviations about the mode
  meanAt <- function(lam, nu) {
    mode <- floor(lam^(1 / nu))
    half <- ceiling(20 * sqrt((mode + 1) / nu) + 40)
    j <- mpfr(seq(max(0, mode - half), mode + half), bits)
    l <- j * log(mpfr(lam, bits)) - mpfr(nu, bits) * lgamma(j + 1)
    w <- exp(l - max(l))
    sum(j * w) / sum(w)
  }
  # from means far below one, where the mean is the single term lam of
  # j = 1 (its rounding through log lam would cost |log lam| ulps), to
  # modes in the thousands, over- and under-dispersed
  cases <- expand.grid(mu = c(1e-6, 1e-3, 0.02, 0.7, 3.3, 41, 1e3),
                       nu = c(0.05, 0.2, 0.4, 1.6, 3, 8, 15, 30))
  for (i in seq_len(nrow(cases))) {
    mu <- cases$mu[i]
    nu <- cases$nu[i]
    lam <- lamcomp(mu, nu)
    m <- meanAt(lam, nu)
    ulp <- 2^(floor(log2(mu)) - 52)
    # 4 ulps and what one rounding of the rate moves the mean: var / mu ulps
    v <- vcomp(lam, nu)
    allowed <- 4 + v * .Machine$double.eps / 2 / ulp
    expect_lte(as.numeric(abs(m - mu) / ulp), allowed,
               label = sprintf("mu = %g, nu = %g", mu, nu))
  }
})

test_that("lamcomp() at the ends of the doubles: a value, Inf past them, an error, never a hang", {
  big <- .Machine$double.xmax
  tiny <- 2.2250738585072e-308  # the smallest normal, as a literal
  # the rate of a mean near DBL_MAX from the asymptotic mean
  # lam^(1/nu) - (nu - 1) / (2 nu), exact to the doubles there; a mean
  # whose rate would pass DBL_MAX (mu^2 at nu = 2) has the rate Inf; at a
  # dispersion below 1e-305 the series is geometric to the doubles; at a
  # large one it is 1 + lam (+ lam^2 / 2^nu), the mean lam / (1 + lam),
  # whose start (mu + 1/2)^nu underflows or overflows
  cases <- data.frame(
    mu =   c(1e308, big,       1e308, big, 1e150,            1e308, 1e200, big, 1,   10,      100,     1,     1,
             1e-5,             0.3,       0.6),
    nu =   c(0.5,   0.5,       1,     1,   2,                2,     2,     1.5, tiny, tiny,    tiny,    1e-310, 5e-324,
             2000,             2000,      1e300),
    want = c(1e154, sqrt(big), 1e308, big, (1e150 + 0.25)^2, Inf,   Inf,   Inf, 0.5, 10 / 11, 100 / 101, 0.5, 0.5,
             1e-5 / (1 - 1e-5), 0.3 / 0.7, 1.5))
  got <- lamcomp(cases$mu, cases$nu)
  # the mode mu = lam^(1/nu) is one rounding of log(lam) / nu away, 2^-52
  # log(mu) relative in the mean, nu times that in the rate
  rounding <- 2^-52 * abs(log(cases$mu))
  for (i in seq_len(nrow(cases))) {
    label <- sprintf("lamcomp(%.17g, %g)", cases$mu[i], cases$nu[i])
    if (is.infinite(cases$want[i])) expect_identical(got[i], Inf, label = label)
    else expect_lte(abs(got[i] / cases$want[i] - 1), 1e-14 + cases$nu[i] * rounding[i],
                    label = label)
  }
  # the mean at the rate, where the variance itself overflows (2e308)
  expect_lte(abs(ecomp(1e154, 0.5) / 1e308 - 1), 2^-52 * log(1e308))
  expect_identical(vcomp(mu = 1e308, nu = 0.5), Inf)
  expect_identical(elogfact(mu = 1e308, nu = c(2, 0.5)), c(Inf, Inf))
  # no double rate of nu = 1e-300 has a mean between 1 / (1 - (1 - 2^-53))
  # and the mean at lam = 1 (about 1e297): a mean in that gap gets one of
  # the two neighbouring rates, whose means bracket it
  lam <- lamcomp(1e20, 1e-300)
  expect_true(lam %in% c(1 - 2^-53, 1))
  expect_lt(ecomp(1 - 2^-53, 1e-300), 1e20)
  expect_gt(ecomp(1, 1e-300), 1e20)
})
