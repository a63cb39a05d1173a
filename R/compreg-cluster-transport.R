# The transport of a fit on the workers of a cluster from R's parallel
# package: one fit's dealings with the cluster (a "run"), the rounds of
# calls to every worker, the rows as they are packed for the wire and
# unpacked, and the store in which each worker keeps its blocks between
# the calls of a fit.
#
# The main process talks to each worker through parallel's own send and
# receive of one call.  The exported helpers (clusterCall() and the like)
# wait for the workers in turn and stop at the first failure: they neither
# say which worker failed nor collect the answers of the others, which
# would then be read as the answers to the next call on the cluster.
# Here every worker that was sent a call is read before an error is
# raised, so none is left with an answer pending or a step running.
#
# An interrupt can still leave answers unread: the user stops the fit
# while the workers compute, or a worker is stuck in a call that never
# returns, and waiting for it would keep the user waiting too.  So every
# call carries a tag, unique to its fit and round, that the worker sends
# back with its answer (parallel's own tag field), and a round reads a
# worker's answers until the one with its tag, dropping those of older
# rounds.  A fit interrupted on any step thus leaves the cluster fit for
# the next fit, which discards what is still to come of the old one.  Each
# message is written and read whole, with interrupts held off for the
# moment it takes: the interrupt is taken while waiting for an answer, never
# half-way through one, which would leave the stream between the two
# processes unreadable.

# The worker side keeps the blocks of a fit here, between the calls of that
# fit only: the fit removes them when it ends, however it ends.  The main
# process never stores anything here.
workerShards <- new.env(parent = emptyenv())

# parallel's send of one call to one node, tagged (see the top).
nodeSend <- function(node, fun, args, tag)
  suspendInterrupts(utils::getFromNamespace("sendCall", "parallel")(node, fun, args, tag = tag))

# The answer to the call tagged `tag` on a node, answers to older calls
# read and dropped.  The wait, in which an interrupt is taken, ends at
# `deadline` (a time from proc.time()), and the node's answer is then
# `noAnswer`.  `waiting()` is called once the node has been silent for a
# while.
noAnswer <- structure(list(), class = "compregNoAnswer")
nodeReceive <- function(node, tag, deadline = Inf, waiting = NULL) {
  recv <- utils::getFromNamespace("recvData", "parallel")
  socket <- inherits(node$con, "sockconn")
  repeat {
    if (socket) {
      # wait in slices: an interrupt ends the wait, and a silent node is told
      ready <- FALSE
      while (!ready) {
        left <- deadline - proc.time()[[3L]]
        if (left <= 0) return(noAnswer)
        ready <- socketSelect(list(node$con), timeout = min(left, 5))
        if (!ready && !is.null(waiting)) {
          waiting()
          waiting <- NULL
        }
      }
    }
    # (a node of another kind cannot be waited on: it is read as it comes)
    msg <- if (socket) suspendInterrupts(recv(node)) else recv(node)
    if (identical(msg$tag, tag)) return(msg$value)
  }
}

# One fit's dealings with a cluster: the nodes, which of them have a call
# in flight or are lost, the keys of the shards the fit has put on the
# workers, a counter of evaluations and one of rounds.  The cluster is
# checked first: a worker that cannot load this version of Tevarin is
# refused before any data is sent.  A worker still busy with a call of an
# interrupted fit answers the probe once that call ends; if it is silent
# for long, the user is told what the wait may be.
clusterRun <- function(cl) {
  if (!inherits(cl, "cluster") || !length(cl))
    stop("'cluster' must be a cluster from the parallel package, such as ",
         "parallel::makeCluster(2)", call. = FALSE)
  run <- new.env(parent = emptyenv())
  run$cl <- cl
  run$pending <- run$lost <- logical(length(cl))
  run$keys <- character()
  run$count <- run$round <- 0L
  run$name <- basename(tempfile("compreg"))
  run$relay <- compact(workerCall)
  probe <- compact(probeWorker)
  environment(probe) <- globalenv()   # sent as it is, without this namespace
  clusterSend(run, probe, function(i) list(as.character(utils::packageVersion("Tevarin"))),
              direct = TRUE)
  clusterCollect(run, waiting = function(i)
    message(sprintf(paste("worker %d of %d has not answered for 5 s: it may still be running",
                          "a call of an interrupted fit, or one that never returns; if it",
                          "does not answer, interrupt and restart the cluster"),
                    i, length(cl))))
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
# It also frees what a fit that was interrupted before it could free its
# shards left in the worker's store: a worker serves one main process,
# whose fits follow each other, and this call comes after every call of
# the fits before.
probeWorker <- function(version) {
  tryCatch({
    found <- tryCatch(loadNamespace("Tevarin"), error = function(e) e)
    if (inherits(found, "error"))
      stop("it cannot load Tevarin (", conditionMessage(found), "); its libraries are ",
           paste(.libPaths(), collapse = ", "), call. = FALSE)
    have <- as.character(utils::packageVersion("Tevarin"))
    if (have != version)
      stop("it has Tevarin ", have, " where the main process has ", version, call. = FALSE)
    store <- get("workerShards", envir = asNamespace("Tevarin"))
    rm(list = ls(store, all.names = TRUE), envir = store)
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
  run$round <- run$round + 1L
  run$tag <- tag <- sprintf("%s:%d", run$name, run$round)
  for (i in run$nodes) {
    sent <- tryCatch({
      if (direct) nodeSend(cl[[i]], fun, argsFor(i), tag)
      else nodeSend(cl[[i]], run$relay, list(fun, argsFor(i)), tag)
      TRUE
    }, error = function(e) {
      run$failure[i] <- workerLost(e)
      FALSE
    })
    if (sent) run$pending[i] <- TRUE else run$lost[i] <- TRUE
  }
  invisible()
}

# `waiting(i)` is called if worker i is silent for long.
clusterCollect <- function(run, waiting = NULL) {
  cl <- run$cl
  n <- length(cl)
  nodes <- run$nodes
  failure <- run$failure
  out <- vector("list", n)
  for (i in nodes[run$pending[nodes]]) {
    r <- tryCatch(nodeReceive(cl[[i]], run$tag, waiting = if (!is.null(waiting)) function()
      waiting(i)), error = function(e) e)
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

# Frees the workers of every shard of the fit.  Never fails, and never
# keeps the user waiting on a worker that does not answer: after an
# interrupt some workers may still be computing a step, or be stuck in a
# call that never returns.  The call to free the shards is sent to every
# worker that is not lost (it queues behind what a worker is running) and
# the answers are awaited for half a second at most in that case, or until
# another interrupt; what comes later is dropped by the next fit's rounds.
# When no call was in flight, as at the end of a fit, every worker answers
# at once and all answers are read, so the cluster is left in step for
# any other use.
clusterRelease <- function(h) {
  run <- h$run
  run$settle <- NULL
  deadline <- if (any(run$pending & !run$lost)) proc.time()[[3L]] + 0.5 else Inf
  if (!length(run$keys)) return(invisible())
  keys <- run$keys
  run$keys <- character()
  tryCatch({
    clusterSend(run, "workerDrop", function(i) list(keys))
    for (i in run$nodes[run$pending[run$nodes]]) {
      r <- tryCatch(nodeReceive(run$cl[[i]], run$tag, deadline), error = function(e) e)
      if (inherits(r, "error")) run$lost[i] <- TRUE
      if (!inherits(r, "compregNoAnswer")) run$pending[i] <- FALSE
    }
  }, error = function(e) NULL, interrupt = function(e) NULL)
  invisible()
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

