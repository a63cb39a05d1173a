# CMP regression on the workers of a local PSOCK cluster: the same fit as
# without one, from rows in memory or from shards the workers read, and
# failures that name the worker and leave the others clean.  Blocks of a
# few dozen rows (control$blockRows) give every worker several.

skip_if_not_installed("parallel")

# Sets a worker's library paths.  (.libPaths itself would be sent with
# its own environment and set only its copy; a function of the tests would
# take their environment along, and with it this package's namespace,
# which the worker would then load.)
setLibraries <- function(lib) .libPaths(lib)
environment(setLibraries) <- globalenv()

# A local cluster whose workers load the Tevarin of this process (under
# R CMD check that is the check's library, not the workers' default).
localCluster <- function(n) {
  cl <- parallel::makePSOCKcluster(n)
  parallel::clusterCall(cl, setLibraries, .libPaths())
  cl
}
cl <- localCluster(2L)

# What each worker of `cl` still holds of past fits.
leftOnWorkers <- function(cl)
  unlist(parallel::clusterCall(cl, function() length(ls(Tevarin:::workerShards))))

# 400 rows with a factor, a covariate of the dispersion, weights (some 0)
# and an offset.
clusterData <- local({
  set.seed(11)
  n <- 400L
  d <- data.frame(x = rnorm(n), g = factor(sample(c("a", "b", "c"), n, TRUE)),
                  expo = runif(n, 0.5, 2), w = sample(0:3, n, TRUE))
  d$y <- rnbinom(n, size = 3, mu = d$expo * exp(0.4 + 0.3 * d$x + 0.2 * (d$g == "b")))
  d
})

# The fit on a cluster against the fit without: the sums over the rows are
# added in the same order, so everything is the same to the last bit.
# Under valgrind (make valgrind) this process does R's long double sums in
# double precision while the workers, outside valgrind, do not: there the
# two fits agree to rounding only.
underValgrind <- nzchar(Sys.getenv("TEVARIN_UNDER_VALGRIND"))
expectSame <- function(object, expected, label) {
  if (underValgrind) expect_equal(object, expected, tolerance = 1e-10, label = label)
  else expect_identical(object, expected, label = label)
}
expectSameFit <- function(a, b, label) {
  expectSame(coef(a), coef(b), label = label)
  expectSame(logLik(a), logLik(b), label = label)
  expectSame(vcov(a), vcov(b), label = label)
  expectSame(a[c("converged", "iter", "boundary")], b[c("converged", "iter", "boundary")],
             label = label)
  # the score at the optimum is a sum that cancels to about 1e-10: under
  # valgrind its rounding is compared on the scale of the rows' scores
  if (underValgrind) expect_lt(max(abs(a$score - b$score)), 1e-8, label = label)
  else expect_identical(a$score, b$score, label = label)
}

