# The zero-truncated CMP distribution (the law of X given X > 0) and the
# hurdle distribution (0 with probability zprob, otherwise zero-truncated).

test_that("at nu = 1 masses and tails are the zero-truncated and hurdle Poisson's", {
  cases <- expand.grid(lam = c(0.3, 2, 25), z = c(0, 0.05, 0.6))
  x <- c(0:60, 90)
  for (mname in names(methodsZI)) for (i in seq_len(nrow(cases))) {
    m <- methodsZI[[mname]]
    lam <- cases$lam[i]
    z <- cases$z[i]
    label <- sprintf("%s, lam = %g, zprob = %g", mname, lam, z)
    pos <- ppois(0, lam, lower.tail = FALSE)
    mass <- ifelse(x == 0, 0, dpois(x, lam) / pos)
    upper <- ifelse(x == 0, 1, ppois(x, lam, lower.tail = FALSE) / pos)
    lower <- ifelse(x == 0, 0, (ppois(x, lam) - dpois(0, lam)) / pos)
    expect_lt(relErr(call_(dztcomp, list(x, lam, 1), m), mass), 1e-13, label = label)
    expect_lt(relErr(call_(dztcomp, list(x, lam, 1, log = TRUE), m), log(mass), 1),
              1e-13, label = label)
    expect_lt(max(abs(call_(pztcomp, list(x, lam, 1), m) - lower)), 1e-14, label = label)
    if (mname == "logspace")
      expect_lt(relErr(call_(pztcomp, list(x, lam, 1, lower.tail = FALSE), m), upper),
                1e-12, label = label)
    # the hurdle: zprob at 0, (1 - zprob) times the truncated law above
    expect_lt(relErr(call_(dhcomp, list(x, lam, 1, z), m),
                       ifelse(x == 0, z, (1 - z) * mass)), 1e-13, label = label)
    expect_lt(max(abs(call_(phcomp, list(x, lam, 1, z), m) - (z + (1 - z) * lower))),
              1e-14, label = label)
    if (mname == "logspace")
      expect_lt(relErr(call_(phcomp, list(x, lam, 1, z, lower.tail = FALSE, log.p = TRUE), m),
                         log((1 - z) * upper), 1), 1e-12, label = label)
    else   # the direct upper tail is 1 minus the running sum: absolute digits only
      expect_lt(max(abs(call_(phcomp, list(x, lam, 1, z, lower.tail = FALSE), m) -
                          (1 - z) * upper)), 1e-14, label = label)
  }
})

test_that("the truncated mass sums to 1 and is the CMP mass over the positive ones", {
  cases <- list(c(3, 0.7), c(0.05, 2.5), c(40, 1.6), c(0.8, 0.05), c(1e-6, 1))
  for (case in cases) {
    label <- sprintf("lam = %g, nu = %g", case[1], case[2])
    k <- 1:400
    f <- dcomp(k, case[1], case[2])
    got <- dztcomp(k, case[1], case[2])
    expect_equal(sum(got), 1, tolerance = 1e-13, label = label)
    expect_lt(relErr(got[f > 1e-300], (f / sum(f))[f > 1e-300]), 1e-12, label = label)
    # the tails are the running sums of the masses
    expect_lt(max(abs(pztcomp(k, case[1], case[2]) - cumsum(got))), 1e-13, label = label)
    expect_identical(dztcomp(0, case[1], case[2]), 0)
    expect_identical(pztcomp(c(-1, 0, 0.5), case[1], case[2]), c(0, 0, 0))
  }
})

test_that("a rate whose mass at 0 rounds to 1 keeps the digits of P(X > 0)", {
  # the closed forms of the first terms of the series: P(X = j) is
  # proportional to lam^j / (j!)^nu, and beyond the third term they are
  # far below the doubles
  for (lam in c(1e-9, 1e-20, 1e-100)) for (nu in c(0.5, 1, 3)) {
    label <- sprintf("lam = %g, nu = %g", lam, nu)
    t2 <- lam / 2^nu
    t3 <- lam * lam / 6^nu
    s <- 1 + t2 + t3
    expect_equal(dztcomp(1:3, lam, nu), c(1, t2, t3) / s, tolerance = 1e-14, label = label)
    expect_equal(dztcomp(2, lam, nu, log = TRUE), log(t2) - log1p(t2 + t3),
                 tolerance = 1e-14, label = label)
    expect_equal(pztcomp(1, lam, nu, lower.tail = FALSE), (t2 + t3) / s, tolerance = 1e-14,
                 label = label)
    expect_equal(pztcomp(1, lam, nu, log.p = TRUE), -log1p(t2 + t3), tolerance = 1e-14,
                 label = label)
    # the upper tails at 1 and 2 are about t2 and t3: found without 1 - p
    expect_identical(qztcomp(c(2 * t2, t2 / 2, 0), lam, nu, lower.tail = FALSE), c(1, 2, Inf),
                     label = label)
    expect_identical(qztcomp(0.5, lam, nu), 1, label = label)
  }
})

