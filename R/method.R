# The choice of method: the one place that calls the native entry point of
# the method asked for, and the warning that points from a failing direct
# result to the log-space method.

# Calls the routine of `method`, `direct` or `logspace`, on the arguments in
# the order the entry points take them: `lead` (the counts, limits,
# probabilities or number of draws; absent for the series and moments),
# `lam`, `nu`, `maxTerm` and the flags in `...`.  A routine is the name of a
# native entry point, or an R function of (lam, nu, maxTerm).  maxTerm has
# been checked for the method with checkMaxTerm(); the log-space routines
# take it as a double (Inf allowed), the direct ones as it is.  A direct
# result then goes through warnDirect(), with `failed(result)` saying which
# elements left the range of doubles, and, if that did not warn, through
# `vanished(result)`, which warns where a value vanished (warnVanished()).
callMethod <- function(method, direct, logspace, lam, nu, maxTerm, ..., lead,
                       failed = leftDoubles, vanished = NULL) {
  onLogScale <- method == "logspace"
  routine <- if (onLogScale) logspace else direct
  if (onLogScale) maxTerm <- as.double(maxTerm)
  res <- if (is.function(routine)) routine(lam, nu, maxTerm)
         else withCallingHandlers(
           if (missing(lead)) .Call(routine, lam, nu, maxTerm, ..., PACKAGE = "Tevarin")
           else .Call(routine, lead, lam, nu, maxTerm, ..., PACKAGE = "Tevarin"),
           warning = asCaller(sys.call(-1L)))
  if (!onLogScale && !warnDirect(failed(res), lam, nu, maxTerm) && !is.null(vanished))
    vanished(res)
  res
}

# A handler for the warnings that R raises inside a native routine
# (coercion, "NaNs produced"): they name the function that called .Call(),
# and so are given the call of the function that called callMethod(), as if
# it had called the entry point itself.
asCaller <- function(caller) function(w) {
  w$call <- caller
  warning(w)
  invokeRestart("muffleWarning")
}

# The elements of a direct result that left the range of doubles: NaN or
# +Inf (-Inf is the logarithm of a true 0, and NA comes from an NA argument).
# The common case, a result with no NA and no +Inf, is told by two cheap
# scans before the per-element test is formed.
leftDoubles <- function(values) {
  if (!anyNA(values) && !any(values == Inf)) return(logical(length(values)))
  is.nan(values) | values %in% Inf
}

# Warns, once, when the direct method failed for parameters that are finite
# and non-negative: `failed` flags, for each element of the recycled lam and
# nu (or the one pair of a draw), a result that is Inf or NaN; or when the
# series was cut short past j = 170, where j! overflows and every later term
# vanishes: the term at j = 170 above 2^-52 of Z (the sum up to 170, which
# is what the direct method has).
warnDirect <- function(failed, lam, nu, maxTerm) {
  n <- length(failed)
  if (!n) return(invisible(FALSE))
  # Without a failed element, and with maxTerm <= 170, nothing here can
  # warn, and lam and nu need not be stretched to the length of the result.
  suspect <- any(failed)
  if (!suspect && maxTerm <= 170) return(invisible(FALSE))
  lam <- rep_len(suppressWarnings(as.double(lam)), n)
  nu <- rep_len(suppressWarnings(as.double(nu)), n)
  fine <- is.finite(lam) & is.finite(nu) & lam >= 0 & nu >= 0
  if (suspect && any(fine & failed)) {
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

# The method a call asked for: `method` as given, or, where it was not
# given (NULL), the one that `maxTerm` implies: no truncation index
# (Inf, the default) is the distribution itself and asks for the log-space
# method; a truncation index asks for the truncated series, bit for bit, of
# the direct method.  maxTerm is checked for the method.
pickMethod <- function(method, maxTerm) {
  if (is.null(method)) {
    checkMaxTerm(maxTerm, "logspace")
    method <- if (maxTerm == Inf) "logspace" else "direct"
  } else {
    method <- match.arg(method, methods)
  }
  checkMaxTerm(maxTerm, method)
  method
}

methods <- c("logspace", "direct")

# The rate of a call that takes `lam` or `mu`, the mean (exactly one of the
# two; the mean only for the untruncated distribution).
rateOf <- function(lam, mu, nu, maxTerm) {
  if (is.null(mu)) {
    if (is.null(lam)) stop("give 'lam' or 'mu'", call. = FALSE)
    return(numberArgument(lam, "lam"))
  }
  if (!is.null(lam)) stop("give 'lam' or 'mu', not both", call. = FALSE)
  if (!identical(as.double(maxTerm), Inf))
    stop("'mu' is the mean of the untruncated distribution: it needs maxTerm = Inf",
         call. = FALSE)
  lamcomp(mu, nu)
}

# The limits at lam = Inf that the log-space method gives for the
# untruncated distribution (as dpois(x, Inf) gives 0) in place of its NaN:
# `value` for every element whose rate is +Inf and whose dispersion is
# finite.  The direct method and the truncated series keep their values.
atInfiniteRate <- function(res, method, lam, nu, maxTerm, value) {
  if (method != "logspace" || maxTerm != Inf || !length(res) || !is.numeric(lam) ||
      !any(lam == Inf, na.rm = TRUE))
    return(res)
  n <- length(res)
  v <- rep_len(suppressWarnings(as.double(nu)), n)
  at <- rep_len(lam == Inf, n) & is.finite(v)
  res[at & !is.na(at)] <- rep_len(value, n)[at & !is.na(at)]
  res
}

# Warns, once, when the direct method gave 0 (or -Inf on the log scale)
# where the value of the same truncated distribution is a normal double: a
# factorial or a power that left the range of doubles made the value
# vanish.  `logValue(i)` gives the log-space logarithm of elements i of
# the recycled result.  Returns whether it warned.
warnVanished <- function(res, logScale, logValue) {
  gone <- which(if (logScale) res == -Inf else res == 0)
  if (!length(gone)) return(invisible(FALSE))
  true <- suppressWarnings(logValue(gone))
  lost <- if (logScale) is.finite(true) else true >= log(.Machine$double.xmin)
  if (!any(lost, na.rm = TRUE)) return(invisible(FALSE))
  warning("the direct method gave ", if (logScale) "-Inf" else "0",
          " where the value is a normal double (a factorial or a power left the ",
          "range of doubles); use method = \"logspace\"", call. = FALSE)
  invisible(TRUE)
}

# A flag of an R function: one logical value (NA, as in the native code,
# counting as TRUE).
checkFlag <- function(x, name) {
  if (length(x) != 1L || !(is.logical(x) || is.numeric(x)))
    stop(sprintf("'%s' must be TRUE or FALSE", name), call. = FALSE)
  x
}

# The result shaped as dpois shapes it: the names, dim and dimnames of the
# first of `args` whose length it has.
shapeLike <- function(res, ...) {
  for (a in list(...)) if (length(a) == length(res)) return(keepAttributes(res, a))
  res
}

# The arguments that the distribution functions read alike: the method
# (given, or implied by maxTerm), the flags (a named list), the leading
# argument (counts, limits or probabilities, named `leadName`), nu and the
# rate, from lam or mu (NULL where missing).
distributionArgs <- function(method, maxTerm, lead, leadName, lam, mu, nu, flags = list()) {
  method <- pickMethod(method, maxTerm)
  for (f in names(flags)) checkFlag(flags[[f]], f)
  lead <- numberArgument(lead, leadName)
  nu <- numberArgument(nu, "nu")
  list(method = method, lead = lead, nu = nu, lam = rateOf(lam, mu, nu, maxTerm))
}