test_that("a fit on two workers is the fit without a cluster", {
  d <- clusterData
  cases <- list(
    list(formula = y ~ x + g, formulaNu = ~ 1, param = "rate"),
    list(formula = y ~ x + g, formulaNu = ~ 1, param = "mean"),
    list(formula = y ~ x + g, formulaNu = ~ g, param = "rate"),
    list(formula = y ~ x, formulaNu = ~ x, param = "mean"),
    list(formula = y ~ x, formulaNu = ~ 0, param = "rate"))
  for (case in cases) {
    label <- paste(deparse1(case$formula), deparse1(case$formulaNu), case$param)
    # 300 rows of positive weight in blocks of 40: 4 blocks on worker 1, 4 on worker 2
    fit <- function(...) compreg(case$formula, case$formulaNu, data = d, weights = w,
                                 offset = log(expo), param = case$param,
                                 control = list(blockRows = 40), ...)
    plain <- fit()
    onCl <- fit(cluster = cl)
    expectSameFit(onCl, plain, label)
    # the rows' values come back from the workers in row order
    expectSame(fitted(onCl), fitted(plain), label = label)
    expectSame(residuals(onCl), residuals(plain), label = label)
    expectSame(anova(onCl), anova(plain), label = label)
  }
  # the boundary nu = 0 is reached on the cluster as without it
  set.seed(1)
  geo <- data.frame(x = rnorm(200))
  geo$y <- rnbinom(200, size = 0.5, mu = exp(1.5 + 0.3 * geo$x))
  ctrl <- list(blockRows = 30)
  expect_warning(plain <- compreg(y ~ x, data = geo, control = ctrl), "boundary")
  expect_warning(onCl <- compreg(y ~ x, data = geo, control = ctrl, cluster = cl), "boundary")
  expectSameFit(onCl, plain, "geometric boundary")
  # the rank comes from the workers' factors of their rows: the same
  # refusals as without a cluster, and nothing left behind
  for (f in list(y ~ x + I(2 * x), y ~ x + g + I(g == "a"))) {
    plainError <- tryCatch(compreg(f, data = d, weights = w), error = conditionMessage)
    expect_match(plainError, "not of full rank")
    expect_error(compreg(f, data = d, weights = w, control = list(blockRows = 40), cluster = cl),
                 plainError, fixed = TRUE)
  }
  expect_identical(leftOnWorkers(cl), c(0L, 0L))
  expect_identical(unlist(parallel::clusterCall(cl, function() 42)), c(42, 42))
  # shards that a fit interrupted more than once could not free are freed
  # by the next fit
  parallel::clusterCall(cl, function() assign("stale", 1:10, envir = Tevarin:::workerShards))
  compreg(y ~ x, data = d, cluster = cl)
  expect_identical(leftOnWorkers(cl), c(0L, 0L))
})

test_that("counts near 1e9 summed about their centres: the same fit on two workers", {
  # nu near 1e5: every row's sums are formed about its centre, and the rate
  # form's Newton system in coordinates pivoted on the first block's first row
  set.seed(9)
  d <- data.frame(y = 1e9 + rpois(200, 1e4))
  for (param in c("rate", "mean")) {
    fit <- function(...) compreg(y ~ 1, data = d, param = param, control = list(blockRows = 40),
                                 ...)
    plain <- fit()
    onCl <- fit(cluster = cl)
    expect_true(plain$converged, label = param)
    expectSameFit(onCl, plain, param)
  }
})

test_that("the workers get their rows bit for bit", {
  # each column as packed for a worker's rows and unpacked there: one
  # number, counts as integers, or as it is, but always the same bits
  # (identical() with num.eq = FALSE tells 0 from -0)
  n <- 40L
  columns <- list(
    ones = rep(1, n), zeros = rep(0, n), negativeZeros = rep(-0, n),
    mixedZeros = c(rep(0, n - 1L), -0), counts = as.double(rpois(n, 4)),
    countsWithNegativeZero = c(-0, as.double(rpois(n - 1L, 4))),
    largeCounts = c(2^31, rep(3, n - 1L)), justBelow = c(2^31 - 1, rep(0, n - 1L)),
    doubles = rnorm(n), constantOnSomeRows = c(rep(2, n / 2), rnorm(n / 2)))
  rowSets <- list(contiguous = 11:30, gaps = c(1L, 3L, 4L, 40L), one = 7L, none = integer())
  unpack <- Tevarin:::unpackColumn
  for (nm in names(columns)) for (rs in names(rowSets)) {
    v <- columns[[nm]]
    r <- rowSets[[rs]]
    for (counts in c(FALSE, TRUE)) {
      if (counts && any(v != trunc(v) | v < 0)) next
      got <- unpack(Tevarin:::columnPacker(v, counts = counts)(r))
      expect_true(identical(got, v[r], num.eq = FALSE), label = paste(nm, rs, counts))
    }
    # as a column of a matrix with row names, which stay behind
    A <- cbind(a = rnorm(n), b = v)
    rownames(A) <- paste0("row", seq_len(n))
    expected <- A[r, , drop = FALSE]
    rownames(expected) <- NULL
    got <- Tevarin:::unpackMatrix(Tevarin:::matrixPacker(A)(r))
    expect_true(identical(got, expected, num.eq = FALSE), label = paste("matrix", nm, rs))
  }
  # the rows of the first block that each worker holds
  cases <- list(list(counts = c(100L, 300L), size = 65536, need = c(100L, 300L)),
                list(counts = c(70000L, 5L), size = 65536, need = c(65536L, 0L)),
                list(counts = c(0L, 10L, 70L), size = 50, need = c(0L, 10L, 40L)),
                list(counts = c(50L, 50L), size = 50, need = c(50L, 0L)))
  for (case in cases)
    expect_identical(Tevarin:::headCounts(case$counts, case$size), case$need)
})

