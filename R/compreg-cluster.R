# CMP regression on the workers of a cluster from R's parallel package.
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
#
# The main process talks to each worker through parallel's own send and
# receive of one call.  The exported helpers (clusterCall() and the like)
# wait for the workers in turn and stop at the first failure: they neither
# say which worker failed nor collect the answers of the others, which
# would then be read as the answers to the next call on the cluster.
# Here every worker that was sent a call is read before an error is
# raised, so none is left with an answer pending or a step running.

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
#' their shards. A cluster whose workers cannot load Tevarin is refused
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

# The worker side keeps the blocks of a fit here, between the calls of that
# fit only: the fit removes them when it ends, however it ends.  The main
# process never stores anything here.
workerShards <- new.env(parent = emptyenv())

# ---- The main process's side -------------------------------------------

# parallel's send and receive of one call to one node (see the top).
nodeSend <- function(node, fun, args)
  utils::getFromNamespace("sendCall", "parallel")(node, fun, args)
nodeReceive <- function(node) utils::getFromNamespace("recvResult", "parallel")(node)

# One fit's dealings with a cluster: the nodes, which of them have a call
# in flight or are lost, the keys of the shards the fit has put on the
# workers and a counter of evaluations.  The cluster is checked first: a
# worker that cannot load this version of Tevarin is refused before any
# data is sent.
clusterRun <- function(cl) {
  if (!inherits(cl, "cluster") || !length(cl))
    stop("'cluster' must be a cluster from the parallel package, such as ",
         "parallel::makeCluster(2)", call. = FALSE)
  run <- new.env(parent = emptyenv())
  run$cl <- cl
  run$pending <- run$lost <- logical(length(cl))
  run$keys <- character()
  run$count <- 0L
  run$name <- basename(tempfile("compreg"))
  run$relay <- compact(workerCall)
  probe <- compact(probeWorker)
  environment(probe) <- globalenv()   # sent as it is, without this namespace
  clusterRound(run, probe, function(i) list(as.character(utils::packageVersion("Tevarin"))),
               direct = TRUE)
  run
}

# A function as sent to the workers: without its byte code, which they
# compile again as they need it.  This keeps the call of a step below the
# 4 KB that a socket connection writes at once; a longer message goes out
# in pieces, and waiting for the acknowledgement of the first costs up to
# 40 ms per step (Nagle's algorithm against delayed acknowledgements).
compact <- function(f) {
  g <- f
  body(g) <- body(f)
  g
}

# Run on each worker before anything else: can it load the same Tevarin?
probeWorker <- function(version) {
  tryCatch({
    found <- tryCatch(loadNamespace("Tevarin"), error = function(e) e)
    if (inherits(found, "error"))
      stop("it cannot load Tevarin (", conditionMessage(found), "); its libraries are ",
           paste(.libPaths(), collapse = ", "), call. = FALSE)
    have <- as.character(utils::packageVersion("Tevarin"))
    if (have != version)
      stop("it has Tevarin ", have, " where the main process has ", version, call. = FALSE)
    list(ok = TRUE, value = NULL)
  }, error = function(e) list(ok = FALSE, message = conditionMessage(e)))
}

# Calls the worker function named `fun` with the arguments argsFor(i) on
# every usable worker i, all at once, and returns their values in the
# order of the workers.  Every worker sent the call is read before any
# failure is reported; the error names the worker(s).  `direct` sends the
# function `fun` itself, which must then answer as workerCall() does.
clusterRound <- function(run, fun, argsFor, direct = FALSE) {
  clusterSend(run, fun, argsFor, direct)
  clusterCollect(run)
}

# The two halves of a round, so that the main process can work while the
# workers do (see clusterShards()): clusterSend() sends the call to every
# usable worker and returns at once; clusterCollect() reads their answers.
clusterSend <- function(run, fun, argsFor, direct = FALSE) {
  clusterSettle(run)
  cl <- run$cl
  run$nodes <- which(!run$lost)
  run$failure <- character(length(cl))
  for (i in run$nodes) {
    sent <- tryCatch({
      if (direct) nodeSend(cl[[i]], fun, argsFor(i))
      else nodeSend(cl[[i]], run$relay, list(fun, argsFor(i)))
      TRUE
    }, error = function(e) {
      run$failure[i] <- workerLost(e)
      FALSE
    })
    if (sent) run$pending[i] <- TRUE else run$lost[i] <- TRUE
  }
  invisible()
}

