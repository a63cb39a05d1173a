# The routines share values between elements, terms and counts and stop
# long loops early where the rest provably changes nothing; the plain
# algorithm (helper-reference.R) must still give the same bits everywhere.
# The grids mix repeated and distinct pairs in one call, so that the sharing
# is exercised, and run every maxTerm from "no series" through the term
# where j! overflows to long tails.

rates <- c(0, -0, 0.5, 1, 1 + 1e-9, 2, 3, 100, 1e300, Inf, NaN, NA)
dispersions <- c(0, -0, 0.5, 1, 1.2, 2, 30, Inf, NaN, NA)
terms <- c(NA, -5L, 0L, 1L, 2L, 17L, 100L, 170L, 171L, 172L, 400L, 1100L, 3000L)

test_that("the series match the plain loop, unvalidated arguments included", {
  ref <- literal()
  g <- expand.grid(lam = c(rates, -Inf, -0.5, -1, -2), nu = c(dispersions, -1, -Inf))
  for (m in terms) for (s in c("Z", "Y", "W")) {
    fast <- entry(paste0("Tevarin_", s), g$lam, g$nu, m)
    expect_true(sameBits(fast, ref[[paste0("literal", s)]](g$lam, g$nu, m)),
                label = sprintf("%s at maxTerm %d", s, m))
  }
  # one shared nu, a recycled shorter nu, repeated pairs out of order
  lam <- c(3, 0.5, 3, 7, 0.5, 3, 1e-3, 2.5, 3, 9, 0.5)
  for (nu in list(1.5, c(0.7, 2), c(2, 2, 0.3, 2))) for (m in c(40L, 200L)) {
    expect_true(sameBits(entry("Tevarin_Z", lam, nu, m), ref$literalZ(lam, nu, m)))
    expect_true(sameBits(entry("Tevarin_W", lam, nu, m), ref$literalW(lam, nu, m)))
  }
  expect_true(sameBits(entry("Tevarin_Y", numeric(0), 1, 50L), ref$literalY(numeric(0), 1, 50L)))
})

test_that("long tails end early with the bits of the whole loop", {
  ref <- literal()
  # rates whose powers overflow late, decay slowly or alternate in sign,
  # with nu = 0 (terms are the numerators), nu > 0 (terms vanish) and NaN
  g <- expand.grid(lam = c(-1, -0.999, 0.999, 1.001, 1.01, 0.6, -1.5),
                   nu = c(0, 0.5, NaN))
  for (s in c("Z", "Y", "W")) for (m in c(20000L, 20001L))
    expect_true(sameBits(entry(paste0("Tevarin_", s), g$lam, g$nu, m),
                         ref[[paste0("literal", s)]](g$lam, g$nu, m)), label = paste(s, m))
  # at 2^31 - 1 terms, the value that the tail settles to within 20000
  big <- 2147483647L
  cases <- list(
    # 1, 0, 1, 0, ...: the parity decides
    list(routine = "Tevarin_Z", lam = -1, nu = 0, m = 20001L),
    list(routine = "Tevarin_Z", lam = -0.999, nu = 0, m = 60000L), # the terms become negligible
    list(routine = "Tevarin_Z", lam = 2, nu = 1, m = 20000L),     # NaN from j = 1024 on
    list(routine = "Tevarin_Y", lam = 0.999, nu = 0, m = 60000L),
    list(routine = "Tevarin_W", lam = 0.9, nu = 0, m = 20000L),   # p sticks at a subnormal: +Inf
    list(routine = "Tevarin_W", lam = 0.5, nu = 0, m = 20000L),   # p underflows to 0: NaN
    list(routine = "Tevarin_W", lam = 1.5, nu = NaN, m = 20000L)
  )
  for (case in cases)
    expect_true(sameBits(entry(case$routine, case$lam, case$nu, big),
                         entry(case$routine, case$lam, case$nu, case$m)),
                label = paste(case[1:3], collapse = " "))
})

