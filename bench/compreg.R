# Times a CMP regression on 10,000 simulated rows beside the Poisson glm()
# of the same data.  Run by `make bench` after installing the package.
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
medianTime <- function(f, times) {
  f()
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}
fit <- compreg(y ~ x1 + x2, data = d)
tCmp <- medianTime(function() compreg(y ~ x1 + x2, data = d), 5L)
tGlm <- medianTime(function() glm(y ~ x1 + x2, family = poisson, data = d), 5L)

cat(sprintf("compreg, %d rows: nu = %.4f, %d steps, converged = %s\n", n,
            exp(coef(fit)[["nu:(Intercept)"]]), fit$iter, fit$converged))
cat(sprintf("%-34s %9s %9s %8s\n", "workload", "median s", "glm s", "ratio"))
cat(sprintf("%-34s %9.4f %9.4f %8.1f   goal: under 0.3 s -> %s\n",
            "compreg(y ~ x1 + x2), 10,000 rows", tCmp, tGlm, tCmp / tGlm,
            if (tCmp < 0.3) "met" else "NOT met"))