clusterCollect <- function(run) {
  cl <- run$cl
  n <- length(cl)
  nodes <- run$nodes
  failure <- run$failure
  out <- vector("list", n)
  for (i in nodes[run$pending[nodes]]) {
    r <- tryCatch(nodeReceive(cl[[i]]), error = function(e) e)
    run$pending[i] <- FALSE
    if (inherits(r, "error")) {
      run$lost[i] <- TRUE
      failure[i] <- workerLost(r)
    } else if (!is.list(r) || !isTRUE(r$ok)) {
      failure[i] <- if (is.list(r)) r$message else paste(as.character(r), collapse = " ")
    } else if (!is.null(r$value)) {
      out[[i]] <- r$value
    }
  }
  bad <- which(nzchar(failure))
  if (length(bad))
    stop(paste(sprintf("worker %d of %d: %s", bad, n, failure[bad]), collapse = "\n"),
         call. = FALSE)
  out[nodes]
}

workerLost <- function(e)
  paste0("the connection to it failed, so it has probably stopped (", conditionMessage(e), ")")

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

# Reads the answers to a call sent without waiting for them (clusterShards())
# and passes them to its check, which may stop the fit.
clusterSettle <- function(run) {
  settle <- run$settle
  if (is.null(settle)) return(invisible())
  run$settle <- NULL
  answers <- clusterCollect(run)
  settle(answers)
  invisible()
}

# Rows r of a matrix, without row names (which the fit never uses).
rowsOf <- function(A, r) {
  A <- A[r, , drop = FALSE]
  rownames(A) <- NULL
  A
}

# What the workers are sent of the rows: for each column a function of the
# rows of one worker.  A column of one number (an intercept, unit weights,
# zero offsets) goes as that number and a length; counts go as integers
# where they are below 2^31, half the bytes, which the worker turns back
# into the same doubles; any other column as its doubles.  Each column is
# looked at once, and each worker's rows are cut out only as they are
# sent: sending the rows is the one part of a fit on a cluster whose time
# grows with the rows and is not shared out.
columnPacker <- function(v, counts = FALSE) {
  if (constantVector(v)) return(constantPacker(v[[1L]]))
  if (counts && length(v) && max(v) < 2^31 && !any(1 / v[v == 0] < 0)) v <- as.integer(v)
  function(r) v[span(0L, r)]
}

matrixPacker <- function(A) {
  n <- nrow(A)
  # column j is taken by its positions in A, integers where they can be
  # (indexing by doubles is several times slower): A[r, j] would carry the
  # row names along
  columns <- lapply(seq_len(ncol(A)), function(j) {
    at <- (j - 1) * as.double(n)
    if (at + n <= .Machine$integer.max) at <- as.integer(at)
    if (constantColumn(A, at, n)) constantPacker(A[[at + 1]]) else function(r) A[span(at, r)]
  })
  names <- colnames(A)
  function(r) structure(list(columns = lapply(columns, function(f) f(r)), rows = length(r),
                             names = names),
                        class = "compregColumns")
}

# A column of the one number `value`, for any rows.
constantPacker <- function(value)
  function(r) structure(list(value = value, length = length(r)), class = "compregConstant")

# TRUE when the elements of the vector v are one number, 0 and -0 (which
# compare equal) not being one.  Two scans, without a copy.
constantVector <- function(v) {
  if (!length(v)) return(FALSE)
  first <- v[[1L]]
  if (length(v) > 1L && v[[2L]] != first) return(FALSE)
  if (min(v) != first || max(v) != first) return(FALSE)
  first != 0 || identical(v, rep(first, length(v)), num.eq = FALSE)
}

