# Requests whose working memory cannot be had end with R's allocation error,
# not a crash or an abort, in a child R whose address space is limited to
# about 4 GB.  The session goes on with a balanced random-number stream.
# Sizes are 64-bit: maxTerm + 1 table entries for maxTerm = 2147483647 is
# 2^31, not a wrapped negative length.

test_that("impossible allocations end in an R error and the session goes on", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(sanitized(), "the address sanitizer needs more address space than the limit")
  child <- startChild(c(
    "suppressPackageStartupMessages(library(Tevarin))",
    "outcome <- function(expr) {",
    "  set.seed(1); s0 <- .Random.seed",
    "  value <- tryCatch(expr, error = function(e) paste('error:', conditionMessage(e)))",
    "  list(value = value, untouched = identical(s0, .Random.seed))",
    "}",
    "r <- list(",
    "  wrapperN = outcome(rcomp(2147483647, 3, 1.2, 100)),",
    "  entryN = outcome(.Call('Tevarin_rcomp', 2147483647L, 3, 1.2, 100L, PACKAGE = 'Tevarin')),",
    "  table = outcome(rcomp(10, 0.5, 1.2, 2147483647)))",
    # the draws a table that fits gives; a table built only as far as the
    # draws need would reproduce them
    "set.seed(1); r$reference <- rcomp(10, 0.5, 1.2, 200)",
    streamCheckCode,
    "r$balanced <- balanced",
    "saveRDS(r, file.path(childDir, 'result.rds'))"),
    prefix = "ulimit -v 4000000 &&", wait = TRUE, timeout = 600)
  result <- file.path(child$dir, "result.rds")
  expect_true(file.exists(result),
              label = paste(c("the child R finished:", childOutput(child)), collapse = "\n"))
  skip_if_not(file.exists(result))
  r <- readRDS(result)
  allocation <- "^error: cannot allocate vector of size"
  for (name in c("wrapperN", "entryN")) {
    expect_match(r[[name]]$value, allocation, label = name)
    expect_true(r[[name]]$untouched, label = paste(name, "drew nothing"))
  }
  if (is.character(r$table$value)) {
    expect_match(r$table$value, allocation)
    expect_true(r$table$untouched)
  } else {
    expect_identical(r$table$value, r$reference)
  }
  expect_true(r$balanced)
})

# Working memory of every routine family that cannot be had, in a child R
# whose address space is limited to about 2 GB: the error is R's own "cannot
# allocate vector of size ..." with the size, naming what it was for, never
# the C++ library's "std::bad_alloc"; a failed draw spends no uniform.
test_that("working memory that cannot be had ends in R's allocation error", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(sanitized(), "the address sanitizer needs more address space than the limit")
  calls <- c(
    draw = "rcomp(10, 1, 0, 2147483647)",
    mass = "dcomp(1:3e8, 2, 1)",
    massLog = "dcomp(1:3e8, 2, 1, method = 'logspace')",
    tail = "pcomp(1:3e8, 2, 1)",
    tailLog = "pcomp(1:3e8, 2, 1, method = 'logspace')",
    quantile = "qcomp(rep_len(c(0.1, 0.5, 0.9), 1.2e8), 2, 1)",
    quantileLog = "qcomp(rep_len(c(0.1, 0.5, 0.9), 1.2e8), 2, 1, method = 'logspace')",
    series = "zcomp(1:2e8, 1)",
    seriesLog = "zcomp(1:2e8, 1, method = 'logspace')",
    moments = "ecomp(1:2e8, 1)",
    momentsLog = "vcomp(1:2e8, 1, method = 'logspace')"
  )
  child <- startChild(c(
    "suppressPackageStartupMessages(library(Tevarin))",
    sprintf("calls <- %s", paste(deparse(calls), collapse = "")),
    "r <- lapply(calls, function(text) {",
    "  set.seed(1); s0 <- .Random.seed",
    "  message <- tryCatch({ eval(parse(text = text)); NA_character_ }, error = conditionMessage)",
    "  list(message = message, untouched = identical(s0, .Random.seed))",
    "})",
    # a table whose masses vanish early fits, whatever maxTerm says
    "set.seed(1); fits <- tryCatch(rcomp(10, 0.5, 0, 2147483647), error = conditionMessage)",
    "set.seed(1); r$vanishing <- identical(fits, rcomp(10, 0.5, 0, 5000))",
    streamCheckCode,
    "r$balanced <- balanced",
    "saveRDS(r, file.path(childDir, 'result.rds'))"),
    prefix = "ulimit -v 2000000 &&", wait = TRUE, timeout = 600)
  result <- file.path(child$dir, "result.rds")
  expect_true(file.exists(result),
              label = paste(c("the child R finished:", childOutput(child)), collapse = "\n"))
  skip_if_not(file.exists(result))
  r <- readRDS(result)
  for (name in names(calls)) {
    expect_match(r[[name]]$message, "^cannot allocate vector of size [0-9.]+ [KMG]b",
                 label = calls[[name]])
    expect_true(r[[name]]$untouched, label = paste(calls[[name]], "drew nothing"))
  }
  expect_true(r$vanishing)
  expect_true(r$balanced)
})
