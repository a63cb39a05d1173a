# CMP regression on the workers of a cluster from R's parallel package:
# the rows of a fit in memory dealt out to the workers, and the passes of
# the fitter over blocks that the workers hold.  How the calls reach the
# workers is in compreg-cluster-transport.R; fits of rows that the workers
# read themselves are in compreg-cluster-shards.R.
#
# Each worker holds one contiguous shard of the rows: a run of the very
# blocks that makeShards() cuts for the fit without a cluster, kept between
# the steps of the fit.  A step sends the workers the parameters only;
# each returns the sums of each of its blocks, formed by compregSums(),
# the function of the fit without a cluster, and the main process adds
# them block after block in the order of the rows, as compregSums() does.
# The totals, and so every step and the fit, are then those without a
# cluster to the last bit, on any number of workers and whatever the
# order in which the workers answer.  (The information of a CMP fit is
# often ill-conditioned, rate and dispersion coefficients being strongly
# correlated, so merely regrouping the sums would move the maximum found
# by far more than the rounding of the sums: some 1e-9 in the
# coefficients.)

#' @name compreg
#' @rdname compreg
#' @param cluster `NULL` (the default), or a cluster from the \pkg{parallel}
#'   package, such as `parallel::makeCluster(4)`, a
#'   [parallel::makePSOCKcluster()] whose workers may run on other
#'   machines, or a fork cluster: the fit then runs on its workers (see
#'   *Fits on a cluster*). Each worker must have the same version of
#'   Tevarin installed.
#' @param shards With `cluster` and `data = NULL`, a function of `(i, n)`
#'   that returns, on worker `i` of `n`, that worker's rows as a data frame
#'   (reading a file of its own, say). The main process then never holds
#'   the data.
#' @section Fits on a cluster:
#' With `cluster`, the rows are split into one contiguous shard per worker,
#' each sent once and kept on its worker for the whole fit. The sums over
#' the rows are formed block by block (`control$blockRows` rows each, as
#' without a cluster), and the rows are dealt out in whole blocks: worker
#' `i` of `n` takes blocks `floor((i - 1) B / n) + 1` to `floor(i B / n)`
#' of the `B` blocks of the rows of positive weight (so data of fewer
#' blocks than workers leave some idle; a smaller `blockRows` spreads
#' them). At each step the main process sends the coefficients, every
#' worker returns the log-likelihood, score and information of each of its
#' blocks, and the main process adds them block after block in the order
#' of the rows, whatever the order in which the workers answer, and takes
#' the step. The workers call the same routines as a fit without a cluster
#' and the sums are added in the same order, so the fit is the same as
#' without a cluster to the last bit, on any number of workers. The fitted
#' object does not refer to the cluster, which may be stopped after the
#' fit.
#'
#' With `data = NULL` and `shards = f`, worker `i` of `n` calls `f(i, n)`
#' for its own rows. `formula`, `formulaNu`, `subset`, `weights` and
#' `offset` are then evaluated in each worker's data frame (and the
#' worker's global environment); `weights` and `offset` may be column
#' names or expressions. Terms whose meaning depends on all the data, such
#' as `poly()`, `scale()` or spline bases, are refused. Factor levels are
#' reconciled first: one pass collects the levels of every factor (or
#' character) variable of the model on every worker, and their sorted
#' union (numerically sorted where every level is a number) is used on
#' all of them, so the first level in that order is the reference. Such a
#' fit keeps only what does not need the rows: [summary()], [coef()],
#' [vcov()], [logLik()], [AIC()], [anova()], Wald [confint()] and
#' `predict(fit, newdata)` work as for any fit, while [fitted()],
#' [residuals()], [plot()], [deviance()], [simulate()] and the other
#' methods that need the rows say so. Each worker cuts its own rows into
#' blocks, so the fit equals that of the same rows in memory up to the
#' grouping of the sums (to the last bit where every worker but the last
#' has a whole number of blocks).
#'
#' A worker that fails (an error in `f` or in the fit, or a worker that
#' dies) stops the fit with an error naming it, as in "worker 2 of 4",
#' with its message; the other workers finish their current step and free
#' their shards. An interrupted fit (Ctrl-C) returns within half a second,
#' without waiting for workers that are still computing, or stuck in a call
#' that never returns: each call to the workers is tagged, and the next fit on
#' the cluster drops the answers that the interrupted one left, so it
#' works as on a fresh cluster once those workers are done. If a worker
#' stays silent for 5 s when a fit starts, a message says so; a worker that
#' never answers needs a new cluster. Other calls on the cluster, such as
#' [parallel::clusterCall()], do not drop those answers: after an
#' interrupted fit, make them after the next fit, or on a new cluster. A cluster whose workers cannot load Tevarin is refused
#' before any work. Workers find packages in their own libraries: on one
#' machine, `parallel::clusterCall(cl, function(lib) .libPaths(lib),
#' .libPaths())` gives them the main process's.
#' @examples
#' # the same fit on two local worker processes, which look for packages
#' # where this process does
#' cl <- parallel::makeCluster(2)
#' invisible(parallel::clusterCall(cl, function(lib) .libPaths(lib), .libPaths()))
#' fitCl <- compreg(broken ~ transfers, data = freight, cluster = cl)
#' identical(coef(fitCl), coef(compreg(broken ~ transfers, data = freight)))
#' # data that the workers read themselves: here each takes half the rows
#' half <- function(i, n) Tevarin::freight[if (i == 1) 1:5 else 6:10, ]
#' fitSh <- compreg(broken ~ transfers, data = NULL, cluster = cl, shards = half)
#' summary(fitSh)
#' parallel::stopCluster(cl)
#' \dontrun{
#' # the same code on several machines, each reading its own file
#' cl <- parallel::makePSOCKcluster(c("host1", "host2"))
#' fit <- compreg(claims ~ age + region, offset = log(exposure), data = NULL,
#'                cluster = cl, shards = function(i, n)
#'                  read.csv(sprintf("/data/claims-part%d.csv", i)))
#' parallel::stopCluster(cl)
#' }
NULL

