# Random variates: inversion of the table of masses at 0 ... maxTerm with one
# uniform per draw, reproducible from set.seed().

r <- function(n, lam, nu, m) entry("Tevarin_rcomp", n, lam, nu, m)

test_that("each draw inverts one uniform over the counts 0 ... maxTerm", {
  # nu = 0 with lam < 1: masses that fall below any change of the sums long
  # before maxTerm, where the table ends
  cases <- list(list(1, 1, 2L), list(3, 1.2, 30L), list(0.5, 0.3, 60L), list(2, 1, 0L),
                list(0.5, 0, 1000L), list(0.99, 0, 6000L), list(1, 0, 300L))
  for (case in cases) {
    set.seed(7)
    draws <- do.call(r, c(list(500L), case))
    expect_identical(runif(1), { set.seed(7); runif(501)[501] })  # exactly n uniforms
    set.seed(7)
    expect_identical(draws, do.call(literal()$literalRcomp, c(list(500L), case)))
  }
})

test_that("the count maxTerm can be drawn with its own probability", {
  set.seed(1)
  counts <- tabulate(rcomp(20000, 1, 1, 2) + 1L, 3)
  expect_equal(counts / 20000, c(0.4, 0.4, 0.2), tolerance = 0.03)
  expect_true(all(rcomp(100, 0, 1.5, 10) == 0L))   # table (1, 0, 0, ...)
})

test_that("draws follow dcomp (chi-squared goodness of fit)", {
  set.seed(42)
  draws <- rcomp(20000, 4, 0.7, 100)
  probs <- dcomp(0:100, 4, 0.7, 100)
  keep <- 0:14
  observed <- c(tabulate(draws + 1L, 101)[keep + 1L], sum(draws > max(keep)))
  expected <- c(probs[keep + 1L], sum(probs[-(keep + 1L)]))
  expect_gt(suppressWarnings(chisq.test(observed, p = expected / sum(expected)))$p.value, 0.001)
})

test_that("set.seed reproduces draws and successive calls continue one stream", {
  set.seed(99); a <- rcomp(50, 3, 1.2, 100)
  set.seed(99); b <- rcomp(50, 3, 1.2, 100)
  expect_identical(a, b)
  set.seed(99); c1 <- rcomp(20, 3, 1.2, 100); c2 <- rcomp(30, 3, 1.2, 100)
  expect_identical(c(c1, c2), a)
  set.seed(5); before <- .Random.seed
  expect_identical(r(0L, 3, 1.2, 20L), integer(0))
  expect_identical(r(2.9, 3, 1.2, 20L), { set.seed(5); r(2L, 3, 1.2, 20L) })
  set.seed(5); r(0L, 3, 1.2, 20L)
  expect_identical(.Random.seed, before)           # n = 0 draws nothing
})

