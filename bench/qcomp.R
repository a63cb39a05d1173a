# Benchmark of the quantiles: qcomp() for 1e5 probabilities at one pair
# against R's qpois() on the same probabilities.  Run by `make bench` with
# the installed package (R_LIBS selects the library).
suppressPackageStartupMessages(library(Tevarin))

# Median elapsed time of `f()` in milliseconds, each sample timing `inner`
# calls so that the clock's resolution does not matter.
medianMs <- function(f, samples = 15L, inner = 5L) {
  f()  # warm up
  times <- vapply(seq_len(samples), function(i) {
    system.time(for (k in seq_len(inner)) f())[["elapsed"]] / inner
  }, numeric(1))
  1000 * stats::median(times)
}

set.seed(1)
u <- runif(1e5)
qc <- medianMs(function() qcomp(u, 3, 1.2, 100))
qp <- medianMs(function() qpois(u, 3))
ratio <- qp / qc
cat(sprintf("Q1  qcomp(runif(1e5), 3, 1.2, 100)  %8.2f ms\n", qc))
cat(sprintf("    qpois(runif(1e5), 3)             %8.2f ms\n", qp))
cat(sprintf("Q1: qcomp is %.2fx as fast as qpois (goal >= 1x): %s\n", ratio,
            if (ratio >= 1) "met" else "MISSED"))
