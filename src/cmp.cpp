// The numerical unit: the CMP series, the mass function, the distribution
// function and the random variates.
//
// Every value here is defined by a fixed sequence of IEEE-754 double
// operations; the comments say which sequence, because the last bit of every
// result depends on it.  Overflow, underflow and invalid operations are not
// errors: +Inf, 0 and NaN travel on as values and nothing is clamped.

#include "tevarin.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tevarin {

namespace {

// ---------------------------------------------------------------------------
// Host vectors.  Rf_allocVector reports failure with a longjmp; routing it
// through unwindProtect turns that into a C++ exception, so that the entry
// frame still releases what it holds and leaves the random-number scope.

SEXP allocReal(void* n) {
  return Rf_allocVector(REALSXP, *static_cast<R_xlen_t*>(n));
}
SEXP allocInteger(void* n) {
  return Rf_allocVector(INTSXP, *static_cast<R_xlen_t*>(n));
}

// A fresh, zero-filled host vector of n elements.
Rcpp::NumericVector newNumeric(R_xlen_t n) {
  const Rcpp::Shield<SEXP> raw(Rcpp::unwindProtect(allocReal, &n));
  Rcpp::NumericVector v(static_cast<SEXP>(raw));
  std::fill(v.begin(), v.end(), 0.0);
  return v;
}

Rcpp::IntegerVector newInteger(R_xlen_t n) {
  const Rcpp::Shield<SEXP> raw(Rcpp::unwindProtect(allocInteger, &n));
  Rcpp::IntegerVector v(static_cast<SEXP>(raw));
  std::fill(v.begin(), v.end(), 0);
  return v;
}

Rcpp::NumericVector newVector(const Rcpp::NumericVector&, R_xlen_t n) { return newNumeric(n); }
Rcpp::IntegerVector newVector(const Rcpp::IntegerVector&, R_xlen_t n) { return newInteger(n); }

// Long loops poll for a user interrupt (Ctrl-C) every 2^16 steps: often
// enough to answer within a fraction of a second, rarely enough to cost
// nothing measurable.  Rcpp::checkUserInterrupt() throws an exception that
// unwinds to the entry frame, which then runs R's interrupt handling.
class InterruptPoll {
 public:
  void step() {
    if ((++count_ & 0xFFFF) == 0) Rcpp::checkUserInterrupt();
  }