test_that("a call that fails draws nothing; NaN gives NA", {
  # every failing call, at the entry points of both methods and in rcomp(),
  # with its message (NA: any message); the stream must be where it was
  cases <- list(
    list(quote(r(3L, -1, 1, 10L)), "input 'lam' should be >= 0"),
    list(quote(r(3L, 1, -1, 10L)), "input 'nu' should be >= 0"),
    list(quote(r(-1L, 1, 1, 10L)), "input 'n' should be >= 0"),
    list(quote(r(NA_integer_, 1, 1, 10L)), "input 'n' should be >= 0"),
    list(quote(r(3L, 1, 1, "a")), "not compatible with requested type"),
    list(quote(entry("Tevarin_rcompLog", 3L, -1, 1, Inf)), "input 'lam' should be >= 0"),
    list(quote(entry("Tevarin_rcompLog", 3L, 1, -1, Inf)), "input 'nu' should be >= 0"),
    list(quote(entry("Tevarin_rcompLog", -1L, 1, 1, Inf)), "input 'n' should be >= 0"),
    # an untruncated series that diverges
    list(quote(entry("Tevarin_rcompLog", 3L, 2, 0, Inf)), NA),
    list(quote(rcomp(3, 1, 1, Inf, method = "direct")), "needs method"),
    list(quote(rcomp(3, 1, 1, NA, method = "logspace")), "must not be NA"),
    list(quote(rcomp(1e10, 2, 1)), "must not exceed")
  )
  for (case in cases) {
    set.seed(3); before <- .Random.seed
    message <- errorMessage(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_false(is.na(message), label = paste(label, "fails"))
    if (!is.na(case[[2]])) expect_match(message, case[[2]], fixed = TRUE, label = label)
    expect_identical(.Random.seed, before, label = paste(label, "leaves the stream"))
  }
  set.seed(3)
  expect_identical(r(5L, NaN, 1, 10L), rep(NA_integer_, 5))
  expect_warning(x <- rcomp(3, 1, NaN, 10), "NAs produced")
  expect_identical(x, rep(NA_integer_, 3))
})

test_that("rcomp() takes length(n) draws for a vector n", {
  set.seed(11); a <- rcomp(c(9, 9, 9), 2, 1, 100)
  set.seed(11); b <- rcomp(3, 2, 1, 100)
  expect_identical(a, b)
  expect_identical(rcomp(integer(0), 2, 1, 100), integer(0))
  expect_error(rcomp(1e10, 2, 1, 100), "must not exceed")
})

test_that("one rate and one dispersion draw as before, by either method", {
  # the R function with a single pair calls the inversion routines: the same
  # draws, and exactly n uniforms, whichever method
  cases <- list(
    list(lam = 3, nu = 1.2, maxTerm = 100, symbol = "Tevarin_rcomp", m = 100L),
    list(lam = 0.5, nu = 0.3, maxTerm = 60, symbol = "Tevarin_rcomp", m = 60L),
    list(lam = 3, nu = 1.2, maxTerm = Inf, symbol = "Tevarin_rcompLog", m = Inf),
    list(lam = 120, nu = 1, maxTerm = Inf, symbol = "Tevarin_rcompLog", m = Inf),
    list(lam = 2, nu = 0.7, maxTerm = 50, symbol = "Tevarin_rcompLog", m = 50, method = "logspace")
  )
  for (case in cases) for (seed in c(1, 7, 42, 2024, 99991)) {
    label <- sprintf("lam = %g, nu = %g, maxTerm = %g, seed %d", case$lam, case$nu,
                     case$maxTerm, seed)
    set.seed(seed)
    got <- rcomp(300, case$lam, case$nu, case$maxTerm,
                 method = if (is.null(case$method)) c("logspace", "direct")[1 + is.finite(case$maxTerm)]
                          else case$method)
    after <- runif(1)
    set.seed(seed)
    # the log-space routine hands its counts over as doubles; the R function
    # gives integers where they fit, as rpois() does
    want <- entry(case$symbol, 300L, case$lam, case$nu, case$m)
    expect_identical(got, as.integer(want), label = label)
    set.seed(seed)
    expect_identical(after, runif(301)[301], label = label)
  }
})

test_that("draws with a pair each follow dcomp, for both methods", {
  skip_on_cran()  # 2e6 draws and their tables: a few seconds
  # 24 pairs, interleaved so that every draw has another pair than the last
  pairs <- expand.grid(lam = c(0.1, 1.5, 4, 9.5), nu = c(0, 0.5, 1, 1.8, 3, 12))
  pairs <- pairs[!(pairs$nu == 0 & pairs$lam >= 1), ]
  pairs <- rbind(pairs, data.frame(lam = c(exp(5.25), 1e4, 50), nu = c(0.4, 30, 1)))
  k <- nrow(pairs)
  n <- 1e6 %/% k * k
  for (truncation in list(list(maxTerm = Inf, method = "logspace"),
                          list(maxTerm = 100, method = "direct"))) {
    # the direct method's masses are exact where lam^100 is a double: the
    # truncated distribution then holds its bulk or is cut by maxTerm
    if (truncation$method == "direct") pairs$lam[pairs$lam > 100] <- 50
    set.seed(17)
    x <- rcomp(n, pairs$lam, pairs$nu, truncation$maxTerm, truncation$method)
    group <- rep_len(seq_len(k), n)
    for (g in seq_len(k)) {
      draws <- x[group == g]
      top <- min(max(draws) + 1, truncation$maxTerm)
      probs <- dcomp(0:top, pairs$lam[g], pairs$nu[g], truncation$maxTerm)
      # cells of at least 5 expected draws; the rest pooled
      expected <- probs * length(draws)
      observed <- tabulate(draws + 1, top + 1)
      keep <- expected >= 5
      o <- c(observed[keep], sum(observed[!keep]))
      e <- c(expected[keep], length(draws) - sum(expected[keep]))
      if (e[length(e)] < 5) {  # a pool too small for the test joins the last cell
        last <- length(e) - 1
        o[last] <- o[last] + o[last + 1]
        e[last] <- e[last] + e[last + 1]
        o <- o[-(last + 1)]
        e <- e[-(last + 1)]
      }
      label <- sprintf("lam = %g, nu = %g, %s", pairs$lam[g], pairs$nu[g], truncation$method)
      if (length(e) < 2) next   # (nearly) all the mass at one count
      stat <- sum((o - e)^2 / e)
      # 1e-4 per group: a wrong envelope gives p-values of 0
      expect_gt(pchisq(stat, length(e) - 1, lower.tail = FALSE), 1e-4, label = label)
    }
  }
})

test_that("draws with a pair each recycle lam and nu in order and reproduce from set.seed", {
  set.seed(3)
  a <- rcomp(1000, c(0, 5, 2), c(1, 0.5))
  set.seed(3)
  b <- rcomp(1000, c(0, 5, 2), c(1, 0.5))
  expect_identical(a, b)
  expect_type(a, "integer")
  expect_true(all(a[seq(1, 1000, by = 3)] == 0L))       # draw i has lam[(i - 1) %% 3 + 1]
  # the same draws in two calls continue one stream
  set.seed(3)
  c1 <- rcomp(600, c(0, 5, 2), c(1, 0.5))
  c2 <- rcomp(400, c(0, 5, 2), c(1, 0.5))    # draw 601 has lam[1] and nu[1] again
  expect_identical(c(c1, c2), a)
  # the truncation is the support: nothing above maxTerm
  expect_lte(max(rcomp(2000, c(30, 40), 1, maxTerm = 12)), 12)
  expect_identical(rcomp(5, c(3, 4), 1, maxTerm = 0), rep(0L, 5))
  # counts beyond the integer range come as doubles, as from rpois
  big <- rcomp(4, c(1e12, 2e12), 1)
  expect_type(big, "double")
  expect_lt(max(abs(big - rep(c(1e12, 2e12), 2)) / sqrt(rep(c(1e12, 2e12), 2))), 8)
})

test_that("draws with a pair each: NA parameters give NA, invalid ones stop first", {
  set.seed(9)
  expect_warning(x <- rcomp(6, c(1, NA, Inf, 2), c(1, 1, 1, NaN, 1, 1)), "NAs produced")
  expect_identical(is.na(x), c(FALSE, TRUE, TRUE, TRUE, FALSE, TRUE))
  cases <- list(
    list(lam = c(1, -1), nu = 1, error = "input 'lam' should be >= 0"),
    list(lam = c(1, 2), nu = c(1, -0.5), error = "input 'nu' should be >= 0"),
    list(lam = c(0.5, 2), nu = 0, error = "nu = 0 does not converge")
  )
  for (case in cases) {
    set.seed(3); before <- .Random.seed
    expect_error(rcomp(4, case$lam, case$nu), case$error, fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
  # a truncation makes nu = 0 with lam >= 1 a proper distribution
  expect_true(all(rcomp(50, c(1, 3), 0, maxTerm = 6) %in% 0:6))
})

test_that("draws with a pair each: a law too wide for the doubles gives NA at once", {
  skip_on_cran()
  # lam = 1 with a subnormal dispersion: the terms 1 / (x!)^nu fall by less
  # than the doubles resolve, the law spreads past every double.  The
  # sampler's bound had an infinite mass and refused every proposal for
  # ever.  A child R with a time limit runs the draws: a hang leaves no
  # result.
  r <- childResult(c(
    "w <- character(0)",
    "keep <- function(e) withCallingHandlers(e, warning = function(x) {",
    "  w <<- c(w, conditionMessage(x)); invokeRestart('muffleWarning') })",
    "set.seed(4); a <- keep(rcomp(2, c(1, 1), 5e-324))",
    "set.seed(4); b <- keep(rcomp(4, c(1, 3, 1, 3), c(5e-324, 1, 1e-310, 1)))",
    "set.seed(4); c3 <- rcomp(2, c(3, 3), 1)",
    "set.seed(4); u <- rcomp(4000, c(1, 1), 5e-324, maxTerm = 1e6)",
    "saveRDS(list(a = a, b = b, c3 = c3, u = u, w = w), file.path(childDir, 'result.rds'))"))
  expect_identical(r$a, c(NA_integer_, NA_integer_))
  expect_identical(r$w, c("NAs produced", "NAs produced"))
  # such a pair takes no uniform: the others draw as they would alone
  expect_identical(is.na(r$b), c(TRUE, FALSE, TRUE, FALSE))
  expect_identical(r$b[c(2, 4)], r$c3)
  # truncated, the same pair is a proper law: uniform on 0 ... 1e6 to the
  # doubles (nu log(1e6!) is below the smallest subnormal)
  expect_true(all(r$u >= 0 & r$u <= 1e6))
  expect_lt(abs(mean(r$u) - 5e5), 4 * 1e6 / sqrt(12 * 4000))
})
