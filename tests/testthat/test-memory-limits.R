# Requests whose working memory cannot be had end with R's allocation error,
# "cannot allocate vector of size ...", not a crash, an abort or the C++
# library's "std::bad_alloc", in a child R whose address space is limited.
# A failed call draws nothing, and the session goes on with a balanced
# random-number stream.

# Runs each element of `calls` (R code) in a child R limited to `kb` KB of
# address space, from set.seed(1), then the lines `extra` (which may add to
# the list r).  For each call, r holds its value (or "error: " and the
# message) and whether .Random.seed was left as it was; r$balanced tells
# whether the stream was balanced afterwards.
limitedOutcomes <- function(calls, kb, extra = character(0)) {
  child <- startChild(c(
    "suppressPackageStartupMessages(library(Tevarin))",
    sprintf("calls <- %s", paste(deparse(calls), collapse = "")),
    "r <- lapply(calls, function(text) {",
    "  set.seed(1); s0 <- .Random.seed",
    "  value <- tryCatch(eval(parse(text = text)),",
    "                    error = function(e) paste('error:', conditionMessage(e)))",
    "  list(value = value, untouched = identical(s0, .Random.seed))",
    "})",
    extra,
    streamCheckCode,
    "r$balanced <- balanced",
    "saveRDS(r, file.path(childDir, 'result.rds'))"),
    prefix = sprintf("ulimit -v %d &&", kb), wait = TRUE, timeout = 600)
  result <- file.path(child$dir, "result.rds")
  expect_true(file.exists(result),
              label = paste(c("the child R finished:", childOutput(child)), collapse = "\n"))
  skip_if_not(file.exists(result))
  readRDS(result)
}

allocationError <- "^error: cannot allocate vector of size [0-9.]+ [KMG]b"

# Sizes are 64-bit: maxTerm + 1 table entries for maxTerm = 2147483647 is
# 2^31, not a wrapped negative length.
test_that("impossible allocations end in an R error and the session goes on", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(sanitized(), "the address sanitizer needs more address space than the limit")
  r <- limitedOutcomes(c(
    wrapperN = "rcomp(2147483647, 3, 1.2, 100)",
    entryN = ".Call('Tevarin_rcomp', 2147483647L, 3, 1.2, 100L, PACKAGE = 'Tevarin')",
    table = "rcomp(10, 0.5, 1.2, 2147483647)"),
    kb = 4000000,
    # the draws a table that fits gives
    extra = "set.seed(1); r$reference <- rcomp(10, 0.5, 1.2, 200)")
  for (name in c("wrapperN", "entryN")) {
    expect_match(r[[name]]$value, allocationError, label = name)
    expect_true(r[[name]]$untouched, label = paste(name, "drew nothing"))
  }
  if (is.character(r$table$value)) {
    expect_match(r$table$value, allocationError)
    expect_true(r$table$untouched)
  } else {
    expect_identical(r$table$value, r$reference)
  }
  expect_true(r$balanced)
})

# The working memory of every routine family, under a limit of about 2 GB:
# the message gives the size, and for the package's own buffers what they
# were for.  A geometric table (nu = 0) whose masses stop changing its sums
# early still fits, whatever maxTerm says.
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
    momentsLog = "vcomp(1:2e8, 1, method = 'logspace')",
    # its uniforms fit, the quantiles that it takes of them do not
    zeroInflated = "rzicomp(4e7, 2, 1, 0.1)"
  )
  r <- limitedOutcomes(calls, kb = 2000000, extra = c(
    "set.seed(1); fits <- tryCatch(rcomp(10, 0.5, 0, 2147483647), error = conditionMessage)",
    "set.seed(1); r$vanishing <- identical(fits, rcomp(10, 0.5, 0, 5000))"))
  for (name in names(calls)) {
    expect_match(r[[name]]$value, allocationError, label = calls[[name]])
    expect_true(r[[name]]$untouched, label = paste(calls[[name]], "drew nothing"))
  }
  expect_match(r$draw$value, "for the table of draws$")
  expect_true(r$vanishing)
  expect_true(r$balanced)
})

# A tail whose sum about the mode walks 3e8 terms (a spread of 3.6e6) keeps
# no window of them: one that large is dropped, and not held while walking.
test_that("a long walk about the mode fits in a small address space", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(sanitized(), "the address sanitizer needs more address space than the limit")
  r <- limitedOutcomes(c(window = "pcomp(1.3e9, 1.0021, 1e-4, 2e9, method = 'logspace')"),
                       kb = 1000000)
  # the normal approximation from the asymptotic mean and variance
  nu <- 1e-4
  mode <- exp(log(1.0021) / nu)
  want <- pnorm((1.3e9 + 0.5 - (mode - (nu - 1) / (2 * nu))) / sqrt(mode / nu))
  expect_type(r$window$value, "double")
  expect_lt(abs(r$window$value - want), 1e-3)
  expect_true(r$balanced)
})
