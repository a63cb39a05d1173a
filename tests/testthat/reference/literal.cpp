// The plain algorithm of every routine, written as literally as possible:
// each series term calls pow() and log() again, each mass sums its own Z,
// each lower tail adds the masses from 0, each quantile searches that lower
// tail count by count, and rcomp() tabulates every count
// before scanning the table from 0 for every draw.  Nothing is shared and
// nothing stops early.  The package must give exactly these bits; the tests
// and the benchmark compile this file with Rcpp::sourceCpp(), with R's own
// compiler flags.  It is not part of the installed package.

#include <Rcpp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// IEEE 754 leaves open which NaN an operation on two NaNs returns, so where
// two kinds of NaN (NA and NaN) can meet, the choice is written out, as the
// package makes it: a NaN term replaces the sum (what the plain loop does as
// compiled here), and a NaN Z is kept in the denominator Z * (x!)^nu.
double addTerm(double s, double t) { return std::isnan(t) ? t : s + t; }
double massDenominator(double z, double b) { return std::isnan(z) ? z : z * b; }

// k! as 1.0 * 1.0 * 2.0 * ... * k from the left with a double counter.  The
// product is +Inf from 171! on and stays there, so the loop stops then (a
// count of 2^31 would otherwise cost 2^31 products of +Inf).
double factorial(int k) {
  double r = 1.0;
  for (double c = 1.0; c <= static_cast<double>(k); c = c + 1.0) {
    r = r * c;
    if (std::isinf(r)) break;
  }
  return r;
}

// kind 0: Z, 1: Y, 2: W.
double series(int kind, double lam, double nu, int maxTerm) {
  double s = kind == 0 ? 1.0 : 0.0;
  if (maxTerm <= 0) return s;
  double f = 1.0;
  double p = lam;
  for (int j = 1;; ++j) {
    f = f * static_cast<double>(j);
    const double d = std::pow(f, nu);
    double numerator;
    if (kind == 0) numerator = p;
    else if (kind == 1) numerator = static_cast<double>(j) * p;
    else numerator = std::log(f) * p;
    const double term = numerator / d;
    p = p * lam;
    s = addTerm(s, term);
    if (j == maxTerm) break;
  }
  return s;
}

double mass(int x, double lam, double nu, int maxTerm) {
  if (x < 0) return 0.0;
  const double a = std::pow(lam, static_cast<double>(x));
  const double b = std::pow(factorial(x), nu);
  const double z = series(0, lam, nu, maxTerm);
  return a / massDenominator(z, b);
}

void checkInputs(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu) {
  for (R_xlen_t i = 0; i < lam.size(); ++i)
    if (lam[i] < 0) throw Rcpp::exception("input 'lam' should be >= 0");
  for (R_xlen_t i = 0; i < nu.size(); ++i)
    if (nu[i] < 0) throw Rcpp::exception("input 'nu' should be >= 0");
}

// The longest length, or 0 when any argument is empty.
R_xlen_t commonLength(R_xlen_t a, R_xlen_t b, R_xlen_t c) {
  if (a == 0 || b == 0 || c == 0) return 0;
  return std::max(a, std::max(b, c));
}

Rcpp::NumericVector seriesVector(int kind, Rcpp::NumericVector lam, Rcpp::NumericVector nu,
                                 int maxTerm) {
  const R_xlen_t n = lam.size();
  if (n > 0 && nu.size() == 0) throw Rcpp::exception("input 'nu' is empty but 'lam' is not");
  Rcpp::NumericVector out(n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = series(kind, lam[i], nu[i % nu.size()], maxTerm);
  return out;
}

Rcpp::NumericVector logs(const Rcpp::NumericVector& p) {
  Rcpp::NumericVector out(p.size());
  for (R_xlen_t i = 0; i < p.size(); ++i) out[i] = std::log(p[i]);
  return out;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector literalZ(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return seriesVector(0, lam, nu, maxTerm);
}

// [[Rcpp::export]]
Rcpp::NumericVector literalY(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return seriesVector(1, lam, nu, maxTerm);
}

// [[Rcpp::export]]
Rcpp::NumericVector literalW(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return seriesVector(2, lam, nu, maxTerm);
}

// [[Rcpp::export]]
Rcpp::NumericVector literalDcomp(Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                                 Rcpp::NumericVector nu, int maxTerm, bool logScale) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(x.size(), lam.size(), nu.size());
  Rcpp::NumericVector p(n);
  for (R_xlen_t i = 0; i < n; ++i)
    p[i] = mass(x[i % x.size()], lam[i % lam.size()], nu[i % nu.size()], maxTerm);
  return logScale ? logs(p) : p;
}

// [[Rcpp::export]]
Rcpp::NumericVector literalPcomp(Rcpp::IntegerVector q, Rcpp::NumericVector lam,
                                 Rcpp::NumericVector nu, int maxTerm, bool leftTail,
                                 bool logScale) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(q.size(), lam.size(), nu.size());
  Rcpp::NumericVector p(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    const int limit = q[i % q.size()];
    if (limit < 0) continue;
    double s = 0.0;
    for (int k = 0;; ++k) {
      s = addTerm(s, mass(k, lam[i % lam.size()], nu[i % nu.size()], maxTerm));
      if (k == limit) break;
    }
    p[i] = s;
  }
  if (!leftTail)
    for (R_xlen_t i = 0; i < n; ++i) p[i] = 1.0 - p[i];
  return logScale ? logs(p) : p;
}

