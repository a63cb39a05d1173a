# Speed of the log-space method (make bench): each workload beside the
# call it is measured against, median of several runs, and the ratio.
library(Tevarin)

medianTime <- function(expr, times = 7L) {
  f <- eval.parent(substitute(function() expr))
  f()  # warm up
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

# The same for a call too quick for the timer: `reps` calls per timing,
# the time of one call.
quickTime <- function(expr, reps = 50L, times = 7L) {
  f <- eval.parent(substitute(function() for (r in seq_len(reps)) expr))
  f()
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1))) / reps
}

row <- function(name, t, base, baseName, goal) {
  cat(sprintf("%-44s %8.4f s   %-22s %8.4f s   ratio %6.2f   goal %s\n",
              name, t, baseName, base, t / base, goal))
}

N <- 1e5
set.seed(1)
lam_i <- runif(N, 0.1, 10)
nu_i <- runif(N, 0.5, 2)

cat("Log-space method (times: median of 7 runs; ratio = log-space / baseline)\n")
tDirect <- medianTime(zcomp(lam_i, nu_i, 100))
tLog <- medianTime(zcomp(lam_i, nu_i, 100, method = "logspace"))
row("L1 zcomp, 1e5 distinct pairs, maxTerm 100", tLog, tDirect, "direct", "<= 0.5")
tInf <- medianTime(zcomp(lam_i, nu_i, Inf, method = "logspace"))
row("L2 zcomp, the same pairs, maxTerm Inf", tInf, tDirect, "direct at 100", "(printed)")

x <- rep_len(900:1100, 1e5)
tD <- medianTime(dcomp(x, 1e3, 1, maxTerm = Inf, method = "logspace"))
tP <- medianTime(dpois(x, 1e3))
row("L3 dcomp(900:1100, 1e3, 1, Inf), 1e5 counts", tD, tP, "dpois", "<= 3")

set.seed(1)
u <- runif(1e5)
tQ <- medianTime(qcomp(u, 3, 1.2, Inf, method = "logspace"))
tQp <- medianTime(qpois(u, 3))
row("L4 qcomp(runif(1e5), 3, 1.2, Inf)", tQ, tQp, "qpois", "(printed)")

m <- 1e4
tM <- medianTime(Tevarin:::cmpMoments(lam_i[seq_len(m)], nu_i[seq_len(m)], Inf))
cat(sprintf("%-44s %8.4f s   (goal: well under 0.05 s)\n",
            "L5 cmpMoments, 1e4 distinct pairs, Inf", tM))

# L6: the mass at the mode of 1e4 pairs spread over large rates, against
# dpois at the same counts with the mode as its mean.
set.seed(2)
lamL <- exp(runif(1e4, log(1e3), log(1e6)))
nuL <- runif(1e4, 0.5, 2)
modeL <- floor(lamL^(1 / nuL))
tL6 <- quickTime(dcomp(modeL, lamL, nuL, Inf, method = "logspace"), reps = 10L)
tL6p <- quickTime(dpois(modeL, lamL^(1 / nuL)), reps = 10L)
row("L6 dcomp at the mode, 1e4 pairs lam 1e3..1e6", tL6, tL6p, "dpois", "<= 20")
# L6b: the same on the log scale, against dpois(log = TRUE) at the mode as
# its mean (dpois is timed over more calls: one takes half a millisecond)
tL6b <- quickTime(dcomp(modeL, lamL, nuL, Inf, log = TRUE, method = "logspace"), reps = 20L)
tL6bp <- quickTime(dpois(modeL, lamL^(1 / nuL), log = TRUE), reps = 200L)
row("L6b dcomp log at the mode, 1e4 pairs", tL6b, tL6bp, "dpois log", "<= 12")

# L7: log Z of 1e3 distinct pairs near each rate, the time per pair against
# that near 1e3 (the same dispersion).
cat("L7 log Z of 1e3 distinct pairs near lam, time per pair relative to lam = 1e3 (goal <= 3)\n")
for (nu7 in c(1, 0.5)) {
  times <- vapply(c(1e3, 1e6, 1e9, 1e12, 1e100), function(l) {
    lam7 <- l * (1 + seq_len(1e3) * 1e-6)
    quickTime(zcomp(lam7, nu7, Inf, log = TRUE, method = "logspace"))
  }, numeric(1))
  cat(sprintf("   nu = %-4g %s   ratios %s\n", nu7,
              paste(sprintf("%.2e s", times), collapse = " "),
              paste(sprintf("%.2f", times / times[1]), collapse = " ")))
}

