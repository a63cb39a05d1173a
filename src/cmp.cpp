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
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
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

// ===========================================================================
// The log-space method
//
// The direct sums above live inside the range of doubles: lam^j overflows
// from j = 155 at lam = 100, j! from j = 171.  The routines below sum the
// same truncated series on the log scale, where nothing overflows:
//
//   log t_j = j log(lam) - nu log(j!),   t_0 = 1 exactly,
//   log Z   = M + log(sum_j exp(log t_j - M)),
//
// M being the log of the largest term (the mode), so that every scaled term
// exp(log t_j - M) lies in [0, 1] (a hair above 1 where rounding puts the
// mode one off) and the sum of the scaled terms is at least 1.  The scaled
// terms are added by Neumaier's compensated summation.
//
// A sum runs from j = 0 upward and stops before its last index only where a
// proven bound on everything left out is below 2^-60 of it.  Past the mode
// the ratio of consecutive terms, lam / (j + 1)^nu, only falls, so with
// q = lam / (j + 1)^nu < 1 the terms after j add up to at most
// t_j q / (1 - q); a sum weighted by w_j whose ratio w_(j+1) / w_j also
// falls has the bound w_j t_j rho / (1 - rho), rho = q w_(j+1) / w_j.  With
// maxTerm = Inf that bound is the only end: the untruncated series.
//
// Besides pow() and log(), these routines use exp() and, for log(k!) past
// the table below, lgamma().  Products that feed a sum are rounded on their
// own (see rounded()), so that no compiler can fuse them into an FMA.
// ===========================================================================

namespace {

using Index = std::int64_t;

// The last index of an untruncated series (maxTerm = Inf).
constexpr Index kUnlimited = std::numeric_limits<Index>::max();

// An untruncated series that has not met its bound after this many terms is
// given up (a rate within 1e-9 of 1 at nu = 0, say): more terms than any
// call should sum.
constexpr Index kMaxTerms = 2147483647;

// 2^-60: what the omitted rest of a sum may reach, relative to the sum; the
// test uses half of it to leave room for the rounding of the bound itself.
constexpr double kRest = 1.0 / static_cast<double>(1ULL << 61);

// A term below 2^-50 of the sum so far is where the bound is worth testing.
constexpr double kSmall = 1.0 / static_cast<double>(1ULL << 50);

// A tail whose largest term is above e^-600 of the mode's can be read from
// sums of the terms scaled by the mode: they stay normal numbers down to
// 2^-60 of it.
constexpr double kReadable = -600.0;

// R's fuzz of a discrete quantile on the log scale: log(1 - 64 eps) for a
// lower tail, log(1 + 64 eps) for an upper one.
constexpr double kLogFuzzDown = -1.4210854715202105e-14;
constexpr double kLogFuzzUp = 1.4210854715201903e-14;

// log(k!) is tabulated up to 2^22 (32 MB); beyond, lgamma(k + 1) serves.
constexpr Index kTableSize = Index(1) << 22;

// A product rounded to double before it is used: read back through a
// volatile, it cannot be fused with the addition that consumes it.
inline double rounded(double a, double b) {
  volatile double p = a * b;
  return p;
}

// Neumaier's compensated sum: the running sum and the rounding error of
// every addition, carried apart and added at the end.
class CompensatedSum {
 public:
  void add(double x) {
    const double t = s_ + x;
    if (std::fabs(s_) >= std::fabs(x))
      c_ = c_ + ((s_ - t) + x);
    else
      c_ = c_ + ((x - t) + s_);
    s_ = t;
  }
  double value() const { return s_ + c_; }

 private:
  double s_ = 0.0;
  double c_ = 0.0;
};

// log(k!) for k >= 0, accurate to a couple of ulps at every k: the table is
// the compensated running sum of log(2), log(3), ..., which does not drift
// as a plain running sum would.  It grows on demand and lives for one call.
class LogFactorials {
 public:
  LogFactorials() : values_{0.0, 0.0} {}

  double operator()(Index k) {
    if (k < static_cast<Index>(values_.size())) return values_[static_cast<std::size_t>(k)];
    if (k >= kTableSize) return std::lgamma(static_cast<double>(k) + 1.0);
    InterruptPoll poll;
    for (Index i = static_cast<Index>(values_.size()); i <= k; ++i) {
      poll.step();
      sum_.add(std::log(static_cast<double>(i)));
      values_.push_back(sum_.value());
    }
    return values_[static_cast<std::size_t>(k)];
  }

