# Speed of the log-space method (make bench): each workload beside the
# call it is measured against, median of several runs, and the ratio.
library(Tevarin)

medianTime <- function(expr, times = 7L) {
  f <- eval.parent(substitute(function() expr))
  f()  # warm up
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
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
