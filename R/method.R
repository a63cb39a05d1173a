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
# elements left the range of doubles (by default leftDoubles()), and, if
# that did not warn, through `vanished(result)`, which warns where a value
# vanished (warnVanished()).  R's warnings from the native routine name
# `caller` (by default the call of the function that called this one).
callMethod <- function(method, direct, logspace, lam, nu, maxTerm, ..., lead,
                       failed = NULL, vanished = NULL, caller = sys.call(-1L)) {
  onLogScale <- method == "logspace"
  routine <- if (onLogScale) logspace else direct
  if (onLogScale) maxTerm <- as.double(maxTerm)
  res <- if (is.function(routine)) routine(lam, nu, maxTerm)
         else withCallingHandlers(
           if (missing(lead)) .Call(routine, lam, nu, maxTerm, ..., PACKAGE = "Tevarin")
           else .Call(routine, lead, lam, nu, maxTerm, ..., PACKAGE = "Tevarin"),
           warning = asCaller(caller))
  if (!onLogScale) {
    # by default the failed elements are told lazily: a result with no NA
    # and no +Inf (most of them) needs no per-element test
    n <- length(res)
    warned <- if (!is.null(failed)) warnDirect(failed(res), lam, nu, maxTerm)
              else warnDirect(leftDoubles(res), lam, nu, maxTerm, n = n,
                              suspect = n > 0L && (anyNA(res) || max(res) == Inf),
                              first = is.nan(res[1L]) || res[1L] %in% Inf)
    if (!warned && !is.null(vanished)) vanished(res)
  }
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
  is.nan(values) | (values == Inf & !is.na(values))
}

# Warns, once, when the direct method failed for parameters that are finite
# and non-negative: `failed` flags, for each element of the recycled lam and
# nu (or the one pair of a draw), a result that is Inf or NaN; or when the
# series was cut short past j = 170, where j! overflows and every later term
# vanishes: the term at j = 170 above 2^-52 of Z (the sum up to 170, which
# is what the direct method has).  The arguments past maxTerm are read
# lazily, only where needed: `n`, the number of elements; `suspect`, that
# some element may have failed (any(failed), or more where the parameters
# are not all fine: an NA result from an NA parameter); `first`, that
# element 1 failed.
warnDirect <- function(failed, lam, nu, maxTerm, n = length(failed), suspect = any(failed),
                       first = failed[1L]) {
  if (!n) return(invisible(FALSE))
  # Without a failed element, and with maxTerm <= 170, nothing here can
  # warn, and lam and nu need not be stretched to the length of the result.
  if (!suspect && maxTerm <= 170) return(invisible(FALSE))
  # Is some failed element's pair fine?  Element 1, of the first rate and
  # dispersion, settles it at once when it failed; parameters all fine
  # (told by scans that allocate nothing) make every failed element count.
  if (suspect && (first && allFine(lam[1L]) && allFine(nu[1L]) ||
                  allFine(lam) && allFine(nu) || {
    lam <- rep_len(suppressWarnings(as.double(lam)), n)
    nu <- rep_len(suppressWarnings(as.double(nu)), n)
    any(is.finite(lam) & is.finite(nu) & lam >= 0 & nu >= 0 & failed)
  })) {
    warning("the direct method gave Inf or NaN (the series left the range of doubles); ",
            "use method = \"logspace\"", call. = FALSE)
    return(invisible(TRUE))
  }
  cut <- maxTerm > 170 && lostPast170(lam, nu, n)
  if (cut)
    warning("the direct series lost its terms past j = 170, where the factorial overflows; ",
            "use method = \"logspace\"", call. = FALSE)
  invisible(cut)
}

# Whether a rate or dispersion argument is a vector of numbers that are all
# finite and non-negative, told without allocating (FALSE where unsure).
allFine <- function(x) {
  # min() is NA or NaN where an element is
  (is.double(x) || is.integer(x)) && length(x) && !is.na(low <- min(x)) && low >= 0 &&
    max(x) < Inf
}

