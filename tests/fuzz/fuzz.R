# A fuzz driver for Tevarin: hostile R objects in every argument position of
# the native entry points and of the R functions, each call run in a child R
# process so that a crash is caught and reported with the call that caused it.
#
# For every call it asserts that
#   * the process survives;
#   * the call returns a vector of the documented type and length, without
#     attributes (the R functions may keep names, dim and dimnames, as dpois
#     does), or ends in an R error whose message is one of `knownErrors`
#     (any warning on the way must be one of `knownWarnings`);
#   * the arguments are unchanged afterwards (compared with deep copies);
#   * R's random-number stream advanced by exactly the draws the call made:
#     none outside rcomp, none on an error (draws with a pair each take a
#     variable number of uniforms: only their errors are checked).
#
# Call i of a run with seed s is a pure function of (s, i), so a failing call
# can be replayed by itself (see run.R).  The file is sourced by run.R (the
# command line, `make fuzz`), by the child processes and by the test suite.

# ---------------------------------------------------------------------------
# What is called.  One row per entry point or R function: its arguments with
# the role that decides which values are generated (a trailing "?" marks an
# argument with a default, which is sometimes left out), the type of the
# result, its length and the number of uniforms it draws.  A new entry point
# or function is one more row.

# Length rules and draw counts, as functions of the (named) argument list.
lengthOf <- function(arg) function(a) length(a[[arg]])
recycled <- function(...) {
  args <- c(...)
  function(a) {
    lens <- vapply(args, function(n) length(a[[n]]), numeric(1))
    if (any(lens == 0)) 0 else max(lens)
  }
}
# A single count, as the native code reads it: R's coercion to integer.
scalarCount <- function(arg) function(a) suppressWarnings(as.integer(a[[arg]]))
# rcomp(): a vector of several elements means length(n) draws.
countOrLength <- function(arg) function(a) {
  n <- a[[arg]]
  if (length(n) != 1L) length(n) else suppressWarnings(as.integer(n))
}
noDraws <- function(a) 0
# The zero-inflated, zero-truncated and hurdle draws: `perDraw` uniforms
# each (two where a zero part decides first), none where an empty parameter
# leaves nothing to draw from (every draw NA).
mixtureDraws <- function(perDraw) function(a) {
  n <- countOrLength("n")(a)
  params <- a[intersect(c("lam", "mu", "nu", "zprob"), names(a))]
  if (is.na(n) || n <= 0 || any(lengths(params) == 0)) 0 else perDraw * n
}
# Draws of the rejection sampler: a variable number of uniforms (NA).
variableDraws <- function(a) NA
# rcomp(): inversion (n uniforms) for a single pair, rejection otherwise.
rcompDraws <- function(a) {
  rate <- if (is.null(a$lam)) a$mu else a$lam
  if (length(rate) == 1L && length(a$nu) == 1L) countOrLength("n")(a) else NA
}

# `warnsAfterDraws`: a warning that the function gives after its draws; under
# options(warn = 2) it ends the call in an error with the draws made.
# `tame`: the share of calls whose arguments are all plain numbers of their
# roles (with special values), for functions with so many arguments that
# calls drawn argument by argument seldom get past the checks to the
# numerics.
target <- function(name, native, args, type, size, draws = noDraws, warnsAfterDraws = NULL,
                   tame = 0)
  list(name = name, native = native, roles = sub("\\?$", "", args),
       optional = stats::setNames(grepl("\\?$", args), names(args)),
       type = type, size = size, draws = draws, warnsAfterDraws = warnsAfterDraws,
       tame = tame)

series <- c(lam = "rate", nu = "dispersion")

