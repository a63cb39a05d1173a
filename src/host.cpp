// Host helpers: allocation, logarithms of finished vectors, the spreading of
// per-pair values to the elements, and warnings.

#include "host.h"

#include <cmath>

namespace tevarin {

namespace {

SEXP allocReal(void* n) {
  return Rf_allocVector(REALSXP, *static_cast<R_xlen_t*>(n));
}
SEXP allocInteger(void* n) {
  return Rf_allocVector(INTSXP, *static_cast<R_xlen_t*>(n));
}

SEXP warnNaNs(void*) {
  Rf_warning("NaNs produced");
  return R_NilValue;
}

}  // namespace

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

Rcpp::NumericVector logOf(const Rcpp::NumericVector& p) {
  const R_xlen_t n = p.size();
  Rcpp::NumericVector out = newNumeric(n);
  InterruptPoll poll;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    out[i] = std::log(p[i]);
  }
  return out;
}

Rcpp::NumericVector spread(const std::vector<int>& idOf, const std::vector<double>& values,
                           double none, InterruptPoll& poll) {
  const R_xlen_t n = static_cast<R_xlen_t>(idOf.size());
  Rcpp::NumericVector out = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    out[i] = idOf[i] < 0 ? none : values[idOf[i]];
  }
  return out;
}

void warnNaNsProduced() { Rcpp::unwindProtect(warnNaNs, nullptr); }

}  // namespace tevarin
