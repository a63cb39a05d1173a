// The entry unit: the functions that R reaches with .Call.
//
// Every entry point runs the same frame:
//   1. enter R's random-number scope, before any argument is touched;
//   2. convert the arguments one at a time, the last argument first;
//   3. call one routine of the numerical units (tevarin.h);
//   4. leave the scope while the result is still protected, and return it.
// Any C++ exception unwinds to the frame, which releases what the call built,
// leaves the scope exactly once and signals an R error with the exception's
// message.  Calls into R that can raise an R error (coercion warnings turned
// into errors, allocations) run under unwind protection, so that an R error
// also unwinds through the C++ destructors instead of jumping over them.
//
// The symbols are exported unmangled and looked up by name: nothing is
// registered and nothing runs when the library is loaded.

#include "tevarin.h"

#include <climits>
#include <new>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// The random-number scope

SEXP enterScope(void*) {
  Rcpp::internal::enterRNGScope();
  return R_NilValue;
}
SEXP exitScope(void*) {
  Rcpp::internal::exitRNGScope();
  return R_NilValue;
}

// Enters the scope on construction and leaves it exactly once: by leave() on
// the normal path, by the destructor when an exception unwinds.  Entering and
// leaving read and write .Random.seed, which can raise an R error (a corrupt
// seed, an allocation); they run under unwind protection, and the scope
// counts as left before its exit is attempted, so it is never left twice.
class RandomScope {
 public:
  RandomScope() { Rcpp::unwindProtect(enterScope, nullptr); }
  ~RandomScope() {
    if (active_) Rcpp::internal::exitRNGScope();
  }
  void leave() {
    active_ = false;
    Rcpp::unwindProtect(exitScope, nullptr);
  }
  RandomScope(const RandomScope&) = delete;
  RandomScope& operator=(const RandomScope&) = delete;

 private:
  bool active_ = true;
};

// The frame.  `body` converts the arguments and calls the routine; the
// converted arguments are its locals, so they are released as soon as it
// returns.  The result is held outside the scope's block, so it stays
// protected while the scope is left (writing .Random.seed allocates).
template <class Body>
SEXP entryFrame(Body body) {
  BEGIN_RCPP
  Rcpp::RObject result;
  {
    RandomScope scope;
    try {
      result = body();
    } catch (const std::bad_alloc&) {
      // the working memory is allocated in Buffers, which say what and how
      // much; this is any other allocation of the C++ library
      throw Rcpp::exception("cannot allocate the working memory of this call");
    }
    scope.leave();
  }
  return result;
  END_RCPP
}

// ---------------------------------------------------------------------------
// Conversions.  The messages are fixed here rather than left to Rcpp, whose
// wording differs between versions.

[[noreturn]] void notCompatible(const char* what) {
  throw Rcpp::not_compatible("%s", what);
}
const char* const kSingleValue = "expecting a single value";
const char* const kWrongType = "not compatible with requested type";