# The four functions of a family (d, p, q and r with the infix `family`),
# whose rate is given as lam or, for rateRole = "mean", as mu; `zero` says
# whether they take zprob, and the draws take `perDraw` uniforms each.
mixtureTargets <- function(family, rateRole, zero, perDraw) {
  rate <- stats::setNames(rateRole, if (rateRole == "mean") "mu" else "lam")
  params <- c(rate, nu = "dispersion", if (zero) c(zprob = "zprob"))
  size <- function(lead) do.call(recycled, as.list(c(lead, names(params))))
  fn <- function(letter) paste0(letter, family, "comp")
  list(
    target(fn("d"), FALSE, c(x = "count", params, maxTerm = "maxTermAny?", log = "flag?",
                             method = "method?"), "double", size("x"), tame = 0.4),
    target(fn("p"), FALSE, c(q = "limit", params, maxTerm = "maxTermAny?",
                             lower.tail = "flag?", log.p = "flag?", method = "method?"),
           "double", size("q"), tame = 0.4),
    target(fn("q"), FALSE, c(p = "probability", params, maxTerm = "maxTermAny?",
                             lower.tail = "flag?", log.p = "flag?", method = "method?"),
           "double", size("p"), tame = 0.4),
    target(fn("r"), FALSE, c(n = "n", params, maxTerm = "maxTermAny?", method = "method?"),
           c("integer", "double"), countOrLength("n"), mixtureDraws(perDraw),
           warnsAfterDraws = "NAs produced", tame = 0.4))
}
fuzzTargets <- list(
  target("Tevarin_Z", TRUE, c(series, maxTerm = "maxTerm"), "double", lengthOf("lam")),
  target("Tevarin_Y", TRUE, c(series, maxTerm = "maxTerm"), "double", lengthOf("lam")),
  target("Tevarin_W", TRUE, c(series, maxTerm = "maxTerm"), "double", lengthOf("lam")),
  target("Tevarin_dcomp", TRUE,
         c(x = "count", series, maxTerm = "maxTerm", logScale = "flag"),
         "double", recycled("x", "lam", "nu")),
  target("Tevarin_pcomp", TRUE,
         c(q = "limit", series, maxTerm = "maxTerm", leftTail = "flag", logScale = "flag"),
         "double", recycled("q", "lam", "nu")),
  target("Tevarin_rcomp", TRUE,
         c(n = "n", lam = "rate1", nu = "dispersion1", maxTerm = "maxTerm"),
         "integer", scalarCount("n"), scalarCount("n")),
  target("zcomp", FALSE, c(series, maxTerm = "maxTermAny?", method = "method?", log = "flag?"),
         "double", recycled("lam", "nu")),
  target("ycomp", FALSE, c(series, maxTerm = "maxTermAny?", method = "method?", log = "flag?"),
         "double", recycled("lam", "nu")),
  target("wcomp", FALSE, c(series, maxTerm = "maxTermAny?", method = "method?", log = "flag?"),
         "double", recycled("lam", "nu")),
  target("dcomp", FALSE,
         c(x = "count", series, maxTerm = "maxTermAny?", log = "flag?", method = "method?"),
         "double", recycled("x", "lam", "nu")),
  target("pcomp", FALSE,
         c(q = "limit", series, maxTerm = "maxTermAny?", lower.tail = "flag?", log.p = "flag?",
           method = "method?"),
         "double", recycled("q", "lam", "nu")),
  target("rcomp", FALSE,
         c(n = "n", lam = "rate1", nu = "dispersion1", maxTerm = "maxTermAny?", method = "method?"),
         c("integer", "double"), countOrLength("n"), rcompDraws, warnsAfterDraws = "NAs produced"),
  target("rcomp", FALSE,
         c(n = "n", lam = "rate", nu = "dispersion", maxTerm = "maxTermAny?", method = "method?"),
         c("integer", "double"), countOrLength("n"), rcompDraws, warnsAfterDraws = "NAs produced"),
  target("Tevarin_rcompPairs", TRUE,
         c(n = "n", lam = "rate", nu = "dispersion", maxTerm = "maxTermLog"),
         c("integer", "double"), scalarCount("n"), variableDraws),
  # the mean in place of the rate
  target("lamcomp", FALSE, c(mu = "mean", nu = "dispersion"), "double", recycled("mu", "nu")),
  target("dcomp", FALSE, c(x = "count", mu = "mean", nu = "dispersion", maxTerm = "maxTermAny?",
                           log = "flag?"), "double", recycled("x", "mu", "nu")),
  target("pcomp", FALSE, c(q = "limit", mu = "mean", nu = "dispersion", maxTerm = "maxTermAny?",
                           lower.tail = "flag?"), "double", recycled("q", "mu", "nu")),
  target("qcomp", FALSE, c(p = "probability", mu = "mean", nu = "dispersion",
                           log.p = "flag?"), "double", recycled("p", "mu", "nu")),
  target("ecomp", FALSE, c(mu = "mean", nu = "dispersion", maxTerm = "maxTermAny?"),
         "double", recycled("mu", "nu")),
  target("vcomp", FALSE, c(mu = "mean", nu = "dispersion"), "double", recycled("mu", "nu")),
  target("elogfact", FALSE, c(mu = "mean", nu = "dispersion"), "double", recycled("mu", "nu")),
  target("rcomp", FALSE, c(n = "n", mu = "mean", nu = "dispersion", maxTerm = "maxTermAny?"),
         c("integer", "double"), countOrLength("n"), rcompDraws, warnsAfterDraws = "NAs produced"),
  target("Tevarin_qcomp", TRUE,
         c(p = "probability", series, maxTerm = "maxTerm", leftTail = "flag", logScale = "flag"),
         "double", recycled("p", "lam", "nu")),
  target("qcomp", FALSE,
         c(p = "probability", series, maxTerm = "maxTermAny?", lower.tail = "flag?",
           log.p = "flag?", method = "method?"),
         "double", recycled("p", "lam", "nu")),
  target("Tevarin_ecomp", TRUE, c(series, maxTerm = "maxTerm"), "double", recycled("lam", "nu")),
  target("Tevarin_vcomp", TRUE, c(series, maxTerm = "maxTerm"), "double", recycled("lam", "nu")),
  target("Tevarin_elogfact", TRUE, c(series, maxTerm = "maxTerm"), "double", recycled("lam", "nu")),
  target("Tevarin_tailcomp", TRUE, c(series, maxTerm = "maxTerm"), "double", recycled("lam", "nu")),
  target("ecomp", FALSE, c(series, maxTerm = "maxTermAny?", method = "method?"),
         "double", recycled("lam", "nu")),
  target("vcomp", FALSE, c(series, maxTerm = "maxTermAny?", method = "method?"),
         "double", recycled("lam", "nu")),
  target("elogfact", FALSE, c(series, maxTerm = "maxTermAny?", method = "method?"),
         "double", recycled("lam", "nu")),
  target("tailcomp", FALSE, c(series, maxTerm = "maxTermAny?", method = "method?"),
         "double", recycled("lam", "nu")),
  # the log-space method: maxTerm is a double there, Inf for no truncation
  target("Tevarin_logZ", TRUE, c(series, maxTerm = "maxTermLog"), "double", recycled("lam", "nu")),
  target("Tevarin_logY", TRUE, c(series, maxTerm = "maxTermLog"), "double", recycled("lam", "nu")),
  target("Tevarin_logW", TRUE, c(series, maxTerm = "maxTermLog"), "double", recycled("lam", "nu")),
  target("Tevarin_moments", TRUE, c(series, maxTerm = "maxTermLog"), "double",
         function(a) 6 * recycled("lam", "nu")(a)),
  target("Tevarin_dcompLog", TRUE,
         c(x = "count", series, maxTerm = "maxTermLog", logScale = "flag"),
         "double", recycled("x", "lam", "nu")),
  target("Tevarin_pcompLog", TRUE,
         c(q = "limit", series, maxTerm = "maxTermLog", leftTail = "flag", logScale = "flag"),
         "double", recycled("q", "lam", "nu")),
  target("Tevarin_qcompLog", TRUE,
         c(p = "probability", series, maxTerm = "maxTermLog", leftTail = "flag", logScale = "flag"),
         "double", recycled("p", "lam", "nu")),
  # the log-space draws are doubles: counts beyond the integer range
  target("Tevarin_rcompLog", TRUE,
         c(n = "n", lam = "rate1", nu = "dispersion1", maxTerm = "maxTermLog"),
         "double", scalarCount("n"), scalarCount("n"))
)
# the zero-inflated, zero-truncated and hurdle families, by rate and by mean
fuzzTargets <- c(fuzzTargets,
                 mixtureTargets("zi", "rate", TRUE, 2), mixtureTargets("zt", "rate", FALSE, 1),
                 mixtureTargets("h", "rate", TRUE, 2), mixtureTargets("zi", "mean", TRUE, 2),
                 mixtureTargets("zt", "mean", FALSE, 1), mixtureTargets("h", "mean", TRUE, 2))

