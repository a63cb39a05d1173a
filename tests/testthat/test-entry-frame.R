# The frame shared by the entry points: the order and messages of the
# argument conversions, the class of the errors, results without attributes
# and a random-number scope that stays balanced whatever goes wrong.

single <- "expecting a single value"
wrongType <- "not compatible with requested type"

# One entry point of each converter, by method; a case may name another
# entry point that shares the converter.
entryOf <- list(
  pair     = c(direct = "Tevarin_Z",     logspace = "Tevarin_logZ"),
  mass     = c(direct = "Tevarin_dcomp", logspace = "Tevarin_dcompLog"),
  tail     = c(direct = "Tevarin_pcomp", logspace = "Tevarin_pcompLog"),
  quantile = c(direct = "Tevarin_qcomp", logspace = "Tevarin_qcompLog"),
  draw     = c(direct = "Tevarin_rcomp", logspace = "Tevarin_rcompLog")
)

conversion <- function(converter, method, args, error,
                       routine = entryOf[[converter]][[method]])
  list(converter = converter, method = method, routine = routine, args = args, error = error)

test_that("conversions run last argument first, with fixed messages", {
  cases <- list(
    conversion("pair", "direct", list("a", 1, c(1L, 2L)), single),  # maxTerm first
    conversion("pair", "direct", list("a", 1, 5L), wrongType),
    conversion("pair", "direct", list(1, NULL, 5L), wrongType),
    conversion("pair", "direct", list(1, 1, integer(0)), single),
    conversion("pair", "direct", list(1, 1, NULL), single),
    conversion("pair", "direct", list(1, 1, "3"), wrongType),
    conversion("pair", "direct", list(list(1), 1, 5L), wrongType, routine = "Tevarin_Y"),
    conversion("pair", "direct", list(sum, 1, 5L), wrongType, routine = "Tevarin_W"),
    conversion("pair", "direct", list(1, 1, sum), wrongType,          # length 1, wrong type
               routine = "Tevarin_W"),
    conversion("pair", "logspace", list("a", 1, c(1, 2)), single),
    conversion("pair", "logspace", list("a", 1, 5), wrongType, routine = "Tevarin_logW"),
    conversion("pair", "logspace", list(1, NULL, 5), wrongType, routine = "Tevarin_moments"),
    conversion("mass", "direct", list("a", -1, 1, 5L, FALSE), wrongType),  # before validation
    conversion("mass", "direct", list(1, 1, 1, 5L, "yes"), wrongType),
    conversion("mass", "logspace", list("a", -1, 1, 5, FALSE), wrongType),
    conversion("tail", "direct", list("a", 1, 1, 5L, TRUE, c(TRUE, FALSE)), single),
    conversion("tail", "direct", list(1, 1, 1, 5L, NULL, TRUE), single),
    conversion("tail", "logspace", list("a", 1, 1, 5, TRUE, c(TRUE, FALSE)), single),
    conversion("tail", "logspace", list(1L, 1, -1, 5, TRUE, FALSE), "input 'nu' should be >= 0"),
    conversion("quantile", "direct", list("a", -1, NULL, "5", NULL, c(TRUE, FALSE)),
               single),                                                # logScale first
    conversion("quantile", "direct", list("a", -1, NULL, "5", NULL, TRUE), single),  # leftTail
    conversion("quantile", "direct", list("a", -1, NULL, "5", TRUE, TRUE), wrongType),  # maxTerm
    conversion("quantile", "direct", list("a", -1, NULL, 1:2, TRUE, TRUE), single),
    conversion("quantile", "direct", list("a", -1, NULL, 5L, TRUE, TRUE), wrongType),   # nu
    conversion("quantile", "direct", list("a", list(1), 1, 5L, TRUE, TRUE), wrongType), # lam
    conversion("quantile", "direct", list("a", -1, 1, 5L, TRUE, TRUE), wrongType),  # p first
    conversion("quantile", "direct", list(0.5, -1, 1, 5L, TRUE, TRUE),
               "input 'lam' should be >= 0"),
    conversion("quantile", "logspace", list("a", -1, NULL, "5", NULL, c(TRUE, FALSE)), single),
    conversion("quantile", "logspace", list("a", -1, NULL, 5, TRUE, TRUE), wrongType),
    conversion("quantile", "logspace", list(0.5, -1, 1, 5, TRUE, TRUE),
               "input 'lam' should be >= 0"),
    conversion("draw", "direct", list(1L, c(1, 2), 1, 5L), single),
    conversion("draw", "direct", list(1L, 1, "a", 5L), wrongType),
    conversion("draw", "direct", list(c(1L, 2L), 1, 1, 5L), single),
    conversion("draw", "logspace", list(1L, c(1, 2), 1, 5), single),
    conversion("draw", "logspace", list(-1L, 1, 1, 5), "input 'n' should be >= 0")
  )
  for (case in cases)
    expect_identical(errorMessage(do.call(entry, c(case$routine, case$args))), case$error,
                     label = paste(case$converter, case$method, case$routine,
                                   deparse(case$args)))
  # every converter is tried with both methods
  keys <- unique(vapply(cases, function(case) paste(case$converter, case$method), ""))
  expect_setequal(keys, outer(names(entryOf), c("direct", "logspace"), paste))
})