 private:
  std::vector<double> values_;
  CompensatedSum sum_;
};

// log t_j; the count 0 is the exact term 1 (lam = 0 included).
inline double logTerm(Index j, double logLam, double nu, double logFact) {
  if (j == 0) return 0.0;
  return rounded(static_cast<double>(j), logLam) - rounded(nu, logFact);
}

// The index of the largest term in [0, limit]: the last j whose ratio
// lam / j^nu to its predecessor is at least 1, floor(lam^(1/nu)).  Rounding
// may put it one off, which only moves the scale M by a hair.  At nu = 0 the
// terms are lam^j: the largest is the first (lam < 1) or the last.
Index modeIndex(double logLam, double nu, Index limit) {
  if (nu == 0) return logLam < 0 ? 0 : limit;
  const double m = std::floor(std::exp(logLam / nu));
  if (!(m < static_cast<double>(limit))) return limit;
  return m > 0 ? static_cast<Index>(m) : 0;
}

// Whether a sum whose term at j is wt, and whose later weighted terms fall
// at least by the ratio rho = q * ratio, has a rest below 2^-60 of `sum`.
inline bool restNegligible(double wt, double ratio, double q, double sum) {
  const double rho = rounded(q, ratio);
  if (!(rho < 1)) return false;
  return wt * (rho / (1.0 - rho)) <= kRest * sum;
}

// What a walk over the series accumulates.
enum Need { kZ = 0, kCompanions = 1, kMoments = 2 };

// One series, summed over j = 0 ... last with the scale M = log t_centre.
struct SeriesSums {
  double scale = 0.0;
  double scaleY = 0.0;      // the scales of y and w (below)
  double scaleW = 0.0;
  Index centre = 0;         // the mode: the index of the scale term
  double centreLogFact = 0.0;
  Index last = 0;           // the last index summed
  bool settled = true;      // false: an untruncated series ran too long
  CompensatedSum z, y, w;   // scaled terms, times j, times log(j!)
  CompensatedSum jj, jl, ll;  // the second-order sums about the mode
};

// Sums the series of (lam, nu), lam > 0 and nu >= 0 finite, from j = 0 up
// to `limit` or to the proven bound.  The second-order sums are taken about
// the mode c, sum (j - c)^2 t_j, sum (j - c)(log j! - log c!) t_j and
// sum (log j! - log c!)^2 t_j: the same information as sum j^2 t_j,
// sum j log(j!) t_j and sum log(j!)^2 t_j, without the cancellation that
// E[X^2] - E[X]^2 suffers when the variance is small against the mean
// squared.  Past the mode every weight (j, log j!, and their distances from
// the mode's, squared or multiplied) grows by a ratio that falls, so each
// sum stops under its own geometric bound.  When `terms` is given, it
// receives the scaled terms.
//
// Y and W are scaled as Z is, by the mode, except when they are all that
// is asked for and the mode is at 0 or 1, where their first non-zero terms
// (j = 1 for Y, j = 2 for W) may lie below the doubles relative to the
// mode's (lam = 1e-200): then each is scaled by the term at its first
// non-zero index, at the cost of its own exp() per term.
template <int need>
void sumSeries(double lam, double nu, Index limit, LogFactorials& logFact,
               SeriesSums& s, std::vector<double>* terms) {
  const double logLam = std::log(lam);
  const Index c = modeIndex(logLam, nu, limit);
  const double lfc = logFact(c);
  s.centre = c;
  s.centreLogFact = lfc;
  s.scale = logTerm(c, logLam, nu, lfc);
  const bool ownScales = need == kCompanions && c < 2;
  s.scaleY = s.scale;
  s.scaleW = s.scale;
  if (ownScales) {
    const Index firstY = std::min<Index>(std::max<Index>(c, 1), limit);
    const Index firstW = std::min<Index>(2, limit);
    s.scaleY = logTerm(firstY, logLam, nu, logFact(firstY));
    s.scaleW = logTerm(firstW, logLam, nu, logFact(firstW));
  }
  InterruptPoll poll;
  for (Index j = 0;; ++j) {
    poll.step();
    const double lfj = logFact(j);
    const double lt = logTerm(j, logLam, nu, lfj);
    const double e = std::exp(lt - s.scale);
    double ey = e;
    double ew = e;
    if (ownScales) {  // below its first index a weight is 0 (and the scaled term may be Inf)
      ey = j >= 1 ? std::exp(lt - s.scaleY) : 0.0;
      ew = j >= 2 ? std::exp(lt - s.scaleW) : 0.0;
    }
    if (terms) terms->push_back(e);
    s.z.add(e);
    const double jd = static_cast<double>(j);
    if (need >= kCompanions) {
      s.y.add(rounded(jd, ey));
      s.w.add(rounded(lfj, ew));
    }
    const double d = jd - static_cast<double>(c);
    const double g = lfj - lfc;
    if (need >= kMoments) {
      const double de = rounded(d, e);
      const double ge = rounded(g, e);
      s.jj.add(rounded(d, de));
      s.jl.add(rounded(d, ge));
      s.ll.add(rounded(g, ge));
    }
    s.last = j;
    if (j == limit) return;
    if (j >= c && e <= kSmall * s.z.value()) {
      const double q = lam / std::pow(jd + 1.0, nu);  // >= every later ratio
      if (!(q < 1)) continue;
      // Scaled terms that have underflowed past the mode are followed only
      // by zeros: no sum can change any more.
      if (e == 0 && ey == 0 && ew == 0) return;
      bool done = restNegligible(e, 1.0, q, s.z.value());
      if (done && need >= kCompanions) {
        const double lf1 = logFact(j + 1);
        done = j >= 2 &&
               restNegligible(rounded(jd, ey), (jd + 1.0) / jd, q, s.y.value()) &&
               restNegligible(rounded(lfj, ew), lf1 / lfj, q, s.w.value());
        if (done && need >= kMoments) {
          const double rd = (d + 1.0) / d;
          const double rg = (lf1 - lfc) / g;
          done = j > c &&
                 restNegligible(rounded(d, rounded(d, e)), rounded(rd, rd), q, s.jj.value()) &&
                 restNegligible(rounded(d, rounded(g, e)), rounded(rd, rg), q, s.jl.value()) &&
                 restNegligible(rounded(g, rounded(g, e)), rounded(rg, rg), q, s.ll.value());
        }
      }
      if (done) return;
    }
    if (limit == kUnlimited && j >= kMaxTerms) {
      s.settled = false;
      return;
    }
  }
}

// log of the sum of t_k over k = a ... limit, for a past the mode (the
// terms fall from a on), scaled by its own first term so that a tail far
// below the bulk (1e-300, or beyond the doubles) keeps its digits.
double logUpperTail(Index a, Index limit, double lam, double logLam, double nu,
                    LogFactorials& logFact) {
  const double scale = logTerm(a, logLam, nu, logFact(a));
  CompensatedSum s;
  InterruptPoll poll;
  for (Index k = a;; ++k) {
    poll.step();
    const double e = std::exp(logTerm(k, logLam, nu, logFact(k)) - scale);
    s.add(e);
    if (k == limit || k - a >= kMaxTerms) break;
    if (e <= kSmall * s.value()) {
      const double q = lam / std::pow(static_cast<double>(k) + 1.0, nu);
      if (q < 1 && (e == 0 || restNegligible(e, 1.0, q, s.value()))) break;
    }
  }
  return scale + std::log(s.value());
}

// log of the sum of t_k over k = 0 ... b, for b before the mode (the terms
// fall from b downward), scaled by its own last term.  Below k the ratio
// t_(k-1) / t_k = k^nu / lam only falls as k does, which bounds the rest.
double logLowerTail(Index b, double lam, double logLam, double nu, LogFactorials& logFact) {
  const double scale = logTerm(b, logLam, nu, logFact(b));
  CompensatedSum s;
  InterruptPoll poll;
  for (Index k = b;; --k) {
    poll.step();
    const double e = std::exp(logTerm(k, logLam, nu, logFact(k)) - scale);
    s.add(e);
    if (k == 0) break;
    if (e <= kSmall * s.value()) {
      const double r = std::pow(static_cast<double>(k), nu) / lam;
      if (r < 1 && (e == 0 || restNegligible(e, 1.0, r, s.value()))) break;
    }
  }
  return scale + std::log(s.value());
}

// The series of one (lam, nu) pair as the vector routines use it.  The
// cases that need no sum are answered exactly: only the term j = 0 (a limit
// of 0, lam = 0), and NaN for a NaN or infinite parameter.
enum class PairKind { kOnlyFirst, kInvalid, kSum };

PairKind pairKind(double lam, double nu, Index limit) {
  if (limit == 0) return PairKind::kOnlyFirst;
  if (std::isnan(lam) || std::isnan(nu)) return PairKind::kInvalid;
  if (lam == 0) return PairKind::kOnlyFirst;
  if (std::isinf(lam) || std::isinf(nu)) return PairKind::kInvalid;
  return PairKind::kSum;
}

}  // namespace