# ---------------------------------------------------------------------------
# The messages a call may end with, in one place.  Anything else is a fault.

knownErrors <- c(
  # conversions in the entry frame
  "^expecting a single value$",
  "^not compatible with requested type$",
  "^input '(x|q|lam|nu)' has more than 2147483647 elements$",
  # validation in the numerical unit
  "^input '(lam|nu|n)' should be >= 0$",
  "^input 'nu' is empty but 'lam' is not$",
  # the R functions' own checks
  "^'maxTerm' must be a single number$",
  "^'maxTerm' must not be NA$",
  "^'maxTerm' must lie between -2147483647 and 2147483647$",
  "^'n' must not exceed 2147483647$",
  "^'maxTerm = Inf' needs method = \"logspace\"$",
  "^'(log|lower.tail|log.p)' must be TRUE or FALSE$",
  "^'(x|q|p|lam|mu|nu)' must be numeric, not (a factor|character)$",
  "^'(x|q|p|lam|mu|nu)' must be real: it has a non-zero imaginary part$",
  "^'zprob' must be numeric$",
  "^input 'mu' should be >= 0$",
  "^give 'lam' or 'mu'(, not both)?$",
  "^'mu' is the mean of the untruncated distribution: it needs maxTerm = Inf$",
  # the log-space method
  "^input 'maxTerm' should not be NaN$",
  "^maxTerm = Inf: the series of lam = .*, nu = .* does not converge \\(nu = 0 needs lam < 1\\)$",
  "^the series of lam = .*, nu = .* needs more terms than can be summed; give a finite maxTerm$",
  # R's match.arg() on a `method` that is not one of the choices
  "^'arg' should be one of ",
  "^'arg' must be of length 1$",
  "^'arg' must be NULL or a character vector$",
  # memory refused: by R, or by the C++ library for native work space
  "^cannot allocate vector of size ",
  "^std::bad_alloc$"
)

