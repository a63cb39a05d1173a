// The numerical unit: the CMP series, the mass function, the distribution
// function and the random variates.
//
// Every value here is defined by a fixed sequence of IEEE-754 double
// operations; the comments say which sequence, because the last bit of every
// result depends on it.  Overflow, underflow and invalid operations are not
// errors: +Inf, 0 and NaN travel on as values and nothing is clamped.

#include "tevarin.h"

#include <algorithm>
#include <climits>
#include <cmath>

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

}  // namespace tevarin