// ---------------------------------------------------------------------------
// Log-space vector routines

namespace {

// maxTerm of the log-space routines is a double: Inf asks for the whole
// series; a finite value is truncated toward zero, and below 1 it leaves
// only the term j = 0.
Index limitOf(double maxTerm) {
  if (std::isnan(maxTerm)) throw Rcpp::exception("input 'maxTerm' should not be NaN");
  if (std::isinf(maxTerm) && maxTerm > 0) return kUnlimited;
  if (!(maxTerm >= 1)) return 0;
  if (maxTerm >= 4e18) return Index(4e18);
  return static_cast<Index>(maxTerm);
}

std::string pairText(double lam, double nu) {
  char text[96];
  std::snprintf(text, sizeof text, "lam = %.15g, nu = %.15g", lam, nu);
  return text;
}

// An untruncated series must converge, and its bulk must lie within reach.
void checkSummable(double lam, double nu) {
  if (nu == 0 && lam >= 1)
    throw Rcpp::exception(("maxTerm = Inf: the series of " + pairText(lam, nu) +
                           " does not converge (nu = 0 needs lam < 1)").c_str());
  if (modeIndex(std::log(lam), nu, kUnlimited) > kMaxTerms)
    throw Rcpp::exception(("maxTerm = Inf: the terms of the series of " + pairText(lam, nu) +
                           " peak beyond j = 2147483647; give a finite maxTerm").c_str());
}

// Sums the series of one pair when it needs a sum, refusing what cannot be
// summed without truncation.
template <int need>
PairKind seriesOf(double lam, double nu, Index limit, LogFactorials& logFact, SeriesSums& s,
                  std::vector<double>* terms = nullptr) {
  const PairKind kind = pairKind(lam, nu, limit);
  if (kind != PairKind::kSum) return kind;
  if (limit == kUnlimited) checkSummable(lam, nu);
  sumSeries<need>(lam, nu, limit, logFact, s, terms);
  if (!s.settled)
    throw Rcpp::exception(("maxTerm = Inf: the series of " + pairText(lam, nu) +
                           " needs more than 2147483647 terms; give a finite maxTerm").c_str());
  return kind;
}

// The distinct (lam, nu) pairs among n elements, told apart by their bit
// patterns (so NaN payloads and -0 are pairs of their own): the first
// element of each pair, and the pair of each element.  An open-addressing
// table of twice the element count finds them without an allocation per
// pair.
class Pairs {
 public:
  Pairs(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu, R_xlen_t n)
      : of_(static_cast<std::size_t>(n)) {
    std::size_t size = 16;
    while (size < 2 * static_cast<std::size_t>(n)) size *= 2;
    const std::size_t mask = size - 1;
    std::vector<Slot> slots(size);
    for (R_xlen_t i = 0; i < n; ++i) {
      const std::uint64_t a = bitsOf(lam[i]);
      const std::uint64_t b = bitsOf(nu[i]);
      std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
      std::size_t k = static_cast<std::size_t>(h) & mask;
      while (slots[k].pair >= 0 && !(slots[k].lam == a && slots[k].nu == b)) k = (k + 1) & mask;
      if (slots[k].pair < 0) {
        slots[k] = {a, b, static_cast<R_xlen_t>(first_.size())};
        first_.push_back(i);
      }
      of_[static_cast<std::size_t>(i)] = slots[k].pair;
    }
  }
  R_xlen_t count() const { return static_cast<R_xlen_t>(first_.size()); }
  R_xlen_t first(R_xlen_t p) const { return first_[static_cast<std::size_t>(p)]; }
  R_xlen_t of(R_xlen_t i) const { return of_[static_cast<std::size_t>(i)]; }

