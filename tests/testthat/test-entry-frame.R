# The frame shared by the entry points: the order and messages of the
# argument conversions, the class of the errors, results without attributes
# and a random-number scope that stays balanced whatever goes wrong.

single <- "expecting a single value"
wrongType <- "not compatible with requested type"

test_that("conversions run last argument first, with fixed messages", {
  cases <- list(
    list(quote(entry("Tevarin_Z", "a", 1, c(1L, 2L))), single),  # maxTerm first
    list(quote(entry("Tevarin_Z", "a", 1, 5L)), wrongType),
    list(quote(entry("Tevarin_Z", 1, NULL, 5L)), wrongType),
    list(quote(entry("Tevarin_Z", 1, 1, integer(0))), single),
    list(quote(entry("Tevarin_Z", 1, 1, NULL)), single),
    list(quote(entry("Tevarin_Z", 1, 1, "3")), wrongType),
    list(quote(entry("Tevarin_Y", list(1), 1, 5L)), wrongType),
    list(quote(entry("Tevarin_W", sum, 1, 5L)), wrongType),
    list(quote(entry("Tevarin_W", 1, 1, sum)), wrongType),   # length 1, wrong type
    list(quote(entry("Tevarin_pcomp", "a", 1, 1, 5L, TRUE, c(TRUE, FALSE))), single),
    list(quote(entry("Tevarin_pcomp", 1, 1, 1, 5L, NULL, TRUE)), single),
    list(quote(entry("Tevarin_dcomp", "a", -1, 1, 5L, FALSE)), wrongType),  # before validation
    list(quote(entry("Tevarin_dcomp", 1, 1, 1, 5L, "yes")), wrongType),
    list(quote(entry("Tevarin_rcomp", 1L, c(1, 2), 1, 5L)), single),
    list(quote(entry("Tevarin_rcomp", 1L, 1, "a", 5L)), wrongType),
    list(quote(entry("Tevarin_rcomp", c(1L, 2L), 1, 1, 5L)), single)
  )
  for (case in cases)
    expect_identical(errorMessage(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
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