test_that("dcomp matches the plain masses", {
  ref <- literal()
  x <- c(NA, -1L, 0L, 1L, 2L, 5L, 20L, 100L, 150L, 170L, 171L, 172L, 200L, 1000L, 2147483647L)
  g <- expand.grid(x = x, lam = rates[-2], nu = dispersions)
  for (m in c(NA, -1L, 0L, 1L, 5L, 100L, 171L, 1000L)) for (logScale in c(FALSE, TRUE)) {
    expect_true(sameBits(entry("Tevarin_dcomp", g$x, g$lam, g$nu, m, logScale),
                         ref$literalDcomp(g$x, g$lam, g$nu, m, logScale)),
                label = sprintf("maxTerm %d, log %s", m, logScale))
  }
  # recycling of unequal lengths, counts repeated in any order
  args <- list(c(3L, 0L, 3L, 7L, 200L, 3L), c(2, 0.5, 2), c(1.2, 1.2, 0, 1.2, 1.2, 1.2))
  expect_true(sameBits(do.call(entry, c("Tevarin_dcomp", args, 60L, FALSE)),
                       do.call(ref$literalDcomp, c(args, 60L, FALSE))))
})

test_that("pcomp matches the plain running sums", {
  ref <- literal()
  q <- c(NA, -1L, 0L, 1L, 2L, 10L, 50L, 170L, 171L, 200L, 700L, 1000L)
  g <- expand.grid(q = q, lam = c(0, 0.5, 1, 3, 100, 1e300, Inf, NaN, NA),
                   nu = c(0, 1, 1.2, Inf, NaN, NA))
  for (m in c(NA, 0L, 1L, 5L, 100L, 200L)) {
    expect_true(sameBits(entry("Tevarin_pcomp", g$q, g$lam, g$nu, m, TRUE, FALSE),
                         ref$literalPcomp(g$q, g$lam, g$nu, m, TRUE, FALSE)),
                label = sprintf("maxTerm %d", m))
  }
  for (flags in list(c(FALSE, FALSE), c(TRUE, TRUE), c(FALSE, TRUE)))
    expect_true(sameBits(entry("Tevarin_pcomp", g$q, g$lam, g$nu, 100L, flags[1], flags[2]),
                         ref$literalPcomp(g$q, g$lam, g$nu, 100L, flags[1], flags[2])))
  # distinct pairs, and limits out of order with repeats
  set.seed(3)
  lam <- runif(40, 0.1, 10)
  nu <- runif(40, 0.5, 2)
  lim <- sample(c(-3L, 0:60), 40, replace = TRUE)
  expect_true(sameBits(entry("Tevarin_pcomp", lim, lam, nu, 100L, TRUE, FALSE),
                       ref$literalPcomp(lim, lam, nu, 100L, TRUE, FALSE)))
  expect_true(sameBits(entry("Tevarin_pcomp", lim, 2.5, 0.8, 30L, TRUE, FALSE),
                       ref$literalPcomp(lim, 2.5, 0.8, 30L, TRUE, FALSE)))
  # masses that vanish past 170! until lam^k overflows at k = 710136
  expect_true(sameBits(entry("Tevarin_pcomp", c(700000L, 720000L), 1.001, 1, 0L, TRUE, FALSE),
                       ref$literalPcomp(c(700000L, 720000L), 1.001, 1, 0L, TRUE, FALSE)))
})

