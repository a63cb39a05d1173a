// The log-space series: log Z, log Y and log W, and the moments, each pair
// summed once (see logspace-pair.h for the routes and their accuracy).

#include "tevarin.h"

#include "logspace.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace tevarin {

// The 96 bytes suffice: %.15g prints at most 22 characters, so the two values and the 13 fixed
// ones stay below 60.
std::string pairText(double lam, double nu) {
  char text[96];
  std::snprintf(text, sizeof text, "lam = %.15g, nu = %.15g", lam, nu);
  return text;
}

double limitOf(double maxTerm) {
  // NaN must be caught first: it fails every comparison, so the test for >= 1 below would turn it
  // into the limit 0.
  if (std::isnan(maxTerm)) throw Rcpp::exception("input 'maxTerm' should not be NaN");
  if (std::isinf(maxTerm) && maxTerm > 0) return std::numeric_limits<double>::infinity();
  // Written as a negation, this takes 0.7, negative values and -Inf alike to 0; past it, 7.9
  // becomes 7.
  if (!(maxTerm >= 1)) return 0.0;
  return std::floor(maxTerm);
}

// Called by seriesOf() on each pair once it is built. A throw here ends the whole call, so one
// refused pair leaves no partial result.
void checkSeries(const logspace::Pair& pair, double lam, double nu) {
  if (pair.route() == logspace::Route::kDivergent)
    throw Rcpp::exception(("maxTerm = Inf: the series of " + pairText(lam, nu) +
                           " does not converge (nu = 0 needs lam < 1)").c_str());
  if (!pair.settled())
    throw Rcpp::exception(("the series of " + pairText(lam, nu) +
                           " needs more terms than can be summed; give a finite maxTerm")
                              .c_str());
}

namespace {

// log Z, log Y or log W (which = 0, 1, 2) of each distinct pair.
template <int which>
Rcpp::NumericVector logSeriesVector(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                                    double maxTerm) {
  InterruptPoll poll;
  logspace::LogFactorialTable table;
  // Rates and dispersions are validated here, before limitOf() looks at maxTerm, so a negative lam
  // is reported ahead of a NaN maxTerm.
  const PairSet pairs = pairsOfCall(lam, nu, poll);
  const double limit = limitOf(maxTerm);
  Buffer<double> perPair(static_cast<std::size_t>(pairs.size()), 0.0, forUse("the series of each pair"));
  forEachPair(pairs, PairOrder::kFirstSeen, poll, [&](int p) {
    // Log Z alone is asked for when nothing else is read; log Y and log W both need the companion
    // sums.
    const logspace::Pair pr = seriesOf(pairs.lam[p], pairs.nu[p], limit,
                                      which == 0 ? logspace::Ask::kLogZ : logspace::Ask::kCompanions,
                                      poll, &table);
    perPair[static_cast<std::size_t>(p)] = which == 0 ? pr.logZ() : which == 1 ? pr.logY()
                                                                                : pr.logW();
  });
  return spread(pairs.ofElement, perPair, R_NaN, poll);
}

}  // namespace

Rcpp::NumericVector logZ(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return logSeriesVector<0>(lam, nu, maxTerm);
}

Rcpp::NumericVector logY(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return logSeriesVector<1>(lam, nu, maxTerm);
}

// The table and the sums live for one call, so logY() and logW() on the same arguments each sum
// the series again.
Rcpp::NumericVector logW(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return logSeriesVector<2>(lam, nu, maxTerm);
}

// Six blocks of n values: log Z, E[X], Var X, E[log X!], Var log X!,
// Cov(X, log X!).
namespace {

// With `logRate`, lam holds the logarithms of the rates.
Rcpp::NumericVector momentsOf(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                              double maxTerm, bool logRate) {
  InterruptPoll poll;
  logspace::LogFactorialTable table;
  const PairSet pairs = pairsOfCall(lam, nu, poll, logRate);
  const R_xlen_t n = static_cast<R_xlen_t>(pairs.ofElement.size());
  const double limit = limitOf(maxTerm);
  Buffer<double> perPair(static_cast<std::size_t>(6 * pairs.size()), 0.0, forUse("the moments of each pair"));
  forEachPair(pairs, PairOrder::kFirstSeen, poll, [&](int p) {
    const logspace::Pair pr = seriesOf(pairs.lam[p], pairs.nu[p], limit, logspace::Ask::kMoments,
                                      poll, &table, logRate);
    double* v = &perPair[static_cast<std::size_t>(6 * p)];
    v[0] = pr.logZ();
    pr.moments(v + 1);
    if (pr.route() == logspace::Route::kInvalid) std::fill(v, v + 6, R_NaN);
  });
  Rcpp::NumericVector out = newNumeric(6 * n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double* v = &perPair[static_cast<std::size_t>(6 * pairs.ofElement[i])];
    for (R_xlen_t k = 0; k < 6; ++k) out[k * n + i] = v[k];
  }
  return out;
}

}  // namespace

Rcpp::NumericVector moments(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return momentsOf(lam, nu, maxTerm, false);
}

Rcpp::NumericVector momentsLogRate(Rcpp::NumericVector logLam, Rcpp::NumericVector nu,
                                   double maxTerm) {
  return momentsOf(logLam, nu, maxTerm, true);
}

}  // namespace tevarin
