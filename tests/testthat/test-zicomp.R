# The zero-inflated CMP distribution: a structural zero with probability
# zprob, otherwise a CMP count.

test_that("at nu = 1 masses and tails are the zero-inflated Poisson's", {
  cases <- expand.grid(lam = c(0.3, 2, 25), z = c(0, 0.05, 0.6, 1))
  x <- c(0:60, 100)
  for (mname in names(methodsZI)) for (i in seq_len(nrow(cases))) {
    m <- methodsZI[[mname]]
    lam <- cases$lam[i]
    z <- cases$z[i]
    label <- sprintf("%s, lam = %g, zprob = %g", mname, lam, z)
    mass <- z * (x == 0) + (1 - z) * dpois(x, lam)
    lower <- z + (1 - z) * ppois(x, lam)
    upperLog <- log1p(-z) + ppois(x, lam, lower.tail = FALSE, log.p = TRUE)
    d <- function(...) call_(dzicomp, list(x, lam, 1, z, ...), m)
    p <- function(...) call_(pzicomp, list(x, lam, 1, z, ...), m)
    expect_lt(relErr(d(), mass), 1e-13, label = label)
    expect_lt(logErr(d(log = TRUE), log(mass)), 1e-13, label = label)
    expect_lt(relErr(p(), lower), 1e-13, label = label)
    if (mname == "logspace") {
      # each tail from its own terms: the upper tail keeps its digits far out
      expect_lt(logErr(p(lower.tail = FALSE, log.p = TRUE), upperLog), 1e-12, label = label)
      expect_lt(relErr(p(lower.tail = FALSE), exp(upperLog)), 1e-12, label = label)
    } else {
      expect_lt(max(abs(p(lower.tail = FALSE) - exp(upperLog))), 1e-14, label = label)
    }
  }
})

test_that("the log scale neither underflows nor cancels", {
  # both parts of P(0) below the smallest normal double: their sum is a
  # subnormal with few digits, its logarithm must not be taken
  # (the reference: log(z + (1 - z) exp(-745.5)) in 200-bit arithmetic by
  # Rmpfr, -744.1425776002776194932913)
  z <- 2^-1074
  got <- dzicomp(0, 745.5, 1, z, maxTerm = Inf, log = TRUE, method = "logspace")
  expect_equal(got, -744.1425776002776194932913, tolerance = 1e-14)
  expect_identical(pzicomp(0, 745.5, 1, z, maxTerm = Inf, log.p = TRUE, method = "logspace"),
                   got)
  # an upper tail far below the doubles
  got <- pzicomp(c(150, 400), 3, 1, 0.999999, lower.tail = FALSE, log.p = TRUE,
                 maxTerm = Inf, method = "logspace")
  ref <- log1p(-0.999999) + ppois(c(150, 400), 3, lower.tail = FALSE, log.p = TRUE)
  expect_lt(relErr(got, ref), 1e-12)
  # a structural zero that dominates a CMP mass at 0 below the doubles
  expect_equal(dzicomp(0, 1e4, 1, 0.25, maxTerm = Inf, log = TRUE, method = "logspace"),
               log(0.25))
})

# The value of `expr` and the warnings it gives.
withWarnings <- function(expr) {
  seen <- warningsOf(value <- expr)
  list(value = value, warnings = seen)
}