test_that("large fits on two workers are the fits without a cluster", {
  # 33000 rows in blocks of 5000 (4 on worker 1, 3 on worker 2): the
  # single-dispersion fit starts from its sample of every 4th row, taken
  # from the rows at hand as the workers' blocks would give it.  6000 rows in blocks of 5000 (one on each
  # worker): the mean form's first guesses of the rates come from a grid,
  # whose points each worker solves for its own blocks, and the short last
  # block, whose 1000 rows cover as many points of the grid as the first
  # block's 5000, must not take them on one worker because the first block
  # left them in the cache and not on the other.
  set.seed(8)
  simulated <- function(x) {
    d <- data.frame(x = x)
    d$y <- qcomp(runif(length(x)), exp(0.5 + 0.4 * x), 1.5, maxTerm = Inf, method = "logspace")
    d
  }
  # With a covariate of the dispersion the sample is taken from the blocks
  # as the fit maps them to a single dispersion.
  # 20000 rows at nu = 0.2 whose first half lies where the grid of the
  # linear predictor is too coarse for the sums and whose second half does
  # not: the second worker's blocks must take the grid as they do after the
  # first worker's blocks without a cluster.
  coarse <- local({
    x <- c(rnorm(10000, 1, 0.1), rnorm(10000, -1, 0.1))
    data.frame(x = x, y = qcomp(runif(20000), exp(-1 + 1.6 * x), 0.2, maxTerm = Inf,
                                method = "logspace"))
  })
  cases <- list(list(d = simulated(rnorm(33000)), param = c("rate", "mean"), nu = ~ 1),
                list(d = coarse, param = "rate", nu = ~ 1),
                list(d = simulated(rnorm(33000)), param = "rate", nu = ~ x),
                list(d = simulated(runif(6000, -1, 1)), param = "mean", nu = ~ 1))
  for (case in cases) for (param in case$param) {
    label <- paste(nrow(case$d), "rows,", param, deparse1(case$nu))
    fit <- function(...) compreg(y ~ x, case$nu, data = case$d, param = param,
                                 control = list(blockRows = 5000), ...)
    plain <- fit()
    onCl <- fit(cluster = cl)
    expectSameFit(onCl, plain, label)
    expectSame(fitted(onCl), fitted(plain), label = label)
  }
  expect_identical(leftOnWorkers(cl), c(0L, 0L))
})

test_that("each worker holds a contiguous run of whole blocks of the kept rows", {
  # 8 rows, the 4th of weight 0, in blocks of 2: the 7 kept rows make 4
  # blocks, 2 for each worker; counts 10, 20, ... tell the rows apart
  y <- c(10, 20, 30, 40, 50, 60, 70, 80)
  w <- c(1, 1, 1, 0, 1, 1, 1, 1)
  X <- cbind(1, seq_along(y))
  held <- function(h) parallel::clusterCall(cl, function(key)
    lapply(get(key, Tevarin:::workerShards)$blocks, `[[`, "y"), h$key)
  h <- Tevarin:::clusterShards(cl, X, X[, 1L, drop = FALSE], y, w, rep(0, 8L), w > 0, 2)
  Tevarin:::clusterSettle(h$run)
  expect_identical(held(h), list(list(c(10, 20), c(30, 50)), list(c(60, 70), 80)))
  expect_identical(h$first$y, c(10, 20))
  # fewer blocks than workers: the first worker holds none
  h1 <- Tevarin:::clusterShards(cl, X, X[, 1L, drop = FALSE], y, w, rep(0, 8L), w > 0, 10)
  Tevarin:::clusterSettle(h1$run)
  expect_identical(held(h1), list(list(), list(c(10, 20, 30, 50, 60, 70, 80))))
  Tevarin:::clusterRelease(h)
  Tevarin:::clusterRelease(h1)
  expect_identical(leftOnWorkers(cl), c(0L, 0L))
})

