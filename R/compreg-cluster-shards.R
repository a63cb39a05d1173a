# Fits of data that the workers of a cluster read themselves, and the
# methods of such a fit that need the rows it never holds.  The rounds and
# the workers' store are those of compreg-cluster-transport.R; the blocks
# on the workers are handled as in compreg-cluster.R.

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
