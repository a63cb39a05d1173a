// Sums over the groups of a mixed model: the per-row scores, weights and
// log-likelihoods added up by the group of each row, in row order, so that
// each group's sum is formed in the data's own order whatever the number
// of groups.
#include "tevarin.h"

namespace tevarin {

Rcpp::NumericVector groupSums(Rcpp::NumericVector v, Rcpp::IntegerVector g, int n) {
  const R_xlen_t rows = v.size();
  if (g.size() != rows) Rcpp::stop("the groups and the values differ in length");
  if (n < 0) Rcpp::stop("the number of groups must not be negative");
  Rcpp::NumericVector out(n);
  for (R_xlen_t i = 0; i < rows; ++i) {
    const int k = g[i];
    if (k == NA_INTEGER || k < 1 || k > n) Rcpp::stop("a group index outside 1..n");
    out[k - 1] += v[i];
  }
  return out;
}

}  // namespace tevarin