# Workers read their rows from the data exported to them.
parallel::clusterExport(cl, "clusterData", envir = environment())

test_that("a fit from shards is the fit of the same rows in memory", {
  d <- clusterData
  # worker 1 sees no level "c" and worker 2 no level "a", and worker 2
  # holds the factor as text: the union of the levels is used on both
  halves <- function(i, n) {
    d <- clusterData
    part <- if (i == 1L) d[d$g != "c", ] else d[d$g != "a", ]
    part <- part[if (i == 1L) part$x < 0 else part$x >= 0, ]
    if (i == 2L) part$g <- as.character(part$g)
    part
  }
  same <- rbind(halves(1L, 2L), halves(2L, 2L))
  same$g <- factor(same$g)
  newd <- data.frame(x = c(-1, 0, 1), g = c("a", "b", "c"), expo = 1)
  # worker 1's kept rows make one whole block: the blocks, and so the
  # sums, are those of the rows in memory
  ctrl <- list(blockRows = sum(halves(1L, 2L)$w > 0))
  for (param in c("rate", "mean")) {
    plain <- compreg(y ~ x + g, ~ g, data = same, weights = w, offset = log(expo),
                     param = param, control = ctrl)
    # weights as a column name, the offset as an expression in each shard
    fromShards <- compreg(y ~ x + g, ~ g, data = NULL, weights = "w", offset = log(expo),
                          param = param, control = ctrl, cluster = cl, shards = halves)
    expectSameFit(fromShards, plain, param)
    expect_s3_class(fromShards, "compreg")
    expect_identical(nobs(fromShards), nobs(plain))
    expect_identical(df.residual(fromShards), df.residual(plain))
    expect_equal(summary(fromShards)$coefficients, summary(plain)$coefficients,
                 tolerance = 1e-8)
    expect_equal(AIC(fromShards), AIC(plain), tolerance = 1e-12)
    expect_equal(anova(fromShards), anova(plain), tolerance = 1e-9)
    expect_equal(confint(fromShards), confint(plain), tolerance = 1e-8)
    for (type in c("link", "response", "nu"))
      expect_equal(predict(fromShards, newd, type = type, se.fit = TRUE),
                   predict(plain, newd, type = type, se.fit = TRUE), tolerance = 1e-8,
                   label = paste(param, type))
    # nested fits from the same shards compare as in memory
    smaller <- compreg(y ~ x, ~ g, data = NULL, weights = "w", offset = log(expo),
                       param = param, control = ctrl, cluster = cl, shards = halves)
    expect_equal(anova(smaller, fromShards),
                 anova(compreg(y ~ x, ~ g, data = same, weights = w, offset = log(expo),
                               param = param, control = ctrl), plain), tolerance = 1e-12)
  }
  # with blocks cut otherwise only the grouping of the sums differs
  regrouped <- compreg(y ~ x + g, ~ g, data = NULL, weights = "w", offset = log(expo),
                       cluster = cl, shards = halves)
  inMemory <- compreg(y ~ x + g, ~ g, data = same, weights = w, offset = log(expo))
  expect_equal(coef(regrouped), coef(inMemory), tolerance = 1e-7)
  expect_equal(logLik(regrouped), logLik(inMemory), tolerance = 1e-12)
  # a subset evaluated in each shard, and a worker whose shard is empty
  firstOnly <- function(i, n) if (i == 1L) clusterData else clusterData[0L, ]
  fromShards <- compreg(y ~ x + g, data = NULL, subset = x > -1, cluster = cl,
                        shards = firstOnly)
  expectSameFit(fromShards, compreg(y ~ x + g, data = d, subset = x > -1), "empty shard")
  expect_identical(nobs(fromShards), sum(d$x > -1))
  # fits from different rows are not nested
  expect_error(anova(compreg(y ~ x, data = NULL, cluster = cl, shards = halves), fromShards),
               "same responses")
  expect_identical(leftOnWorkers(cl), c(0L, 0L))
})