test_that("qztcomp() and qhcomp() invert pztcomp() and phcomp()", {
  cases <- list(list(3, 1.2, 0.25, methodsZI$logspace), list(3, 1.2, 0.25, methodsZI$direct),
                list(0.01, 0.6, 0.9, methodsZI$logspace), list(60, 2.5, 0.02, methodsZI$logspace),
                list(0.7, 0.2, 0.5, methodsZI$logspace))
  for (case in cases) for (lower in c(TRUE, FALSE)) for (lg in c(FALSE, TRUE)) {
    m <- case[[4]]
    label <- sprintf("lam = %g, nu = %g, zprob = %g, %s, lower = %s, log = %s",
                     case[[1]], case[[2]], case[[3]], m$method, lower, lg)
    k <- 1:120
    mass <- call_(dztcomp, list(k, case[[1]], case[[2]]), m)
    # the counts whose tail is told apart from its neighbours' in doubles
    tails <- call_(pztcomp, list(k, case[[1]], case[[2]], lower.tail = lower, log.p = lg), m)
    tail1 <- if (lg) exp(tails) else tails
    keep <- mass > 1e-10 * (if (lower) 1 else tail1) & (if (lower) tail1 < 1 - 1e-10 else TRUE)
    keep <- keep & (if (m$method == "direct" && !lower) tail1 > 1e-10 else tail1 > 1e-290)
    got <- call_(qztcomp, list(tails[keep], case[[1]], case[[2]], lower.tail = lower, log.p = lg),
                  m)
    expect_identical(got, as.double(k[keep]), label = label)
    ht <- call_(phcomp, list(c(0, k), case[[1]], case[[2]], case[[3]], lower.tail = lower,
                              log.p = lg), m)
    hk <- c(TRUE, keep)
    got <- call_(qhcomp, list(ht[hk], case[[1]], case[[2]], case[[3]], lower.tail = lower,
                               log.p = lg), m)
    expect_identical(got, as.double(c(0, k)[hk]), label = label)
  }
  # the ends of the support: 1 for the truncated law, 0 for the hurdle
  expect_identical(qztcomp(c(0, 1e-300, 1), 2, 1), c(1, 1, Inf))
  expect_identical(qztcomp(c(1, 0), 2, 1, lower.tail = FALSE), c(1, Inf))
  expect_identical(qhcomp(c(0, 0.3, 0.3 + 1e-9, 1), 2, 1, 0.3), c(0, 0, 1, Inf))
  expect_identical(qhcomp(c(0.2, 0.9), 2, 1, 1), c(0, 0))
})

