# Speed of the zero-inflated CMP regression (make bench): a fit of 1e5 rows
# simulated from a zero-inflated model with a known truth, beside the fit
# of the same rows without formulaZero; median elapsed times in one run.
suppressPackageStartupMessages(library(Tevarin))

# The median elapsed time of `times` calls of f(), after one warm-up call.
medianTime <- function(f, times) {
  f()
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

# log lam (or log mu) = 0.5 + 0.4 x, nu = 1.5, logit zprob = -1 + 0.8 z:
# about 30% structural zeros
set.seed(1)
n <- 1e5
d <- data.frame(x = rnorm(n), z = rnorm(n))
d$y <- rzicomp(n, exp(0.5 + 0.4 * d$x), 1.5, plogis(-1 + 0.8 * d$z), maxTerm = Inf,
               method = "logspace")

cat("Zero-inflated CMP regression against the fit without formulaZero, 1e5 rows\n")
for (param in c("rate", "mean")) {
  plain <- function() compreg(y ~ x, data = d, param = param)
  zero <- function() compreg(y ~ x, formulaZero = ~ z, data = d, param = param)
  tPlain <- medianTime(plain, 3L)
  tZero <- medianTime(zero, 3L)
  fit <- zero()
  cat(sprintf("%s form: without zeros %.3f s, with formulaZero %.3f s (%d steps, converged = %s)\n",
              param, tPlain, tZero, fit$iter, fit$converged))
  cat(sprintf("   estimates %s (%s)\n", paste(sprintf("%.4f", coef(fit)), collapse = " "),
              if (param == "rate") sprintf("truth 0.5 0.4 %.4f -1 0.8", log(1.5))
              else "the rows come from the rate form"))
  ratio <- tZero / tPlain
  label <- sprintf("Z%d zero-inflated fit / fit without zeros, %s form",
                   match(param, c("rate", "mean")), param)
  cat(sprintf("%-58s %8s   goal %-8s %s\n", label, sprintf("%.2f", ratio), "<= 3",
              if (ratio <= 3) "met" else "NOT met"))
}

# Over-dispersed counts with two covariates: log lam = 0.5 + 0.4 x1 - 0.3 x2,
# nu = 0.7, logit zprob = -1 + 0.5 z1, in the rate form
set.seed(3)
d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = rnorm(n))
d$y <- rzicomp(n, exp(0.5 + 0.4 * d$x1 - 0.3 * d$x2), 0.7, plogis(-1 + 0.5 * d$z1),
               maxTerm = Inf, method = "logspace")
plain <- function() compreg(y ~ x1 + x2, data = d)
zero <- function() compreg(y ~ x1 + x2, formulaZero = ~ z1, data = d)
tPlain <- medianTime(plain, 3L)
tZero <- medianTime(zero, 3L)
fit <- zero()
cat(sprintf("nu = 0.7: without zeros %.3f s, with formulaZero %.3f s (%d steps, converged = %s)\n",
            tPlain, tZero, fit$iter, fit$converged))
cat(sprintf("   estimates %s (truth 0.5 0.4 -0.3 %.4f -1 0.5)\n",
            paste(sprintf("%.4f", coef(fit)), collapse = " "), log(0.7)))
ratio <- tZero / tPlain
cat(sprintf("%-58s %8s   goal %-8s %s\n", "Z3 zero-inflated fit / fit without zeros, nu = 0.7",
            sprintf("%.2f", ratio), "<= 2.5", if (ratio <= 2.5 && fit$converged) "met" else "NOT met"))