// The first count k in 0 ... max(maxTerm, 0) whose lower tail (the running
// sum of literalPcomp) reaches p * (1 - 64 eps), p turned into a lower-tail
// probability as R's discrete quantiles turn it.  If none does, the last
// count whose mass increased the sum; NaN when the sum turns NaN first or
// never increases.  A NaN p is returned as it is, one out of range gives NaN
// (the package also warns; that is not compared here).
// [[Rcpp::export]]
Rcpp::NumericVector literalQcomp(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                                 Rcpp::NumericVector nu, int maxTerm, bool leftTail,
                                 bool logScale) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(p.size(), lam.size(), nu.size());
  const int top = maxTerm > 0 ? maxTerm : 0;
  Rcpp::NumericVector out(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    const double pi = p[i % p.size()];
    const double l = lam[i % lam.size()];
    const double v = nu[i % nu.size()];
    if (std::isnan(pi)) {
      out[i] = pi;
      continue;
    }
    if (logScale ? pi > 0 : (pi < 0 || pi > 1)) {
      out[i] = R_NaN;
      continue;
    }
    const double lower = logScale ? (leftTail ? std::exp(pi) : -std::expm1(pi))
                                  : (leftTail ? pi : 0.5 - pi + 0.5);
    const double target = lower * (1.0 - 64.0 * DBL_EPSILON);
    double s = 0.0;
    int lastRise = -1;
    out[i] = R_NaN;
    for (int k = 0;; ++k) {
      const double before = s;
      s = addTerm(s, mass(k, l, v, maxTerm));
      if (s > before) lastRise = k;
      if (s >= target) {
        out[i] = k;
        break;
      }
      if (std::isnan(s)) break;
      if (k == top) {
        if (lastRise >= 0) out[i] = lastRise;
        break;
      }
    }
  }
  return out;
}

// The table holds the masses at 0 ... maxTerm (the count 0 alone for
// maxTerm <= 0).  A draw is the first count whose running sum exceeds the
// uniform; if none does, the largest count with a positive mass, or NA when
// the table holds a NaN or no positive mass.
// [[Rcpp::export]]
Rcpp::IntegerVector literalRcomp(int n, double lam, double nu, int maxTerm) {
  if (lam < 0) throw Rcpp::exception("input 'lam' should be >= 0");
  if (nu < 0) throw Rcpp::exception("input 'nu' should be >= 0");
  if (n < 0) throw Rcpp::exception("input 'n' should be >= 0");
  const R_xlen_t size = maxTerm > 0 ? static_cast<R_xlen_t>(maxTerm) + 1 : 1;
  Rcpp::NumericVector table(size);
  for (R_xlen_t k = 0; k < size; ++k) table[k] = mass(static_cast<int>(k), lam, nu, maxTerm);

  int fallback = NA_INTEGER;
  bool hasNaN = false;
  for (R_xlen_t k = 0; k < size; ++k) {
    if (std::isnan(table[k])) hasNaN = true;
    else if (table[k] > 0) fallback = static_cast<int>(k);
  }
  if (hasNaN) fallback = NA_INTEGER;

  Rcpp::IntegerVector out(n);
  for (R_xlen_t i = 0; i < n; ++i) {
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