# Warnings a call may give.  Under options(warn = 2) each also comes back as
# an error, "(converted from warning) <message>".
knownWarnings <- c(
  # R's coercions to integer and double
  "^NAs introduced by coercion to integer range$",
  "^imaginary parts discarded in coercion$",
  # the native code and the R functions
  "^non-integer x = ",
  "^NAs produced$",
  "^NaNs produced$",
  "^the direct method gave Inf or NaN \\(the series left the range of doubles\\); use method = \"logspace\"$",
  "^the direct series lost its terms past j = 170, where the factorial overflows; use method = \"logspace\"$",
  "^the direct method gave (0|-Inf) where the value is a normal double \\((a factorial or a power left the range of doubles|the difference of its moments cancelled)\\); use method = \"logspace\"$"
)

knownError <- function(msg) {
  any(vapply(knownErrors, grepl, logical(1), x = msg)) ||
    (startsWith(msg, "(converted from warning) ") &&
       knownWarning(sub("^\\(converted from warning\\) ", "", msg)))
}
knownWarning <- function(msg) any(vapply(knownWarnings, grepl, logical(1), x = msg))

# ---------------------------------------------------------------------------
# Hostile objects.  Each role has values that make sense for it; every
# object mixes them with IEEE and R special values.  Values that set the
# amount of work (counts, limits, maxTerm, n) stay small so each call is
# quick; out-of-range doubles become NA on their way to an integer.

specialValues <- c(NA, NaN, Inf, -Inf, -0, NA_integer_, 1e308, -1e308,
                   5e-324, 2.2250738585072014e-308, 1e-300)

roleValues <- list(
  rate = c(0, 0.5, 1, 2, 3.5, 10, 100, -0.5, -1),
  dispersion = c(0, 0.3, 0.5, 1, 1.5, 2, -1),
  rate1 = c(0, 0.5, 1, 2, 3.5, 10, 100, -0.5, -1),
  mean = c(0, 0.5, 1, 3, 10, 100, -1),
  dispersion1 = c(0, 0.3, 0.5, 1, 1.5, 2, -1),
  count = c(-2, -1, 0, 1, 2, 3, 7, 25, 170, 171, 1.5, 2.9),
  limit = c(-2, -1, 0, 1, 2, 3, 5, 2.5),
  probability = c(0, 0.1, 0.5, 0.9, 0.999, 1, -0.5, -2, 1.5),
  maxTerm = c(-3, 0, 1, 2, 5, 10, 20, 30, 2.9),
  # the R functions: Inf is for method = "logspace" only
  maxTermAny = c(-3, 0, 1, 2, 5, 10, 20, 30, 2.9, Inf),
  maxTermLog = c(-3, 0, 1, 2, 5, 10, 20, 30, 2.9, Inf, Inf),
  zprob = c(0, 0.2, 0.5, 0.9, 1, 1e-300, -0.1, 1.5),
  method = c(1, 2),
  n = c(0, 1, 2, 3, 10, 2.9, -1),
  flag = c(0, 1, 2)
)