// The host types that R coerces to numbers.
bool isNumberLike(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

struct Coercion {
  SEXP x;
  SEXPTYPE type;
};

// R's own coercion (fractions truncated toward zero, NaN and out-of-range
// values to NA).  An object of the right type is used as it is; touching its
// data makes an ALTREP object (a compact 1:n) materialise here, under
// protection, rather than later in an unprotected accessor.
SEXP coerce(void* data) {
  const Coercion* c = static_cast<const Coercion*>(data);
  if (TYPEOF(c->x) != c->type) return Rf_coerceVector(c->x, c->type);
  if (c->type == REALSXP) (void)REAL(c->x);
  if (c->type == INTSXP) (void)INTEGER(c->x);
  return c->x;
}

// The coerced object is protected from the moment it leaves the callback
// until the Rcpp handle that keeps it alive exists.
template <class V>
V asVector(SEXP x, const char* name, SEXPTYPE type) {
  if (!isNumberLike(x)) notCompatible(kWrongType);
  if (Rf_xlength(x) > INT_MAX)
    throw Rcpp::exception(
        (std::string("input '") + name + "' has more than 2147483647 elements").c_str());
  Coercion c = {x, type};
  const Rcpp::Shield<SEXP> v(Rcpp::unwindProtect(coerce, &c));
  return V(static_cast<SEXP>(v));
}

Rcpp::NumericVector asNumeric(SEXP x, const char* name) {
  return asVector<Rcpp::NumericVector>(x, name, REALSXP);
}
Rcpp::IntegerVector asIntegers(SEXP x, const char* name) {
  return asVector<Rcpp::IntegerVector>(x, name, INTSXP);
}

// A scalar must hold exactly one element (checked first, as its length),
// then be of a type that coerces.
SEXP asScalar(SEXP x, SEXPTYPE type) {
  if (Rf_xlength(x) != 1) notCompatible(kSingleValue);
  if (!isNumberLike(x)) notCompatible(kWrongType);
  Coercion c = {x, type};
  return Rcpp::unwindProtect(coerce, &c);
}

int asInt(SEXP x) { return INTEGER_ELT(asScalar(x, INTSXP), 0); }
double asDouble(SEXP x) { return REAL_ELT(asScalar(x, REALSXP), 0); }
// Nonzero is true: TRUE, and also NA, whose code is nonzero.
bool asFlag(SEXP x) { return LOGICAL_ELT(asScalar(x, LGLSXP), 0) != 0; }

// maxTerm as the direct method takes it (a 32-bit count) and as the
// log-space method takes it (a double, so that Inf asks for the whole
// series).
int asMaxTerm(SEXP x, int) { return asInt(x); }
double asMaxTerm(SEXP x, double) { return asDouble(x); }

// The entry points that take (lam, nu, maxTerm): the series, the moments and
// the truncation check, converted maxTerm, then nu, then lam.
template <class MaxTerm,
          Rcpp::NumericVector (*Routine)(Rcpp::NumericVector, Rcpp::NumericVector, MaxTerm)>
SEXP pairEntry(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return entryFrame([&] {
    const MaxTerm maxTerm = asMaxTerm(maxTermS, MaxTerm());
    const Rcpp::NumericVector nu = asNumeric(nuS, "nu");
    const Rcpp::NumericVector lam = asNumeric(lamS, "lam");
    return Routine(lam, nu, maxTerm);
  });
}

// Counts and limits as the direct method takes them (32-bit integers) and
// as the log-space method takes them (doubles, whole numbers up to 2^53 and
// beyond).
Rcpp::IntegerVector asCounts(SEXP x, const char* name, Rcpp::IntegerVector) {
  return asIntegers(x, name);
}
Rcpp::NumericVector asCounts(SEXP x, const char* name, Rcpp::NumericVector) {
  return asNumeric(x, name);
}

// The mass functions: (x, lam, nu, maxTerm, logScale), converted logScale,
// maxTerm, nu, lam, x.
template <class MaxTerm, class Counts,
          Rcpp::NumericVector (*Routine)(Counts, Rcpp::NumericVector, Rcpp::NumericVector,
                                         MaxTerm, bool)>
SEXP massEntry(SEXP xS, SEXP lamS, SEXP nuS, SEXP maxTermS, SEXP logScaleS) {
  return entryFrame([&] {
    const bool logScale = asFlag(logScaleS);
    const MaxTerm maxTerm = asMaxTerm(maxTermS, MaxTerm());
    const Rcpp::NumericVector nu = asNumeric(nuS, "nu");
    const Rcpp::NumericVector lam = asNumeric(lamS, "lam");
    const Counts x = asCounts(xS, "x", Counts());
    return Routine(x, lam, nu, maxTerm, logScale);
  });
}

// The distribution functions: (q, lam, nu, maxTerm, leftTail, logScale),
// converted logScale, leftTail, maxTerm, nu, lam, q.
template <class MaxTerm, class Counts,
          Rcpp::NumericVector (*Routine)(Counts, Rcpp::NumericVector, Rcpp::NumericVector,
                                         MaxTerm, bool, bool)>
SEXP tailEntry(SEXP qS, SEXP lamS, SEXP nuS, SEXP maxTermS, SEXP leftTailS, SEXP logScaleS) {
  return entryFrame([&] {
    const bool logScale = asFlag(logScaleS);
    const bool leftTail = asFlag(leftTailS);
    const MaxTerm maxTerm = asMaxTerm(maxTermS, MaxTerm());
    const Rcpp::NumericVector nu = asNumeric(nuS, "nu");
    const Rcpp::NumericVector lam = asNumeric(lamS, "lam");
    const Counts q = asCounts(qS, "q", Counts());
    return Routine(q, lam, nu, maxTerm, leftTail, logScale);
  });
}

// The quantile functions: (p, lam, nu, maxTerm, leftTail, logScale), the
// flags in the places they have in the distribution functions, converted
// logScale, leftTail, maxTerm, nu, lam, p.
template <class MaxTerm,
          Rcpp::NumericVector (*Routine)(Rcpp::NumericVector, Rcpp::NumericVector,
                                         Rcpp::NumericVector, MaxTerm, bool, bool)>
SEXP quantileEntry(SEXP pS, SEXP lamS, SEXP nuS, SEXP maxTermS, SEXP leftTailS,
                   SEXP logScaleS) {
  return entryFrame([&] {
    const bool logScale = asFlag(logScaleS);
    const bool leftTail = asFlag(leftTailS);
    const MaxTerm maxTerm = asMaxTerm(maxTermS, MaxTerm());
    const Rcpp::NumericVector nu = asNumeric(nuS, "nu");
    const Rcpp::NumericVector lam = asNumeric(lamS, "lam");
    const Rcpp::NumericVector p = asNumeric(pS, "p");
    return Routine(p, lam, nu, maxTerm, leftTail, logScale);
  });
}

// The random variates: (n, lam, nu, maxTerm), all single values, converted
// maxTerm, nu, lam, n.
template <class MaxTerm, class Draws, Draws (*Routine)(int, double, double, MaxTerm)>
SEXP drawEntry(SEXP nS, SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return entryFrame([&] {
    const MaxTerm maxTerm = asMaxTerm(maxTermS, MaxTerm());
    const double nu = asDouble(nuS);
    const double lam = asDouble(lamS);
    const int n = asInt(nS);
    return Routine(n, lam, nu, maxTerm);
  });
}

// Draws with a pair per draw: (n, lam, nu, maxTerm), lam and nu vectors,
// maxTerm a double; converted maxTerm, nu, lam, n.
SEXP pairDrawEntry(SEXP nS, SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return entryFrame([&] {
    const double maxTerm = asDouble(maxTermS);
    const Rcpp::NumericVector nu = asNumeric(nuS, "nu");
    const Rcpp::NumericVector lam = asNumeric(lamS, "lam");
    const int n = asInt(nS);
    return tevarin::rcompPairs(n, lam, nu, maxTerm);
  });
}

// The test-only route to the scalar kernels: (which, x, lam, nu, maxTerm),
// converted maxTerm, nu, lam, x, which.
SEXP kernelEntry(SEXP whichS, SEXP xS, SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return entryFrame([&] {
    const int maxTerm = asInt(maxTermS);
    const Rcpp::NumericVector nu = asNumeric(nuS, "nu");
    const Rcpp::NumericVector lam = asNumeric(lamS, "lam");
    const Rcpp::IntegerVector x = asIntegers(xS, "x");
    const int which = asInt(whichS);
    return tevarin::kernels(which, x, lam, nu, maxTerm);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.  Each is one of the converter templates above, which
// convert the arguments in explicit statements, last argument first: with
// several bad arguments, R reports the one nearest the end of the argument
// list.  The direct method and the log-space method share a template and
// differ only in how maxTerm is read.

extern "C" {

SEXP Tevarin_Z(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<int, tevarin::Z>(lamS, nuS, maxTermS);
}

SEXP Tevarin_Y(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<int, tevarin::Y>(lamS, nuS, maxTermS);
}

SEXP Tevarin_W(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<int, tevarin::W>(lamS, nuS, maxTermS);
}

SEXP Tevarin_dcomp(SEXP xS, SEXP lamS, SEXP nuS, SEXP maxTermS, SEXP logScaleS) {
  return massEntry<int, Rcpp::IntegerVector, tevarin::dcomp>(xS, lamS, nuS, maxTermS, logScaleS);
}

SEXP Tevarin_pcomp(SEXP qS, SEXP lamS, SEXP nuS, SEXP maxTermS, SEXP leftTailS,
                   SEXP logScaleS) {
  return tailEntry<int, Rcpp::IntegerVector, tevarin::pcomp>(qS, lamS, nuS, maxTermS, leftTailS, logScaleS);
}

SEXP Tevarin_rcomp(SEXP nS, SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return drawEntry<int, Rcpp::IntegerVector, tevarin::rcomp>(nS, lamS, nuS, maxTermS);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Quantiles, moments and the truncation check

extern "C" {

// The flags come as in Tevarin_pcomp, fifth and sixth: the routine turns p
// into a lower-tail probability itself, so the R wrapper passes p as given.
SEXP Tevarin_qcomp(SEXP pS, SEXP lamS, SEXP nuS, SEXP maxTermS, SEXP leftTailS,
                   SEXP logScaleS) {
  return quantileEntry<int, tevarin::qcomp>(pS, lamS, nuS, maxTermS, leftTailS, logScaleS);
}

SEXP Tevarin_ecomp(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<int, tevarin::ecomp>(lamS, nuS, maxTermS);
}

SEXP Tevarin_vcomp(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<int, tevarin::vcomp>(lamS, nuS, maxTermS);
}

SEXP Tevarin_elogfact(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<int, tevarin::elogfact>(lamS, nuS, maxTermS);
}

SEXP Tevarin_tailcomp(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<int, tevarin::tailcomp>(lamS, nuS, maxTermS);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Entry points of the log-space method.  The same frame; maxTerm arrives as
// a double, so that Inf can ask for the untruncated series.

extern "C" {

SEXP Tevarin_logZ(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<double, tevarin::logZ>(lamS, nuS, maxTermS);
}

SEXP Tevarin_logY(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<double, tevarin::logY>(lamS, nuS, maxTermS);
}

SEXP Tevarin_logW(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<double, tevarin::logW>(lamS, nuS, maxTermS);
}

SEXP Tevarin_moments(SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairEntry<double, tevarin::moments>(lamS, nuS, maxTermS);
}

SEXP Tevarin_dcompLog(SEXP xS, SEXP lamS, SEXP nuS, SEXP maxTermS, SEXP logScaleS) {
  return massEntry<double, Rcpp::NumericVector, tevarin::dcompLog>(xS, lamS, nuS, maxTermS, logScaleS);
}

SEXP Tevarin_pcompLog(SEXP qS, SEXP lamS, SEXP nuS, SEXP maxTermS, SEXP leftTailS,
                      SEXP logScaleS) {
  return tailEntry<double, Rcpp::NumericVector, tevarin::pcompLog>(qS, lamS, nuS, maxTermS, leftTailS,
                                               logScaleS);
}

SEXP Tevarin_rcompLog(SEXP nS, SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return drawEntry<double, Rcpp::NumericVector, tevarin::rcompLog>(nS, lamS, nuS, maxTermS);
}

SEXP Tevarin_qcompLog(SEXP pS, SEXP lamS, SEXP nuS, SEXP maxTermS, SEXP leftTailS,
                      SEXP logScaleS) {
  return quantileEntry<double, tevarin::qcompLog>(pS, lamS, nuS, maxTermS, leftTailS,
                                                   logScaleS);
}

}  // extern "C"

// The group sums of a mixed fit: (values, groups, number of groups).
extern "C" SEXP Tevarin_groupSums(SEXP vS, SEXP gS, SEXP nS) {
  return entryFrame([&] {
    const int n = asInt(nS);
    const Rcpp::IntegerVector g = asIntegers(gS, "g");
    const Rcpp::NumericVector v = asNumeric(vS, "v");
    return tevarin::groupSums(v, g, n);
  });
}

// Draws with a rate and a dispersion per draw (the log-space and the direct
// method alike: maxTerm Inf, or a truncation).
extern "C" SEXP Tevarin_rcompPairs(SEXP nS, SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return pairDrawEntry(nS, lamS, nuS, maxTermS);
}

// ---------------------------------------------------------------------------
// The test-only route to the scalar kernels, which define the direct method:
// the tests hold them to the literal algorithm and to the vector routines.

extern "C" SEXP Tevarin_kernel(SEXP whichS, SEXP xS, SEXP lamS, SEXP nuS, SEXP maxTermS) {
  return kernelEntry(whichS, xS, lamS, nuS, maxTermS);
}
