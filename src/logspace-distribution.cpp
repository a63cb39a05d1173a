// The log-space distribution functions: the mass function, both tails, the
// quantiles and the random variates, from the series of each pair (see
// logspace-pair.h for the routes).  Counts, limits and draws are doubles:
// whole numbers far beyond the integer range, as dpois takes them.

#include "tevarin.h"

#include "logspace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tevarin {

namespace {

// Calls visit(pair, members, count) for every pair of the call, in order of
// first appearance, with the pair's series summed for `ask` and its count
// elements members[0 ... count).  Every pair sums its series, whatever its
// elements ask: a series that cannot be summed is refused all the same.
template <class Visit>
void forEachPairSeries(const PairSet& pairs, double maxTerm, logspace::Ask ask,
                       InterruptPoll& poll, Visit visit) {
  const double limit = limitOf(maxTerm);
  logspace::LogFactorialTable table;
  Buckets members = bucketsOf(pairs.ofElement, pairs.size());
  forEachAskedPair(pairs, members, PairOrder::kFirstSeen, poll,
                   [&](int p, const int* begin, R_xlen_t count) {
                     const logspace::Pair pr =
                         seriesOf(pairs.lam[p], pairs.nu[p], limit, ask, poll, &table);
                     visit(pr, p, begin, count);
                   });
}

// A count as the routines read it: a whole number >= 0, or (anything else,
// NaN included) a count with no mass and no lower tail.
bool isCount(double x) { return x >= 0 && x == std::floor(x); }

// P[X <= k] or P[X > k] of one pair, on the log scale or not.  The
// untruncated Poisson pair (nu = 1) has the tails of ppois itself.
double tailOf(const logspace::Pair& pr, double lam, double k, bool upper, bool logScale,
              InterruptPoll& poll) {
  if (pr.poisson() && k >= 0) return R::ppois(k, lam, upper ? 0 : 1, logScale ? 1 : 0);
  HostPoll host(poll);
  const double logP = pr.logTail(k, upper, host);
  return logScale ? logP : std::exp(logP);
}

}  // namespace

// The log pmf, relative to the pair's log Z and with no large quantity
// subtracted from another; a count past maxTerm gets the formula's value,
// as with the direct method.
Rcpp::NumericVector dcompLog(Rcpp::NumericVector x, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool logScale) {
  InterruptPoll poll;
  checkInputs(lam, nu);
  x = recycle(x, recycledLength(x.size(), lam.size(), nu.size()));
  const double limit = limitOf(maxTerm);
  Rcpp::NumericVector out = newNumeric(x.size());
  logspace::LogFactorialTable table;
  forEachBlock(x.size(), lam, nu, poll, [&](R_xlen_t first, R_xlen_t, const PairSet& pairs) {
    Buckets members = bucketsOf(pairs.ofElement, pairs.size());
    forEachAskedPair(pairs, members, PairOrder::kFirstSeen, poll,
                     [&](int p, const int* begin, R_xlen_t count) {
                       const logspace::Pair pr = seriesOf(pairs.lam[p], pairs.nu[p], limit,
                                                          logspace::Ask::kLogZ, poll, &table);
                       for (const int* m = begin; m != begin + count; ++m) {
                         poll.step();
                         const double k = x[first + *m];
                         const double v = isCount(k) ? pr.logMass(k) : R_NegInf;
                         out[first + *m] = logScale ? v : std::exp(v);
                       }
                     });
  });
  return out;
}

Rcpp::NumericVector pcompLog(Rcpp::NumericVector q, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(q, lam, nu, poll);
  Rcpp::NumericVector out = newNumeric(q.size());
  forEachPairSeries(pairs, maxTerm, logspace::Ask::kTails, poll,
                    [&](const logspace::Pair& pr, int p, const int* begin, R_xlen_t count) {
                      for (const int* m = begin; m != begin + count; ++m) {
                        poll.step();
                        const double k = q[*m] >= 0 ? std::floor(q[*m]) : -1.0;
                        out[*m] = tailOf(pr, pairs.lam[p], k, !leftTail, logScale, poll);
                      }
                    });
  return out;
}

// Quantiles by search on the same tails as pcompLog (Pair::quantile(): the
// fuzz of R's discrete quantiles, p near 1 compared through the other tail,
// Inf where the tail to be reached is 0 of an untruncated series).  NaN p
// stays as it is; a p outside its range gives NaN and one warning "NaNs
// produced" per call.
Rcpp::NumericVector qcompLog(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(p, lam, nu, poll);
  Rcpp::NumericVector out = newNumeric(p.size());
  std::vector<char> search(static_cast<std::size_t>(p.size()), 0);
  const bool outside =
      sortProbabilities(p, logScale, R_NaN, out, poll, [&](R_xlen_t i) { search[i] = 1; });
  forEachPairSeries(pairs, maxTerm, logspace::Ask::kTails, poll,
                    [&](const logspace::Pair& pr, int pair, const int* begin, R_xlen_t count) {
                      const double lamP = pairs.lam[pair];
                      const auto tail = [&](double k, bool upper) {
                        return tailOf(pr, lamP, k, upper, logScale, poll);
                      };
                      for (const int* m = begin; m != begin + count; ++m) {
                        poll.step();
                        if (!search[*m]) continue;
                        out[*m] = pr.route() == logspace::Route::kInvalid
                                      ? R_NaN
                                      : pr.quantile(p[*m], !leftTail, logScale, tail);
                      }
                    });
  if (outside) warnNaNsProduced();
  return out;
}

// One uniform per draw, inverted: through the cumulative sums of the kept
// terms where the pair keeps them (the first count whose cumulative
// probability exceeds the uniform), else through the quantile search on the
// tails.  A NaN or infinite parameter gives NA draws.
Rcpp::NumericVector rcompLog(int n, double lam, double nu, double maxTerm) {
  checkRate(lam);
  checkDispersion(nu);
  if (n < 0) throw Rcpp::exception("input 'n' should be >= 0");
  InterruptPoll poll;
  logspace::LogFactorialTable table;
  const logspace::Pair pr =
      seriesOf(lam, nu, limitOf(maxTerm), logspace::Ask::kTails, poll, &table);
  const auto tail = [&](double k, bool upper) { return tailOf(pr, lam, k, upper, false, poll); };
  Rcpp::NumericVector out = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double u = Rf_runif(0.0, 1.0);
    double draw = NA_REAL;
    if (pr.route() != logspace::Route::kInvalid) {
      draw = pr.drawFromTerms(u);
      if (std::isnan(draw)) draw = pr.quantile(u, false, false, tail);
    }
    out[i] = draw;
  }
  return out;
}

}  // namespace tevarin