# Whether the direct series of some pair (recycled to n elements) with a
# positive rate and dispersion was cut at j = 170: its term there above
# 2^-52 of its sum up to 170.  Z >= 1 (the term j = 0), so a term at 170 of
# at most 2^-52 / e cannot be; where the parameters are all fine, the
# largest rate with the smallest dispersion bounds that term for every
# pair at once, and mostly settles the question without a series.
lostPast170 <- function(lam, nu, n) {
  threshold <- -52 * base::log(2)
  if (allFine(lam) && allFine(nu) &&
      170 * base::log(max(lam)) - min(nu) * lfactorial(170) < threshold - 1)
    return(FALSE)
  lam <- rep_len(suppressWarnings(as.double(lam)), n)
  nu <- rep_len(suppressWarnings(as.double(nu)), n)
  k <- is.finite(lam) & is.finite(nu) & lam > 0 & nu > 0
  if (!any(k)) return(FALSE)
  # one series per distinct pair (a pair as a complex number), and none
  # for a pair whose term at 170 is too small on its own
  key <- complex(real = lam[k], imaginary = nu[k])
  key <- key[!duplicated(key)]
  logTerm170 <- 170 * base::log(Re(key)) - Im(key) * lfactorial(170)
  near <- logTerm170 >= threshold - 1
  if (!any(near)) return(FALSE)
  logZ170 <- .Call("Tevarin_logZ", Re(key)[near], Im(key)[near], 170, PACKAGE = "Tevarin")
  any(logTerm170[near] - logZ170 > threshold)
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
rateOf <- function(lam, mu, nu, maxTerm) ratesOf(lam, mu, nu, maxTerm)$lam

# The same as a list of the rates `lam` and, where the mean form gave rates
# beyond the doubles, the logarithms of all of them, `logLam` (else NULL;
# see meanRates()).
ratesOf <- function(lam, mu, nu, maxTerm) {
  if (is.null(mu)) {
    if (is.null(lam)) stop("give 'lam' or 'mu'", call. = FALSE)
    return(list(lam = numberArgument(lam, "lam")))
  }
  if (!is.null(lam)) stop("give 'lam' or 'mu', not both", call. = FALSE)
  if (!identical(as.double(maxTerm), Inf))
    stop("'mu' is the mean of the untruncated distribution: it needs maxTerm = Inf",
         call. = FALSE)
  meanRates(mu, nu)
}

# The elements of a log-space result `res` whose rates lie beyond the
# doubles (rates$lam is Inf there, rates$logLam finite): those are taken
# from `routine`, the same routine with the rates given by their logs,
# called as routine(lead, logLam, nu) on those elements alone (without
# `lead` for the moments).  Where there are none, `res` as it is.
beyondDoubles <- function(res, rates, nu, routine, lead) {
  logLam <- rates$logLam
  if (is.null(logLam) || !length(res)) return(res)
  n <- length(res)
  i <- which(rep_len(rates$lam == Inf & is.finite(logLam), n))
  if (!length(i)) return(res)
  t <- recycledAt(logLam, i)
  v <- recycledAt(suppressWarnings(as.double(nu)), i)
  res[i] <- if (missing(lead)) routine(t, v) else routine(recycledAt(lead, i), t, v)
  res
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
# vanish (or, as `why` says, something else did).  `logValue(i)` gives the
# log-space logarithm of elements i of the recycled result.  Returns
# whether it warned.
warnVanished <- function(res, logScale, logValue,
                         why = "a factorial or a power left the range of doubles") {
  gone <- which(if (logScale) res == -Inf else res == 0)
  if (!length(gone)) return(invisible(FALSE))
  lostAmong <- function(i) {
    true <- suppressWarnings(logValue(i))
    any(if (logScale) is.finite(true) else true >= log(.Machine$double.xmin), na.rm = TRUE)
  }
  # one lost value is enough to warn: the first few zeros are looked at
  # first, since where values vanish they mostly vanish in runs (every
  # count past 170), and only a call whose first zeros are true zeros pays
  # for the log-space values of all of them
  first <- seq_len(min(length(gone), 64L))
  if (!lostAmong(gone[first]) && (length(gone) <= 64L || !lostAmong(gone[-first])))
    return(invisible(FALSE))
  warning("the direct method gave ", if (logScale) "-Inf" else "0",
          " where the value is a normal double (", why, "); use method = \"logspace\"",
          call. = FALSE)
  invisible(TRUE)
}

# Elements i of `v` recycled (as rep_len(v, n)[i], without forming it).
recycledAt <- function(v, i) v[(i - 1L) %% length(v) + 1L]

# The vanished() of callMethod() for a direct series or moment, which is 0
# only where it vanished or is 0 indeed: warns (warnVanished(), with `...`)
# where an element is 0 while the log-space value, whose logarithm
# logF(lam, nu) gives at its rate and dispersion (when these are finite and
# non-negative), is a normal double.  A result with no NA and nothing at or
# below 0 (most of them) is told by two scans.
vanishedAgainst <- function(lam, nu, logF, ...) function(res) {
  n <- length(res)
  if (!n || !anyNA(res) && min(res) > 0) return(invisible(FALSE))
  logValue <- function(i) {
    l <- recycledAt(suppressWarnings(as.double(lam)), i)
    v <- recycledAt(suppressWarnings(as.double(nu)), i)
    ok <- is.finite(l) & is.finite(v) & l >= 0 & v >= 0
    out <- rep_len(NA_real_, length(i))
    if (any(ok)) out[ok] <- logF(l[ok], v[ok])
    out
  }
  warnVanished(res, FALSE, logValue, ...)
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
# rate, from lam or mu (NULL where missing), or `rates` as ratesOf() gives
# them (for a caller that has read lam or mu itself).
distributionArgs <- function(method, maxTerm, lead, leadName, lam, mu, nu, flags = list(),
                             rates = NULL) {
  method <- pickMethod(method, maxTerm)
  for (f in names(flags)) checkFlag(flags[[f]], f)
  lead <- numberArgument(lead, leadName)
  nu <- numberArgument(nu, "nu")
  if (is.null(rates)) rates <- ratesOf(lam, mu, nu, maxTerm)
  list(method = method, lead = lead, nu = nu, lam = rates$lam, rates = rates)
}
