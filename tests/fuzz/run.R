# Runs the fuzz driver from the command line; exits with status 1 when any
# call crashed or failed an assertion.
#
#   Rscript tests/fuzz/run.R [--calls=N] [--seed=S] [--first=I] [--batch=B]
#                            [--jobs=J] [--r-args="-d valgrind"]
#   Rscript tests/fuzz/run.R --replay=I [--seed=S]    # one call, in this process
#
# The package is loaded from R_LIBS.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(here, "fuzz.R"))

seed <- as.integer(opt("seed", "1"))
replay <- opt("replay", NA)
if (!is.na(replay)) {
  suppressPackageStartupMessages(library(Tevarin))
  call <- makeCall(seed, as.integer(replay))
  cat(describeCall(call), "\n")
  res <- runCall(call)
  cat("outcome:", res$outcome, "\n")
  if (length(res$problems)) cat(paste0("problem: ", res$problems, "\n"), sep = "")
  quit(status = if (length(res$problems)) 1L else 0L)
}

rargs <- opt("r-args", "")
out <- fuzz(calls = as.integer(opt("calls", "20000")), seed = seed,
            first = as.integer(opt("first", "1")), batch = as.integer(opt("batch", "500")),
            jobs = as.integer(opt("jobs", "1")),
            rargs = if (nzchar(rargs)) rargs else character(0))
quit(status = if (length(out$problems)) 1L else 0L)
