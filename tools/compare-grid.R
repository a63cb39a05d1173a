# Comparison grid: every native entry point and every exported function of
# the installed Tevarin, over a fixed grid of arguments, recorded so that two
# builds can be compared bit for bit.
#
#   Rscript tools/compare-grid.R run OUT.rds
#       evaluates the grid with the Tevarin found on R_LIBS and saves, for
#       every call, its value, its warnings and its error message (if any);
#   Rscript tools/compare-grid.R compare BEFORE.rds AFTER.rds
#       compares two such files record by record with identical() on the
#       bits (num.eq = FALSE, single.NA = FALSE: -0 differs from +0, NA from
#       NaN), prints the number of values compared and every difference, and
#       exits with status 1 if there is one.
#
# The grid covers the entry points of the direct method (Tevarin_Z, _Y, _W,
# _dcomp, _pcomp, _rcomp, _qcomp, _ecomp, _vcomp, _elogfact, _tailcomp) and
# of the log-space method (Tevarin_logZ, _logY, _logW, _moments, _dcompLog,
# _pcompLog, _rcompLog, _qcompLog), each on every (lam, nu) pair alone and
# on the whole grid at once, with recycled, empty, NA/NaN/+-Inf/+-0,
# large-maxTerm and error cases and arguments of the wrong type; and the R
# functions with both methods.  Draws are taken after set.seed(1), and the
# next uniform after them is recorded too, so that a change in the number of
# uniforms a call takes shows.  It runs in a few seconds.
#
# Example, before and after a change:
#   R_LIBS=/path/to/old-lib Rscript tools/compare-grid.R run before.rds
#   R_LIBS=/path/to/new-lib Rscript tools/compare-grid.R run after.rds
#   Rscript tools/compare-grid.R compare before.rds after.rds

args <- commandArgs(trailingOnly = TRUE)
usage <- "usage: compare-grid.R run OUT.rds | compare BEFORE.rds AFTER.rds"
if (length(args) < 2L) stop(usage, call. = FALSE)

# A call's outcome: its value (or NULL), its warnings and its error.
capture <- function(expr) {
  warnings <- character(0)
  error <- NA_character_
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) {
      error <<- conditionMessage(e)
      NULL
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings, error = error)
}