 private:
  unsigned count_ = 0;
};

// R's recycling: a vector that already has length n is used as it is (no
// copy); any other is replaced by a fresh vector whose element i is element
// i mod length of the original, copied bit for bit.  The caller guarantees
// that v is not empty when n > 0.
template <class V>
V recycle(const V& v, R_xlen_t n) {
  const R_xlen_t len = v.size();
  if (len == n) return v;
  V out = newVector(v, n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = v[i % len];
  return out;
}

// The common length of three argument vectors: the longest, or 0 when any
// of them is empty (R's convention, as dpois(integer(0), 1:3)).
R_xlen_t commonLength(R_xlen_t a, R_xlen_t b, R_xlen_t c) {
  if (a == 0 || b == 0 || c == 0) return 0;
  return std::max(a, std::max(b, c));
}

// Natural logarithms of finished values, into a fresh vector.
Rcpp::NumericVector logOf(const Rcpp::NumericVector& p) {
  const R_xlen_t n = p.size();
  Rcpp::NumericVector out = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = std::log(p[i]);
  return out;
}

// The loop shared by Z, Y and W.  It carries the running factorial f = j!
// (the same left-to-right product as factorial()) and the running power
// p = lam^j (j - 1 successive products, never pow(lam, j)) and adds the
// terms numerator(j, f, p) / f^nu to the starting sum one at a time in
// increasing j.  The index stops at maxTerm without being stepped past it,
// so maxTerm = INT_MAX does not wrap.
template <class Numerator>
double seriesSum(double start, double lam, double nu, int maxTerm, Numerator numerator) {
  double s = start;
  if (maxTerm <= 0) return s;
  double f = 1.0;
  double p = lam;
  InterruptPoll poll;
  for (int j = 1;; ++j) {
    poll.step();
    f = f * static_cast<double>(j);
    const double d = std::pow(f, nu);
    const double term = numerator(j, f, p) / d;
    p = p * lam;
    s = s + term;
    if (j == maxTerm) break;
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scalar kernels

// k! as the product 1.0 * 1.0 * 2.0 * ... * k, formed from the left with a
// double counter: exact through 22!, rounded from 23!, +Inf from 171!.  Once
// the product is +Inf every further factor keeps it there, so the loop may
// stop: the result is the same and a huge k costs 171 steps, not k.
double factorial(int k) {
  double r = 1.0;
  const double last = static_cast<double>(k);
  for (double c = 1.0; c <= last; c = c + 1.0) {
    r = r * c;
    if (std::isinf(r)) break;
  }
  return r;
}

double Z(double lam, double nu, int maxTerm) {
  return seriesSum(1.0, lam, nu, maxTerm,
                   [](int, double, double p) { return p; });
}

double Y(double lam, double nu, int maxTerm) {
  return seriesSum(0.0, lam, nu, maxTerm,
                   [](int j, double, double p) { return static_cast<double>(j) * p; });
}

double W(double lam, double nu, int maxTerm) {
  return seriesSum(0.0, lam, nu, maxTerm,
                   [](int, double f, double p) { return std::log(f) * p; });
}

// lam^x / (Z * (x!)^nu).  The power is one pow() call, and the denominator
// Z * (x!)^nu is formed before the single division: where that product
// overflows the mass is +0 (or NaN for an infinite numerator) even if
// a / Z / b would be representable.
double dcomp(int x, double lam, double nu, int maxTerm) {
  if (x < 0) return 0.0;
  const double a = std::pow(lam, static_cast<double>(x));
  const double b = std::pow(factorial(x), nu);
  const double z = Z(lam, nu, maxTerm);
  return a / (z * b);
}

// ---------------------------------------------------------------------------
// Vector series

namespace {

// Element i of the result is S(lam[i], nu[i mod length(nu)], maxTerm).  A
// shorter nu is recycled, a longer one read only as far as lam reaches.
template <double (*S)(double, double, int)>
Rcpp::NumericVector seriesVector(const Rcpp::NumericVector& lam,
                                 const Rcpp::NumericVector& nu, int maxTerm) {
  const R_xlen_t n = lam.size();
  const R_xlen_t nnu = nu.size();
  if (n > 0 && nnu == 0)
    throw Rcpp::exception("input 'nu' is empty but 'lam' is not");
  Rcpp::NumericVector out = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = nu[nnu == n ? i : i % nnu];
    out[i] = S(lam[i], v, maxTerm);
  }
  return out;
}

}  // namespace

Rcpp::NumericVector Z(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return seriesVector<Z>(lam, nu, maxTerm);
}

Rcpp::NumericVector Y(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return seriesVector<Y>(lam, nu, maxTerm);
}

Rcpp::NumericVector W(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return seriesVector<W>(lam, nu, maxTerm);
}

// ---------------------------------------------------------------------------
// Validation

namespace {

// The plain ordered comparison: NaN and NA pass, -0 passes, -Inf fails.
void checkRate(double lam) {
  if (lam < 0) throw Rcpp::exception("input 'lam' should be >= 0");
}
void checkDispersion(double nu) {
  if (nu < 0) throw Rcpp::exception("input 'nu' should be >= 0");
}

}  // namespace

// Every rate is checked before any dispersion, so a call with both kinds of
// fault reports the rate.
void checkInputs(Rcpp::NumericVector lam, Rcpp::NumericVector nu) {
  for (R_xlen_t i = 0; i < lam.size(); ++i) checkRate(lam[i]);
  for (R_xlen_t i = 0; i < nu.size(); ++i) checkDispersion(nu[i]);
}

// ---------------------------------------------------------------------------
// Mass function

Rcpp::NumericVector dcomp(Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool logScale) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(x.size(), lam.size(), nu.size());
  x = recycle(x, n);
  lam = recycle(lam, n);
  nu = recycle(nu, n);

  Rcpp::NumericVector p = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) p[i] = dcomp(x[i], lam[i], nu[i], maxTerm);
  return logScale ? logOf(p) : p;
}

// ---------------------------------------------------------------------------
// Distribution function

// The lower tail is the running sum of the masses at k = 0, 1, ..., q in
// increasing k, starting from 0.0.  The upper tail is 1 - lower, formed
// before any logarithm; nothing is clamped, so a limit past maxTerm can give
// a lower tail above 1 and an upper tail below 0.
Rcpp::NumericVector pcomp(Rcpp::IntegerVector q, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool leftTail,
                          bool logScale) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(q.size(), lam.size(), nu.size());
  q = recycle(q, n);
  lam = recycle(lam, n);
  nu = recycle(nu, n);