test_that("qcomp matches the plain search over the running sums", {
  ref <- literal()
  tails <- ref$literalPcomp(0:30, 3, 1.2, 100L, TRUE, FALSE)
  # the tails themselves and points just inside and just outside the fuzz
  p <- c(NA, NaN, -0.1, 0, 1e-300, 0.1, 0.5, 0.9, 1 - 1e-15, 1, 1.5,
         tails, tails * (1 + 60 * .Machine$double.eps), tails * (1 + 70 * .Machine$double.eps))
  p <- p[is.na(p) | p <= 1.5]
  g <- expand.grid(p = p, lam = c(0, 0.5, 1, 3, 100, 1e300, Inf, NaN, NA),
                   nu = c(0, 1, 1.2, Inf, NaN, NA))
  for (m in c(NA, -3L, 0L, 1L, 5L, 100L, 154L, 160L, 200L)) {
    for (flags in list(c(TRUE, FALSE), c(FALSE, FALSE), c(TRUE, TRUE), c(FALSE, TRUE))) {
      pp <- if (flags[2]) suppressWarnings(log(g$p)) else g$p
      fast <- suppressWarnings(entry("Tevarin_qcomp", pp, g$lam, g$nu, m, flags[1], flags[2]))
      expect_true(sameBits(fast, ref$literalQcomp(pp, g$lam, g$nu, m, flags[1], flags[2])),
                  label = sprintf("maxTerm %d, flags %s", m, toString(flags)))
    }
  }
  # masses that vanish past 170! and a tail that stops short of 1, one pair
  # and recycled pairs
  for (a in list(list(c(0.3, 1, 1 - 1e-17), 1.001, 1, 3000L),
                 list(c(0.2, 0.999, 1), c(100, 2, 100), c(1, 0.7), 400L)))
    expect_true(sameBits(do.call(entry, c("Tevarin_qcomp", a, TRUE, FALSE)),
                         do.call(ref$literalQcomp, c(a, TRUE, FALSE))))
})

test_that("a limit of 2147483647 ends, with the sum of a shorter walk", {
  # past 170! every mass is +0 for lam <= 1, and NaN stays once lam^k overflows
  expect_identical(entry("Tevarin_pcomp", 2147483647L, 1, 1, 0L, TRUE, FALSE),
                   entry("Tevarin_pcomp", 200L, 1, 1, 0L, TRUE, FALSE))
  expect_identical(entry("Tevarin_pcomp", 2147483647L, 0.5, 1.2, 100L, FALSE, TRUE),
                   entry("Tevarin_pcomp", 200L, 0.5, 1.2, 100L, FALSE, TRUE))
  expect_identical(entry("Tevarin_pcomp", 2147483647L, 0, 0, 100L, TRUE, FALSE), 1)
  expect_identical(entry("Tevarin_pcomp", c(2147483647L, 5L), 3, 1.2, 100L, TRUE, FALSE),
                   entry("Tevarin_pcomp", c(1000L, 5L), 3, 1.2, 100L, TRUE, FALSE))
})

test_that("rcomp draws the plain inversion's counts from the same uniforms", {
  ref <- literal()
  g <- expand.grid(lam = c(0, 0.5, 1, 3, 10, 60, 1e300, Inf, NaN),
                   nu = c(0, 0.5, 1.2, 2, Inf, NaN),
                   m = c(NA, 0L, 1L, 2L, 10L, 100L, 171L, 172L, 500L))
  for (i in seq_len(nrow(g))) {
    set.seed(i)
    fast <- entry("Tevarin_rcomp", 200L, g$lam[i], g$nu[i], g$m[i])
    after <- .Random.seed
    set.seed(i)
    expect_identical(fast, ref$literalRcomp(200L, g$lam[i], g$nu[i], g$m[i]),
                     label = paste(format(g[i, ]), collapse = " "))
    expect_identical(after, .Random.seed)
  }
  set.seed(8)
  expect_identical(entry("Tevarin_rcomp", 50L, 0.5, 1.2, 5000L),
                   { set.seed(8); ref$literalRcomp(50L, 0.5, 1.2, 5000L) })
})

test_that("recycled rates and dispersions pair up as in the plain prelude", {
  ref <- literal()
  # one rate with distinct dispersions, and the reverse, and unequal lengths
  cases <- list(list(0:5, 2, c(0.5, 1, 1.5, 2, 2.5, 3)), list(0:5, c(0.5, 1, 1.5, 2, 2.5, 3), 2),
                list(c(4L, 0L), c(1, 3, 1), c(0.5, 0.5, 1, 1, 0.5, 2, 2)), list(7L, 1.5, 0.8))
  for (a in cases) {
    expect_true(sameBits(do.call(entry, c("Tevarin_dcomp", a, 40L, FALSE)),
                         do.call(ref$literalDcomp, c(a, 40L, FALSE))))
    expect_true(sameBits(do.call(entry, c("Tevarin_pcomp", a, 40L, TRUE, FALSE)),
                         do.call(ref$literalPcomp, c(a, 40L, TRUE, FALSE))))
  }
})