test_that("a fit from shards says which methods need its rows", {
  half <- function(i, n) Tevarin::freight[if (i == 1L) 1:5 else 6:10, ]
  fit <- compreg(broken ~ transfers, data = NULL, cluster = cl, shards = half)
  needRows <- list(
    fitted = function() fitted(fit),
    residuals = function() residuals(fit),
    plot = function() plot(fit),
    predict = function() predict(fit),
    deviance = function() deviance(fit),
    weights = function() weights(fit),
    simulate = function() simulate(fit, 1),
    hatvalues = function() hatvalues(fit),
    cooks.distance = function() cooks.distance(fit),
    model.matrix = function() model.matrix(fit),
    model.frame = function() model.frame(fit),
    profile = function() confint(fit, method = "profile"))
  for (name in names(needRows))
    expect_error(needRows[[name]](), "needs the rows of the data", label = name)
  expect_output(print(fit), "nu = 5.78")
  expect_equal(unname(predict(fit, freight, type = "response")),
               unname(fitted(compreg(broken ~ transfers, data = freight))), tolerance = 1e-10)
})

test_that("shards whose data cannot make one model are refused, naming the worker", {
  withNegative <- function(i, n) {
    d <- clusterData[(i - 1L) * 200L + 1:200, ]
    if (i == 2L) d$y[5] <- -1
    d
  }
  numericThere <- function(i, n) {
    d <- clusterData[(i - 1L) * 200L + 1:200, ]
    if (i == 2L) d$g <- as.numeric(d$g)
    d
  }
  allRows <- function(i, n) clusterData
  cases <- list(
    list(formula = y ~ x, shards = withNegative, error = "^worker 2 of 2: the response must not be negative"),
    list(formula = y ~ x + g, shards = numericThere, error = "^worker 2 of 2: its model matrices have the columns"),
    list(formula = y ~ poly(x, 2), shards = allRows, error = "^worker 1 of 2: the terms poly\\(x, 2\\) depend on all the data"),
    list(formula = y ~ x + I(2 * x), shards = allRows, error = "not of full rank: I\\(2 \\* x\\)"),
    list(formula = y ~ x, shards = function(i, n) if (i == 2L) stop("no file part2.csv") else clusterData,
         error = "^worker 2 of 2: no file part2.csv$"),
    list(formula = y ~ x, shards = function(i, n) as.matrix(clusterData),
         error = "^worker 1 of 2: shards\\(1, 2\\) returned an object of class matrix"))
  for (case in cases)
    expect_error(compreg(case$formula, data = NULL, cluster = cl, shards = case$shards),
                 case$error, label = case$error)
  # the refusals of the arguments themselves
  expect_error(compreg(y ~ x, data = clusterData, cluster = cl, shards = allRows),
               "'data' must be NULL")
  expect_error(compreg(y ~ x, data = NULL, shards = allRows), "needs a 'cluster'")
  expect_error(compreg(y ~ x, data = clusterData, cluster = list(1)), "must be a cluster")
  # none of this leaves anything on the workers, which still answer right
  expect_identical(leftOnWorkers(cl), c(0L, 0L))
  expect_identical(unlist(parallel::clusterCall(cl, function() 42)), c(42, 42))
})

