# Protection and preservation.  Every entry point, and the R functions over
# them, is called many times on its success path and on its error paths in a
# child R session (where a fault cannot take the test process down), with
# warnings turned into errors so that a warning raised inside native code
# unwinds through it as an error.  A call must leave R's protection stack as
# it found it, and repeating it must not make R's memory grow.
#
# * R's evaluator compares the depth of the protection stack before and after
#   every builtin it runs and reports "stack imbalance" when they differ.  It
#   does so for code it interprets, not for byte-compiled code, so each call
#   is evaluated from its parsed form, and a call of an R function is put
#   inside `(`, a builtin, to have its whole evaluation compared.  A call
#   that leaves one object protected each time would also end in "protection
#   stack overflow" after some ten thousand calls.
# * An object preserved and never released (or protected and never
#   unprotected) outlives the call: the cells that gc() counts in use then
#   grow with the number of calls, by at least one per call.

# Calls on their success paths: the native entry points with their arguments
# (rate in the first place of a three-argument entry point, the second
# otherwise, or where `rate` says), then the R functions.  The series Z, Y
# and W and the test-only route to the scalar kernels take any rate; every
# other entry point refuses a negative one.
protectionEntries <- list(
  list("Tevarin_Z", list(c(0.5, 2), c(1, 1.5), 30L), validates = FALSE),
  list("Tevarin_Y", list(1:3, 1, 30L), validates = FALSE),
  list("Tevarin_W", list(2, c(0.5, 2), 20L), validates = FALSE),
  list("Tevarin_ecomp", list(c(0.5, 2), c(1, 1.5), 30L)),
  list("Tevarin_vcomp", list(2, 1, 30L)),
  list("Tevarin_elogfact", list(2, 1.5, 30L)),
  list("Tevarin_tailcomp", list(c(2, 10), 1, 20L)),
  list("Tevarin_dcomp", list(0:5, 2, c(1, 2), 30L, FALSE)),
  list("Tevarin_dcomp", list(0:5, 2, 1, 30L, TRUE)),
  list("Tevarin_pcomp", list(0:5, 2, c(1, 2), 30L, TRUE, FALSE)),
  list("Tevarin_pcomp", list(0:5, 2, 1, 30L, FALSE, TRUE)),
  list("Tevarin_qcomp", list(c(0.1, 0.5, 0.9), 2, 1, 40L, TRUE, FALSE)),
  list("Tevarin_qcomp", list(log(c(0.1, 0.5)), 2, 1, 40L, FALSE, TRUE)),
  list("Tevarin_rcomp", list(20L, 2, 1, 30L)),
  list("Tevarin_logZ", list(c(0.5, 2), c(1, 1.5), Inf)),
  list("Tevarin_logY", list(2, 1, 30)),
  list("Tevarin_logW", list(2, c(0.5, 2), Inf)),
  list("Tevarin_moments", list(c(0.5, 2), 1, Inf)),
  list("Tevarin_dcompLog", list(0:5, 2, c(1, 2), Inf, FALSE)),
  list("Tevarin_dcompLog", list(0:5, 2, 1, 30, TRUE)),
  list("Tevarin_pcompLog", list(0:5, 2, c(1, 2), Inf, TRUE, FALSE)),
  list("Tevarin_pcompLog", list(0:5, 2, 1, Inf, FALSE, TRUE)),
  list("Tevarin_qcompLog", list(c(0.1, 0.5, 0.9), 2, 1, Inf, TRUE, FALSE)),
  list("Tevarin_qcompLog", list(log(c(0.1, 0.5)), 2, 1, Inf, FALSE, TRUE)),
  list("Tevarin_rcompLog", list(20L, 2, 1, Inf)),
  list("Tevarin_rcompPairs", list(20L, c(2, 3), c(1, 1.5), Inf)),
  list("Tevarin_rcompPairs", list(20L, c(2, 3), 1, 30)),
  list("Tevarin_kernel", list(4L, 0:5, c(0.5, 2), 1, 30L), rate = 3L, validates = FALSE),
  list("Tevarin_groupSums", list(c(0.5, 2, 3), c(1L, 2L, 1L), 2L), validates = FALSE)
)
protectionFunctions <- list(
  quote(zcomp(c(0.5, 2), 1, log = TRUE, method = "logspace")),
  quote(dcomp(c(0, 2, NA, Inf), 2, c(1, 2))),
  quote(pcomp(c(-Inf, 2, 7.5), 1, 1, 20, lower.tail = FALSE, log.p = TRUE)),
  quote(qcomp(c(0.2, 0.7), 2, 1.5, 40)),
  quote(rcomp(c(9, 9, 9), 2, 1, 30)),
  quote(rcomp(5, 2, 1, Inf, method = "logspace")),
  quote(rcomp(6, c(2, 3), c(1, 1.5))),
  quote(lamcomp(c(2, 5), 1.5)),
  quote(vcomp(c(2, 3), 1)),
  quote(tailcomp(2, 1))
)