runGrid <- function(out) {
  suppressPackageStartupMessages(library(Tevarin))
  store <- new.env()  # an environment, not a growing list: no copy per record
  keys <- character(0)
  # Records are keyed by their position and a label, so that two runs of this
  # script line up even where two labels print alike (-0 and +0).
  record <- function(label, expr) {
    set.seed(1)
    t0 <- proc.time()[[3]]
    r <- capture(expr)
    if (nzchar(Sys.getenv("GRID_TIMES")) && proc.time()[[3]] - t0 > 0.05)
      cat(sprintf("%.2f s  %s\n", proc.time()[[3]] - t0, label))
    r$nextUniform <- runif(1)
    key <- sprintf("%05d %s", length(keys) + 1L, label)
    keys <<- c(keys, key)
    assign(key, r, envir = store)
  }
  native <- function(symbol, ...) .Call(symbol, ..., PACKAGE = "Tevarin")
  show <- function(v) paste(format(v, digits = 17), collapse = ",")

  lams <- c(0, -0, 1e-200, 0.3, 1, 2.5, 10, 100, 1e3, Inf, NA, NaN, -1, -Inf)
  nus <- c(0, -0, 1e-3, 0.3, 1, 2, 10, Inf, NA, NaN, -1)
  grid <- expand.grid(lam = lams, nu = nus)
  valid <- !(grid$lam < 0 | grid$nu < 0) | is.na(grid$lam < 0 | grid$nu < 0)
  directMax <- c(-1L, 0L, 1L, 5L, 100L, 170L, 171L, 172L, 500L, 3000L)
  logMax <- c(-1, 0, 0.5, 1, 5, 100, 171, 500, 3000, 20000, Inf, NaN)
  counts <- c(-1L, NA, 0L, 1L, 2L, 7L, 50L, 170L, 171L, 172L, 999L, 5000L, 2147483647L)
  # a lower tail walks up to its limit, maxTerm or not: no limit of 2^31 there
  limits <- counts[-length(counts)]
  probs <- c(0, -0, 1e-300, 1e-10, 0.1, 0.5, 0.9, 1 - 1e-12, 1, 1.5, -0.5, NA, NaN, Inf, -Inf)
  logProbs <- c(-Inf, -800, -50, -1, -1e-12, 0, -0, 0.5, NA, NaN, Inf)

  series <- c("Tevarin_Z", "Tevarin_Y", "Tevarin_W", "Tevarin_ecomp", "Tevarin_vcomp",
              "Tevarin_elogfact", "Tevarin_tailcomp")
  logSeries <- c("Tevarin_logZ", "Tevarin_logY", "Tevarin_logW", "Tevarin_moments")
  methods <- list(
    direct = list(series = series, mass = "Tevarin_dcomp", tail = "Tevarin_pcomp",
                  quantile = "Tevarin_qcomp", draw = "Tevarin_rcomp", maxTerms = directMax),
    logspace = list(series = logSeries, mass = "Tevarin_dcompLog", tail = "Tevarin_pcompLog",
                    quantile = "Tevarin_qcompLog", draw = "Tevarin_rcompLog",
                    maxTerms = logMax))

  for (method in names(methods)) {
    m <- methods[[method]]
    for (mt in m$maxTerms) {
      mtLabel <- paste0("maxTerm=", show(mt))
      # every pair alone (an error in one pair does not hide the others), then
      # the valid ones at once, then recycled and empty arguments
      for (i in seq_len(nrow(grid))) {
        lam <- grid$lam[i]
        nu <- grid$nu[i]
        pl <- paste0("lam=", show(lam), " nu=", show(nu), " ", mtLabel)
        for (s in m$series) record(paste(s, pl), native(s, lam, nu, mt))
        record(paste(m$mass, pl), native(m$mass, counts, lam, nu, mt, FALSE))
        for (lt in c(TRUE, FALSE)) {
          record(paste(m$tail, pl, lt), native(m$tail, limits, lam, nu, mt, lt, FALSE))
          record(paste(m$quantile, pl, lt), native(m$quantile, probs, lam, nu, mt, lt, FALSE))
          record(paste(m$quantile, pl, lt, "log"),
                 native(m$quantile, logProbs, lam, nu, mt, lt, TRUE))
        }
        if (is.finite(mt) && mt <= 500)
          record(paste(m$draw, pl), native(m$draw, 25L, lam, nu, mt))
      }
      lv <- grid$lam[valid]
      nv <- grid$nu[valid]
      ok <- function(label, expr) record(paste(label, mtLabel), expr)
      for (s in m$series) {
        ok(paste(s, "whole grid"), native(s, lv, nv, mt))
        ok(paste(s, "recycled 3x2"), native(s, c(0.5, 2, 7), c(0.8, 1.5), mt))
        ok(paste(s, "recycled 2x5"), native(s, c(3, 0.2), c(1, 2, 0.5, 1, 3), mt))
        ok(paste(s, "empty lam"), native(s, numeric(0), 1, mt))
        ok(paste(s, "empty nu"), native(s, 1, numeric(0), mt))
        ok(paste(s, "bad lam"), native(s, c(1, -2), c(1, -1), mt))
        ok(paste(s, "bad nu"), native(s, c(1, 2), c(1, -1), mt))
      }
      nx <- length(counts)
      ok(paste(m$mass, "whole grid"), native(m$mass, rep_len(counts, length(lv)), lv, nv, mt, TRUE))
      ok(paste(m$mass, "shared pairs"),
         native(m$mass, 0:40, rep(c(2, 5), 21), rep(c(1, 1, 0.7), 14)[1:41], mt, FALSE))
      ok(paste(m$mass, "recycled x"), native(m$mass, 3L, c(1, 2, 3), c(1, 2), mt, TRUE))
      ok(paste(m$mass, "empty x"), native(m$mass, integer(0), c(1, 2), 1, mt, FALSE))
      ok(paste(m$mass, "empty nu"), native(m$mass, 1:3, 1, numeric(0), mt, FALSE))
      ok(paste(m$mass, "bad lam"), native(m$mass, 1:3, -1, 1, mt, FALSE))
      ok(paste(m$mass, "NA flag"), native(m$mass, 1:3, 2, 1, mt, NA))
      for (lt in c(TRUE, FALSE)) for (lg in c(TRUE, FALSE)) {
        fl <- paste("lower", lt, "log", lg)
        ok(paste(m$tail, "whole grid", fl),
           native(m$tail, rep_len(limits, length(lv)), lv, nv, mt, lt, lg))
        ok(paste(m$tail, "shared pairs", fl),
           native(m$tail, c(0:40, 40:0), rep(c(2, 5), 41), c(1, 0.7), mt, lt, lg))
        ok(paste(m$tail, "recycled q", fl), native(m$tail, c(2L, 9L), c(1, 2, 3, 4), 1.2, mt, lt, lg))
        ok(paste(m$quantile, "whole grid", fl),
           native(m$quantile, rep_len(if (lg) logProbs else probs, length(lv)), lv, nv, mt, lt, lg))
        ok(paste(m$quantile, "shared pairs", fl),
           native(m$quantile, if (lg) log(seq(0, 1, 0.05)) else seq(0, 1, 0.05),
                  c(2, 5, 2), c(1, 0.7), mt, lt, lg))
        ok(paste(m$quantile, "recycled p", fl),
           native(m$quantile, if (lg) -0.5 else 0.5, c(1, 2, 3, 4), 1.2, mt, lt, lg))
      }
      ok(paste(m$tail, "empty q"), native(m$tail, integer(0), 1, 1, mt, TRUE, FALSE))
      ok(paste(m$tail, "bad nu"), native(m$tail, 1:3, 1, c(1, -1), mt, TRUE, FALSE))
      ok(paste(m$quantile, "empty p"), native(m$quantile, numeric(0), 1, 1, mt, TRUE, FALSE))
      ok(paste(m$quantile, "empty lam"), native(m$quantile, 0.5, numeric(0), 1, mt, TRUE, FALSE))
      ok(paste(m$quantile, "bad lam"), native(m$quantile, 0.5, c(1, -1), 1, mt, TRUE, FALSE))
      if (is.finite(mt) && mt <= 500) {
        for (n in list(0L, 1L, 1000L, -1L, NA_integer_, 2.9, "a", 1:2))
          ok(paste(m$draw, "n =", show(n)), native(m$draw, n, 3, 1.2, mt))
        ok(paste(m$draw, "bad lam"), native(m$draw, 10L, -3, 1.2, mt))
        ok(paste(m$draw, "two lam"), native(m$draw, 10L, c(3, 4), 1.2, mt))
      }
    }
  }

  # maxTerm far out, on pairs whose series settle or repeat early
  farPairs <- list(c(0.5, 1), c(2.5, 1), c(100, 2), c(0.5, 0), c(-0, 0), c(1, 0),
                   c(-0, 1), c(Inf, 0.5), c(NaN, 1), c(3, NaN), c(NA, 1), c(2, Inf))
  for (mt in c(100000L, 2147483647L)) {
    for (pr in farPairs) {
      pl <- paste0("far lam=", show(pr[1]), " nu=", show(pr[2]), " maxTerm=", mt)
      if (pr[1] == 1 && pr[2] == 0 && mt > 100000L) next  # 2^31 terms that all count
      for (s in series) record(paste(s, pl), native(s, pr[1], pr[2], mt))
      record(paste("Tevarin_dcomp", pl), native("Tevarin_dcomp", counts, pr[1], pr[2], mt, FALSE))
      record(paste("Tevarin_pcomp", pl),
             native("Tevarin_pcomp", limits, pr[1], pr[2], mt,
                    TRUE, FALSE))
      record(paste("Tevarin_qcomp", pl),
             native("Tevarin_qcomp", probs, pr[1], pr[2], mt, TRUE, FALSE))
    }
  }
  for (pr in list(c(0.5, 1), c(1e3, 1), c(0.9, 0), c(1e-200, 0.3), c(5, 1e-3))) {
    pl <- paste0("far lam=", show(pr[1]), " nu=", show(pr[2]))
    # at nu = 1e-3 the terms rise up to maxTerm: 1e6 terms, not 2^31
    for (mt in if (pr[2] < 0.1) c(1e6, Inf) else c(1e6, 2147483647, Inf)) {
      ml <- paste(pl, "maxTerm", show(mt))
      for (s in logSeries) record(paste(s, ml), native(s, pr[1], pr[2], mt))
      record(paste("Tevarin_dcompLog", ml),
             native("Tevarin_dcompLog", counts, pr[1], pr[2], mt, TRUE))
      for (lt in c(TRUE, FALSE)) {
        record(paste("Tevarin_pcompLog", ml, lt),
               native("Tevarin_pcompLog", counts, pr[1], pr[2], mt, lt, TRUE))
        record(paste("Tevarin_qcompLog", ml, lt),
               native("Tevarin_qcompLog", logProbs, pr[1], pr[2], mt, lt, TRUE))
      }
      record(paste("Tevarin_rcompLog", ml), native("Tevarin_rcompLog", 200L, pr[1], pr[2], mt))
    }
  }
  # series that refuse maxTerm = Inf
  for (pr in list(c(1, 0), c(2, 0), c(1e300, 1e-3))) {
    pl <- paste0("refused lam=", show(pr[1]), " nu=", show(pr[2]))
    for (s in c(logSeries, "Tevarin_dcompLog", "Tevarin_pcompLog", "Tevarin_qcompLog")) {
      a <- switch(s, Tevarin_dcompLog = list(1:3), Tevarin_pcompLog = list(1:3),
                  Tevarin_qcompLog = list(0.5), list())
      tail <- switch(s, Tevarin_dcompLog = list(FALSE), Tevarin_pcompLog = list(TRUE, FALSE),
                     Tevarin_qcompLog = list(TRUE, FALSE), list())
      record(paste(s, pl), do.call(native, c(list(s), a, list(c(0.5, pr[1]), pr[2], Inf), tail)))
    }
    record(paste("Tevarin_rcompLog", pl), native("Tevarin_rcompLog", 3L, pr[1], pr[2], Inf))
  }

  # arguments of the wrong type or shape, as the entry frame converts them
  odd <- list(chr = "a", lst = list(1), two = c(1L, 2L), none = integer(0), lgl = TRUE,
              cplx = 2+0i, raw = as.raw(3), dbl = 2.7, na = NA, big = 3e9, fun = sum)
  for (nm in names(odd)) {
    v <- odd[[nm]]
    record(paste("odd Z lam", nm), native("Tevarin_Z", v, 1, 10L))
    record(paste("odd Z maxTerm", nm), native("Tevarin_Z", 1, 1, v))
    record(paste("odd logZ maxTerm", nm), native("Tevarin_logZ", 1, 1, v))
    record(paste("odd dcomp x", nm), native("Tevarin_dcomp", v, 2, 1, 10L, FALSE))
    record(paste("odd dcomp log", nm), native("Tevarin_dcomp", 1:2, 2, 1, 10L, v))
    record(paste("odd pcomp lower", nm), native("Tevarin_pcomp", 1:2, 2, 1, 10L, v, FALSE))
    record(paste("odd qcomp p", nm), native("Tevarin_qcomp", v, 2, 1, 10L, TRUE, FALSE))
    record(paste("odd qcompLog p", nm), native("Tevarin_qcompLog", v, 2, 1, 10, TRUE, FALSE))
    record(paste("odd rcomp nu", nm), native("Tevarin_rcomp", 3L, 2, v, 10L))
    record(paste("odd moments nu", nm), native("Tevarin_moments", 2, v, 10))
  }
  record("several bad arguments", native("Tevarin_pcomp", "q", "lam", 1, "m", TRUE, FALSE))

  # the R functions with both methods
  rl <- c(0, 1e-200, 0.5, 3, 40, 300, Inf, NA, NaN)
  rn <- c(0, 0.5, 1, 2.5, NA, Inf)
  rg <- expand.grid(lam = rl, nu = rn)
  xs <- c(-2, 0, 1, 2.5, 10, 300, 2^31, Inf, NA, NaN)
  for (method in c("direct", "logspace")) {
    for (mt in list(0L, 20L, 100L, 171L, 400, 1e4, Inf)) {
      if (method == "direct" && is.infinite(mt)) mt <- 1e4
      fl <- paste(method, "maxTerm", show(mt))
      for (f in c("zcomp", "ycomp", "wcomp")) for (lg in c(FALSE, TRUE))
        record(paste(f, fl, lg), get(f)(rg$lam, rg$nu, mt, method = method, log = lg))
      for (f in c("ecomp", "vcomp", "elogfact", "tailcomp")) {
        record(paste(f, fl), get(f)(rg$lam, rg$nu, mt, method = method))
        record(paste(f, fl, "one pair"), get(f)(2, 0.8, mt, method = method))
      }
      for (lg in c(FALSE, TRUE)) {
        record(paste("dcomp", fl, lg), dcomp(rep_len(xs, nrow(rg)), rg$lam, rg$nu, mt, lg, method))
        record(paste("dcomp shared", fl, lg), dcomp(xs, 3, 1.1, mt, lg, method))
        for (lt in c(TRUE, FALSE)) {
          record(paste("pcomp", fl, lt, lg),
                 pcomp(rep_len(xs, nrow(rg)), rg$lam, rg$nu, mt, lt, lg, method))
          ps <- if (lg) logProbs else probs
          record(paste("qcomp", fl, lt, lg),
                 qcomp(rep_len(ps, nrow(rg)), rg$lam, rg$nu, mt, lt, lg, method))
          record(paste("qcomp shared", fl, lt, lg), qcomp(ps, 3, 1.1, mt, lt, lg, method))
        }
      }
      if (is.finite(mt) && mt <= 400)
        for (pr in list(c(3, 1.2), c(0.5, 0), c(300, 1), c(NaN, 1), c(Inf, 1)))
          record(paste("rcomp", fl, show(pr)), rcomp(100, pr[1], pr[2], mt, method))
      record(paste("dcomp bad", fl), dcomp(1, -1, 1, mt, method = method))
      record(paste("qcomp bad", fl), qcomp(0.5, 1, -1, mt, method = method))
    }
  }
  record("zcomp NA maxTerm", zcomp(1, 1, NA))
  record("zcomp Inf direct", zcomp(1, 1, Inf))
  record("zcomp Inf nu = 0", zcomp(1, 0, Inf, method = "logspace"))
  record("rcomp too many", rcomp(3e9, 1, 1))
  record("rcomp by length", rcomp(c(5, 6, 7), 2, 1))

  records <- mget(keys, envir = store)
  saveRDS(records, out)
  cat(sprintf("%d records saved to %s\n", length(records), out))
}