# L9: the moments of 1e3 distinct geometric pairs (nu = 0) at 1 - lam from
# 1e-2 to 1e-12 (to 2e-12), the time per pair relative to 1 - lam = 1e-2 (bounded: the
# terms past the first few hundred are not summed one by one).
cat("L9 moments of 1e3 geometric pairs near lam, time per pair relative to 1 - lam = 1e-2 (goal <= 3)\n")
gaps9 <- c(1e-2, 1e-4, 1e-6, 1e-9, 1e-12)
times9 <- vapply(gaps9, function(g) {
  lam9 <- 1 - g * (1 + seq_len(1e3) * 1e-3)
  quickTime(Tevarin:::cmpMoments(lam9, 0, Inf), reps = 5L) / 1e3
}, numeric(1))
cat(sprintf("   1 - lam = %s\n   per pair  %s\n   ratios    %s\n",
            paste(sprintf("%-9.2g", gaps9), collapse = " "),
            paste(sprintf("%.2e", times9), collapse = " "),
            paste(sprintf("%-8.2f", times9 / times9[1]), collapse = " ")))

# S3: the series of 1e4 copies of one pair, per element, against dpois.
tS3p <- quickTime(dpois(rep_len(3L, 1e4), 3))
for (m in c("direct", "logspace")) for (s3 in c("zcomp", "ycomp", "wcomp")) {
  f <- get(s3)
  v <- suppressWarnings(f(rep(3, 1e4), rep(1.2, 1e4), 1000, method = m))
  same <- all(vapply(v, identical, logical(1), v[1]))
  t3 <- quickTime(suppressWarnings(f(rep(3, 1e4), rep(1.2, 1e4), 1000, method = m)))
  row(sprintf("S3 %s, 1e4 copies, maxTerm 1000, %s", s3, m), t3, tS3p, "dpois", "<= 0.75")
  if (!same) cat("   the copies' bits differ\n")
}

# L8: peak memory of dcomp on 1e7 distinct pairs, in a fresh R (VmHWM,
# reset before the call), against dpois on the same vectors.
peakOf <- function(call) {
  code <- sprintf('
    suppressPackageStartupMessages(library(Tevarin))
    set.seed(3); n <- 1e7
    x <- rpois(n, 5); lam <- runif(n, 1, 10); nu <- runif(n, 0.8, 1.2)
    hwm <- function() as.numeric(gsub("[^0-9]", "",
      grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024
    invisible(gc()); writeLines("5", "/proc/self/clear_refs"); before <- hwm()
    invisible(%s)
    cat(sprintf("%%.1f", hwm() - before))', call)
  out <- tryCatch(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                          stdout = TRUE), error = function(e) NA)
  as.numeric(out[length(out)])
}
mPois <- peakOf("dpois(x, lam)")
for (m in c("direct", "logspace")) {
  mC <- peakOf(sprintf('dcomp(x, lam, nu, %s, method = "%s")',
                       if (m == "direct") "100" else "Inf", m))
  cat(sprintf("%-44s %8.1f MB  dpois %8.1f MB        ratio %6.2f   goal <= 2\n",
              paste("L8 peak memory, dcomp 1e7 pairs,", m), mC, mPois, mC / mPois))
}

# Draws with a pair each (rejection) and the mean parameterisation.
cat("Draws and the mean parameterisation (times: median of 7 runs)\n")
n <- 1e6
set.seed(1)
lam <- runif(n, 0.1, 10)
nu <- runif(n, 0.5, 2)
means <- ecomp(lam, nu)
tR <- medianTime(rcomp(n, lam, nu))
tP <- medianTime(rpois(n, means))
row("D1 rcomp, 1e6 draws with a pair each", tR, tP, "rpois(1e6, means)", "<= 5")
u <- runif(n)
tQ <- medianTime(qcomp(u, lam, nu), times = 3L)
row("D2 qcomp(runif(1e6), lam, nu), inversion", tQ, tP, "rpois(1e6, means)", "(printed)")

m <- 1e5
set.seed(2)
mu <- runif(m, 0.1, 100)
nuM <- runif(m, 0.3, 3)
lamM <- lamcomp(mu, nuM)
tL <- medianTime(lamcomp(mu, nuM), times = 5L)
tE <- medianTime(ecomp(lamM, nuM), times = 5L)
row("D3 lamcomp, 1e5 distinct pairs", tL, tE, "ecomp, the same pairs", "<= 10")
