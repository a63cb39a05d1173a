# make bench: the package's routines against the plain algorithm
# (tests/testthat/reference/literal.cpp, compiled here with R's flags), side
# by side in one R process, and against R's Poisson functions where nu = 1
# makes that a comparison.  Run from the package directory after installing.
#
# Each time is the median of several runs (calls too quick to time alone are
# repeated inside one run and divided); the runs of the package, the literal
# algorithm and R's functions alternate, so that the load of a shared machine
# falls on all of them alike.  Where the plain algorithm would take
# long, it is timed on a leading subsample of the elements and scaled by the
# ratio of lengths: its cost is the same for every element of a workload's
# repeating pattern, and the subsample holds whole periods of it.
suppressPackageStartupMessages(library(Tevarin))

started <- proc.time()[["elapsed"]]
cacheDir <- file.path(tempdir(), "tevarin-literal")
ref <- new.env()
Rcpp::sourceCpp(file.path("tests", "testthat", "reference", "literal.cpp"), env = ref,
                cacheDir = cacheDir)

# Seconds per call of f(), with calls too quick to time alone repeated.
perCall <- function(f) {
  once <- system.time(f())[["elapsed"]]
  inner <- max(1L, ceiling(0.05 / max(once, 1e-6)))
  function() system.time(for (k in seq_len(inner)) f())[["elapsed"]] / inner
}
# Median seconds per call of each function, their runs interleaved so that
# a change in the machine's load falls on all of them alike.
timeAll <- function(..., runs = 7L) {
  timers <- lapply(list(...), perCall)
  times <- replicate(runs, vapply(timers, function(t) t(), numeric(1)))
  apply(matrix(times, nrow = length(timers)), 1, stats::median)
}

sameBits <- function(a, b) identical(a, b, num.eq = FALSE, single.NA = FALSE)

fmt <- function(s) {
  if (s >= 1) sprintf("%.2f s", s) else if (s >= 1e-3) sprintf("%.1f ms", s * 1e3)
  else sprintf("%.1f us", s * 1e6)
}

pairsOf <- function(n) {
  set.seed(1)
  list(lam = runif(n, 0.1, 10), nu = runif(n, 0.5, 2))
}

summaries <- character(0)

# Times one workload and reports it.  `package` and `literal` are the calls;
# `sub` > 0 times the literal call on that many leading elements (the
# literal function then receives the length) and scales it by n / sub;
# `same` says whether both give the same bits; `poisson` optionally times the
# package at nu = 1 next to R's Poisson function (a named pair of calls);
# `maxRatio` caps the package's time relative to the first Poisson call.
workload <- function(id, what, goal, package, literal, same, n = 1, sub = 0L,
                     poisson = NULL, maxRatio = NULL, runs = 7L) {
  lit <- if (sub > 0) function() literal(sub) else literal
  t <- do.call(timeAll, c(list(package, lit), poisson, list(runs = runs)))
  fast <- t[1]
  slow <- if (sub > 0) t[2] * n / sub else t[2]
  ratio <- slow / fast
  cat(sprintf("\n%s  %s\n", id, what))
  cat(sprintf("    package   %10s\n", fmt(fast)))
  cat(sprintf("    literal   %10s%s\n", fmt(slow),
              if (sub > 0) sprintf("   (timed on the first %d elements, scaled by %.1f)", sub, n / sub)
              else ""))
  extraMet <- TRUE
  note <- ""
  if (length(poisson)) {
    for (k in seq_along(poisson))
      cat(sprintf("    %-36s %10s\n", names(poisson)[k], fmt(t[2 + k])))
    if (!is.null(maxRatio)) {
      rel <- fast / t[3]
      extraMet <- rel <= maxRatio
      note <- sprintf("; %.2fx %s, goal <= %gx", rel, sub("\\(.*", "", names(poisson)[1]), maxRatio)
    }
  }
  cat(sprintf("    same bits as the literal algorithm: %s\n", if (same) "yes" else "NO"))
  met <- ratio >= goal && extraMet && same
  summaries <<- c(summaries, sprintf(
    "%-3s %-44s %8sx faster  (goal >= %gx%s)  %s", id, what,
    formatC(ratio, format = "f", digits = if (ratio < 10) 2 else 1), goal, note,
    if (met) "met" else "NOT MET"))
}

cat("Tevarin", format(utils::packageVersion("Tevarin")), "against the literal algorithm\n")

n <- 1e4
pr <- pairsOf(n)
q <- rep_len(0:50, n)
workload("P1", "pcomp(rep_len(0:50, 1e4), lam_i, nu_i, 100)", 15, n = n, sub = 2040L,
         function() pcomp(q, pr$lam, pr$nu, 100),
         function(m) ref$literalPcomp(q[1:m], pr$lam[1:m], pr$nu[1:m], 100L, TRUE, FALSE),
         same = sameBits(pcomp(q[1:2040], pr$lam[1:2040], pr$nu[1:2040], 100),
                         ref$literalPcomp(q[1:2040], pr$lam[1:2040], pr$nu[1:2040], 100L, TRUE, FALSE)))

n <- 1e5
q <- rep_len(0:200, n)
workload("P2", "pcomp(rep_len(0:200, 1e5), 3, 1.2, 100)", 1000, n = n, sub = 603L,
         function() pcomp(q, 3, 1.2, 100),
         function(m) ref$literalPcomp(q[1:m], 3, 1.2, 100L, TRUE, FALSE),
         same = sameBits(pcomp(q, 3, 1.2, 100)[1:603], ref$literalPcomp(q[1:603], 3, 1.2, 100L, TRUE, FALSE)),
         poisson = list("package at nu = 1" = function() pcomp(q, 3, 1, 100),
                        "ppois(rep_len(0:200, 1e5), 3)" = function() ppois(q, 3)))