test_that("zprob = 0 gives exactly the CMP values and warnings", {
  x <- c(-2, 0:30, 150, NA)
  pr <- c(0, 1e-12, 0.1, 0.5, 0.9, 1, NA)
  for (mname in names(methodsZI)) {
    m <- methodsZI[[mname]]
    for (pair in list(c(3, 1.2), c(0.5, 0.3), c(40, 2))) {
      lam <- pair[1]
      nu <- pair[2]
      label <- sprintf("%s, lam = %g, nu = %g", mname, lam, nu)
      for (lg in c(FALSE, TRUE))
        expect_identical(withWarnings(call_(dzicomp, list(x, lam, nu, 0, log = lg), m)),
                         withWarnings(call_(dcomp, list(x, lam, nu, log = lg), m)),
                         label = label)
      for (lower in c(TRUE, FALSE)) for (lg in c(FALSE, TRUE)) {
        flags <- list(lower.tail = lower, log.p = lg)
        # (the direct upper tail past maxTerm is negative: NaN on the log
        # scale, with the direct method's warning)
        expect_identical(withWarnings(call_(pzicomp, c(list(x, lam, nu, 0), flags), m)),
                         withWarnings(call_(pcomp, c(list(x, lam, nu), flags), m)),
                         label = label)
        pp <- if (lg) log(pr) else pr
        expect_identical(withWarnings(call_(qzicomp, c(list(pp, lam, nu, 0), flags), m)),
                         withWarnings(call_(qcomp, c(list(pp, lam, nu), flags), m)),
                         label = label)
      }
    }
  }
})

test_that("qzicomp() is the smallest count whose pzicomp() reaches p", {
  fuzz <- 64 * .Machine$double.eps
  cases <- list(
    list(3, 1.2, 0.25, methodsZI$direct),
    list(3, 1.2, 0.25, methodsZI$logspace),
    list(0.4, 0.6, 0.9, methodsZI$logspace),
    list(15, 1, 1e-9, methodsZI$logspace),
    list(2, 0.5, 0.5, list(maxTerm = 12L, method = "direct")),
    list(60, 2.5, 0.02, methodsZI$logspace)
  )
  for (case in cases) for (lower in c(TRUE, FALSE)) for (lg in c(FALSE, TRUE)) {
    args <- list(case[[1]], case[[2]], case[[3]], lower.tail = lower, log.p = lg)
    label <- sprintf("lam = %g, nu = %g, zprob = %g, %s, lower = %s, log = %s",
                     case[[1]], case[[2]], case[[3]], case[[4]]$method, lower, lg)
    k <- 0:150
    # (the direct upper tail past the last count is negative, NaN on the log
    # scale with the direct method's warning)
    tails <- suppressWarnings(call_(pzicomp, c(list(k), args), case[[4]]))
    # the tails themselves, points just inside and just outside the fuzz,
    # and the structural zero's own probability
    p0 <- if (lower) c(case[[3]], tails[1]) else 1 - case[[3]]
    p <- c(0, 0.5, 1, p0, if (lg) exp(tails) else tails)
    p <- c(p, p * (1 + 60 * fuzz), p * (1 - 60 * fuzz), p * (1 + 70 * fuzz),
           p * (1 - 70 * fuzz))
    # an upper tail of 0 is never reached: the true tail is positive, only
    # its double underflows (checked below)
    p <- p[!is.na(p) & p >= 0 & p <= 1 & (lower | p > 0)]
    if (lg) p <- log(p)
    target <- if (lg) p + (if (lower) log1p(-fuzz) else log1p(fuzz))
              else p * (if (lower) 1 - fuzz else 1 + fuzz)
    ref <- vapply(target, function(t) {
      hit <- which(if (lower) tails >= t else tails <= t)
      if (length(hit)) k[hit[1]] else NA_real_
    }, numeric(1))
    # the untruncated distribution reaches a lower tail of 1 only at Inf, as
    # qpois(1, lambda) does, although its double tails round to 1 earlier
    if (lower && identical(case[[4]]$maxTerm, Inf)) ref[p == (if (lg) 0 else 1)] <- Inf
    got <- suppressWarnings(call_(qzicomp, c(list(p), args), case[[4]]))
    found <- !is.na(ref)
    expect_identical(got[found], ref[found], label = label)
    # a p that no tail reaches (rounding in the direct upper tail, which
    # turns negative past the last count) ends at or past the last finite tail
    expect_true(all(got[!found] >= max(k[is.finite(tails)])), label = label)
  }
  p0 <- 0.25 + 0.75 * dcomp(0, 3, 1.2, 100)
  expect_identical(qzicomp(c(0, 0.2, 0.25, p0, p0 + 1e-9, 1), 3, 1.2, 0.25, 100),
                   c(0, 0, 0, 0, 1, 20))
  expect_identical(qzicomp(c(0, 0.3, 1), 3, 1.2, 1, 100), c(0, 0, 0))
  # the direct upper tail is 1 minus the running sum: 0 first at 21
  expect_identical(pzicomp(20:21, 3, 1.2, 0.25, 100, lower.tail = FALSE) <= 0, c(FALSE, TRUE))
  expect_identical(qzicomp(c(0, 1), 3, 1.2, 0.25, 100, lower.tail = FALSE), c(21, 0))
  expect_identical(qzicomp(0, 3, 1.2, 0.25, maxTerm = Inf, lower.tail = FALSE,
                           method = "logspace"), Inf)
})

