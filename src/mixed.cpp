// Sums over the groups of a mixed model: the per-row scores, weights and
// log-likelihoods added up by the group of each row, in row order (so
// that the result does not depend on how the rows are sorted within a
// group's sum beyond the data's own order).
#include <Rcpp.h>

extern "C" SEXP Tevarin_groupSums(SEXP vS, SEXP gS, SEXP nS) {
  Rcpp::NumericVector v(vS);
  Rcpp::IntegerVector g(gS);
  const int n = Rcpp::as<int>(nS);
  const R_xlen_t rows = v.size();
  if (g.size() != rows) Rcpp::stop("the groups and the values differ in length");
  Rcpp::NumericVector out(n);
  for (R_xlen_t i = 0; i < rows; ++i) {
    const int k = g[i];
    if (k < 1 || k > n) Rcpp::stop("a group index outside 1..n");
    out[k - 1] += v[i];
  }
  return out;
}
