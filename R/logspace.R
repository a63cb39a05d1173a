# The log-space method: the R side of the native log-space routines, the
# choice of method in the wrappers, and the warning that points from a
# failing direct result to the log-space method.

methods <- c("direct", "logspace")

# maxTerm as the log-space entry points take it: a double, Inf allowed.
logspaceMaxTerm <- function(maxTerm) {
  checkMaxTerm(maxTerm, "logspace")
  as.double(maxTerm)
}

# Moments of the CMP distribution, truncated at maxTerm (or untruncated for
# Inf), by the log-space method: a data.frame with one row per element of
# the recycled lam and nu and the columns
#   logZ         log Z,
#   mean, var    E[X] and Var X,
#   meanLogFact  E[log X!],
#   varLogFact   Var(log X!),
#   covLogFact   Cov(X, log X!).
# The second-order moments come from sums about the mode, so they keep
# their digits where the variance is small against the squared mean.
# Rates and dispersions must be non-negative; an untruncated series that
# does not converge (nu = 0 with lam >= 1) is refused.
cmpMoments <- function(lam, nu, maxTerm = Inf) {
  m <- .Call("Tevarin_moments", lam, nu, logspaceMaxTerm(maxTerm), PACKAGE = "Tevarin")
  n <- length(m) %/% 6L
  cols <- c("logZ", "mean", "var", "meanLogFact", "varLogFact", "covLogFact")
  out <- lapply(seq_along(cols), function(k) m[(k - 1L) * n + seq_len(n)])
  names(out) <- cols
  structure(out, class = "data.frame", row.names = .set_row_names(n))
}