test_that("R's own coercion is used for every argument", {
  z3 <- entry("Tevarin_Z", 2, 1, 3L)
  expect_identical(entry("Tevarin_Z", 2, 1, 3.9), z3)               # truncated
  expect_identical(entry("Tevarin_Z", 2, 1, TRUE), entry("Tevarin_Z", 2, 1, 1L))
  expect_identical(entry("Tevarin_Z", 2, 1, -3.9), 1)
  expect_identical(entry("Tevarin_Z", 2, 1, NA), 1)                  # the integer NA
  expect_identical(entry("Tevarin_Z", c(TRUE, FALSE), 1L, 10L),
                   entry("Tevarin_Z", c(1, 0), 1, 10L))
  expect_identical(entry("Tevarin_Z", as.raw(2), 1L, 10L), entry("Tevarin_Z", 2, 1, 10L))
  expect_identical(entry("Tevarin_Z", 1:3, 1, 10L), entry("Tevarin_Z", c(1, 2, 3), 1, 10L))
  expect_identical(entry("Tevarin_Z", 2 + 0i, 1, 10L), entry("Tevarin_Z", 2, 1, 10L))
  # a compact sequence is read like an ordinary vector
  expect_identical(entry("Tevarin_Y", 1:1000, 1, 3L), entry("Tevarin_Y", as.double(1:1000), 1, 3L))
  # logical NA counts as true for a flag
  expect_identical(entry("Tevarin_dcomp", 1L, 1, 1, 10L, NA),
                   entry("Tevarin_dcomp", 1L, 1, 1, 10L, TRUE))
})

test_that("results carry no attributes and arguments stay unchanged", {
  lam <- c(a = 1, b = 2)
  nu <- structure(c(1, 1.5), class = "myclass", extra = "x")
  keep <- list(lam, nu)
  expect_null(attributes(entry("Tevarin_Z", lam, nu, 10L)))
  expect_null(attributes(entry("Tevarin_dcomp", matrix(0:3, 2), lam, nu, 10L, FALSE)))
  expect_null(attributes(entry("Tevarin_pcomp", c(q = 1L), lam, 1, 10L, TRUE, FALSE)))
  expect_identical(list(lam, nu), keep)
})

test_that("errors are R conditions of the C++ classes", {
  e <- tryCatch(entry("Tevarin_Z", "a", 1, 5L), error = identity)
  expect_s3_class(e, c("Rcpp::not_compatible", "C++Error", "error", "condition"), exact = TRUE)
  v <- tryCatch(entry("Tevarin_dcomp", 1L, -1, 1, 5L, FALSE), error = identity)
  expect_s3_class(v, c("Rcpp::exception", "C++Error", "error", "condition"), exact = TRUE)
  expect_identical(conditionMessage(v), "input 'lam' should be >= 0")
  expect_error(entry("Tevarin_Z", 1:2147483648, 1, 5L), "more than 2147483647 elements")
})

test_that("the random-number scope stays balanced after every kind of error", {
  failures <- list(
    conversion = function() entry("Tevarin_Z", "a", 1, 5L),
    validation = function() entry("Tevarin_pcomp", 1L, 1, -1, 5L, TRUE, FALSE),
    draws = function() entry("Tevarin_rcomp", -1L, 1, 1, 5L),
    # a coercion warning that warn = 2 turns into an R error inside the call
    host_error = function() {
      op <- options(warn = 2)
      on.exit(options(op))
      entry("Tevarin_Z", 1, 1, 1e10)
    },
    host_error_vector = function() {
      op <- options(warn = 2)
      on.exit(options(op))
      entry("Tevarin_dcomp", 1e10, 1, 1, 5L, FALSE)
    }
  )
  for (name in names(failures)) {
    expect_error(failures[[name]](), label = name)
    expectStreamBalanced()
  }
  expect_match(errorMessage(failures$host_error()), "NAs introduced by coercion")
})
