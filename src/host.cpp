// Host helpers: allocation, logarithms of finished vectors, the spreading of
// per-pair values to the elements, and warnings.

#include "host.h"

#include <cmath>
#include <cstdio>
#include <string>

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

// R's wording for a vector it cannot allocate: the size in Kb, Mb or Gb
// (of 1024 each), with one decimal from 1 Mb on.
void cannotAllocate(double bytes, const char* what) {
  const double kb = bytes / 1024.0;
  char size[64];
  if (kb > 1024.0 * 1024.0) {
    std::snprintf(size, sizeof size, "%.1f Gb", kb / (1024.0 * 1024.0));
  } else if (kb > 1024.0) {
    std::snprintf(size, sizeof size, "%.1f Mb", kb / 1024.0);
  } else {
    std::snprintf(size, sizeof size, "%.0f Kb", kb);
  }
  throw Rcpp::exception(
      (std::string("cannot allocate vector of size ") + size + " for " + what).c_str());
}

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

Rcpp::NumericVector spread(const Buffer<int>& idOf, const Buffer<double>& values,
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