 private:
  struct Slot {
    std::uint64_t lam = 0, nu = 0;
    R_xlen_t pair = -1;
  };
  std::vector<R_xlen_t> first_;
  std::vector<R_xlen_t> of_;
};

// Validation and recycling for the series routines: lam and nu to their
// common length.
R_xlen_t recycleRatePair(Rcpp::NumericVector& lam, Rcpp::NumericVector& nu) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(lam.size(), nu.size(), 1);
  lam = recycle(lam, n);
  nu = recycle(nu, n);
  return n;
}

// The same for the mass, distribution and quantile functions, with their
// counts or probabilities.
template <class V>
R_xlen_t recycleWithCounts(V& x, Rcpp::NumericVector& lam, Rcpp::NumericVector& nu) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(x.size(), lam.size(), nu.size());
  x = recycle(x, n);
  lam = recycle(lam, n);
  nu = recycle(nu, n);
  return n;
}

// log Z, log Y or log W of every element, one sum per distinct pair.
template <int which>
Rcpp::NumericVector logSeriesVector(Rcpp::NumericVector lam, Rcpp::NumericVector nu,
                                    double maxTerm) {
  const R_xlen_t n = recycleRatePair(lam, nu);
  const Index limit = limitOf(maxTerm);
  const Pairs pairs(lam, nu, n);
  std::vector<double> perPair(static_cast<std::size_t>(pairs.count()));
  LogFactorials logFact;
  for (R_xlen_t p = 0; p < pairs.count(); ++p) {
    const R_xlen_t i = pairs.first(p);
    SeriesSums s;
    const PairKind kind = seriesOf<which == 0 ? kZ : kCompanions>(lam[i], nu[i], limit, logFact, s);
    double v = R_NaN;
    if (kind == PairKind::kOnlyFirst) v = which == 0 ? 0.0 : R_NegInf;
    if (kind == PairKind::kSum)
      v = which == 0 ? s.scale + std::log(s.z.value())
          : which == 1 ? s.scaleY + std::log(s.y.value())
                       : s.scaleW + std::log(s.w.value());
    perPair[static_cast<std::size_t>(p)] = v;
  }
  Rcpp::NumericVector out = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = perPair[static_cast<std::size_t>(pairs.of(i))];
  return out;
}

