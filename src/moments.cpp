// The direct moments (the mean, the variance, the mean of log X!) and the
// truncation check, element by element from the series of series.cpp.

#include "tevarin.h"

#include "pairs.h"
#include "series.h"

#include <cmath>

namespace tevarin {

namespace {

// The mean Y / Z, the mean of log(X!) W / Z, and the variance
// Y2 / Z - (Y / Z)^2, each series summed on its own.  The square is stored
// through a volatile so that it is rounded before the subtraction: no
// compiler may fuse the product and the difference into one FMA.
double ecomp(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  return yOne(lam, nu, maxTerm, poll) / zOne(lam, nu, maxTerm, poll);
}

double elogfact(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  return wOne(lam, nu, maxTerm, poll) / zOne(lam, nu, maxTerm, poll);
}

double vcomp(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  const double z = zOne(lam, nu, maxTerm, poll);
  const double mean = yOne(lam, nu, maxTerm, poll) / z;
  const double second = y2One(lam, nu, maxTerm, poll) / z;
  const volatile double square = mean * mean;
  return second - square;
}

// The last term that Z really contains, relative to Z: the mass at
// j = maxTerm (at 0 for maxTerm <= 0).  For nu > 0 every term past j = 170
// is 0 because 171! overflows, so there the series ends at 170 whatever
// maxTerm says.  NA where Z is +Inf or NaN, since the ratio says nothing.
double tailcomp(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  const double z = zOne(lam, nu, maxTerm, poll);
  if (!std::isfinite(z)) return NA_REAL;
  const int last = maxTerm <= 0 ? 0 : (nu > 0 && maxTerm > 170 ? 170 : maxTerm);
  return massGivenZ(last, lam, nu, z);
}

// Element i of the result is S(lam[i], nu[i]) after the validation and the
// recycling that dcomp uses.
template <double (*S)(double, double, int, InterruptPoll&)>
Rcpp::NumericVector pairVector(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  checkInputs(lam, nu);
  const R_xlen_t n = recycledLength(lam.size(), nu.size());
  lam = recycle(lam, n);
  nu = recycle(nu, n);
  Rcpp::NumericVector out = newNumeric(n);
  InterruptPoll poll;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    out[i] = S(lam[i], nu[i], maxTerm, poll);
  }
  return out;
}

}  // namespace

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