test_that("a worker that dies stops the fit with its name, the others left clean", {
  cl2 <- localCluster(2L)
  on.exit({
    try(parallel::stopCluster(cl2), silent = TRUE)
    for (node in cl2) try(close(node$con), silent = TRUE)
  })
  parallel::clusterExport(cl2, "clusterData", envir = environment())
  dies <- function(i, n) if (i == 2L) quit(save = "no") else clusterData
  expect_error(compreg(y ~ x, data = NULL, cluster = cl2, shards = dies),
               "^worker 2 of 2: the connection to it failed")
  # worker 1 answers its next call, not a stale one, and holds nothing
  expect_identical(leftOnWorkers(cl2[1L]), 0L)
  expect_identical(parallel::clusterCall(cl2[1L], function() "fresh"), list("fresh"))
  # a cluster with a lost worker is refused at once
  expect_error(compreg(y ~ x, data = clusterData, cluster = cl2), "^worker 2 of 2:")
})

test_that("a worker that fails while taking its rows leaves the others clean", {
  cl2 <- localCluster(2L)
  on.exit(parallel::stopCluster(cl2))
  # worker 2 cannot cut its rows into blocks (as when it runs out of memory)
  parallel::clusterCall(cl2[2L], function() {
    ns <- asNamespace("Tevarin")
    unlockBinding("makeShards", ns)
    assign("makeShards", function(...) stop("cannot allocate the blocks"), envir = ns)
  })
  expect_error(compreg(y ~ x, data = clusterData, control = list(blockRows = 40), cluster = cl2),
               "^worker 2 of 2: cannot allocate the blocks$")
  # worker 1 had taken its rows: they are gone, and it answers its next call
  expect_identical(leftOnWorkers(cl2[1L]), 0L)
  expect_identical(parallel::clusterCall(cl2, function() "fresh"), list("fresh", "fresh"))
})

