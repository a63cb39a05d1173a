# Long work answers a user interrupt (SIGINT, as Ctrl-C sends it): R in a
# child process is interrupted in the middle of a long call, the call ends
# with R's interrupt condition and the session goes on with a balanced
# random-number stream.  The latency is printed, not asserted.
#
# Each call stays long whatever shortcuts an exact implementation may take:
# with nu = 0 and a rate just below 1 no term of any series vanishes or
# overflows, so every one of the 2^31 terms changes the sum; the draws of
# rcomp() cost one uniform each, by each of its three routes (the direct
# method, the log-space one and a pair per draw).  One such series takes
# about half a second, no more than the wait before the signal on a loaded
# machine: the series calls take eight distinct rates, several seconds in all.

test_that("long calls end with an interrupt condition soon after SIGINT", {
  skip_on_cran()
  skip_on_os("windows")
  rates <- "1 - 1e-7 * (1:8)"
  long <- list(
    Z = sprintf(".Call('Tevarin_Z', %s, 0, 2147483647L, PACKAGE = 'Tevarin')", rates),
    Y = sprintf(".Call('Tevarin_Y', %s, 0, 2147483647L, PACKAGE = 'Tevarin')", rates),
    dcomp = sprintf(".Call('Tevarin_dcomp', 0:1, %s, 0, 2147483647L, FALSE, PACKAGE = 'Tevarin')",
                    rates),
    pcomp = ".Call('Tevarin_pcomp', 2147483647L, 0.9999999, 0, 10L, TRUE, FALSE, PACKAGE = 'Tevarin')",
    rcomp = "rcomp(1e8, 0.9999999, 0, 3000)",
    rcompLogspace = "rcomp(1e7, 0.9999999, 0)",
    rcompPairs = "rcomp(4e7, c(0.9999999, 0.9999998), 0)",
    vcomp = sprintf(".Call('Tevarin_vcomp', %s, 0, 2147483647L, PACKAGE = 'Tevarin')", rates),
    qcomp = sprintf(".Call('Tevarin_qcomp', 0.5, %s, 0, 2147483647L, TRUE, FALSE, PACKAGE = 'Tevarin')",
                    rates)
  )
  for (name in names(long)) {
    child <- startChild(c(
      "suppressPackageStartupMessages(library(Tevarin))",
      "set.seed(1); s0 <- .Random.seed",
      "writeLines(as.character(Sys.getpid()), file.path(childDir, 'pid'))",
      "file.create(file.path(childDir, 'started'))",
      sprintf("outcome <- tryCatch({ %s; 'completed' }, interrupt = function(e) 'interrupted')",
              long[[name]]),
      "ended <- unclass(Sys.time())",
      "untouched <- identical(s0, .Random.seed)",
      streamCheckCode,
      "saveRDS(list(outcome = outcome, ended = ended, untouched = untouched, balanced = balanced),",
      "        file.path(childDir, 'result.rds'))"))
    started <- file.path(child$dir, "started")
    expect_true(waitForFile(started, 60), label = paste(name, "started"))
    Sys.sleep(0.5)  # well inside the native loop
    pid <- as.integer(readLines(file.path(child$dir, "pid")))
    sent <- unclass(Sys.time())
    tools::pskill(pid, tools::SIGINT)
    done <- waitForFile(file.path(child$dir, "result.rds"), 10)
    if (!done) tools::pskill(pid, tools::SIGKILL)
    expect_true(done, label = paste(name, "ended within 10 s of SIGINT"))
    if (!done) next
    Sys.sleep(0.1)  # let saveRDS finish writing
    r <- readRDS(file.path(child$dir, "result.rds"))
    expect_identical(r$outcome, "interrupted", label = name)
    expect_true(r$balanced, label = paste(name, "stream balanced afterwards"))
    # an interrupted draw leaves the stream as it found it
    expect_true(r$untouched, label = paste(name, "drew nothing"))
    cat(sprintf("\n  interrupt latency of %s: %.3f s\n", name, r$ended - sent))
  }
})