# Compact sequences (ALTREP, materialised only when touched) for each role.
# For limits they are mostly negative, so that the distribution function
# stays quick; so are the long ones for rates, since an untruncated series
# of the log-space method costs up to millions of terms for each distinct
# large rate.
compactSequences <- list(
  rate = list(quote(-999999:0), quote(0:6), quote(1:2)),
  dispersion = list(quote(1:1e6), quote(0:6)),
  rate1 = list(quote(-999999:0), quote(0:6)),
  mean = list(quote(-999999:0), quote(0:6)),
  dispersion1 = list(quote(1:1e6), quote(0:6)),
  count = list(quote(1:1e6), quote(-3:3)),
  limit = list(quote(-999995:4), quote(-3:3)),
  probability = list(quote(0:1), quote(1:1e6), quote(-6:0)),
  maxTerm = list(quote(1:1e6), quote(5:6)),
  maxTermAny = list(quote(1:1e6), quote(5:6)),
  maxTermLog = list(quote(1:1e6), quote(5:6)),
  zprob = list(quote(0:1), quote(1:1e6)),
  method = list(quote(1:2)),
  n = list(quote(1:1e6), quote(1:7)),
  flag = list(quote(0:1), quote(1:1e6))
)

lengths <- c(0, 1, 2, 7, 1e5)
lengthWeights <- c(0.10, 0.62, 0.12, 0.12, 0.04)

kinds <- c(double = 22, integer = 12, logical = 8, complex = 5, raw = 4, character = 5,
           named = 5, matrix = 5, factor = 4, compact = 3, classed = 3, sorted = 3,
           list = 4, `function` = 2, environment = 2, data.frame = 2, language = 2,
           pairlist = 1, `NULL` = 4)

pick <- function(x, n = 1L) x[sample.int(length(x), n, replace = TRUE)]

# The log-space entry points take maxTerm as a double and sum as far as it
# says (an untruncated series, Inf, is refused when it cannot converge): a
# finite 1e308 there is interruptible but endless work, not a hostile value.
specialsFor <- function(role)
  if (role == "maxTermLog") specialValues[specialValues %in% 1e308 == FALSE] else specialValues

someValues <- function(role, len) {
  v <- pick(roleValues[[role]], len)
  special <- stats::runif(len) < 0.25
  v[special] <- pick(specialsFor(role), sum(special))
  v
}

# Roles that take a single value.  An object for them is often a plain
# number, and an object for a vector role often a plain vector, so that many
# calls get past the conversions and reach the numerics; the others are
# drawn from all kinds and lengths.
scalarRoles <- c("rate1", "dispersion1", "maxTerm", "maxTermAny", "maxTermLog", "n", "flag")
tameShare <- function(role) if (role %in% scalarRoles) 0.7 else 0.5

# A `method` is mostly one of the choices (the numbers in roleValues pick
# it), sometimes both, a wrong name or any hostile object.
methodChoices <- list("direct", "logspace", c("direct", "logspace"), "log", "", NA_character_)

hostileObject <- function(role, tame = FALSE) {
  if (role == "method" && (tame || stats::runif(1) < 0.8)) {
    m <- pick(if (tame) methodChoices[1:2] else methodChoices)[[1]]
    return(list(object = m, kind = "character", length = length(m)))
  }
  len <- lengths[sample.int(length(lengths), 1L, prob = lengthWeights)]
  if (tame || stats::runif(1) < tameShare(role)) {
    if (role %in% scalarRoles) len <- 1
    v <- someValues(role, len)
    if (stats::runif(1) < 0.7) return(list(object = v, kind = "double", length = len))
    return(list(object = suppressWarnings(as.integer(v)), kind = "integer", length = len))
  }
  kind <- names(kinds)[sample.int(length(kinds), 1L, prob = kinds)]
  v <- someValues(role, len)
  obj <- switch(kind,
    double = v,
    integer = suppressWarnings(as.integer(v)),
    logical = as.logical(v),
    complex = complex(real = v, imaginary = pick(c(0, 0, 0, 1, NaN), len)),
    raw = as.raw(ifelse(is.finite(v) & v >= 0 & v < 256, v, 0)),
    character = pick(c(as.character(v), "a", "", NA, "1", "TRUE"), len),
    named = stats::setNames(if (stats::runif(1) < 0.5) v else suppressWarnings(as.integer(v)),
                            sprintf("e%d", seq_len(len))),
    matrix = matrix(v, ncol = if (len %% 7 == 0 && len > 0) 7 else 1),
    factor = factor(v),
    compact = eval(pick(compactSequences[[role]])[[1]]),
    classed = structure(v, class = "difftime", units = "secs"),
    sorted = sort(v),
    list = if (stats::runif(1) < 0.5) as.list(v) else list(v),
    `function` = pick(list(sum, identity, function(...) NULL))[[1]],
    environment = if (stats::runif(1) < 0.3) emptyenv() else list2env(list(a = 1, b = v)),
    data.frame = data.frame(v = v),
    language = pick(list(quote(f(1)), as.name("x"), stats::as.formula("~x", env = globalenv()),
                         expression(1, 2)))[[1]],
    pairlist = as.pairlist(as.list(v)),
    `NULL` = NULL)
  list(object = obj, kind = kind, length = length(obj))
}