// log Z of each distinct pair.
std::vector<double> logZPerPair(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                                const Pairs& pairs, Index limit, LogFactorials& logFact) {
  std::vector<double> logZ(static_cast<std::size_t>(pairs.count()));
  for (R_xlen_t p = 0; p < pairs.count(); ++p) {
    const R_xlen_t i = pairs.first(p);
    SeriesSums s;
    const PairKind kind = seriesOf<kZ>(lam[i], nu[i], limit, logFact, s);
    logZ[static_cast<std::size_t>(p)] =
        kind == PairKind::kOnlyFirst ? 0.0
        : kind == PairKind::kSum     ? s.scale + std::log(s.z.value())
                                     : R_NaN;
  }
  return logZ;
}

}  // namespace

Rcpp::NumericVector logZ(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return logSeriesVector<0>(lam, nu, maxTerm);
}

Rcpp::NumericVector logY(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return logSeriesVector<1>(lam, nu, maxTerm);
}

Rcpp::NumericVector logW(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return logSeriesVector<2>(lam, nu, maxTerm);
}

// Six blocks of n values: log Z, E[X], Var X, E[log X!], Var log X!,
// Cov(X, log X!).  The means are Y / Z and W / Z; the variances and the
// covariance are the second-order sums about the mode c over Z, less the
// square (or product) of the means' distances from c.
Rcpp::NumericVector moments(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  const R_xlen_t n = recycleRatePair(lam, nu);
  const Index limit = limitOf(maxTerm);
  const Pairs pairs(lam, nu, n);
  std::vector<double> perPair(static_cast<std::size_t>(6 * pairs.count()));
  LogFactorials logFact;
  for (R_xlen_t p = 0; p < pairs.count(); ++p) {
    const R_xlen_t i = pairs.first(p);
    SeriesSums s;
    const PairKind kind = seriesOf<kMoments>(lam[i], nu[i], limit, logFact, s);
    double* v = &perPair[static_cast<std::size_t>(6 * p)];
    if (kind == PairKind::kOnlyFirst) {
      std::fill(v, v + 6, 0.0);
    } else if (kind == PairKind::kInvalid) {
      std::fill(v, v + 6, R_NaN);
    } else {
      const double z = s.z.value();
      const double mean = s.y.value() / z;
      const double meanLogFact = s.w.value() / z;
      const double d = mean - static_cast<double>(s.centre);
      const double g = meanLogFact - s.centreLogFact;
      v[0] = s.scale + std::log(z);
      v[1] = mean;
      v[2] = s.jj.value() / z - rounded(d, d);
      v[3] = meanLogFact;
      v[4] = s.ll.value() / z - rounded(g, g);
      v[5] = s.jl.value() / z - rounded(d, g);
    }
  }
  Rcpp::NumericVector out = newNumeric(6 * n);
  for (R_xlen_t i = 0; i < n; ++i) {
    const double* v = &perPair[static_cast<std::size_t>(6 * pairs.of(i))];
    for (R_xlen_t k = 0; k < 6; ++k) out[k * n + i] = v[k];
  }
  return out;
}