test_that("recycling, attributes, mu and bad arguments follow the CMP functions", {
  lam <- c(2, 3, 4)
  i <- 1:6
  z <- seq(0, 0.5, length.out = 6)
  expect_identical(dztcomp(1:6, lam, 1.1),
                   mapply(function(x, l) dztcomp(x, l, 1.1), 1:6, lam[(i - 1) %% 3 + 1]))
  expect_identical(phcomp(c(0, 2), lam, 1.1, z),
                   mapply(function(x, l, zz) phcomp(x, l, 1.1, zz), c(0, 2)[(i - 1) %% 2 + 1],
                          lam[(i - 1) %% 3 + 1], z))
  expect_identical(qztcomp(c(0.3, 0.6), lam, 1.1),
                   mapply(function(p, l) qztcomp(p, l, 1.1), c(0.3, 0.6, 0.3), lam))
  mat <- matrix(1:4, 2, dimnames = list(c("r", "s"), NULL))
  for (f in list(dztcomp, pztcomp)) expect_identical(attributes(f(mat, 2, 1)), attributes(mat))
  expect_identical(attributes(qztcomp(mat / 5, 2, 1)), attributes(mat))
  expect_identical(attributes(dhcomp(mat, 2, 1, 0.1)), attributes(mat))
  expect_named(pztcomp(1, c(a = 2, b = 3), 1), c("a", "b"))
  for (f in list(dztcomp, pztcomp, qztcomp)) expect_identical(f(numeric(0), 2, 1), numeric(0))
  expect_identical(rztcomp(0, 2, 1), integer(0))

  # mu is the mean of the untruncated law; the truncated mean is mu / P(X > 0)
  k <- 1:200
  got <- dztcomp(k, mu = 3, nu = 0.6)
  expect_equal(got, dztcomp(k, lamcomp(3, 0.6), 0.6), tolerance = 1e-14)
  expect_equal(sum(k * got), 3 / (1 - dcomp(0, lamcomp(3, 0.6), 0.6)), tolerance = 1e-10)
  expect_error(dztcomp(1, 2, 1, mu = 2), "not both")
  expect_error(pztcomp(1, mu = 2, nu = 1, maxTerm = 10), "needs maxTerm = Inf")

  expect_error(dztcomp(1, -2, 1), "input 'lam' should be >= 0", fixed = TRUE)
  expect_error(qhcomp(0.5, 2, 1, "a"), "'zprob' must be numeric", fixed = TRUE)
  expect_warning(r <- dhcomp(1, 2, 1, c(-0.1, 0.5, 2)), "NaNs produced")
  expect_identical(is.nan(r), c(TRUE, FALSE, TRUE))
  # a rate of 0 has no positive counts to condition on
  expect_warning(r <- dztcomp(1:2, 0, 1), "NaNs produced")
  expect_true(all(is.nan(r)))
  expect_warning(r <- rztcomp(3, c(1, 0), 1), "NAs produced")
  expect_identical(is.na(r), c(FALSE, TRUE, FALSE))
})

test_that("draws are exact inversions, reproducible, one (truncated) or two (hurdle) uniforms each", {
  lam <- c(0.5, 3, 12)
  nu <- c(0.7, 1.3)
  z <- c(0.1, 0.6, 0, 1, 0.35)
  i <- 1:30
  lamI <- lam[(i - 1) %% 3 + 1]
  nuI <- nu[(i - 1) %% 2 + 1]
  for (m in methodsZI) {
    set.seed(3)
    u <- runif(30)
    after <- runif(1)
    set.seed(3)
    got <- call_(rztcomp, list(30, lam, nu), m)
    expect_identical(runif(1), after)
    # inversion: the smallest count whose lower tail reaches u
    # the running sums of the CMP masses above 0, over their total
    ref <- vapply(i, function(j) {
      f <- call_(dcomp, list(1:100, lamI[j], nuI[j]), m)
      which(cumsum(f) / sum(f) >= u[j])[1]
    }, 0L)
    expect_identical(got, as.integer(ref))

    set.seed(3)
    u <- runif(60)
    after <- runif(1)
    set.seed(3)
    got <- call_(rhcomp, list(30, lam, nu, z), m)
    expect_identical(runif(1), after)
    zI <- z[(i - 1) %% 5 + 1]
    count <- call_(qztcomp, list(u[2 * i], lamI, nuI), m)
    expect_identical(got, as.integer(ifelse(u[2 * i - 1] < zI, 0, count)))
  }
  set.seed(11); a <- rztcomp(40, 3, 1.2)
  set.seed(11); b <- c(rztcomp(15, 3, 1.2), rztcomp(25, 3, 1.2))
  expect_identical(a, b)
  set.seed(8)
  before <- .Random.seed
  expect_error(rhcomp(5, -1, 1, 0.2), "input 'lam' should be >= 0", fixed = TRUE)
  expect_identical(.Random.seed, before)
})

test_that("draws follow dztcomp and dhcomp (chi-squared goodness of fit)", {
  chi <- function(draws, probs) {
    last <- max(which(probs * length(draws) >= 5))
    observed <- c(tabulate(draws + 1L, last), sum(draws >= last))
    expected <- c(probs[seq_len(last)], sum(probs[-seq_len(last)]))
    expect_true(all(observed[expected == 0] == 0))      # never a 0 from the truncated law
    observed <- observed[expected > 0]
    expected <- expected[expected > 0]
    suppressWarnings(chisq.test(observed, p = expected / sum(expected)))$p.value
  }
  for (case in list(c(4, 0.7, 0.3), c(0.2, 2, 0.8), c(0.9, 0.1, 0.5))) {
    label <- paste(case, collapse = ", ")
    set.seed(42)
    expect_gt(chi(rztcomp(50000, case[1], case[2]), dztcomp(0:300, case[1], case[2])), 0.001,
              label = label)
    expect_gt(chi(rhcomp(50000, case[1], case[2], case[3]),
                  dhcomp(0:300, case[1], case[2], case[3])), 0.001, label = label)
  }
})