rngKinds <- c("Mersenne-Twister", "L'Ecuyer-CMRG", "Wichmann-Hill",
              "Marsaglia-Multicarry", "Knuth-TAOCP-2002")

# Call i of the run with the given seed: the target, its arguments (an
# optional one sometimes left out), the R warning level and the generator
# whose stream is checked.
makeCall <- function(seed, i) {
  set.seed((seed * 1000003 + i) %% .Machine$integer.max, kind = "Mersenne-Twister")
  t <- fuzzTargets[[sample.int(length(fuzzTargets), 1L)]]
  args <- list()
  kindsUsed <- character(0)
  tame <- t$tame > 0 && stats::runif(1) < t$tame
  for (a in names(t$roles)) {
    if (t$optional[[a]] && stats::runif(1) < 0.3) next
    h <- hostileObject(t$roles[[a]], tame)
    # `args[[a]] <- NULL` would drop the argument: assign through a list
    args[a] <- list(h$object)
    kindsUsed[a] <- paste0(h$kind, "[", format(h$length, scientific = FALSE), "]")
  }
  list(index = i, target = t, args = args, kinds = kindsUsed,
       warn = if (stats::runif(1) < 0.15) 2 else 0,
       rng = pick(rngKinds), rngSeed = sample.int(1e6, 1L))
}

describeCall <- function(call) {
  shown <- vapply(names(call$args), function(a) {
    x <- call$args[[a]]
    text <- if (is.atomic(x) && length(x) > 3) {
      paste0(paste(deparse(utils::head(x, 3), width.cutoff = 60L), collapse = ""), " ...")
    } else {
      paste(deparse(x, width.cutoff = 60L, nlines = 2L), collapse = "")
    }
    sprintf("%s = <%s> %s", a, call$kinds[[a]], substr(text, 1L, 120L))
  }, character(1))
  sprintf("#%d %s(%s) [warn = %g, RNG %s]", call$index, call$target$name,
          paste(shown, collapse = ", "), call$warn, call$rng)
}

# ---------------------------------------------------------------------------
# One call with its assertions.  Returns the outcome ("result" or the error
# message) and the problems found (empty when all assertions hold).

# Snapshots to compare arguments with: an environment by its contents, any
# other object by value.  serialize() makes a copy that shares nothing with
# the original, so a change made in place cannot reach it.
snapshot <- function(x) {
  if (is.environment(x)) x <- list(environment = as.list(x, all.names = TRUE, sorted = TRUE))
  # R's unserialize() recurses along a pairlist: copy a long one as a list
  if (is.pairlist(x) && !is.null(x)) x <- list(pairlist = as.list(x))
  x
}
deepCopy <- function(x) unserialize(serialize(snapshot(x), NULL))

invoke <- function(t, args) {
  # quote = TRUE: a symbol or call among the arguments is passed, not evaluated
  if (t$native) do.call(.Call, c(list(t$name), unname(args), list(PACKAGE = "Tevarin")), quote = TRUE)
  else do.call(getExportedValue("Tevarin", t$name), args, quote = TRUE)
}