// The log pmf, x log(lam) - nu log(x!) - log Z, with log Z once per pair.
// As with the direct method, a count past maxTerm gets the formula's value.
Rcpp::NumericVector dcompLog(Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool logScale) {
  const R_xlen_t n = recycleWithCounts(x, lam, nu);
  const Index limit = limitOf(maxTerm);
  const Pairs pairs(lam, nu, n);
  LogFactorials logFact;
  const std::vector<double> logZ = logZPerPair(lam, nu, pairs, limit, logFact);
  std::vector<double> logLam(logZ.size());
  for (R_xlen_t p = 0; p < pairs.count(); ++p)
    logLam[static_cast<std::size_t>(p)] = std::log(lam[pairs.first(p)]);

  Rcpp::NumericVector out = newNumeric(n);
  InterruptPoll poll;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const std::size_t p = static_cast<std::size_t>(pairs.of(i));
    const int k = x[i];
    double v;
    if (k < 0) v = R_NegInf;
    else if (k == 0) v = 0.0 - logZ[p];
    else if (lam[i] == 0) v = std::isnan(logZ[p]) ? R_NaN : R_NegInf;
    else v = logTerm(k, logLam[p], nu[i], logFact(k)) - logZ[p];
    out[i] = logScale ? v : std::exp(v);
  }
  return out;
}

namespace {

// Both tails of the truncated distribution for one pair, each summed from
// its own terms.  The scaled terms e_k (k = 0 ... K, K where the series
// stopped) are summed once forward and once backward; a tail that holds the
// mode reads those sums (it is at least about a third of Z, so the terms
// left out past K stay below 2^-60 of it as well).  So does a lower tail
// below the mode, and an upper tail past it, whose largest term is above
// e^-600 of the mode's: for those the terms run on past K (extend()) until
// the rest is below 2^-60 of the smallest such upper tail.  A tail further
// out is summed afresh from its boundary outward, scaled by its own
// largest term, under its own bound: an upper tail of 1e-300, or one below
// the doubles on the log scale, keeps its digits.  A limit at or above
// maxTerm gives exactly 1 and 0, a negative one 0 and 1.
class PairTails {
 public:
  PairTails(double lam, double nu, Index limit, LogFactorials& logFact)
      : lam_(lam), nu_(nu), logLam_(std::log(lam)), limit_(limit), logFact_(logFact) {
    kind_ = seriesOf<kZ>(lam, nu, limit, logFact, s_, &terms_);
  }

  // Whether the upper tail starting at a would read the shared sums.
  bool readableUpper(Index a) const {
    return kind_ == PairKind::kSum && a > s_.centre && a <= limit_ &&
           logTerm(a, logLam_, nu_, logFact_(a)) - s_.scale >= kReadable;
  }

  // Runs the terms on past K until the rest is below 2^-60 of the upper
  // tail that starts at reach (0 or less: nothing to do); then fixes the
  // forward and backward sums.
  void extend(Index reach, InterruptPoll& poll) {
    const Index last = s_.last;
    if (kind_ == PairKind::kSum && reach > 0) {
      CompensatedSum tail;
      for (Index k = reach; k <= last; ++k) tail.add(terms_[static_cast<std::size_t>(k)]);
      for (Index k = last; k < limit_; ++k) {
        poll.step();
        if (k >= reach) {
          const double e = terms_[static_cast<std::size_t>(k)];
          if (e <= kSmall * tail.value()) {
            const double ratio = lam_ / std::pow(static_cast<double>(k) + 1.0, nu_);
            if (ratio < 1 && (e == 0 || restNegligible(e, 1.0, ratio, tail.value()))) break;
          }
        }
        const double e = std::exp(logTerm(k + 1, logLam_, nu_, logFact_(k + 1)) - s_.scale);
        terms_.push_back(e);
        if (k + 1 >= reach) tail.add(e);
      }
    }
    if (kind_ != PairKind::kSum) return;
    const std::size_t size = terms_.size();
    forward_.resize(size);
    backward_.resize(size);
    CompensatedSum f, b;
    for (std::size_t k = 0; k < size; ++k) {
      f.add(terms_[k]);
      forward_[k] = f.value();
    }
    for (std::size_t k = size; k-- > 0;) {
      b.add(terms_[k]);
      backward_[k] = b.value();
    }
    total_ = forward_[static_cast<std::size_t>(last)];
    logZ_ = s_.scale + std::log(total_);
  }

