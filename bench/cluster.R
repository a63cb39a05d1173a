# Speed of the CMP regression on a local cluster (make bench): the fit of
# 1e6 simulated rows (log lam = 0.5 + 0.4 x1 - 0.3 x2, nu = 1.5) without a
# cluster, on 4 local PSOCK workers from the data in memory (goal: a
# speed-up of at least 0.875 min(4, cores), 3.5 on four cores or more), and
# from shards that the workers hold (goal 0.75 min(4, cores), 3: each
# worker also builds its own model frame and the fit forms the Poisson
# log-likelihood while the rows are there); the cluster is made before the
# clock starts.  The load average is printed beside them, since other
# processes share the cores.  Below them, where the time of the fit in
# memory on the cluster goes: the rounds in which the workers evaluate
# the sums over their blocks (whole blocks of 65,536 rows, so that the sums
# are those of the fit without a cluster; the busiest worker holds 4 of
# the 16 blocks of 1e6 rows), against the time of the busiest worker's
# blocks in this process, and the rest, which the main process does once
# (the model frame, the checks, sending the rows, fetching the fitted
# values, the result).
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
# (with the time of each round of evaluations on the workers recorded)
ns <- asNamespace("Tevarin")
rounds <- list()
invisible(suppressMessages(trace("clusterSums", tracer = quote(startedAt <- proc.time()[[3L]]),
  exit = quote(rounds[[length(rounds)]] <<- c(rounds[[length(rounds)]],
                                              proc.time()[[3L]] - startedAt)),
  print = FALSE, where = ns)))
tCl <- medianTime(function() {
  rounds[[length(rounds) + 1L]] <<- numeric()
  compreg(y ~ x1 + x2, data = d, cluster = cl)
})
suppressMessages(untrace("clusterSums", where = ns))
rounds <- rounds[-1L]                    # those of the timed fits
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
blocks <- ns$makeShards(cbind(1, x1, x2), matrix(1, n, 1L), y, rep(1, n), rep(0, n))
busiest <- max(diff(floor(length(blocks) * (0:workers) / workers)))
model <- list(param = "rate", p = 3L, q = 1L, maxTerm = Inf, constNu = TRUE, scale = "nu")
theta <- c(unname(coef(fitOne)[1:3]), fitOne$nu[[1L]])
tAll <- medianTime(function() ns$compregSums(theta, blocks, model))
tBusy <- medianTime(function() ns$compregSums(theta, blocks[seq_len(busiest)], model))
stopCluster(cl)

goals <- c(memory = 0.875, shards = 0.75) * min(workers, cores)
cat("CMP regression on a local cluster (median elapsed times of 3 runs)\n")
line <- function(label, t, speedup = NULL, goal = NA)
  cat(sprintf("%-58s %8.3f s%s\n", label, t,
              if (is.null(speedup)) "" else
                sprintf("   speed-up %.2f, goal >= %.2f: %s", speedup, goal,
                        if (speedup >= goal) "met" else "NOT met")))
line("K1 1e6 rows, no cluster", tOne)
line(sprintf("K1 1e6 rows in memory, %d PSOCK workers", workers), tCl, tOne / tCl, goals[["memory"]])
line(sprintf("K2 1e6 rows read by %d PSOCK workers (shards =)", workers), tSh, tOne / tSh, goals[["shards"]])
cat(sprintf("   (%d cores, load average %s before and %s after, the machine being shared)\n",
            cores, loadBefore, loadAfter))
inRounds <- median(vapply(rounds, sum, 0))
nRounds <- length(rounds[[1L]])
cat(sprintf("   where the fit in memory on the cluster goes: %d rounds of evaluations on the\n",
            nRounds),
    sprintf("   workers, %.3f s in all (median per fit; %.3f s each; the busiest worker's %d blocks\n",
            inRounds, median(unlist(rounds)), busiest),
    sprintf("   take %.3f s in this process, all %d %.3f s), and %.3f s outside those rounds,\n",
            tBusy, length(blocks), tAll, tCl - inRounds),
    sprintf("   done once; were each round as fast as the busiest blocks here: %.3f / %.3f = %.2f\n",
            tOne, tCl - inRounds + nRounds * tBusy, tOne / (tCl - inRounds + nRounds * tBusy)),
    sep = "")
cat(sprintf("   in memory: the same coefficients and log-likelihood to the last bit: %s;\n",
            identical(coef(fitCl), coef(fitOne)) && identical(logLik(fitCl), logLik(fitOne))),
    sprintf("   from shards: coefficients within %.1e relative, log-likelihood within %.1e\n",
            max(abs(coef(fitSh) / coef(fitOne) - 1)), abs(fitSh$loglik - fitOne$loglik)),
    sprintf("K3 1e5 rows on 1, 2 and 4 workers identical to no cluster: %s\n",
            paste(same, collapse = ", ")), sep = "")
