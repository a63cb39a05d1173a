# Speed of the hurdle CMP regression (make bench): a fit of 1e5 rows
# simulated from a hurdle model with a known truth, against its two parts
# fitted on their own (glm() of the zeros and the zero-truncated fit of the
# positive rows); median elapsed times in one run.
suppressPackageStartupMessages(library(Tevarin))

# The median elapsed time of `times` calls of f(), after one warm-up call.
medianTime <- function(f, times) {
  f()
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

# log lam (or log mu) = 0.5 + 0.4 x, nu = 1.5, logit P(Y = 0) = -0.5 + 0.8 z
set.seed(1)
n <- 1e5
d <- data.frame(x = rnorm(n), z = rnorm(n))
d$y <- rhcomp(n, exp(0.5 + 0.4 * d$x), 1.5, plogis(-0.5 + 0.8 * d$z))
pos <- d[d$y > 0, ]

cat("Hurdle CMP regression against its two parts fitted apart, 1e5 rows\n")
for (param in c("rate", "mean")) {
  hurdle <- function() compreg(y ~ x, formulaZero = ~ z, data = d, param = param,
                               zero = "hurdle")
  parts <- function() {
    glm(y == 0 ~ z, family = binomial, data = d)
    compreg(y ~ x, data = pos, param = param, zero = "truncated")
  }
  tHurdle <- medianTime(hurdle, 5L)
  tParts <- medianTime(parts, 5L)
  fit <- hurdle()
  cat(sprintf("%s form: glm + truncated fit %.3f s, hurdle fit %.3f s (converged = %s)\n",
              param, tParts, tHurdle, fit$converged))
  cat(sprintf("   estimates %s (%s)\n", paste(sprintf("%.4f", coef(fit)), collapse = " "),
              if (param == "rate") sprintf("truth 0.5 0.4 %.4f -0.5 0.8", log(1.5))
              else "the rows come from the rate form"))
  ratio <- tHurdle / tParts
  label <- sprintf("H%d hurdle fit / (glm binomial + truncated fit), %s form",
                   match(param, c("rate", "mean")), param)
  cat(sprintf("%-58s %8s   goal %-8s %s\n", label, sprintf("%.2f", ratio), "<= 1.2",
              if (ratio <= 1.2) "met" else "NOT met"))
}