  // log P[X <= k] (leftTail) or log P[X > k]; extend() must have run.
  double logTail(Index k, bool leftTail) const {
    if (k < 0) return leftTail ? R_NegInf : 0.0;
    if (kind_ == PairKind::kInvalid) return R_NaN;
    if (k >= limit_ || kind_ == PairKind::kOnlyFirst) return leftTail ? 0.0 : R_NegInf;
    if (leftTail) {
      if (k >= s_.centre || std::log(terms_[static_cast<std::size_t>(k)]) >= kReadable)
        return std::log(forward_[static_cast<std::size_t>(std::min(k, s_.last))] / total_);
      return logLowerTail(k, lam_, logLam_, nu_, logFact_) - logZ_;
    }
    const std::size_t a = static_cast<std::size_t>(k + 1);
    if (k + 1 <= s_.centre || (a < terms_.size() && std::log(terms_[a]) >= kReadable))
      return std::log(backward_[a] / total_);
    return logUpperTail(k + 1, limit_, lam_, logLam_, nu_, logFact_) - logZ_;
  }

  PairKind kind() const { return kind_; }
  // The last count whose lower tail is below 1: past it every lower tail is 1.
  Index lastCount() const { return kind_ == PairKind::kSum ? s_.last : 0; }

 private:
  double lam_, nu_, logLam_;
  Index limit_;
  LogFactorials& logFact_;
  SeriesSums s_;
  PairKind kind_;
  std::vector<double> terms_, forward_, backward_;
  double total_ = 1.0;
  double logZ_ = 0.0;
};

// The elements of each pair, in index order: members()[start(p) ...
// start(p + 1)) are those of pair p.
class PairMembers {
 public:
  explicit PairMembers(const Pairs& pairs, R_xlen_t n)
      : start_(static_cast<std::size_t>(pairs.count()) + 1, 0),
        members_(static_cast<std::size_t>(n)) {
    for (R_xlen_t i = 0; i < n; ++i) ++start_[static_cast<std::size_t>(pairs.of(i)) + 1];
    for (std::size_t p = 1; p < start_.size(); ++p) start_[p] += start_[p - 1];
    std::vector<R_xlen_t> fill(start_.begin(), start_.end() - 1);
    for (R_xlen_t i = 0; i < n; ++i)
      members_[static_cast<std::size_t>(fill[static_cast<std::size_t>(pairs.of(i))]++)] = i;
  }
  const R_xlen_t* begin(R_xlen_t p) const {
    return members_.data() + start_[static_cast<std::size_t>(p)];
  }
  const R_xlen_t* end(R_xlen_t p) const {
    return members_.data() + start_[static_cast<std::size_t>(p) + 1];
  }

 private:
  std::vector<R_xlen_t> start_;
  std::vector<R_xlen_t> members_;
};

}  // namespace

Rcpp::NumericVector pcompLog(Rcpp::IntegerVector q, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  const R_xlen_t n = recycleWithCounts(q, lam, nu);
  const Index limit = limitOf(maxTerm);
  const Pairs pairs(lam, nu, n);
  const PairMembers members(pairs, n);

  Rcpp::NumericVector out = newNumeric(n);
  LogFactorials logFact;
  InterruptPoll poll;
  for (R_xlen_t p = 0; p < pairs.count(); ++p) {
    const R_xlen_t i0 = pairs.first(p);
    PairTails tails(lam[i0], nu[i0], limit, logFact);
    Index reach = -1;
    if (!leftTail)
      for (const R_xlen_t* m = members.begin(p); m != members.end(p); ++m) {
        const Index a = static_cast<Index>(q[*m]) + 1;
        if (a > reach && tails.readableUpper(a)) reach = a;
      }
    tails.extend(reach, poll);
    for (const R_xlen_t* m = members.begin(p); m != members.end(p); ++m) {
      poll.step();
      const double logP = tails.logTail(q[*m], leftTail);
      out[*m] = logScale ? logP : std::exp(logP);
    }
  }
  return out;
}

