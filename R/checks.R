# Argument checks shared by the R wrappers.  The native entry points refuse
# wrong types themselves; these checks cover what the entry points would
# accept silently but an R user would not expect.

# maxTerm is one whole number; NA (which the native code would read as the
# most negative integer, an empty series) and values outside the integer
# range are refused rather than silently truncated.  Inf, the untruncated
# series, is for the log-space method only.
checkMaxTerm <- function(maxTerm, method = "direct") {
  if (length(maxTerm) != 1L || !(is.numeric(maxTerm) || is.logical(maxTerm)))
    stop("'maxTerm' must be a single number", call. = FALSE)
  if (is.na(maxTerm))
    stop("'maxTerm' must not be NA", call. = FALSE)
  if (identical(method, "logspace") && maxTerm == Inf)
    return(invisible(maxTerm))
  if (maxTerm == Inf)
    stop("'maxTerm = Inf' needs method = \"logspace\"", call. = FALSE)
  if (abs(maxTerm) > .Machine$integer.max)
    stop("'maxTerm' must lie between -2147483647 and 2147483647", call. = FALSE)
  invisible(maxTerm)
}

# maxTerm as the log-space entry points take it: a double, Inf allowed.
logspaceMaxTerm <- function(maxTerm) {
  checkMaxTerm(maxTerm, "logspace")
  as.double(maxTerm)
}

# The log flag of zcomp(), ycomp() and wcomp().
checkLogFlag <- function(log) {
  if (!is.logical(log) || length(log) != 1L || is.na(log))
    stop("'log' must be TRUE or FALSE", call. = FALSE)
  log
}

# A flag as the native code reads it: anything but FALSE is true (NA
# included).  Only used after the native call has accepted the flag.
nativeFlag <- function(x) !isFALSE(as.logical(x))

# R's recycling for the series: the rates are stretched to the longer of the
# two lengths (the native code recycles a shorter nu itself), and an empty
# argument makes the result empty.  Only the types that the native code
# converts are recycled; anything else (a function, an environment, a
# pairlist) goes to it as it is and is refused there with the usual
# "not compatible with requested type", not with an error of rep_len().
recycleRates <- function(lam, nu) {
  n <- if (length(lam) && length(nu)) max(length(lam), length(nu)) else 0L
  numberLike <- typeof(lam) %in% c("logical", "integer", "double", "complex", "raw")
  if (numberLike && length(lam) != n) lam <- rep_len(lam, n)
  lam
}

# Counts and limits for the native code.  The direct method takes 32-bit
# integers and reads NA as a negative count; the log-space method (`wide`)
# takes doubles, whole numbers up to 2^53 and beyond as dpois() does.
# Returns `value`, what to pass, and flags on the elements of the
# unrecycled argument that the wrapper answers itself: `na` (NA or NaN),
# `nonint` (finite but not a whole number) and `high` (above the integer
# range, or +Inf for the log-space method).  In `value` an NA or a high
# element becomes 0 (a placeholder to be overwritten) and a non-integer or a
# count below the range becomes -1, which the native code maps to the mass
# 0 and the lower tail 0.  Other types go to the native code as they are, to
# be coerced or refused there.
prepareCounts <- function(x, wide = FALSE) {
  if (is.integer(x) || is.logical(x)) {
    if (!anyNA(x)) return(list(value = x, na = NULL, nonint = NULL, high = NULL))
    na <- is.na(x)
    x[na] <- 0L
    return(list(value = x, na = na, nonint = NULL, high = NULL))
  }
  if (!is.double(x)) return(list(value = x, na = NULL, nonint = NULL, high = NULL))
  na <- is.na(x)
  # a count within 1e-7 max(1, |x|) of a whole number is that number, as in dpois
  whole <- round(x)
  near <- is.finite(x) & abs(x - whole) <= 1e-7 * pmax(1, abs(x))
  x[near] <- whole[near]
  nonint <- !na & is.finite(x) & x != trunc(x)
  top <- if (wide) Inf else .Machine$integer.max
  high <- !na & x > top | (!na & x == Inf)
  low <- !na & x < -top
  value <- x
  value[na | high] <- 0
  value[nonint | low] <- -1
  list(value = if (wide) value else as.integer(value), na = na, nonint = nonint, high = high)
}

# Limits rounded down, after the same fuzz: a limit within 1e-7 max(1, |q|)
# of a whole number is that number.
fuzzyFloor <- function(q) {
  whole <- round(q)
  near <- is.finite(q) & abs(q - whole) <= 1e-7 * pmax(1, abs(q))
  q <- floor(q)
  q[near] <- whole[near]
  q
}

# Overwrites, in a result of recycled length, the positions that belong to
# the flagged elements of the unrecycled argument.
setAt <- function(result, flags, value) {
  if (length(result) && any(flags))
    result[rep_len(flags, length(result))] <- value
  result
}