test_that("arguments are recycled and keep the attributes of the first full-length one", {
  x <- c(0, 1)
  lam <- c(2, 3, 4)
  z <- seq(0, 0.5, length.out = 6)
  i <- seq_along(z)
  one <- function(f, a) mapply(function(a, l, zz) f(a, l, 1.1, zz),
                               a[(i - 1) %% length(a) + 1], lam[(i - 1) %% 3 + 1], z)
  expect_identical(dzicomp(x, lam, 1.1, z), one(dzicomp, x))
  expect_identical(pzicomp(x, lam, 1.1, z), one(pzicomp, x))
  expect_identical(qzicomp(c(0.3, 0.6), lam, 1.1, z), one(qzicomp, c(0.3, 0.6)))
  expect_identical(dzicomp(numeric(0), 2, 1, 0.1), numeric(0))
  expect_identical(pzicomp(1, 2, 1, numeric(0)), numeric(0))
  expect_identical(qzicomp(0.5, numeric(0), 1, 0.1), numeric(0))

  named <- c(a = 0, b = 3)
  expect_named(dzicomp(named, 2, 1, 0.1), c("a", "b"))
  expect_named(pzicomp(1, 2, 1, c(u = 0.1, v = 0.2)), c("u", "v"))
  mat <- matrix(c(0.1, 0.5, 0.7, 0.9), 2, dimnames = list(c("r", "s"), NULL))
  expect_identical(attributes(qzicomp(mat, 2, 1, 0.1)), attributes(mat))
  expect_null(attributes(dzicomp(1, c(a = 2), 1, c(0.1, 0.2))))
})

test_that("a zprob out of [0, 1] gives NaN with a warning; NA stays NA", {
  z <- c(-0.1, 0.2, 1.5, NA, NaN)
  for (f in list(dzicomp, pzicomp)) {
    expect_warning(r <- f(2, 3, 1, z), "NaNs produced")
    expect_identical(is.nan(r), c(TRUE, FALSE, TRUE, FALSE, TRUE))
    expect_true(is.na(r[4]))
  }
  expect_warning(r <- qzicomp(0.5, 3, 1, z), "NaNs produced")
  expect_identical(is.nan(r), c(TRUE, FALSE, TRUE, FALSE, TRUE))
  expect_warning(r <- qzicomp(c(-1, 2, 0.5), 3, 1, 0.2), "NaNs produced")
  expect_identical(r, c(NaN, NaN, 2))
  expect_silent(r <- qzicomp(c(NA, NaN, 0.5), 3, 1, 0.2))
  expect_identical(r, c(NA, NaN, 2))
  expect_silent(dzicomp(0:3, 3, 1, c(0, 1)))
})

test_that("each draw takes two uniforms, the zero decision first", {
  lam <- c(0.5, 3, 12)
  nu <- c(0.7, 1.3)
  z <- c(0.1, 0.6, 0, 1, 0.35)
  for (m in methodsZI) {
    set.seed(3)
    u <- runif(2 * 30)
    after <- runif(1)
    set.seed(3)
    got <- call_(rzicomp, list(30, lam, nu, z), m)
    expect_identical(runif(1), after)                # exactly 2 n uniforms
    i <- 1:30
    lamI <- lam[(i - 1) %% 3 + 1]
    nuI <- nu[(i - 1) %% 2 + 1]
    zI <- z[(i - 1) %% 5 + 1]
    count <- call_(qcomp, list(u[2 * i], lamI, nuI), m)
    expect_identical(got, as.integer(ifelse(u[2 * i - 1] < zI, 0, count)))
  }
  set.seed(11); a <- rzicomp(40, 3, 1.2, 0.3)
  set.seed(11); b <- c(rzicomp(15, 3, 1.2, 0.3), rzicomp(25, 3, 1.2, 0.3))
  expect_identical(a, b)
  expect_identical(rzicomp(0, 3, 1.2, 0.3), integer(0))
})

