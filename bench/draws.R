# Speed of the draws with a pair per draw and of lamcomp() (make bench):
# each beside the call it is measured against, median of several runs.
suppressPackageStartupMessages(library(Tevarin))

medianTime <- function(expr, times = 7L) {
  f <- eval.parent(substitute(function() expr))
  f()  # warm up
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

row <- function(name, t, base, baseName, goal) {
  cat(sprintf("%-44s %8.4f s   %-22s %8.4f s   ratio %6.2f   goal %s\n",
              name, t, baseName, base, t / base, goal))
}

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
