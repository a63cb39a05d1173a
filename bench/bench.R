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
report <- function(id, what, fast, literal, goal, scaled = NULL, extra = NULL, same = TRUE,
                   alsoMet = TRUE) {
  ratio <- literal / fast
  met <- ratio >= goal && alsoMet && same
  cat(sprintf("\n%s  %s\n", id, what))
  cat(sprintf("    package   %10s\n", fmt(fast)))
  cat(sprintf("    literal   %10s%s\n", fmt(literal),
              if (is.null(scaled)) "" else paste0("   (", scaled, ")")))
  if (!is.null(extra)) cat(extra, sep = "")
  cat(sprintf("    same bits as the literal algorithm: %s\n", if (same) "yes" else "NO"))
  line <- sprintf("%-3s %-44s %8sx faster  (goal >= %gx)  %s", id, what,
                  formatC(ratio, format = "f", digits = if (ratio < 10) 2 else 1), goal,
                  if (met) "met" else "NOT MET")
  summaries <<- c(summaries, line)
  invisible(ratio)
}

cat("Tevarin", format(utils::packageVersion("Tevarin")), "against the literal algorithm\n")

# P1: distinct pairs, limits 0..50
n <- 1e4
pr <- pairsOf(n)
q <- rep_len(0:50, n)
sub <- 2040L  # 40 periods of 0:50
t <- timeAll(function() pcomp(q, pr$lam, pr$nu, 100),
             function() ref$literalPcomp(q[1:sub], pr$lam[1:sub], pr$nu[1:sub], 100L, TRUE, FALSE))
fast <- t[1]; lit <- t[2] * n / sub
report("P1", "pcomp(rep_len(0:50, 1e4), lam_i, nu_i, 100)", fast, lit, 15,
       scaled = sprintf("timed on the first %d elements, scaled by %.2f", sub, n / sub),
       same = sameBits(pcomp(q[1:sub], pr$lam[1:sub], pr$nu[1:sub], 100),
                       ref$literalPcomp(q[1:sub], pr$lam[1:sub], pr$nu[1:sub], 100L, TRUE, FALSE)))

# P2: one pair, limits 0..200
n <- 1e5
q <- rep_len(0:200, n)
sub <- 603L  # 3 periods of 0:200
t <- timeAll(function() pcomp(q, 3, 1.2, 100),
             function() ref$literalPcomp(q[1:sub], 3, 1.2, 100L, TRUE, FALSE),
             function() ppois(q, 3), function() pcomp(q, 3, 1, 100))
fast <- t[1]; lit <- t[2] * n / sub; pois <- t[3]; fast1 <- t[4]
report("P2", "pcomp(rep_len(0:200, 1e5), 3, 1.2, 100)", fast, lit, 1000,
       scaled = sprintf("timed on the first %d elements, scaled by %.1f", sub, n / sub),
       extra = sprintf("    at nu = 1: package %s, ppois(rep_len(0:200, 1e5), 3) %s\n",
                       fmt(fast1), fmt(pois)),
       same = sameBits(pcomp(q, 3, 1.2, 100)[1:sub], ref$literalPcomp(q[1:sub], 3, 1.2, 100L, TRUE, FALSE)))

# D1: one pair, counts 0..199
x <- rep_len(0:199, n)
sub <- 20000L
t <- timeAll(function() dcomp(x, 3, 1.2, 100),
             function() ref$literalDcomp(x[1:sub], 3, 1.2, 100L, FALSE),
             function() dpois(x, 3), function() dcomp(x, 3, 1, 100))
fast <- t[1]; lit <- t[2] * n / sub; pois <- t[3]; fast1 <- t[4]
report("D1", "dcomp(rep_len(0:199, 1e5), 3, 1.2, 100)", fast, lit, 50,
       scaled = sprintf("timed on the first %d elements, scaled by %.0f", sub, n / sub),
       extra = sprintf("    at nu = 1: package %s, dpois(rep_len(0:199, 1e5), 3) %s\n",
                       fmt(fast1), fmt(pois)),
       same = sameBits(dcomp(x, 3, 1.2, 100), ref$literalDcomp(x, 3, 1.2, 100L, FALSE)))