runCall <- function(call) {
  t <- call$target
  problems <- character(0)
  copies <- lapply(call$args, deepCopy)
  suppressWarnings(RNGkind(call$rng, "Inversion", "Rejection"))
  set.seed(call$rngSeed)
  seedBefore <- get(".Random.seed", globalenv())
  warnings <- character(0)
  old <- options(warn = call$warn)
  value <- tryCatch(
    withCallingHandlers(list(ok = TRUE, result = invoke(t, call$args)),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        if (call$warn < 2) invokeRestart("muffleWarning")
      }),
    error = function(e) list(ok = FALSE, message = conditionMessage(e)))
  options(old)
  seedAfter <- get(".Random.seed", globalenv())

  for (w in unique(warnings))
    if (!knownWarning(w)) problems <- c(problems, paste("unexpected warning:", w))

  if (value$ok) {
    r <- value$result
    outcome <- "result"
    if (!typeof(r) %in% t$type)
      problems <- c(problems, sprintf("result of type %s, expected %s", typeof(r),
                                      paste(t$type, collapse = " or ")))
    expected <- t$size(call$args)
    if (length(r) != expected)
      problems <- c(problems, sprintf("result of length %.0f, expected %.0f", length(r), expected))
    kept <- setdiff(names(attributes(r)), if (!t$native) c("names", "dim", "dimnames"))
    if (length(kept))
      problems <- c(problems, paste("result has attributes:", paste(names(attributes(r)), collapse = ", ")))
    draws <- t$draws(call$args)
  } else {
    outcome <- value$message
    if (!knownError(value$message))
      problems <- c(problems, paste("unexpected error:", value$message))
    late <- !is.null(t$warnsAfterDraws) &&
      identical(value$message, paste("(converted from warning)", t$warnsAfterDraws))
    draws <- if (late) t$draws(call$args) else 0
  }

  assign(".Random.seed", seedBefore, globalenv())
  if (!is.na(draws) && draws > 0) stats::runif(draws)
  if (!is.na(draws) && !identical(seedAfter, get(".Random.seed", globalenv())))
    problems <- c(problems, sprintf("random-number stream not advanced by exactly %.0f draws", draws))

  for (a in names(copies))
    if (!identical(copies[[a]], snapshot(call$args[[a]]), ignore.environment = TRUE))
      problems <- c(problems, sprintf("argument '%s' changed by the call", a))
  list(outcome = outcome, problems = problems)
}

# ---------------------------------------------------------------------------
# Batches in child processes.

# In the child: calls from..to, each announced in `progress` before it runs
# (flushed, so it survives a crash), problems appended to `report`; at the
# end a summary of outcomes and object kinds is saved in `summary`.
runBatch <- function(seed, from, to, progress, report, summary) {
  suppressPackageStartupMessages(library(Tevarin))
  prog <- file(progress, "w")
  on.exit(close(prog))
  outcomes <- character(0)
  kindsSeen <- character(0)
  for (i in seq(from, to)) {
    call <- makeCall(seed, i)
    writeLines(as.character(i), prog)
    flush(prog)
    res <- runCall(call)
    outcomes <- c(outcomes, paste(call$target$name, "->", res$outcome))
    kindsSeen <- c(kindsSeen, sub("\\[.*", "", call$kinds))
    if (length(res$problems))
      cat(paste0(describeCall(call), "\n    ", res$problems, "\n"), file = report,
          append = TRUE, sep = "")
  }
  saveRDS(list(calls = to - from + 1, outcomes = table(outcomes), kinds = table(kindsSeen)),
          summary)
}

# The path of this file, for the children to source (found while source()
# runs it).
fuzzDriver <- local({
  files <- Filter(Negate(is.null), lapply(sys.frames(), function(f) f$ofile))
  if (length(files)) normalizePath(files[[length(files)]]) else NA_character_
})

# What a child's log says about its failure: a memory checker's first
# report if there is one, else the end of the log.
childReport <- function(log) {
  if (!file.exists(log)) return(character(0))
  lines <- readLines(log)
  first <- grep("^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|Syscall|Source and)", lines)
  if (length(first)) lines[seq(first[1], min(first[1] + 14L, length(lines)))]
  else utils::tail(lines, 15L)
}

