# Speed of compreg() on counts whose log-likelihood terms are too large to
# difference (counts near 1e9 at nu near 1e5, summed about each row's
# centre) against the same model on counts where the plain sums serve
# (near 1e5 at nu near 1e3: the same shape, nu log y! near 1e9); median
# elapsed times in one run.
suppressPackageStartupMessages(library(Tevarin))

# The median elapsed time of `times` calls of f(), after one warm-up call.
medianTime <- function(f, times) {
  f()
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

cat("CMP regression summed about the rows' centres against the plain sums\n")
set.seed(9)
n <- 2000
x <- runif(n)
# without and with a covariate: log mu = log(1e9) + 0.1 x
sets <- lapply(c(0, 0.1), function(b)
  list(big = data.frame(x = x, y = round(1e9 * exp(b * x)) + rpois(n, 1e4) - 1e4),
       small = data.frame(x = x, y = round(1e5 * exp(b * x)) + rpois(n, 1e2) - 1e2)))
k <- 0L
for (form in list(y ~ 1, y ~ x)) for (param in c("rate", "mean")) {
  k <- k + 1L
  big <- sets[[if (deparse(form) == "y ~ 1") 1L else 2L]]$big
  small <- sets[[if (deparse(form) == "y ~ 1") 1L else 2L]]$small
  fitBig <- function() compreg(form, data = big, param = param)
  fitSmall <- function() compreg(form, data = small, param = param)
  tBig <- medianTime(fitBig, 3L)
  tSmall <- medianTime(fitSmall, 3L)
  fb <- fitBig()
  cat(sprintf("%s, %s form: near 1e9 %.3f s (nu %.0f, converged = %s), near 1e5 %.3f s\n",
              deparse(form), param, tBig, fb$nu[1], fb$converged, tSmall))
  ratio <- tBig / tSmall
  # no goal has been set for these fits of counts beyond 2^40 of their
  # log-likelihood terms: the ratio is printed to follow its cost
  label <- sprintf("B%d centred / plain fit, %s, %s form", k, deparse(form), param)
  cat(sprintf("%-58s %8s   (printed)\n", label, sprintf("%.2f", ratio)))
}