# Every call as parsed code, with what it must give: `fails` is FALSE for a
# result and TRUE for an R error.  Each entry point is also called
#  * with a negative rate, which its routine refuses (where it does);
#  * with a character first argument, which its conversion refuses;
#  * with a complex rate, whose coercion warns that the imaginary part is
#    discarded: an R error under options(warn = 2), raised inside the frame;
# and each quantile entry point with a probability of 2, for which the
# routine itself warns "NaNs produced".
protectionCalls <- function() {
  calls <- list()
  add <- function(call, fails) calls[[length(calls) + 1L]] <<- list(call = call, fails = fails)
  native <- function(symbol, args) as.call(c(quote(.Call), symbol, args, PACKAGE = "Tevarin"))
  for (e in protectionEntries) {
    symbol <- e[[1]]
    args <- e[[2]]
    rate <- if (!is.null(e$rate)) e$rate else if (length(args) == 3L) 1L else 2L
    add(native(symbol, args), FALSE)
    if (!isFALSE(e$validates)) {
      negative <- args
      negative[[rate]] <- -1
      add(native(symbol, negative), TRUE)
    }
    character <- args
    character[[1]] <- "a"
    add(native(symbol, character), TRUE)
    complex <- args
    complex[[rate]] <- 2 + 1i
    add(native(symbol, complex), TRUE)
    if (grepl("^Tevarin_qcomp", symbol)) {
      outside <- args
      outside[[1]] <- c(0.5, 2)
      outside[[6]] <- FALSE
      add(native(symbol, outside), TRUE)
    }
  }
  for (f in protectionFunctions) {
    add(call("(", f), FALSE)
    negative <- f
    negative[[3]] <- -1
    add(call("(", negative), TRUE)
  }
  calls
}

# The entry points: those the package's R functions name, and every
# Tevarin_ symbol the library exports where nm can list them.
entryPoints <- function() {
  ns <- asNamespace("Tevarin")
  text <- unlist(lapply(ls(ns, all.names = TRUE), function(name) {
    f <- get(name, envir = ns)
    if (is.function(f)) deparse(f) else character(0)
  }))
  named <- unlist(regmatches(text, gregexpr("Tevarin_[A-Za-z0-9_]+", text)))
  nm <- Sys.which("nm")
  exported <- if (nzchar(nm)) {
    symbols <- suppressWarnings(system2(nm, c("-D", "--defined-only",
                                              shQuote(getLoadedDLLs()[["Tevarin"]][["path"]])),
                                        stdout = TRUE, stderr = FALSE))
    sub(".* ", "", grep(" T Tevarin_", symbols, value = TRUE))
  }
  names <- unique(c(named, exported))
  names[vapply(names, is.loaded, logical(1), PACKAGE = "Tevarin")]
}

test_that("every entry point has protection cases", {
  covered <- vapply(protectionEntries, `[[`, "", 1)
  expect_length(setdiff(entryPoints(), covered), 0)
})

test_that("repeated calls keep the protection stack balanced and memory flat", {
  skip_on_cran()
  skip_on_os("windows")
  calls <- protectionCalls()
  input <- tempfile("tevarin-protection-", fileext = ".rds")
  saveRDS(calls, input)
  on.exit(unlink(input))
  child <- startChild(c(
    "suppressPackageStartupMessages(library(Tevarin))",
    "options(warn = 2)",
    sprintf("calls <- readRDS(%s)", deparse(input)),
    # the distinct outcomes of `times` evaluations: NA for a result, or the
    # error message
    "repeatCall <- function(call, times) {",
    "  seen <- character(0)",
    "  for (i in seq_len(times)) {",
    "    outcome <- tryCatch({ eval(call, globalenv()); NA_character_ }, error = conditionMessage)",
    "    if (!outcome %in% seen) seen <- c(seen, outcome)",
    "  }",
    "  seen",
    "}",
    "cellsInUse <- function() sum(gc()[, 1])",
    # a first round, so that whatever R sets up on first use (byte code of
    # these functions included) is in place before anything is counted
    "for (case in calls) repeatCall(case$call, 2L)",
    "for (i in 1:3) cellsInUse()",
    "result <- lapply(calls, function(case) {",
    "  warm <- repeatCall(case$call, 50L)",
    "  before <- cellsInUse()",
    "  outcomes <- unique(c(warm, repeatCall(case$call, 1000L)))",
    "  list(outcomes = outcomes, growth = cellsInUse() - before)",
    "})",
    "saveRDS(result, file.path(childDir, 'result.rds'))"),
    wait = TRUE, timeout = 900)
  output <- childOutput(child)
  expect_false(any(grepl("stack imbalance|protection stack", output)),
               label = paste(c("the child's output is clean:", head(output, 40)), collapse = "\n"))
  path <- file.path(child$dir, "result.rds")
  expect_true(file.exists(path), label = paste(c("the child R finished:", tail(output, 20)),
                                               collapse = "\n"))
  skip_if_not(file.exists(path))
  result <- readRDS(path)
  for (i in seq_along(calls)) {
    label <- deparse1(calls[[i]]$call)
    outcomes <- result[[i]]$outcomes
    expect_length(outcomes, 1)
    if (calls[[i]]$fails) {
      expect_false(anyNA(outcomes), label = paste(label, "fails"))
    } else {
      expect_identical(outcomes, NA_character_, label = paste(label, "succeeds"))
    }
    expect_false(any(grepl("protect", outcomes)), label = paste(label, "outcome"))
    # a leak keeps at least one cell per call: 1000 over the 1000 calls
    expect_lt(result[[i]]$growth, 100, label = paste(label, "growth in cells over 1000 calls"))
  }
})
