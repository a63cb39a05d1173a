# Direct calls of the native entry points, as the host makes them.
entry <- function(symbol, ...) .Call(symbol, ..., PACKAGE = "Tevarin")

# The message of the error that `expr` raises (NA if it raises none).
errorMessage <- function(expr) {
  tryCatch({ expr; NA_character_ }, error = conditionMessage)
}

# The warnings that evaluating `expr` gives, muffled.
warningsOf <- function(expr) {
  seen <- character(0)
  withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  seen
}

# Checks that R's random-number stream is balanced: after whatever ran
# before, a call that draws still continues the stream from set.seed() and
# writes the advanced state back to .Random.seed.
expectStreamBalanced <- function() {
  set.seed(20261222)
  before <- .Random.seed
  entry("Tevarin_rcomp", 4L, 2, 1, 30L)
  testthat::expect_false(identical(before, .Random.seed))
  next_after_draws <- runif(1)
  set.seed(20261222)
  runif(4)
  testthat::expect_identical(next_after_draws, runif(1))
}