  Rcpp::NumericVector p = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    const int limit = q[i];
    if (limit < 0) continue;
    double s = 0.0;
    InterruptPoll poll;
    for (int k = 0;; ++k) {  // stops at the limit itself: INT_MAX does not wrap
      poll.step();
      s = s + dcomp(k, lam[i], nu[i], maxTerm);
      if (k == limit) break;
    }
    p[i] = s;
  }
  if (!leftTail)
    for (R_xlen_t i = 0; i < n; ++i) p[i] = 1.0 - p[i];
  return logScale ? logOf(p) : p;
}

// ---------------------------------------------------------------------------
// Random variates

// Inversion of the table of masses at the counts 0 ... maxTerm (the whole
// support of the truncated distribution; the count 0 alone when maxTerm <= 0).
// Each draw takes exactly one uniform and selects the first count whose
// cumulative sum exceeds it (strict test).  A uniform that no sum exceeds can
// only come from rounding, and gives the largest count with a positive mass;
// when the table holds a NaN or no positive mass there is no such count and
// the draw is NA.
Rcpp::IntegerVector rcomp(int n, double lam, double nu, int maxTerm) {
  checkRate(lam);
  checkDispersion(nu);
  if (n < 0) throw Rcpp::exception("input 'n' should be >= 0");

  const R_xlen_t size = maxTerm > 0 ? static_cast<R_xlen_t>(maxTerm) + 1 : 1;
  Rcpp::NumericVector table = newNumeric(size);
  InterruptPoll poll;
  for (R_xlen_t k = 0; k < size; ++k) {
    poll.step();
    table[k] = dcomp(static_cast<int>(k), lam, nu, maxTerm);
  }

  int fallback = NA_INTEGER;
  bool hasNaN = false;
  for (R_xlen_t k = 0; k < size; ++k) {
    if (std::isnan(table[k])) hasNaN = true;
    else if (table[k] > 0) fallback = static_cast<int>(k);
  }
  if (hasNaN) fallback = NA_INTEGER;

  Rcpp::IntegerVector out = newInteger(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double u = Rf_runif(0.0, 1.0);
    int draw = fallback;
    double s = 0.0;
    for (R_xlen_t k = 0; k < size; ++k) {
      s = s + table[k];
      if (u < s) {
        draw = static_cast<int>(k);
        break;
      }
    }
    out[i] = draw;
  }
  return out;
}

// ===========================================================================
// Quantiles, moments and truncation check
// ===========================================================================