test_that("an interrupted fit leaves the cluster fit for the next one", {
  # A child session fits on its own two workers and is interrupted (SIGINT,
  # as Ctrl-C sends it) while the workers cannot answer: each is held in a
  # call until this test creates the file 'go'.  Control must come back
  # while they are held, and once they are let go, the answers of the
  # interrupted fit, which then arrive, must not be read by the next fit on
  # the same cluster, which is the fit without a cluster to the last bit.
  skip_on_cran()
  skip_on_os("windows")
  holdCode <- c(
    "hold <- function() {",
    "  file.create(file.path(childDir, paste0('held-', Sys.getpid())))",
    "  while (!file.exists(file.path(childDir, 'go'))) Sys.sleep(0.02)",
    "}")
  cases <- list(
    # interrupted twice in a step of the fit of rows in memory, both
    # workers held in the step
    list(name = "two interrupts in a step", interrupts = 2L, held = 2L, code = c(
      "invisible(parallel::clusterCall(cl, function(hold) {",
      "  ns <- asNamespace('Tevarin')",
      "  sums <- ns$workerSums",
      "  unlockBinding('workerSums', ns)",
      "  assign('workerSums', function(...) { hold(); sums(...) }, envir = ns)",
      "}, hold))",
      "ctrl <- list(blockRows = 40)",
      "plain <- compreg(y ~ x, data = d, control = ctrl)",
      "fit <- function() compreg(y ~ x, data = d, control = ctrl, cluster = cl)")),
    # interrupted once while worker 2 is stuck reading its shard, from
    # which it does not return until it is let go
    list(name = "a worker stuck in its shards function", interrupts = 1L, held = 1L, code = c(
      "parallel::clusterExport(cl, c('d', 'hold'))",
      "shards <- function(i, n) { if (i == 2L) { hold(); d[0L, ] } else d }",
      "plain <- compreg(y ~ x, data = d)",
      "fit <- function() compreg(y ~ x, data = NULL, cluster = cl, shards = shards)")))
  for (case in cases) {
    child <- startChild(c(
      "suppressPackageStartupMessages(library(Tevarin))",
      "cl <- parallel::makePSOCKcluster(2L)",
      "invisible(parallel::clusterCall(cl, function(lib) .libPaths(lib), .libPaths()))",
      "parallel::clusterExport(cl, 'childDir')",
      "set.seed(3); d <- data.frame(x = rnorm(400)); d$y <- rpois(400, exp(1 + 0.3 * d$x))",
      holdCode, case$code,
      "writeLines(as.character(Sys.getpid()), file.path(childDir, 'pid'))",
      "outcome <- tryCatch({ fit(); 'completed' }, interrupt = function(e) 'interrupted')",
      "saveRDS(outcome, file.path(childDir, 'back.rds'))",
      "tryCatch(Sys.sleep(1), interrupt = function(e) NULL)",
      "again <- tryCatch(fit(), error = conditionMessage)",
      "same <- inherits(again, 'compreg') && identical(coef(again), coef(plain)) &&",
      "  identical(logLik(again), logLik(plain)) && identical(vcov(again), vcov(plain))",
      "left <- unlist(parallel::clusterCall(cl, function() length(ls(Tevarin:::workerShards))))",
      "fresh <- unlist(parallel::clusterCall(cl, function() 'fresh'))",
      "parallel::stopCluster(cl)",
      "saveRDS(list(again = if (is.character(again)) again else 'a fit', same = same,",
      "             left = left, fresh = fresh), file.path(childDir, 'result.rds'))"))
    label <- case$name
    held <- function() length(list.files(child$dir, "^held-"))
    deadline <- Sys.time() + 60
    while (held() < case$held && Sys.time() < deadline) Sys.sleep(0.02)
    expect_identical(held(), case$held, label = paste(label, ": the workers are held"))
    pid <- as.integer(readLines(file.path(child$dir, "pid")))
    Sys.sleep(0.2)  # the main process waits for the held workers
    sent <- unclass(Sys.time())
    for (k in seq_len(case$interrupts)) {
      tools::pskill(pid, tools::SIGINT)
      Sys.sleep(0.1)
    }
    # back while the workers are still held, that is, without waiting for them
    back <- waitForFile(file.path(child$dir, "back.rds"), 10)
    backAt <- unclass(Sys.time())
    file.create(file.path(child$dir, "go"))
    done <- waitForFile(file.path(child$dir, "result.rds"), 60)
    if (!done) tools::pskill(pid, tools::SIGKILL)
    expect_true(back, label = paste(label, ": control came back while the workers were held"))
    expect_true(done, label = paste(label, ": the child ended"))
    if (!done) next
    Sys.sleep(0.1)  # let saveRDS finish writing
    expect_identical(readRDS(file.path(child$dir, "back.rds")), "interrupted", label = label)
    r <- readRDS(file.path(child$dir, "result.rds"))
    expect_identical(r$again, "a fit", label = paste(label, ": the next fit"))
    expect_true(r$same, label = paste(label, ": the next fit is the fit without a cluster"))
    expect_identical(r$left, c(0L, 0L), label = paste(label, ": nothing left on the workers"))
    expect_identical(r$fresh, c("fresh", "fresh"), label = paste(label, ": in step afterwards"))
    if (back) cat(sprintf("\n  %s: control back %.2f s after the first SIGINT\n", label,
                          backAt - sent))
  }
})

test_that("workers that cannot load the package are refused before any work", {
  skip_if(nzchar(system.file(package = "Tevarin", lib.loc = .Library)),
          "Tevarin is installed in R's own library, which every worker sees")
  bare <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(bare))
  parallel::clusterCall(bare, setLibraries, .Library)
  expect_error(compreg(y ~ x, data = clusterData, cluster = bare),
               "^worker 1 of 1: it cannot load Tevarin")
  # nothing was sent: the worker still has not loaded the package
  expect_false(parallel::clusterCall(bare, isNamespaceLoaded, "Tevarin")[[1L]])
})

parallel::stopCluster(cl)