# A handle on blocks that the workers hold under `key`: what the fitter's
# passes over the data (compregSums, overBlocks, mapBlocks, firstBlock)
# take in place of the list of blocks.  `first` is the first block of all
# the rows, the one the starting values come from; `rows`, set by the
# caller, their number.
blockHandle <- function(run, first) {
  run$keys <- c(run$keys, key <- sprintf("%s-%d", run$name, length(run$keys) + 1L))
  structure(list(run = run, key = key, first = first), class = "compregCluster")
}

# The worker shards of the rows of positive weight of an in-memory fit:
# the blocks of `size` rows that the fit without a cluster would make, in
# order, worker i of n taking blocks floor((i - 1) B / n) + 1 to
# floor(i B / n) of the B blocks.  The workers unpack their rows, cut them
# into blocks and answer with the triangular factors of their rows, whose
# stack has the cross-products of all the rows, and so their rank.  Those
# answers are read, and the rank checked, only before the next call to the
# workers (clusterSettle()): meanwhile this process takes the first block
# and starts the fit from its sample of the rows, which it keeps at hand
# (clusterSample()).
clusterShards <- function(cl, X, G, y, w, off, keep, size) {
  run <- clusterRun(cl)
  h <- blockHandle(run, NULL)
  done <- FALSE
  on.exit(if (!done) clusterRelease(h))
  rows <- which(keep)
  n <- length(cl)
  m <- length(rows)
  blocks <- ceiling(m / size)
  ends <- pmin(floor(blocks * seq_len(n) / n) * size, m)
  starts <- c(0, ends[-n]) + 1
  pack <- list(matrixPacker(X), matrixPacker(G), columnPacker(y, counts = TRUE),
               columnPacker(w), columnPacker(off))
  clusterSend(run, "workerSetup", function(i) {
    r <- rows[seq.int(starts[i], length.out = ends[i] - starts[i] + 1)]
    c(list(h$key), lapply(pack, function(p) p(r)), list(size))
  })
  run$settle <- function(factors) checkStackedRank(factors, list(colnames(X), colnames(G)))
  r1 <- rows[seq_len(min(m, size))]
  h$first <- makeShards(rowsOf(X, r1), rowsOf(G, r1), y[r1], w[r1], off[r1], size)[[1L]]
  h$rows <- m
  h$atHand <- list(X = X, G = G, y = y, w = w, off = off, rows = rows, size = size,
                   maps = list())
  done <- TRUE
  h
}
# Rows r of a matrix, without row names (which the fit never uses).
rowsOf <- function(A, r) {
  A <- A[r, , drop = FALSE]
  rownames(A) <- NULL
  A
}


# The sample of rows 1, 1 + k, 1 + 2 k, ... of each block, as one block:
# for an in-memory fit taken from the rows at hand in this process, as the
# workers would take it from their blocks (everyKth(), sampleBlocks()), and
# mapped as their blocks were (clusterMapBlocks(), by functions of each row
# alone); a fit from shards asks its workers.
clusterSample <- function(h, k) {
  a <- h$atHand
  if (is.null(a)) return(sampleBlocks(clusterOverBlocks(h, everyKth, k)))
  m <- length(a$rows)
  pick <- unlist(lapply(seq.int(1L, m, by = a$size),
                        function(s) seq.int(s, min(m, s + a$size - 1L), by = k)))
  r <- a$rows[pick]
  s <- list(X = rowsOf(a$X, r), G = rowsOf(a$G, r), y = a$y[r], w = a$w[r], off = a$off[r],
            lfy = lgamma(a$y[r] + 1))
  for (f in a$maps) s <- f(s)
  list(s)
}

