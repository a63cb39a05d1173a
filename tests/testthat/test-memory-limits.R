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
