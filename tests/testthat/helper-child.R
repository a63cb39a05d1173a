# Child R sessions for the tests that must survive what would end the test
# process itself: interrupts and memory limits.

# The R binary of this session, and the library path for the child to find
# this package and its dependencies.
childR <- function() file.path(R.home("bin"), "R")
childEnv <- function() sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep))

# Starts R on the script `code` (a character vector), with `prefix` (shell
# commands such as a ulimit) run first in the same shell.  Returns the paths
# of the script, its output and a directory for files the child writes.
startChild <- function(code, prefix = "", wait = FALSE, timeout = 0) {
  dir <- tempfile("tevarin-child-")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out.txt")
  writeLines(c(sprintf("childDir <- %s", deparse(dir)), code), script)
  command <- sprintf("%s exec %s --vanilla --slave -f %s", prefix, shQuote(childR()),
                     shQuote(script))
  status <- system2("sh", c("-c", shQuote(command)), stdout = out, stderr = out,
                    env = childEnv(), wait = wait, timeout = timeout)
  list(dir = dir, out = out, status = status)
}

childOutput <- function(child) if (file.exists(child$out)) readLines(child$out) else character(0)

# Runs `code` in a child R with this package loaded and a time limit of
# `timeout` seconds; the code ends by saving its result with
# saveRDS(..., file.path(childDir, 'result.rds')).  A child that hung or
# failed fails the calling test (with its output) and skips the rest of it;
# otherwise the saved result is returned.
childResult <- function(code, timeout = 60) {
  child <- startChild(c("suppressPackageStartupMessages(library(Tevarin))", code),
                      wait = TRUE, timeout = timeout)
  path <- file.path(child$dir, "result.rds")
  testthat::expect_true(file.exists(path),
                        label = paste(c("the child finished:", childOutput(child)), collapse = "\n"))
  testthat::skip_if_not(file.exists(path))
  readRDS(path)
}

# Polls for a file until the deadline (seconds from now); TRUE if it came.
waitForFile <- function(path, seconds) {
  deadline <- Sys.time() + seconds
  while (!file.exists(path)) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.02)
  }
  TRUE
}

# The lines a child session runs after the work under test, to show that it
# is still usable: a draw continues the stream that set.seed() started and
# writes the advanced state back.  Sets `balanced`.
streamCheckCode <- c(
  "set.seed(20261222); s0 <- .Random.seed",
  "d <- .Call('Tevarin_rcomp', 4L, 2, 1, 30L, PACKAGE = 'Tevarin')",
  "after <- runif(1); set.seed(20261222); runif(4)",
  "balanced <- length(d) == 4L && identical(after, runif(1))"
)

sanitized <- function() grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
