# Speed of the CMP regression (make bench): a fit of 10,000 simulated rows
# beside the Poisson glm() of the same data, median of several runs.
suppressPackageStartupMessages(library(Tevarin))

set.seed(1)
n <- 10000L
x1 <- rnorm(n)
x2 <- rnorm(n)
lam <- exp(1 + 0.5 * x1 - 0.3 * x2)
# rcomp() takes one rate: one draw per row, in row order
y <- vapply(lam, function(l) rcomp(1L, l, 1.5), integer(1))
d <- data.frame(y, x1, x2)

# The median elapsed time of `times` calls of f(), after one warm-up call.
medianTime <- function(f, times = 7L) {
  f()
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

fit <- compreg(y ~ x1 + x2, data = d)
tCmp <- medianTime(function() compreg(y ~ x1 + x2, data = d))
tGlm <- medianTime(function() glm(y ~ x1 + x2, family = poisson, data = d))

cat("CMP regression (times: median of 7 runs; ratio = compreg / Poisson glm)\n")
cat(sprintf("%-44s %8.4f s   %-22s %8.4f s   ratio %6.2f   goal < 0.3 s: %s\n",
            "C1 compreg(y ~ x1 + x2), 10,000 rows", tCmp, "Poisson glm", tGlm,
            tCmp / tGlm, if (tCmp < 0.3) "met" else "NOT met"))
cat(sprintf("   (fit: nu = %.4f, %d scoring steps, converged = %s)\n",
            exp(coef(fit)[["nu:(Intercept)"]]), fit$iter, fit$converged))