x <- rep_len(0:199, n)
workload("D1", "dcomp(rep_len(0:199, 1e5), 3, 1.2, 100)", 50, n = n, sub = 20000L,
         function() dcomp(x, 3, 1.2, 100),
         function(m) ref$literalDcomp(x[1:m], 3, 1.2, 100L, FALSE),
         same = sameBits(dcomp(x, 3, 1.2, 100), ref$literalDcomp(x, 3, 1.2, 100L, FALSE)),
         poisson = list("package at nu = 1" = function() dcomp(x, 3, 1, 100),
                        "dpois(rep_len(0:199, 1e5), 3)" = function() dpois(x, 3)))

pr <- pairsOf(n)
x <- rep_len(0:20, n)
workload("D2", "dcomp(rep_len(0:20, 1e5), lam_i, nu_i, 100)", 0.95, runs = 11L,
         function() dcomp(x, pr$lam, pr$nu, 100),
         function() ref$literalDcomp(x, pr$lam, pr$nu, 100L, FALSE),
         same = sameBits(dcomp(x, pr$lam, pr$nu, 100), ref$literalDcomp(x, pr$lam, pr$nu, 100L, FALSE)))

set.seed(1)
lam <- runif(1e6, 0.1, 10)
workload("S1", "zcomp(runif(1e6, 0.1, 10), 1.5, 100)", 10, n = 1e6, sub = 100000L,
         function() zcomp(lam, 1.5, 100),
         function(m) ref$literalZ(lam[1:m], 1.5, 100L),
         same = sameBits(zcomp(lam[1:1e5], 1.5, 100), ref$literalZ(lam[1:1e5], 1.5, 100L)))

workload("S2", "zcomp(lam_i, nu_i, 100), 1e5 distinct pairs", 0.95, runs = 11L,
         function() zcomp(pr$lam, pr$nu, 100),
         function() ref$literalZ(pr$lam, pr$nu, 100L),
         same = sameBits(zcomp(pr$lam, pr$nu, 100), ref$literalZ(pr$lam, pr$nu, 100L)))

# Draws from the same seed every time.
seeded <- function(f) function() { set.seed(42); f() }
workload("R1", "rcomp(1e6, 3, 1.2, 100)", 0.95, runs = 11L, maxRatio = 1.5,
         seeded(function() rcomp(1e6, 3, 1.2, 100)),
         seeded(function() ref$literalRcomp(1e6L, 3, 1.2, 100L)),
         same = identical(seeded(function() rcomp(1e6, 3, 1.2, 100))(),
                          seeded(function() ref$literalRcomp(1e6L, 3, 1.2, 100L))()),
         poisson = list("rpois(1e6, 3)" = seeded(function() rpois(1e6, 3))))

workload("R2", "rcomp(10, 0.5, 1.2, 5000)", 100, runs = 5L,
         seeded(function() rcomp(10, 0.5, 1.2, 5000)),
         seeded(function() ref$literalRcomp(10L, 0.5, 1.2, 5000L)),
         same = identical(seeded(function() rcomp(10, 0.5, 1.2, 5000))(),
                          seeded(function() ref$literalRcomp(10L, 0.5, 1.2, 5000L))()))

# Peak memory of one call, native allocations included: the high-water mark
# of the resident set (VmHWM), reset just before the call, in a fresh R.
peak <- function(setup, call) {
  code <- sprintf('
    suppressPackageStartupMessages(library(Tevarin))
    ref <- new.env()
    invisible(Rcpp::sourceCpp(file.path("tests", "testthat", "reference", "literal.cpp"),
                              env = ref, cacheDir = %s))
    %s
    hwm <- function() {
      s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", s)) / 1024
    }
    invisible(gc())
    base <- hwm()
    writeLines("5", "/proc/self/clear_refs")
    reset <- hwm()
    invisible(%s)
    cat(sprintf("%%.1f %%.1f %%.1f", base, reset, hwm()))
  ', deparse(cacheDir), setup, call)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}
cat("\nPeak resident memory of one call in a fresh R (VmHWM, MB; reset before the call):\n")
for (w in list(
  list("P2 package", "q <- rep_len(0:200, 1e5)", "pcomp(q, 3, 1.2, 100)"),
  list("P2 literal", "q <- rep_len(0:200, 1e5)[1:603]", "ref$literalPcomp(q, 3, 1.2, 100L, TRUE, FALSE)"),
  list("R1 package", "set.seed(42)", "rcomp(1e6, 3, 1.2, 100)"),
  list("R1 literal", "set.seed(42)", "ref$literalRcomp(1e6L, 3, 1.2, 100L)"),
  list("R1 rpois", "set.seed(42)", "rpois(1e6, 3)"))) {
  m <- tryCatch(peak(w[[2]], w[[3]]), error = function(e) c(NA, NA, NA))
  if (length(m) == 3 && all(is.finite(m)))
    cat(sprintf("    %-11s before the call %6.1f, peak during it %6.1f (+%.1f)\n",
                w[[1]], m[2], m[3], m[3] - m[2]))
  else cat(sprintf("    %-11s not measurable here (no /proc/self/status)\n", w[[1]]))
}
cat("    (the result of P2 takes 0.8 MB, that of R1 3.8 MB; the P2 literal ran on 603 elements)\n")

cat("\nSummary (ratio: literal time / package time, same run):\n")
cat(summaries, sep = "\n")
cat(sprintf("\n%s; bench took %.0f s\n",
            if (all(grepl("met$", summaries) & !grepl("NOT MET", summaries)))
              "All goals met" else "Some goals NOT met",
            proc.time()[["elapsed"]] - started))