# The number of values in a record: the elements of its value (of every
# element of a list value), its warnings, its error and its next uniform.
valueCount <- function(r) {
  v <- r$value
  n <- if (is.list(v)) sum(lengths(v)) else length(v)
  n + length(r$warnings) + 2L
}

compareGrids <- function(beforeFile, afterFile) {
  before <- readRDS(beforeFile)
  after <- readRDS(afterFile)
  same <- function(a, b) identical(a, b, num.eq = FALSE, single.NA = FALSE)
  differences <- 0L
  if (!same(names(before), names(after))) {
    cat("the two grids hold different records:\n")
    print(setdiff(union(names(before), names(after)), intersect(names(before), names(after))))
    differences <- differences + 1L
  }
  values <- 0
  for (key in intersect(names(before), names(after))) {
    a <- before[[key]]
    b <- after[[key]]
    values <- values + valueCount(a)
    if (!same(a, b)) {
      differences <- differences + 1L
      cat("differs:", key, "\n")
      for (part in names(a))
        if (!same(a[[part]], b[[part]])) {
          cat("  ", part, "before: "); str(a[[part]])
          cat("  ", part, "after:  "); str(b[[part]])
        }
    }
  }
  cat(sprintf("%d records, %.0f values compared bit for bit: %d differences\n",
              length(intersect(names(before), names(after))), values, differences))
  if (differences > 0L) quit(status = 1)
}

switch(args[1],
       run = runGrid(args[2]),
       compare = {
         if (length(args) < 3L) stop(usage, call. = FALSE)
         compareGrids(args[2], args[3])
       },
       stop(usage, call. = FALSE))