# The same for the n elements of the matrix A from position at + 1 on; the
# second element mostly tells at once.
constantColumn <- function(A, at, n) {
  if (!n) return(FALSE)
  if (n > 1 && A[[at + 2]] != A[[at + 1]]) return(FALSE)
  constantVector(A[span(at, seq_len(n))])
}

# The positions at + r of the increasing rows r: a range where they are
# contiguous, which R indexes fastest (as it does integers before doubles).
span <- function(at, r) {
  k <- length(r)
  if (k && r[[k]] - r[[1L]] + 1L == k) (at + r[[1L]]):(at + r[[k]]) else at + r
}

unpackColumn <- function(v) {
  if (inherits(v, "compregConstant")) return(rep(v$value, v$length))
  as.double(v)
}

unpackMatrix <- function(p) {
  A <- matrix(0, p$rows, length(p$columns))
  for (j in seq_along(p$columns)) A[, j] <- unpackColumn(p$columns[[j]])
  colnames(A) <- p$names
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

# Frees the workers of every shard of the fit, first reading any answer
# still in flight (after an interrupt, say).  Never fails.
clusterRelease <- function(h) {
  run <- h$run
  run$settle <- NULL
  for (i in which(run$pending & !run$lost)) {
    tryCatch(nodeReceive(run$cl[[i]]), error = function(e) run$lost[i] <- TRUE)
    run$pending[i] <- FALSE
  }
  if (length(run$keys))
    tryCatch(clusterRound(run, "workerDrop", function(i) list(run$keys)), error = function(e) NULL)
  run$keys <- character()
  invisible()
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
  parts <- clusterRound(run, "workerSums", function(i) list(h$key, theta, model, lowest, guess, id))
  if (any(vapply(parts, is.null, NA))) return(NULL)
  ll <- 0
  score <- 0
  neg <- 0
  for (part in do.call(c, parts)) {
    ll <- ll + part$ll
    score <- score + part$score
    neg <- neg + part$neg
  }
  list(ll = ll, score = score, neg = neg, states = id)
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

# Every call to a worker runs through here, so that an error comes back as
# a value, with its message.  `fun` names a function of this namespace.
workerCall <- function(fun, args) {
  tryCatch(list(ok = TRUE, value = do.call(get(fun, mode = "function"), args, quote = TRUE)),
           error = function(e) list(ok = FALSE, message = conditionMessage(e)))
}

workerGet <- function(key) {
  e <- get0(key, envir = workerShards, inherits = FALSE)
  if (is.null(e)) stop("it holds no shard of this fit (was it restarted?)", call. = FALSE)
  e
}

workerPut <- function(key, blocks) {
  e <- new.env(parent = emptyenv())
  e$blocks <- blocks
  e$cache <- list()
  assign(key, e, envir = workerShards)
  invisible()
}

workerDrop <- function(keys) {
  rm(list = intersect(keys, ls(workerShards, all.names = TRUE)), envir = workerShards)
  invisible()
}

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
    parts[[b]] <- part[c("ll", "score", "neg")]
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

# ---- Data that the workers read themselves ------------------------------

# The fit of compreg(data = NULL, shards = f, cluster = cl): two passes on
# the workers build their shards (the first collects the factor levels,
# the second uses their union), the main process checks that the shards
# agree and that the model has full rank, fits, and keeps what needs no
# rows.  `call` is compreg()'s call, `env` its caller's frame.
compregSharded <- function(call, formula, formulaNu, cluster, shards, env, param, maxTerm,
                           ctrl, start) {
  if (is.null(cluster))
    stop("'shards' needs a 'cluster', on whose workers it is called", call. = FALSE)
  if (!is.function(shards))
    stop("'shards' must be a function of (i, n) that returns worker i's rows as a data frame",
         call. = FALSE)
  if (!is.null(attr(terms(formulaNu, allowDotAsName = TRUE), "offset")))
    stop("'formulaNu' must not contain offset terms", call. = FALSE)
  run <- clusterRun(cluster)
  on.exit(clusterRelease(list(run = run)), add = TRUE)
  n <- length(cluster)

  # what the workers evaluate in their data frames (and global environment)
  onWorker <- function(f) {
    environment(f) <- globalenv()
    f
  }
  both <- formula
  both[[3L]] <- call("+", formula[[3L]], formulaNu[[2L]])
  extras <- list()
  for (a in c("subset", "weights", "offset")) {
    e <- call[[a]]
    if (is.character(e) && length(e) == 1L) e <- as.name(e)
    if (!is.null(e)) extras[[a]] <- call[[a]] <- e
  }
  naAction <- if (is.null(call$na.action)) getOption("na.action") else eval(call$na.action, env)
  h <- blockHandle(run, NULL)
  read <- clusterRound(run, "workerReadShard", function(i)
    list(h$key, shards, i, n, onWorker(both), extras, naAction))
  levels <- unionLevels(lapply(read, `[[`, "levels"))
  built <- clusterRound(run, "workerBuildShard", function(i)
    list(h$key, onWorker(both), extras, naAction, levels, onWorker(formula), onWorker(formulaNu),
         maxTerm, ctrl$blockRows))

  # the shards must make the same columns of the same kinds of variable
  ref <- built[[1L]]
  classes <- ref$classes
  for (i in seq_along(built)) {
    b <- built[[i]]
    if (!identical(b$columns, ref$columns))
      stop(sprintf("worker %d of %d: its model matrices have the columns %s, where worker 1's have %s",
                   i, n, paste(unlist(b$columns), collapse = ", "),
                   paste(unlist(ref$columns), collapse = ", ")), call. = FALSE)
    differ <- names(classes)[b$classes[names(classes)] != classes]
    textual <- c("factor", "character")
    if (length(differ) && !all(c(classes[differ], b$classes[differ]) %in% textual))
      stop(sprintf("worker %d of %d: the variable %s is of class %s there and %s on worker 1",
                   i, n, differ[1L], b$classes[[differ[1L]]], classes[[differ[1L]]]),
           call. = FALSE)
    # a factor here and text there: new data may then give either
    classes[differ] <- "character"
  }
  nobs <- sum(vapply(built, `[[`, 0L, "nobs"))
  if (!nobs) stop("no observations with a positive weight", call. = FALSE)
  checkStackedRank(lapply(built, `[[`, "R"), ref$columns)
  p <- length(ref$columns[[1L]])
  q <- length(ref$columns[[2L]])
  model <- list(param = param, p = p, q = q, maxTerm = maxTerm,
                constNu = q == 1L && all(vapply(built, `[[`, NA, "unitNu")))
  # the first block of all the rows, from as many workers as hold its rows
  need <- headCounts(vapply(built, `[[`, 0L, "nobs"), ctrl$blockRows)
  heads <- clusterRound(run, "workerHead", function(i) list(h$key, need[[i]]))
  joined <- lapply(setNames(nm = c("X", "G", "y", "w", "off")), function(nm) {
    part <- lapply(heads, `[[`, nm)
    if (nm %in% c("X", "G")) do.call(rbind, part) else unlist(part)
  })
  h$first <- makeShards(joined$X, joined$G, joined$y, joined$w, joined$off,
                        ctrl$blockRows)[[1L]]
  h$rows <- nobs

  fit <- compregFitAll(h, model, ctrl, start)
  poissonLl <- poissonShardsLoglik(h, p)
  # no rows here: the per-row parts of the result are empty
  fit$at$states <- list(list(loglam = numeric(), mean = numeric(), var = numeric()))
  none <- function(j) matrix(0, 0L, length(ref$columns[[j]]), dimnames = list(NULL, ref$columns[[j]]))
  res <- compregResult(fit, model, none(1L), none(2L), numeric(), numeric(), numeric(), logical(),
                       NULL)

  proto <- read[[1L]]$proto
  mt <- terms(both, data = proto)
  attr(mt, "predvars") <- attr(mt, "variables")
  attr(mt, "dataClasses") <- classes
  totals <- Reduce(`+`, lapply(built, `[[`, "totals"))
  structure(c(res[c("coefficients", "vcov", "loglik", "score", "converged", "iter", "boundary",
                    "diverging")], list(
    nu = if (model$constNu) fit$theta[[p + 1L]], df.residual = nobs - sum(!is.na(diag(res$vcov))),
    nobs = nobs, rank = c(lambda = p, nu = q), param = param,
    terms = list(lambda = partTerms(formula, mt, proto), nu = partTerms(formulaNu, mt, proto),
                 full = mt),
    xlevels = ref$xlevels, contrasts = ref$contrasts, na.action = NULL,
    call = call, formula = formula, formulaNu = formulaNu, maxTerm = maxTerm, control = ctrl,
    poissonLoglik = poissonLl, dataKey = c(nobs, totals), workers = n)),
    class = c("compregShards", "compreg"))
}

# The union of each variable's levels over the shards, sorted (as numbers
# where every level is one).
unionLevels <- function(perShard) {
  vars <- unique(unlist(lapply(perShard, names)))
  lapply(setNames(nm = vars), function(v) {
    u <- unique(unlist(lapply(perShard, `[[`, v)))
    num <- suppressWarnings(as.numeric(u))
    if (!anyNA(num)) u[order(num)] else sort(u)
  })
}

# The model frame of one shard.
shardFrame <- function(d, both, extras, naAction) {
  mf <- as.call(c(list(quote(stats::model.frame), formula = both, data = quote(d)), extras,
                  list(na.action = quote(naAction), drop.unused.levels = TRUE)))
  modelFrame(mf, environment(), d)
}

# The levels of the factor and character variables of a model frame.
frameLevels <- function(mf) {
  resp <- attr(attr(mf, "terms"), "response")
  out <- list()
  for (j in seq_along(mf)) {
    v <- names(mf)[j]
    if (j == resp || v %in% c("(weights)", "(offset)")) next
    x <- mf[[j]]
    if (is.factor(x)) out[[v]] <- levels(x)
    else if (is.character(x)) out[[v]] <- sort(unique(x[!is.na(x)]))
  }
  out
}

# The first pass on a worker: read its rows, refuse terms that depend on
# all the data, and report the levels of its factors.
workerReadShard <- function(key, f, i, n, both, extras, naAction) {
  d <- f(i, n)
  if (!is.data.frame(d))
    stop("shards(", i, ", ", n, ") returned an object of class ", class(d)[1L],
         ", not a data frame", call. = FALSE)
  mf <- shardFrame(d, both, extras, naAction)
  mt <- attr(mf, "terms")
  vars <- as.list(attr(mt, "variables"))[-1L]
  moved <- !mapply(identical, vars, as.list(attr(mt, "predvars"))[-1L])
  if (any(moved))
    stop("the terms ", paste(vapply(vars[moved], deparse1, ""), collapse = ", "),
         " depend on all the data (as poly(), scale() and spline bases do) and cannot ",
         "be formed shard by shard: use fixed transformations", call. = FALSE)
  e <- new.env(parent = emptyenv())
  e$data <- d
  assign(key, e, envir = workerShards)
  list(levels = frameLevels(mf), proto = d[0L, , drop = FALSE])
}

# The second pass: the shard's model frame with the levels of all shards,
# its checked data cut into blocks and kept, and what the main process
# needs to check the shards against each other and to start the fit.
workerBuildShard <- function(key, both, extras, naAction, levels, formula, formulaNu, maxTerm,
                             size) {
  e <- workerGet(key)
  d <- e$data
  e$data <- NULL
  mf <- shardFrame(d, both, extras, naAction)
  for (v in intersect(names(levels), names(mf))) {
    x <- mf[[v]]
    if (is.factor(x) || is.character(x))
      mf[[v]] <- factor(as.character(x), levels = levels[[v]], ordered = is.ordered(x))
  }
  mt <- attr(mf, "terms")
  termsX <- partTerms(formula, mt, d)
  termsG <- partTerms(formulaNu, mt, d)
  rm(d)
  y <- model.response(mf)
  X <- model.matrix(termsX, mf)
  G <- model.matrix(termsG, mf)
  w <- model.weights(mf)
  if (is.null(w)) w <- rep(1, NROW(y))
  off <- model.offset(mf)
  if (is.null(off)) off <- rep(0, NROW(y))
  checkCompregData(y, X, G, w, off, maxTerm, whole = FALSE)
  y <- bareDoubles(y)
  w <- bareDoubles(w)
  off <- bareDoubles(off)
  k <- which(w > 0)
  Xk <- rowsOf(X, k)
  Gk <- rowsOf(G, k)
  out <- list(columns = list(colnames(X), colnames(G)), classes = attr(mt, "dataClasses"),
              xlevels = list(lambda = .getXlevels(termsX, mf), nu = .getXlevels(termsG, mf)),
              contrasts = list(lambda = attr(X, "contrasts"), nu = attr(G, "contrasts")),
              nobs = length(k), unitNu = ncol(G) == 1L && all(Gk == 1),
              R = list(rFactor(Xk), rFactor(Gk)),
              totals = c(sum(w[k] * y[k]), sum(w[k]), sum(w[k] * y[k] * y[k])))
  workerPut(key, if (length(k)) makeShards(Xk, Gk, y[k], w[k], off[k], size) else list())
  out
}

# How many of the first `size` rows each worker holds, given the number of
# rows on each.
headCounts <- function(counts, size)
  as.integer(pmax(0, pmin(counts, size - c(0, cumsum(as.double(counts)))[seq_along(counts)])))

# The first `count` rows of the worker's blocks (at most a block's worth,
# so all in its first block).
workerHead <- function(key, count) {
  if (!count) return(NULL)
  b <- workerGet(key)$blocks[[1L]]
  r <- seq_len(count)
  list(X = b$X[r, , drop = FALSE], G = b$G[r, , drop = FALSE], y = b$y[r], w = b$w[r],
       off = b$off[r])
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
# shards hold only their totals.
sameResponses <- function(f, g) {
  if (!is.null(f$y) && !is.null(g$y))
    return(identical(unname(f$y), unname(g$y)) &&
             identical(unname(f$prior.weights), unname(g$prior.weights)))
  isTRUE(all.equal(responseTotals(f), responseTotals(g), tolerance = 1e-12))
}

responseTotals <- function(f) {
  if (!is.null(f$dataKey)) return(f$dataKey)
  keep <- f$prior.weights > 0
  y <- unname(f$y[keep])
  w <- unname(f$prior.weights[keep])
  c(sum(keep), sum(w * y), sum(w), sum(w * y * y))
}

# ---- Methods of a fit from shards that need its rows -------------------

needsRows <- function(what)
  stop(what, " needs the rows of the data, which a fit from 'shards' does not hold; ",
       "predict(fit, newdata) gives the fitted values of rows at hand", call. = FALSE)

#' @export
fitted.compregShards <- function(object, ...) needsRows("fitted()")
#' @export
residuals.compregShards <- function(object, ...) needsRows("residuals()")
#' @export
plot.compregShards <- function(x, ...) needsRows("plot()")
#' @export
deviance.compregShards <- function(object, ...) needsRows("deviance()")
#' @export
weights.compregShards <- function(object, ...) needsRows("weights()")
#' @export
simulate.compregShards <- function(object, ...) needsRows("simulate()")
#' @export
hatvalues.compregShards <- function(model, ...) needsRows("hatvalues()")
#' @export
cooks.distance.compregShards <- function(model, ...) needsRows("cooks.distance()")
#' @export
model.matrix.compregShards <- function(object, ...) needsRows("model.matrix()")
#' @export
model.frame.compregShards <- function(formula, ...) needsRows("model.frame()")

#' @export
predict.compregShards <- function(object, newdata, ...) {
  if (missing(newdata) || is.null(newdata)) needsRows("predict() without 'newdata'")
  NextMethod()
}

#' @export
confint.compregShards <- function(object, parm, level = 0.95, method = c("wald", "profile"),
                                  ...) {
  if (match.arg(method) == "profile") needsRows("confint(method = \"profile\")")
  NextMethod()
}

#' @exportS3Method generics::augment
augment.compregShards <- function(x, data = NULL, newdata = NULL, ...) {
  if (is.null(newdata)) needsRows("augment() without 'newdata'")
  NextMethod()
}

#' @exportS3Method emmeans::recover_data
recover_data.compregShards <- function(object, ...) needsRows("emmeans")