namespace {

// ---------------------------------------------------------------------------
// Quantiles

// The bit pattern of a double.  Requests share a running sum only when the
// bits of their rate and of their dispersion agree, so each NaN payload and
// -0 form pairs of their own, and no floating comparison (NaN != NaN)
// decides what belongs together.
std::uint64_t bitsOf(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// One element of a quantile call: its pair, its target on the lower-tail
// scale and the position of the result it fills.
struct QuantileRequest {
  std::uint64_t lam;
  std::uint64_t nu;
  double target;
  R_xlen_t index;
};

// Sorting by pair, then by target, puts the requests of one pair next to
// each other in the order in which their running sum reaches them.
bool operator<(const QuantileRequest& a, const QuantileRequest& b) {
  if (a.lam != b.lam) return a.lam < b.lam;
  if (a.nu != b.nu) return a.nu < b.nu;
  return a.target < b.target;
}

// R's fuzz against rounding in a discrete quantile (as qpois uses it): the
// target is p * (1 - 64 eps).  64 eps = 2^-46 and 1 - 2^-46 are exact, so
// the constant carries no rounding; each target is one rounded product.
constexpr double kFuzzWidth = 64.0 * DBL_EPSILON;
constexpr double kFuzz = 1.0 - kFuzzWidth;

// A probability as the caller gives it, turned into the lower tail P[X <= x]
// exactly as R's discrete quantiles turn it: exp(p) and -expm1(p) on the log
// scale, 0.5 - p + 0.5 for a plain upper tail.
double lowerTailOf(double p, bool leftTail, bool logScale) {
  if (logScale) return leftTail ? std::exp(p) : -std::expm1(p);
  return leftTail ? p : 0.5 - p + 0.5;
}

// A probability outside its range: above 0 on the log scale, outside [0, 1]
// otherwise.  NaN is not outside.
bool outsideRange(double p, bool logScale) {
  return logScale ? p > 0 : (p < 0 || p > 1);
}

// Walks the lower-tail running sum of one pair once and answers its
// requests [first, last), sorted by target, on the way.  The sum is the one
// pcomp forms: s_k = s_(k-1) + mass(k) in increasing k from 0.0, every mass
// the same bits as the scalar dcomp(k, lam, nu, maxTerm) (one pow for lam^k,
// k! as the running left-to-right product, which equals factorial(k) bit
// for bit, and Z summed once, then the denominator Z * (k!)^nu and one
// division).  A request gets the first k with s_k >= target.  The walk ends
// when every request has its k, when the sum has become NaN (it stays NaN)
// or after k = max(maxTerm, 0), the largest count of the truncated
// distribution.  A request left over gets the last k whose mass still
// increased the sum; NaN when the sum became NaN or never increased (no
// count has a positive mass, as when Z is +Inf).
void walkRunningSum(double lam, double nu, int maxTerm, const QuantileRequest* first,
                    const QuantileRequest* last, Rcpp::NumericVector& out,
                    InterruptPoll& poll) {
  const int top = maxTerm > 0 ? maxTerm : 0;
  const double z = Z(lam, nu, maxTerm);
  double s = 0.0;
  double f = 1.0;
  int lastRise = -1;
  for (int k = 0;; ++k) {  // stops at top itself: INT_MAX does not wrap
    poll.step();
    if (k > 0) f = f * static_cast<double>(k);
    const double a = std::pow(lam, static_cast<double>(k));
    const double b = std::pow(f, nu);
    const double before = s;
    s = s + a / (z * b);
    if (s > before) lastRise = k;
    while (first != last && s >= first->target) {
      out[first->index] = static_cast<double>(k);
      ++first;
    }
    if (first == last || std::isnan(s) || k == top) break;
  }
  const double fallback = std::isnan(s) || lastRise < 0
                              ? std::numeric_limits<double>::quiet_NaN()
                              : static_cast<double>(lastRise);
  for (; first != last; ++first) out[first->index] = fallback;
}

SEXP warnNaNs(void*) {
  Rf_warning("NaNs produced");
  return R_NilValue;
}

// ---------------------------------------------------------------------------
// Moments and the truncation check

// The companion series sum_j j^2 lam^j / (j!)^nu, with the running factorial
// and power of Z, Y and W; its numerator is (j * j) * lam^j, j * j being
// exact for every j below 2^26.
double Y2(double lam, double nu, int maxTerm) {
  return seriesSum(0.0, lam, nu, maxTerm, [](int j, double, double p) {
    const double jd = static_cast<double>(j);
    return (jd * jd) * p;
  });
}

// The mean Y / Z, the mean of log(X!) W / Z, and the variance
// Y2 / Z - (Y / Z)^2, each series summed on its own.  The square is stored
// through a volatile so that it is rounded before the subtraction: no
// compiler may fuse the product and the difference into one FMA.
double ecomp(double lam, double nu, int maxTerm) {
  return Y(lam, nu, maxTerm) / Z(lam, nu, maxTerm);
}

double elogfact(double lam, double nu, int maxTerm) {
  return W(lam, nu, maxTerm) / Z(lam, nu, maxTerm);
}

double vcomp(double lam, double nu, int maxTerm) {
  const double z = Z(lam, nu, maxTerm);
  const double mean = Y(lam, nu, maxTerm) / z;
  const double second = Y2(lam, nu, maxTerm) / z;
  const volatile double square = mean * mean;
  return second - square;
}

// The last term that Z really contains, relative to Z: the mass at
// j = maxTerm (at 0 for maxTerm <= 0).  For nu > 0 every term past j = 170
// is 0 because 171! overflows, so there the series ends at 170 whatever
// maxTerm says.  NA where Z is +Inf or NaN, since the ratio says nothing.
double tailcomp(double lam, double nu, int maxTerm) {
  if (!std::isfinite(Z(lam, nu, maxTerm))) return NA_REAL;
  const int last = maxTerm <= 0 ? 0 : (nu > 0 && maxTerm > 170 ? 170 : maxTerm);
  return dcomp(last, lam, nu, maxTerm);
}

// Element i of the result is S(lam[i], nu[i]) after the validation and the
// recycling that dcomp uses.
template <double (*S)(double, double, int)>
Rcpp::NumericVector pairVector(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(lam.size(), lam.size(), nu.size());
  lam = recycle(lam, n);
  nu = recycle(nu, n);
  Rcpp::NumericVector out = newNumeric(n);
  InterruptPoll poll;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    out[i] = S(lam[i], nu[i], maxTerm);
  }
  return out;
}

}  // namespace