test_that("draws follow dzicomp (chi-squared goodness of fit)", {
  for (case in list(list(4, 0.7, 0.3), list(1.5, 2, 0.8))) {
    set.seed(42)
    draws <- rzicomp(50000, case[[1]], case[[2]], case[[3]], maxTerm = Inf,
                     method = "logspace")
    probs <- dzicomp(0:60, case[[1]], case[[2]], case[[3]], maxTerm = Inf,
                     method = "logspace")
    last <- max(which(probs * 50000 >= 5))        # bins of 5 expected draws or more
    observed <- c(tabulate(draws + 1L, last), sum(draws >= last))
    expected <- c(probs[seq_len(last)], sum(probs[-seq_len(last)]))
    expect_gt(suppressWarnings(chisq.test(observed, p = expected / sum(expected)))$p.value,
              0.001,
              label = paste(unlist(case), collapse = ", "))
  }
})

test_that("bad parameters stop draws before a uniform is drawn; bad zprob gives NA", {
  cases <- list(
    list(-1, 1, 0.2, "input 'lam' should be >= 0"),
    list(1, -1, 0.2, "input 'nu' should be >= 0"),
    list(1, 1, "a", "'zprob' must be numeric"),
    list(1, 1, factor(0.2), "'zprob' must be numeric"),
    # NULL is no zprob at all, not a family without a zero part
    list(1, 1, NULL, "'zprob' must be numeric")
  )
  for (case in cases) for (draw in list(rzicomp, rhcomp)) {
    set.seed(8)
    before <- .Random.seed
    expect_error(draw(5, case[[1]], case[[2]], case[[3]]), case[[4]], fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
  expect_error(rzicomp(-1, 1, 1, 0.2), "input 'n' should be >= 0", fixed = TRUE)
  set.seed(8)
  expect_warning(r <- rzicomp(4, c(2, NaN), 1, c(0.1, 0.1, 2, 0.1)), "NAs produced")
  expect_identical(is.na(r), c(FALSE, TRUE, TRUE, TRUE))
  for (f in list(dzicomp, pzicomp, qzicomp)) {
    expect_error(f(1, 2, 1, "0.1"), "'zprob' must be numeric", fixed = TRUE)
    expect_error(f(1, -2, 1, 0.1), "input 'lam' should be >= 0", fixed = TRUE)
  }
  expect_error(qzicomp(0.5, 2, 1, 0.1, lower.tail = c(TRUE, FALSE)),
               "'lower.tail' must be TRUE or FALSE", fixed = TRUE)
})

test_that("mu gives the CMP part its mean", {
  ls <- list(maxTerm = Inf, method = "logspace")
  x <- 0:40
  # nu = 1: the rate is the mean, the zero-inflated Poisson
  expect_equal(call_(dzicomp, list(x, nu = 1, zprob = 0.3, mu = 4), ls),
               0.3 * (x == 0) + 0.7 * dpois(x, 4), tolerance = 1e-12)
  # the CMP part has the mean mu, the mixture (1 - zprob) mu
  k <- 0:400
  for (case in list(c(2, 0.4), c(25, 2.5), c(0.01, 1.7))) {
    mass <- call_(dzicomp, list(k, nu = case[2], zprob = 0.25, mu = case[1]), ls)
    expect_equal(sum(k * mass), 0.75 * case[1], tolerance = 1e-11, label = format(case))
  }
  # the same rates for every function, recycled with nu
  lam <- lamcomp(c(2, 5), c(0.5, 1, 2))
  expect_identical(call_(pzicomp, list(3, nu = c(0.5, 1, 2), zprob = 0.1, mu = c(2, 5)), ls),
                   call_(pzicomp, list(3, lam, c(0.5, 1, 2), 0.1), ls))
  expect_identical(call_(qzicomp, list(0.6, nu = 1.3, zprob = 0.1, mu = 7), ls),
                   call_(qzicomp, list(0.6, lamcomp(7, 1.3), 1.3, 0.1),
                         ls))
  set.seed(2); a <- call_(rzicomp, list(20, nu = 1.3, zprob = 0.1, mu = 7), ls)
  set.seed(2); b <- call_(rzicomp, list(20, lamcomp(7, 1.3), 1.3, 0.1),
                          ls)
  expect_identical(a, b)
  expect_identical(lamcomp(c(0, NA, Inf), 1), c(0, NA, Inf))
  expect_named(call_(dzicomp, list(1, nu = 1, zprob = 0.1, mu = c(a = 1, b = 2)), ls),
               c("a", "b"))
  cases <- list(
    list(quote(dzicomp(1, 2, 1, 0.1, Inf, method = "logspace", mu = 2)), "not both"),
    list(quote(dzicomp(1, nu = 1, zprob = 0.1)), "give 'lam' or 'mu'"),
    list(quote(pzicomp(1, nu = 1, zprob = 0.1, maxTerm = 100, mu = 2)), "maxTerm = Inf"),
    list(quote(qzicomp(0.5, nu = 1, zprob = 0.1, maxTerm = Inf, method = "logspace", mu = -1)),
         "input 'mu' should be >= 0"),
    list(quote(rzicomp(2, nu = 1, zprob = 0.1, maxTerm = Inf, method = "logspace", mu = "2")),
         "'mu' must be numeric")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("quantiles of rates past 2^53 return at once, at the smallest count that reaches p", {
  skip_on_cran()
  # past 2^53 the counts are the doubles, k - 1 == k: a search by steps of
  # 1 never moved.  A child R with a time limit runs the calls; a hang
  # leaves no result.
  cases <- data.frame(p = c(0.5, 0.3, 0.9, 0.5, 0.5, 0.4),
                      lam = c(1e17, 1e17, 1e30, 1e40, 1e17, 1e300),
                      nu = c(1, 1, 1, 2, 1, 3),
                      lower = c(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE))
  q <- childResult(c(
    sprintf("cases <- %s", paste(deparse(cases), collapse = "")),
    "q <- mapply(function(p, lam, nu, lower) qzicomp(p, lam, nu, 0.2, lower.tail = lower),",
    "            cases$p, cases$lam, cases$nu, cases$lower)",
    "saveRDS(q, file.path(childDir, 'result.rds'))"))
  # the neighbouring double below a count k > 2^53
  below <- function(k) k - 2^(floor(log2(k)) - 52)
  fuzz <- 64 * .Machine$double.eps
  for (i in seq_len(nrow(cases))) {
    c <- cases[i, ]
    label <- sprintf("qzicomp(%g, %g, %g, 0.2, lower.tail = %s)", c$p, c$lam, c$nu, c$lower)
    tail <- function(k) pzicomp(k, c$lam, c$nu, 0.2, lower.tail = c$lower)
    if (c$lower) {
      expect_gte(tail(q[i]), c$p * (1 - fuzz), label = label)
      expect_lt(tail(below(q[i])), c$p * (1 - fuzz), label = label)
    } else {
      expect_lte(tail(q[i]), c$p * (1 + fuzz), label = label)
      expect_gt(tail(below(q[i])), c$p * (1 + fuzz), label = label)
    }
  }
  # draws of such a rate are doubles past the integer range, as rpois()
  # gives them, not NAs of a coercion
  set.seed(5)
  expect_silent(d <- rzicomp(200, 1e17, 1, 0.2))
  expect_type(d, "double")
  expect_true(all(d == 0 | abs(d / 1e17 - 1) < 1e-6))
  expect_true(any(d == 0) && any(d > 0))
  # the zero-inflated Poisson quantile is the Poisson one at the shifted
  # probability: within a spacing of the doubles of qpois() there
  expect_lte(abs(q[1] - qpois(0.375, 1e17)), 2 * (2^(floor(log2(1e17)) - 52)))
})

test_that("objects that are not numbers get the messages of the CMP functions", {
  # the d, p and q functions of the three families, called alike: the
  # zero-truncated ones take a zprob and drop it
  fns <- list(dzicomp = dzicomp, pzicomp = pzicomp, qzicomp = qzicomp,
              dztcomp = function(x, lam, nu, zprob, ...) dztcomp(x, lam, nu, ...),
              pztcomp = function(q, lam, nu, zprob, ...) pztcomp(q, lam, nu, ...),
              qztcomp = function(p, lam, nu, zprob, ...) qztcomp(p, lam, nu, ...),
              dhcomp = dhcomp, phcomp = phcomp, qhcomp = qhcomp)
  flag <- c(dzicomp = "log", dztcomp = "log", dhcomp = "log")
  notCompatible <- "not compatible with requested type"
  for (name in names(fns)) {
    f <- fns[[name]]
    flagName <- if (is.na(flag[name])) "lower.tail" else flag[[name]]
    for (odd in list(quote(f(1)), sum, new.env(), list(TRUE), NULL)) {
      args <- list(0.5, 2, 1, 0.2)
      args[flagName] <- list(odd)
      expect_error(do.call(f, args, quote = TRUE), sprintf("'%s' must be TRUE or FALSE", flagName),
                   fixed = TRUE, info = name)
    }
    # an object that cannot be subscripted, where zprob is the longest argument
    for (odd in list(quote(x), sum, new.env()))
      expect_error(do.call(f, list(odd, 2, 1, c(0.1, 0.2)), quote = TRUE), notCompatible,
                   fixed = TRUE, info = name)
  }
})

test_that("counts beyond 2^53 and beyond the integer range: quantiles end, draws are doubles", {
  # the Poisson case, where qpois() is the independent reference; each
  # family's p is the one that maps to the untruncated probability `pc`
  # (P(X > 0) is 1 to all digits at this rate)
  setTimeLimit(elapsed = 30)
  on.exit(setTimeLimit(elapsed = Inf))
  lam <- 1e17
  cases <- list(
    list(qzicomp, list(0.5, lam, 1, 0.2), 0.375, TRUE),
    list(qzicomp, list(0.5, lam, 1, 0.2, lower.tail = FALSE), 0.625, FALSE),
    list(qztcomp, list(0.3, lam, 1), 0.3, TRUE),
    list(qhcomp, list(0.6, lam, 1, 0.2), 0.5, TRUE),
    list(qhcomp, list(log(0.4), lam, 1, 0.2, lower.tail = FALSE, log.p = TRUE), 0.5, FALSE)
  )
  for (case in cases)
    expect_equal(do.call(case[[1]], case[[2]]), qpois(case[[3]], lam, lower.tail = case[[4]]),
                 tolerance = 1e-15)
  # a mean of 1e308: the count lies near it, past every exact double
  for (q in list(qzicomp, qhcomp))
    expect_equal(q(0.5, mu = 1e308, nu = 0.3, zprob = 0.2), 1e308, tolerance = 1e-12)

  # draws by inversion, one uniform each (two with a zero part, the second
  # for the count), come as doubles where they exceed the integer range
  set.seed(5)
  u <- runif(8)
  draws <- list(
    list(function() rztcomp(8, 1e10, 1), qztcomp(u, 1e10, 1)),
    list(function() rzicomp(4, 1e10, 1, 0), qcomp(u[c(2, 4, 6, 8)], 1e10, 1)),
    list(function() rhcomp(4, 1e10, 1, 0), qztcomp(u[c(2, 4, 6, 8)], 1e10, 1))
  )
  for (d in draws) {
    set.seed(5)
    expect_silent(r <- d[[1]]())
    expect_type(r, "double")
    expect_identical(r, d[[2]])
  }
})
