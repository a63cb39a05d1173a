# Speed of the CMP regression on a local cluster (make bench): the fit of
# 1e6 simulated rows (log lam = 0.5 + 0.4 x1 - 0.3 x2, nu = 1.5) without a
# cluster, on 4 local PSOCK workers from the data in memory, and from
# shards that the workers hold; the cluster is made before the clock
# starts.  The goal is a speed-up of at least 0.875 min(4, cores), 3.5 on
# four cores or more; the load average is printed beside it, since other
# processes share the cores.  What bounds the speed-up is printed below it:
# the fit's evaluations of the sums over the rows run on each worker over
# its own blocks, whole blocks of 65,536 rows so that the sums are those of
# the fit without a cluster, and the busiest worker holds 4 of the 16
# blocks of 1e6 rows, 262,144 rows.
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
invisible(clusterCall(cl, function(lib) .libPaths(lib), .libPaths()))
# for the fit from shards, each worker already holds its quarter of the
# rows, as it would hold a file of its own
quarter <- splitIndices(n, workers)
invisible(clusterApply(cl, quarter, function(i, d) {
  assign("part", d[i, ], envir = globalenv())
  NULL
}, d))
fromPart <- function(i, n) get("part", envir = globalenv())

load <- function() if (file.exists("/proc/loadavg")) scan("/proc/loadavg", what = "", n = 1L, quiet = TRUE) else "?"
loadBefore <- load()
tOne <- medianTime(function() compreg(y ~ x1 + x2, data = d))
tCl <- medianTime(function() compreg(y ~ x1 + x2, data = d, cluster = cl))
tSh <- medianTime(function() compreg(y ~ x1 + x2, data = NULL, cluster = cl, shards = fromPart))
loadAfter <- load()
fitOne <- compreg(y ~ x1 + x2, data = d)
fitCl <- compreg(y ~ x1 + x2, data = d, cluster = cl)
fitSh <- compreg(y ~ x1 + x2, data = NULL, cluster = cl, shards = fromPart)

# the fit on 1, 2 and 4 workers against the fit without, on 1e5 of the
# rows in blocks of 10,000 (so that every worker has some)
small <- d[seq_len(1e5), ]
ctrl <- list(blockRows = 10000)
ref <- compreg(y ~ x1 + x2, data = small, control = ctrl)
same <- vapply(c(1L, 2L, 4L), function(k) {
  f <- compreg(y ~ x1 + x2, data = small, control = ctrl, cluster = cl[seq_len(k)])
  identical(coef(f), coef(ref)) && identical(logLik(f), logLik(ref)) &&
    identical(vcov(f), vcov(ref))
}, NA)
# The bound: the evaluations on the workers per fit, and the time of one
# over all the rows and over the busiest worker's blocks, in this process.
ns <- asNamespace("Tevarin")
evaluations <- 0L
invisible(suppressMessages(trace("compregSums", quote(if (inherits(shards, "compregCluster"))
  evaluations <<- evaluations + 1L), print = FALSE, where = ns)))
invisible(compreg(y ~ x1 + x2, data = d, cluster = cl))
suppressMessages(untrace("compregSums", where = ns))
blocks <- ns$makeShards(cbind(1, x1, x2), matrix(1, n, 1L), y, rep(1, n), rep(0, n))
busiest <- max(diff(floor(length(blocks) * (0:workers) / workers)))
model <- list(param = "rate", p = 3L, q = 1L, maxTerm = Inf, constNu = TRUE, scale = "nu")
theta <- c(unname(coef(fitOne)[1:3]), fitOne$nu[[1L]])
tAll <- medianTime(function() ns$compregSums(theta, blocks, model))
tBusy <- medianTime(function() ns$compregSums(theta, blocks[seq_len(busiest)], model))
stopCluster(cl)

goal <- 0.875 * min(workers, cores)
cat("CMP regression on a local cluster (median elapsed times of 3 runs)\n")
line <- function(label, t, speedup = NULL)
  cat(sprintf("%-58s %8.3f s%s\n", label, t,
              if (is.null(speedup)) "" else
                sprintf("   speed-up %.2f, goal >= %.2f: %s", speedup, goal,
                        if (speedup >= goal) "met" else "NOT met")))
line("K1 1e6 rows, no cluster", tOne)
line(sprintf("K1 1e6 rows in memory, %d PSOCK workers", workers), tCl, tOne / tCl)
line(sprintf("K2 1e6 rows read by %d PSOCK workers (shards =)", workers), tSh, tOne / tSh)
cat(sprintf("   (%d cores, load average %s before and %s after, the machine being shared)\n",
            cores, loadBefore, loadAfter))
saved <- evaluations * (tAll - tBusy)
cat(sprintf("   bound: %d evaluations per fit, each %.3f s on all rows and %.3f s on the busiest\n",
            evaluations, tAll, tBusy),
    sprintf("   worker's %d blocks; were all else as fast as without a cluster: %.3f / %.3f = %.2f\n",
            busiest, tOne, tOne - saved, tOne / (tOne - saved)), sep = "")
cat(sprintf("   in memory: the same coefficients and log-likelihood to the last bit: %s;\n",
            identical(coef(fitCl), coef(fitOne)) && identical(logLik(fitCl), logLik(fitOne))),
    sprintf("   from shards: coefficients within %.1e relative, log-likelihood within %.1e\n",
            max(abs(coef(fitSh) / coef(fitOne) - 1)), abs(fitSh$loglik - fitOne$loglik)),
    sprintf("K3 1e5 rows on 1, 2 and 4 workers identical to no cluster: %s\n",
            paste(same, collapse = ", ")), sep = "")