// The smallest count k in 0 ... max(maxTerm, 0) whose lower tail s_k, the
// very running sum of pcomp, reaches the target p * (1 - 64 eps), p being
// the lower-tail probability that the flags give; see walkRunningSum for
// the rule when no count reaches it.  A NaN p is returned as it is (NA
// stays NA); a p outside its range gives NaN and one warning per call.
// Each distinct pair walks its running sum once, however many elements
// share it.
Rcpp::NumericVector qcomp(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool leftTail,
                          bool logScale) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(p.size(), lam.size(), nu.size());
  p = recycle(p, n);
  lam = recycle(lam, n);
  nu = recycle(nu, n);

  Rcpp::NumericVector out = newNumeric(n);
  std::vector<QuantileRequest> requests;
  requests.reserve(static_cast<std::size_t>(n));
  bool outside = false;
  InterruptPoll poll;  // one for the whole call: many short walks still poll
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double pi = p[i];
    if (std::isnan(pi)) {
      out[i] = pi;
    } else if (outsideRange(pi, logScale)) {
      out[i] = std::numeric_limits<double>::quiet_NaN();
      outside = true;
    } else {
      const double target = lowerTailOf(pi, leftTail, logScale) * kFuzz;
      requests.push_back({bitsOf(lam[i]), bitsOf(nu[i]), target, i});
    }
  }

  std::sort(requests.begin(), requests.end());
  const QuantileRequest* const end = requests.data() + requests.size();
  for (const QuantileRequest* first = requests.data(); first != end;) {
    const QuantileRequest* last = first;
    while (last != end && last->lam == first->lam && last->nu == first->nu) ++last;
    walkRunningSum(lam[first->index], nu[first->index], maxTerm, first, last, out, poll);
    first = last;
  }

  if (outside) Rcpp::unwindProtect(warnNaNs, nullptr);
  return out;
}

Rcpp::NumericVector ecomp(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return pairVector<ecomp>(lam, nu, maxTerm);
}

Rcpp::NumericVector vcomp(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return pairVector<vcomp>(lam, nu, maxTerm);
}

Rcpp::NumericVector elogfact(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return pairVector<elogfact>(lam, nu, maxTerm);
}

Rcpp::NumericVector tailcomp(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return pairVector<tailcomp>(lam, nu, maxTerm);
}

}  // namespace tevarin
