# Speed of the CMP regression on a local cluster (make bench): the fit of
# 1e6 simulated rows (log lam = 0.5 + 0.4 x1 - 0.3 x2, nu = 1.5) without a
# cluster and on 4 local PSOCK workers, the cluster made before the clock
# starts.  The goal is a speed-up of at least 0.75 min(4, cores); the load
# average is printed beside it, since other processes share the cores.
suppressPackageStartupMessages({
  library(Tevarin)
  library(parallel)
})

set.seed(1)
n <- 1e6
x1 <- rnorm(n)
x2 <- rnorm(n)
y <- qcomp(runif(n), exp(0.5 + 0.4 * x1 - 0.3 * x2), 1.5, maxTerm = Inf, method = "logspace")
d <- data.frame(y, x1, x2)

# The median elapsed time of `times` calls of f(), after one warm-up call.
medianTime <- function(f, times = 3L) {
  f()
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

workers <- 4L
cores <- detectCores()
cl <- makePSOCKcluster(workers)
invisible(clusterCall(cl, .libPaths, .libPaths()))
load <- function() scan("/proc/loadavg", what = "", n = 1L, quiet = TRUE)
loadBefore <- if (file.exists("/proc/loadavg")) load() else "?"
tOne <- medianTime(function() compreg(y ~ x1 + x2, data = d))
tCl <- medianTime(function() compreg(y ~ x1 + x2, data = d, cluster = cl))
loadAfter <- if (file.exists("/proc/loadavg")) load() else "?"
fitOne <- compreg(y ~ x1 + x2, data = d)
fitCl <- compreg(y ~ x1 + x2, data = d, cluster = cl)
stopCluster(cl)

goal <- 0.75 * min(workers, cores)
speedup <- tOne / tCl
cat("CMP regression on a local cluster (median elapsed times of 3 runs)\n")
cat(sprintf("%-58s %8.3f s\n", "1e6 rows, no cluster", tOne))
cat(sprintf("%-58s %8.3f s\n", sprintf("1e6 rows, %d PSOCK workers", workers), tCl))
cat(sprintf("%-58s %8.2f   goal >= %.2f %s\n", "K1 speed-up", speedup, goal,
            if (speedup >= goal) "met" else "NOT met"))
cat(sprintf("   (%d cores, load average %s before and %s after; the fits differ by %.1e in the\n",
            cores, loadBefore, loadAfter,
            max(abs(coef(fitCl) / coef(fitOne) - 1))),
    sprintf("    coefficients, relative, and %.1e in the log-likelihood)\n",
            abs(fitCl$loglik - fitOne$loglik)), sep = "")
