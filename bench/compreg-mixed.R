# Speed and memory of the CMP mixed models (make bench, which runs this on one
# core: OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1).  Each fit is timed beside
# lme4::glmer(family = poisson) with the same formula on the same data in the
# same process; medians of a few runs.  Until compreg() takes random-effect
# terms the rows say that they are unavailable.
suppressPackageStartupMessages(library(Tevarin))

# The median elapsed time of `times` calls of f(), after one warm-up call
# (none when `warm` is FALSE, for the fits that take many seconds).
medianTime <- function(f, times, warm = TRUE) {
  if (warm) f()
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

row <- function(label, value, goal, met)
  cat(sprintf("%-58s %8s   goal %-8s %s\n", label, value, goal,
              if (is.na(met)) "unavailable" else if (met) "met" else "NOT met"))

available <- tryCatch({
  d <- data.frame(y = c(0, 1, 2, 3, 1, 2, 4, 0, 1, 5, 2, 3), g = rep(1:4, each = 3))
  suppressWarnings(compreg(y ~ 1 + (1 | g), data = d))
  TRUE
}, error = function(e) FALSE)
hasLme4 <- requireNamespace("lme4", quietly = TRUE)

labels <- c(M1 = "M1 epil, (1 | subject): compreg / glmer",
            M2 = "M2 grouseticks, two factors: compreg / glmer",
            M3 = "M3 1e5 rows, 1,000 groups, mean form: compreg / glmer",
            M4 = "M4 1e6 rows, 10,000 groups, mean form: compreg / glmer",
            M5 = "M5 epil, nAGQ = 25 / Laplace",
            M6 = "M6 peak memory 1e6 rows / 1e5 rows")
cat("CMP mixed models against lme4::glmer(family = poisson) (median elapsed times in one run)\n")
if (!available || !hasLme4) {
  cat(if (!available) "compreg() does not fit random-effect terms in this installation\n"
      else "lme4 is not installed\n")
  for (l in labels) row(l, "-", "", NA)
  quit(save = "no")
}

ratioRow <- function(key, tCmp, tRef, goal = 5) {
  cat(sprintf("   compreg %.3f s, reference %.3f s\n", tCmp, tRef))
  row(labels[[key]], sprintf("%.2f", tCmp / tRef), sprintf("<= %g", goal), tCmp / tRef <= goal)
}

# Real data: the epilepsy trial's seizure counts (MASS ships lbase and lage,
# the centred logs of a quarter of the baseline count and of the age) and the
# red grouse chicks' ticks, by brood within location.
epil <- MASS::epil
fEpil <- y ~ trt + lbase + lage + V4 + (1 | subject)
grouse <- lme4::grouseticks
fGrouse <- TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | LOCATION)
real <- list(M1 = list(f = fEpil, d = epil), M2 = list(f = fGrouse, d = grouse))
for (key in names(real)) {
  f <- real[[key]]$f
  d <- real[[key]]$d
  fit <- compreg(f, data = d)
  cat(sprintf("   logLik %.4f, converged = %s\n", as.numeric(logLik(fit)), fit$converged))
  ratioRow(key, medianTime(function() compreg(f, data = d), 5L),
           medianTime(function() lme4::glmer(f, family = poisson, data = d), 5L))
}

# log mu = 1 + 0.3 x1 - 0.2 x2 + 0.1 x3 + b, b ~ N(0, 0.5^2), nu = 1.5
simulated <- function(n, groups, seed = 1) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n),
                  g = factor(sample.int(groups, n, replace = TRUE)))
  b <- rnorm(groups, 0, 0.5)
  mu <- exp(1 + 0.3 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3 + b[as.integer(d$g)])
  d$y <- rcomp(n, nu = 1.5, mu = mu)
  d
}
fSim <- y ~ x1 + x2 + x3 + (1 | g)
for (key in c("M3", "M4")) {
  big <- key == "M4"
  d <- simulated(if (big) 1e6 else 1e5, if (big) 10000 else 1000)
  times <- if (big) 1L else 3L
  # the last timed fit is kept for its estimates (a 1e6-row fit is not repeated)
  fit <- NULL
  tCmp <- medianTime(function() fit <<- compreg(fSim, data = d, param = "mean"), times,
                     warm = !big)
  tRef <- medianTime(function() lme4::glmer(fSim, family = poisson, data = d), times,
                     warm = !big)
  cat(sprintf("   estimates %s (truth 1 0.3 -0.2 0.1), converged = %s\n",
              paste(sprintf("%.4f", coef(fit)[1:4]), collapse = " "), fit$converged))
  ratioRow(key, tCmp, tRef)
}

# Adaptive Gauss-Hermite quadrature with 25 nodes against the Laplace fit.
ratioRow("M5", medianTime(function() compreg(fEpil, data = epil, nAGQ = 25), 5L),
         medianTime(function() compreg(fEpil, data = epil), 5L))

# Peak memory of the whole process (VmHWM, which counts the C++ allocations
# that gc() does not see) above its size just before the fit, each size in a
# fresh R process; linear growth gives a ratio near 10.
peakOfFit <- function(n, groups) {
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(Tevarin))",
    "set.seed(1); d <- data.frame(x1 = rnorm(%1$d), x2 = rnorm(%1$d), x3 = rnorm(%1$d),",
    "  g = factor(sample.int(%2$d, %1$d, replace = TRUE)))",
    "d$y <- rpois(%1$d, exp(1 + 0.3 * d$x1 + rnorm(%2$d, 0, 0.5)[as.integer(d$g)]))",
    "status <- function(key) { s <- readLines('/proc/self/status')",
    "  as.numeric(gsub('[^0-9]', '', s[startsWith(s, key)])) }",
    "invisible(gc()); before <- status('VmRSS:')",
    "fit <- compreg(y ~ x1 + x2 + x3 + (1 | g), data = d, param = 'mean')",
    "cat((status('VmHWM:') - before) / 1024, '\\n')", sep = "\n"), as.integer(n),
    as.integer(groups))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(out[length(out)])
}
if (file.exists("/proc/self/status")) {
  small <- peakOfFit(1e5, 1000)
  large <- peakOfFit(1e6, 10000)
  cat(sprintf("   peak above the data: %.1f MB at 1e5 rows, %.1f MB at 1e6 rows\n", small, large))
  row(labels[["M6"]], sprintf("%.2f", large / small), "<= 15", large / small <= 15)
} else {
  row(labels[["M6"]], "-", "<= 15", NA)
}