// Quantiles by search on the tails of pcompLog, compared on the log scale
// so that probabilities far out (given with log.p) keep their meaning.  For
// the lower tail the smallest count k whose lower tail reaches
// p * (1 - 64 eps), as the direct qcomp; for the upper tail the smallest k
// whose upper tail is at most p * (1 + 64 eps), searched on the upper tail
// itself as R's qpois does, so that qcomp(1e-30, 2, 1, Inf, FALSE) is 34.
// Both tails are monotone in k: bisection, over 0 ... the count where the
// series stopped (whose lower tail is 1) or, for the upper tail, up to the
// first power of two past it that qualifies (maxTerm where the upper tail
// is 0; Inf for p = 0 on an untruncated series).  NaN p stays as it is; a p
// outside its range gives NaN and one warning "NaNs produced" per call.
Rcpp::NumericVector qcompLog(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  const R_xlen_t n = recycleWithCounts(p, lam, nu);
  const Index limit = limitOf(maxTerm);
  const Pairs pairs(lam, nu, n);
  const PairMembers members(pairs, n);

  Rcpp::NumericVector out = newNumeric(n);
  LogFactorials logFact;
  InterruptPoll poll;
  bool outside = false;
  for (R_xlen_t pr = 0; pr < pairs.count(); ++pr) {
    const R_xlen_t i0 = pairs.first(pr);
    PairTails tails(lam[i0], nu[i0], limit, logFact);
    tails.extend(0, poll);
    for (const R_xlen_t* m = members.begin(pr); m != members.end(pr); ++m) {
      poll.step();
      const double pi = p[*m];
      double v;
      if (std::isnan(pi)) {
        v = pi;
      } else if (outsideRange(pi, logScale)) {
        v = R_NaN;
        outside = true;
      } else if (tails.kind() == PairKind::kInvalid) {
        v = R_NaN;
      } else {
        const double logP = logScale ? pi : std::log(pi);
        const double target = logP + (leftTail ? kLogFuzzDown : kLogFuzzUp);
        // whether the count k qualifies
        const auto reaches = [&](Index k) {
          const double t = tails.logTail(k, leftTail);
          return leftTail ? t >= target : t <= target;
        };
        Index lo = 0;
        Index hi = std::max<Index>(tails.lastCount(), 1);
        if (!leftTail) {
          while (!reaches(hi) && hi < limit && hi < kMaxTerms) hi = std::min(2 * hi, std::min(limit, kMaxTerms));
        }
        if (!reaches(hi)) {
          v = R_PosInf;  // p = 0 for the upper tail of an untruncated series
        } else {
          while (lo < hi) {
            const Index mid = lo + (hi - lo) / 2;
            if (reaches(mid)) hi = mid;
            else lo = mid + 1;
          }
          v = static_cast<double>(lo);
        }
      }
      out[*m] = v;
    }
  }
  if (outside) Rcpp::unwindProtect(warnNaNs, nullptr);
  return out;
}

// Inversion of the cumulative probabilities of the counts 0 ... K (K where
// the series stopped, at most maxTerm), one uniform per draw: the first
// count whose cumulative probability exceeds the uniform (found by
// bisection on the non-decreasing sums; the same count as a linear scan).
// A uniform that no sum exceeds gives the largest count with a positive
// probability; a NaN or infinite parameter gives NA draws.
Rcpp::IntegerVector rcompLog(int n, double lam, double nu, double maxTerm) {
  checkRate(lam);
  checkDispersion(nu);
  if (n < 0) throw Rcpp::exception("input 'n' should be >= 0");
  const Index limit = limitOf(maxTerm);

  LogFactorials logFact;
  SeriesSums s;
  std::vector<double> terms;
  const PairKind kind = seriesOf<kZ>(lam, nu, limit, logFact, s, &terms);
  if (kind == PairKind::kOnlyFirst) terms.assign(1, 1.0);
  std::vector<double> cumulative(terms.size());
  CompensatedSum f;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    f.add(terms[k]);
    cumulative[k] = f.value();
  }
  int fallback = NA_INTEGER;
  if (kind != PairKind::kInvalid) {
    const double total = cumulative.back();
    for (std::size_t k = 0; k < terms.size(); ++k) {
      cumulative[k] = cumulative[k] / total;
      if (k > 0 && cumulative[k] < cumulative[k - 1]) cumulative[k] = cumulative[k - 1];
      if (terms[k] > 0) fallback = static_cast<int>(k);
    }
  }

  Rcpp::IntegerVector out = newInteger(n);
  InterruptPoll poll;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double u = Rf_runif(0.0, 1.0);
    int draw = fallback;
    if (kind != PairKind::kInvalid) {
      const auto above = std::upper_bound(cumulative.begin(), cumulative.end(), u);
      if (above != cumulative.end()) draw = static_cast<int>(above - cumulative.begin());
    }
    out[i] = draw;
  }
  return out;
}

}  // namespace tevarin