# compregSums() over the workers' blocks: each worker returns the sums of
# each of its blocks, and they are added here one block after the other in
# the order of the rows, as compregSums() adds them, so that the totals
# are the same to the last bit.  The per-row state stays on the workers,
# kept under the number of this evaluation, which is what the fitter gets
# as `states` and passes back as `guess`.
clusterSums <- function(theta, h, model, lowest, guess) {
  run <- h$run
  run$count <- run$count + 1L
  id <- paste0("e", run$count)
  # A worker gives up on blocks below `lowest` on its own: every row adds
  # a log-probability <= 0, so such a block puts the whole sum below it,
  # where the fitter rejects the point as it does when compregSums() gives
  # up.
  pivot <- pivotOf(h$first, theta, model)
  model$pivot <- pivot
  parts <- clusterRound(run, "workerSums", function(i) list(h$key, theta, model, lowest, guess, id))
  if (any(vapply(parts, is.null, NA))) return(NULL)
  acc <- emptySums()                               # compreg-fit.R
  for (part in do.call(c, parts)) acc <- addSums(acc, part, pivot)
  finishSums(acc, id, h$first, model$p, pivot)
}

clusterOverBlocks <- function(h, f, ...) {
  args <- list(...)
  f <- compact(f)
  do.call(c, clusterRound(h$run, "workerOverBlocks", function(i) list(h$key, f, args)))
}

clusterMapBlocks <- function(h, f) {
  to <- blockHandle(h$run, f(h$first))
  to$rows <- h$rows
  if (!is.null(h$atHand)) {
    to$atHand <- h$atHand
    to$atHand$maps <- c(h$atHand$maps, list(f))
  }
  f <- compact(f)
  clusterRound(h$run, "workerMapBlocks", function(i) list(h$key, to$key, f))
  to
}

# The fit with the per-row state of its last evaluation fetched from the
# workers, block by block in row order, as compregResult() wants it: the
# means and variances, and in the mean form the log rates (in the rate
# form they are the linear predictors, which compregResult() forms).
clusterFetchStates <- function(h, fit, param) {
  fields <- c(if (param == "mean") "loglam", "mean", "var")
  fit$at$states <- do.call(c, clusterRound(h$run, "workerStates",
                                           function(i) list(h$key, fit$at$states, fields)))
  fit
}

# ---- The workers' side -------------------------------------------------

workerSetup <- function(key, X, G, y, w, off, size) {
  X <- unpackMatrix(X)
  G <- unpackMatrix(G)
  y <- unpackColumn(y)
  workerPut(key, if (length(y)) makeShards(X, G, y, unpackColumn(w), unpackColumn(off), size)
                 else list())
  list(rFactor(X), rFactor(G))
}

# The sums of each of the worker's blocks at theta, by compregSums() of
# that block alone (whose sums are then exactly the block's); NULL if a
# block fails.  It keeps the per-row state of this evaluation and of the
# one named by `guess` (the fitter's current point, whose state speeds the
# next ones), and drops all others.
workerSums <- function(key, theta, model, lowest, guess, id) {
  e <- workerGet(key)
  old <- if (is.null(guess)) NULL else e$cache[[guess]]
  parts <- vector("list", length(e$blocks))
  states <- vector("list", length(e$blocks))
  part <- list()
  grid <- new.env(parent = emptyenv())
  for (b in seq_along(e$blocks)) {
    part <- compregSums(theta, e$blocks[b], model, lowest, old[b], grid)
    if (is.null(part)) break
    parts[[b]] <- part[intersect(c("ll", "score", "neg", "negPhi", "scorePhi", "centred"),
                                 names(part))]
    states[[b]] <- part$states[[1L]]
  }
  kept <- if (is.null(guess)) list() else e$cache[guess]
  if (!is.null(part)) kept[[id]] <- states
  e$cache <- kept
  if (is.null(part)) NULL else parts
}

workerOverBlocks <- function(key, f, args)
  lapply(workerGet(key)$blocks, function(b) do.call(f, c(list(b), args)))

workerMapBlocks <- function(key, to, f) workerPut(to, lapply(workerGet(key)$blocks, f))

# The per-row values of the evaluation `id` that the fitted object keeps,
# those named by `fields`.
workerStates <- function(key, id, fields) {
  st <- workerGet(key)$cache[[id]]
  if (is.null(st)) stop("it no longer holds the state of the fit's last step", call. = FALSE)
  lapply(st, `[`, fields)
}

# The rank check of all the rows from each shard's factors (rFactor()) of
# its two model matrices, `columns` their column names.
checkStackedRank <- function(factors, columns) {
  stacked <- function(j) {
    R <- do.call(rbind, lapply(factors, `[[`, j))
    colnames(R) <- columns[[j]]
    R
  }
  checkCompregRank(stacked(1L), stacked(2L))
}

# A triangular factor R with R'R = M'M, in M's column order: stacked over
# the shards, it has the cross-products, and so the rank, of all the rows.
rFactor <- function(M) {
  if (!nrow(M)) return(M)
  d <- qr(M)
  qr.R(d)[, order(d$pivot), drop = FALSE]
}

# TRUE when two fits are of the same responses and weights; fits from
