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

# The log flag of zcomp(), ycomp() and wcomp().
checkLogFlag <- function(log) {
  if (!is.logical(log) || length(log) != 1L || is.na(log))
    stop("'log' must be TRUE or FALSE", call. = FALSE)
  log
}

# A series by either method; `series` is "Z", "Y" or "W".
seriesByMethod <- function(series, lam, nu, maxTerm, method, log) {
  checkMaxTerm(maxTerm, method)
  checkLogFlag(log)
  if (method == "logspace") {
    v <- switch(series,
                Z = .Call("Tevarin_logZ", lam, nu, as.double(maxTerm), PACKAGE = "Tevarin"),
                Y = .Call("Tevarin_logY", lam, nu, as.double(maxTerm), PACKAGE = "Tevarin"),
                W = .Call("Tevarin_logW", lam, nu, as.double(maxTerm), PACKAGE = "Tevarin"))
    return(if (log) v else exp(v))
  }
  lam <- recycleRates(lam, nu)
  v <- switch(series,
              Z = .Call("Tevarin_Z", lam, nu, maxTerm, PACKAGE = "Tevarin"),
              Y = .Call("Tevarin_Y", lam, nu, maxTerm, PACKAGE = "Tevarin"),
              W = .Call("Tevarin_W", lam, nu, maxTerm, PACKAGE = "Tevarin"))
  warnDirect(v, lam, nu, maxTerm)
  if (log) base::log(v) else v
}

# Warns, once, when a direct result has left the range of doubles for
# parameters that are finite and non-negative: a value that is NaN or +Inf
# (-Inf is the logarithm of a true 0), or a series cut short past j = 170,
# where j! overflows and every later term vanishes: the term at j = 170
# above 2^-52 of Z (the sum up to 170, which is what the direct method
# has).  `values` has the recycled length of lam and nu.
warnDirect <- function(values, lam, nu, maxTerm) {
  n <- length(values)
  if (!n) return(invisible(FALSE))
  # Only a NaN or +Inf value can raise the first warning; without one, and
  # with maxTerm <= 170, nothing here can warn, and lam and nu need not be
  # stretched to the length of the result.
  suspect <- anyNA(values) || any(values == Inf, na.rm = TRUE)
  if (!suspect && maxTerm <= 170) return(invisible(FALSE))
  lam <- rep_len(suppressWarnings(as.double(lam)), n)
  nu <- rep_len(suppressWarnings(as.double(nu)), n)
  fine <- is.finite(lam) & is.finite(nu) & lam >= 0 & nu >= 0
  if (suspect && any(fine & (is.nan(values) | values %in% Inf))) {
    warning("the direct method gave Inf or NaN (the series left the range of doubles); ",
            "use method = \"logspace\"", call. = FALSE)
    return(invisible(TRUE))
  }
  cut <- FALSE
  if (maxTerm > 170) {
    k <- fine & lam > 0 & nu > 0
    if (any(k)) {
      pairs <- if (sum(k) == 1L) list(lam = lam[k], nu = nu[k])
               else unique(data.frame(lam = lam[k], nu = nu[k]))
      logZ170 <- .Call("Tevarin_logZ", pairs$lam, pairs$nu, 170, PACKAGE = "Tevarin")
      logTerm170 <- 170 * base::log(pairs$lam) - pairs$nu * lfactorial(170)
      cut <- any(logTerm170 - logZ170 > -52 * base::log(2))
    }
  }
  if (cut)
    warning("the direct series lost its terms past j = 170, where the factorial overflows; ",
            "use method = \"logspace\"", call. = FALSE)
  invisible(cut)
}
