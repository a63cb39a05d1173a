# The quantile rule written out over pcomp's lower tails at the counts
# 0 ... max(m, 0): the first count whose tail reaches p * (1 - 64 eps), else
# the last count whose mass still raised the tail; NaN where the tails turn
# NaN before reaching p, or never rise.  p is a lower-tail probability in
# [0, 1] or NaN.
quantileRef <- function(p, lam, nu, m) {
  counts <- 0:max(m, 0L)
  tails <- entry("Tevarin_pcomp", counts, lam, nu, m, TRUE, FALSE)
  rises <- which(tails > c(0, head(tails, -1L)))
  vapply(p, function(pi) {
    if (is.na(pi)) return(pi)
    reached <- which(tails >= pi * (1 - 64 * .Machine$double.eps))
    if (length(reached)) return(counts[reached[1L]])
    if (anyNA(tails) || !length(rises)) return(NaN)
    counts[max(rises)]
  }, numeric(1))
}

# The warnings that evaluating `expr` gives, muffled.
warningsOf <- function(expr) {
  seen <- character(0)
  withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  seen
}