# In the parent: `calls` calls in batches of `batch`, each batch in a fresh
# child R.  A child that dies is reported with the call it was running, and
# the run goes on with the next call.  `rcmd` is the command that starts R
# (for example under valgrind).  Returns the problems and a summary.
fuzz <- function(calls, seed = 1L, batch = 250L, first = 1L, jobs = 1L,
                 rcmd = file.path(R.home("bin"), "R"), rargs = character(0),
                 timeout = 300, verbose = TRUE, driver = fuzzDriver) {
  work <- tempfile("tevarin-fuzz-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  env <- c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)))
  problems <- character(0)
  summaries <- list()
  last <- first + calls - 1L
  pending <- first
  launch <- function(from, to) {
    tag <- file.path(work, sprintf("b%d", from))
    files <- paste0(tag, c(".progress", ".report", ".rds", ".log", ".R"))
    writeLines(sprintf('source(%s); runBatch(%d, %d, %d, %s, %s, %s)', deparse(driver),
                       seed, from, to, deparse(files[1]), deparse(files[2]), deparse(files[3])),
               files[5])
    list(from = from, to = to, files = files,
         status = system2(rcmd, c(rargs, "--vanilla", "--slave", "-f", shQuote(files[5])),
                          stdout = files[4], stderr = files[4], env = env, wait = TRUE,
                          timeout = timeout))
  }
  # Runs the calls from `from` on, restarting after a crash.
  runFrom <- function(from, to) {
    while (from <= to) {
      b <- launch(from, min(from + batch - 1L, to))
      f <- b$files
      if (file.exists(f[2])) problems <<- c(problems, readLines(f[2]))
      if (file.exists(f[3])) {
        summaries[[length(summaries) + 1L]] <<- readRDS(f[3])
        # all calls made, but the child failed on its way out (for example a
        # memory checker's error exit code)
        if (!identical(as.integer(b$status), 0L))
          problems <<- c(problems, paste0(
            sprintf("calls %d to %d: child R exited with status %s", b$from, b$to, b$status),
            paste0("\n      | ", childReport(f[4]), collapse = "")))
        from <- b$to + 1L
        next
      }
      started <- if (file.exists(f[1])) suppressWarnings(as.integer(readLines(f[1]))) else integer(0)
      at <- if (length(started)) max(started, na.rm = TRUE) else b$from
      log <- childReport(f[4])
      what <- if (identical(b$status, 124L)) "timed out" else sprintf("died (status %s)", b$status)
      problems <<- c(problems, paste0(describeCall(makeCall(seed, at)),
                                      "\n    child R ", what, " during this call",
                                      if (length(log)) paste0("\n      | ", log, collapse = "")))
      summaries[[length(summaries) + 1L]] <<- list(calls = at - b$from + 1, crashes = 1)
      from <- at + 1L
    }
  }
  starts <- seq(first, last, by = batch)
  if (jobs > 1L && .Platform$OS.type == "unix") {
    # batches in parallel children; each collects its own results
    parts <- parallel::mclapply(starts, function(s) {
      problems <<- character(0); summaries <<- list()
      runFrom(s, min(s + batch - 1L, last))
      list(problems = problems, summaries = summaries)
    }, mc.cores = jobs, mc.preschedule = FALSE)
    for (p in parts) {
      problems <- c(problems, p$problems)
      summaries <- c(summaries, p$summaries)
    }
  } else {
    for (s in starts) runFrom(s, min(s + batch - 1L, last))
  }
  made <- sum(vapply(summaries, function(s) s$calls, numeric(1)))
  crashes <- sum(vapply(summaries, function(s) if (is.null(s$crashes)) 0 else s$crashes, numeric(1)))
  merge <- function(field) {
    tabs <- lapply(summaries, `[[`, field)
    tabs <- tabs[!vapply(tabs, is.null, logical(1))]
    if (!length(tabs)) return(integer(0))
    all <- unlist(lapply(tabs, function(t) stats::setNames(as.vector(t), names(t))))
    sort(tapply(all, names(all), sum), decreasing = TRUE)
  }
  out <- list(calls = made, crashes = crashes, problems = problems,
              outcomes = merge("outcomes"), kinds = merge("kinds"))
  if (verbose) printFuzz(out, seed, first)
  invisible(out)
}

printFuzz <- function(out, seed, first) {
  cat(sprintf("Fuzz: %.0f calls (seed %d, from call %d), %d crashes, %d failed assertions\n",
              out$calls, seed, first, out$crashes, length(out$problems) - out$crashes))
  cat(sprintf("Object kinds tried (%d): %s\n", length(out$kinds),
              paste(sprintf("%s %d", names(out$kinds), out$kinds), collapse = ", ")))
  o <- out$outcomes
  cat(sprintf("Outcomes: %d distinct (target -> result or error message); most frequent:\n",
              length(o)))
  cat(paste0("  ", format(o[seq_len(min(25L, length(o)))]), "  ", names(o)[seq_len(min(25L, length(o)))],
             "\n"), sep = "")
  if (length(out$problems)) cat("Problems:\n", paste0(out$problems, "\n"), sep = "")
}
