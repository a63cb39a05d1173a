// The scalar kernels: the direct method on plain doubles, one value at a
// time, as its definition.  Every vector routine must give exactly what
// these give element by element; the tests reach them through a test-only
// entry point and hold them to the literal algorithm and to the vector
// routines.

#include "tevarin.h"

#include "pairs.h"
#include "series.h"

#include <cmath>

namespace tevarin {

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
  InterruptPoll poll;
  return zOne(lam, nu, maxTerm, poll);
}

double Y(double lam, double nu, int maxTerm) {
  InterruptPoll poll;
  return yOne(lam, nu, maxTerm, poll);
}

double W(double lam, double nu, int maxTerm) {
  InterruptPoll poll;
  return wOne(lam, nu, maxTerm, poll);
}

// lam^x / (Z * (x!)^nu).  The power is one pow() call, and the denominator
// Z * (x!)^nu is formed before the single division: where that product
// overflows the mass is +0 (or NaN for an infinite numerator) even if
// a / Z / b would be representable.
double dcomp(int x, double lam, double nu, int maxTerm) {
  if (x < 0) return 0.0;
  return massGivenZ(x, lam, nu, Z(lam, nu, maxTerm));
}

// The test-only route: x, lam and nu recycled to their common length (no
// validation: the kernels are defined on every double), element i the
// kernel `which` at (x[i], lam[i], nu[i]).
Rcpp::NumericVector kernels(int which, Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                            Rcpp::NumericVector nu, int maxTerm) {
  if (which < 0 || which > 4) throw Rcpp::exception("unknown kernel");
  const R_xlen_t n = recycledLength(x.size(), lam.size(), nu.size());
  x = recycle(x, n);
  lam = recycle(lam, n);
  nu = recycle(nu, n);
  Rcpp::NumericVector out = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    switch (which) {
      case 0: out[i] = factorial(x[i]); break;
      case 1: out[i] = Z(lam[i], nu[i], maxTerm); break;
      case 2: out[i] = Y(lam[i], nu[i], maxTerm); break;
      case 3: out[i] = W(lam[i], nu[i], maxTerm); break;
      default: out[i] = dcomp(x[i], lam[i], nu[i], maxTerm); break;
    }
  }
  return out;
}

}  // namespace tevarin