# D2: distinct pairs, counts 0..20
pr <- pairsOf(n)
x <- rep_len(0:20, n)
t <- timeAll(function() dcomp(x, pr$lam, pr$nu, 100),
             function() ref$literalDcomp(x, pr$lam, pr$nu, 100L, FALSE), runs = 11L)
fast <- t[1]; lit <- t[2]
report("D2", "dcomp(rep_len(0:20, 1e5), lam_i, nu_i, 100)", fast, lit, 0.95,
       same = sameBits(dcomp(x, pr$lam, pr$nu, 100), ref$literalDcomp(x, pr$lam, pr$nu, 100L, FALSE)))

# S1: one shared nu
set.seed(1)
lam <- runif(1e6, 0.1, 10)
sub <- 1e5
t <- timeAll(function() zcomp(lam, 1.5, 100), function() ref$literalZ(lam[1:sub], 1.5, 100L))
fast <- t[1]; lit <- t[2] * length(lam) / sub
report("S1", "zcomp(runif(1e6, 0.1, 10), 1.5, 100)", fast, lit, 10,
       scaled = sprintf("timed on the first %d elements, scaled by %.0f", sub, length(lam) / sub),
       same = sameBits(zcomp(lam[1:sub], 1.5, 100), ref$literalZ(lam[1:sub], 1.5, 100L)))

# S2: distinct pairs
pr <- pairsOf(1e5)
t <- timeAll(function() zcomp(pr$lam, pr$nu, 100), function() ref$literalZ(pr$lam, pr$nu, 100L),
             runs = 11L)
fast <- t[1]; lit <- t[2]
report("S2", "zcomp(lam_i, nu_i, 100), 1e5 distinct pairs", fast, lit, 0.95,
       same = sameBits(zcomp(pr$lam, pr$nu, 100), ref$literalZ(pr$lam, pr$nu, 100L)))

# R1: bound by the uniforms
drawWith <- function(f) function() { set.seed(42); f() }
t <- timeAll(drawWith(function() rcomp(1e6, 3, 1.2, 100)),
             drawWith(function() ref$literalRcomp(1e6L, 3, 1.2, 100L)),
             drawWith(function() rpois(1e6, 3)), runs = 11L)
fast <- t[1]; lit <- t[2]; pois <- t[3]
report("R1", "rcomp(1e6, 3, 1.2, 100)", fast, lit, 0.95,
       extra = sprintf("    rpois(1e6, 3) %s: the package takes %.2fx its time (goal <= 1.5x)\n",
                       fmt(pois), fast / pois),
       alsoMet = fast / pois <= 1.5,
       same = identical(drawWith(function() rcomp(1e6, 3, 1.2, 100))(),
                        drawWith(function() ref$literalRcomp(1e6L, 3, 1.2, 100L))()))
summaries[length(summaries)] <- sub("\\(goal >= 0.95x\\)", sprintf("(goal >= 0.95x; %.2fx rpois, goal <= 1.5x)", fast / pois),
                                    summaries[length(summaries)])

# R2: a long table of which the draws need a few entries
t <- timeAll(drawWith(function() rcomp(10, 0.5, 1.2, 5000)),
             drawWith(function() ref$literalRcomp(10L, 0.5, 1.2, 5000L)), runs = 5L)
fast <- t[1]; lit <- t[2]
report("R2", "rcomp(10, 0.5, 1.2, 5000)", fast, lit, 100,
       same = identical(drawWith(function() rcomp(10, 0.5, 1.2, 5000))(),
                        drawWith(function() ref$literalRcomp(10L, 0.5, 1.2, 5000L))()))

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
