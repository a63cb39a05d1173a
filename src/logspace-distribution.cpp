// The log-space distribution functions: the mass function, both tails, the
// quantiles and the random variates, from the series of each pair (see
// logspace-pair.h for the routes).  Counts, limits and draws are doubles:
// whole numbers far beyond the integer range, as dpois takes them.

#include "tevarin.h"

#include "logspace.h"
#include "rejection.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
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
                       InterruptPoll& poll, bool logRate, Visit visit) {
  const double limit = limitOf(maxTerm);
  logspace::LogFactorialTable table;
  Buckets members = bucketsOf(pairs.ofElement, pairs.size());
  forEachAskedPair(pairs, members, PairOrder::kFirstSeen, poll,
                   [&](int p, const int* begin, R_xlen_t count) {
                     const logspace::Pair pr =
                         seriesOf(pairs.lam[p], pairs.nu[p], limit, ask, poll, &table, logRate);
                     visit(pr, p, begin, count);
                   });
}

// A count as the routines read it: a whole number >= 0, or (anything else,
// NaN included) a count with no mass and no lower tail.
bool isCount(double x) { return x >= 0 && x == std::floor(x); }

// P[X <= k] or P[X > k] of one pair, on the log scale or not.  The
// untruncated Poisson pair (nu = 1) has the tails of ppois itself, up to the
// rates where ppois gives NaN (its pgamma forms 2 lam, which overflows past
// DBL_MAX / 2); beyond, the pair's own tails.
double tailOf(const logspace::Pair& pr, double lam, double k, bool upper, bool logScale,
              InterruptPoll& poll) {
  if (pr.poisson() && k >= 0 && lam <= 0.5 * DBL_MAX)
    return R::ppois(k, lam, upper ? 0 : 1, logScale ? 1 : 0);
  HostPoll host(poll);
  const double logP = pr.logTail(k, upper, host);
  return logScale ? logP : std::exp(logP);
}

}  // namespace

// The log pmf, relative to the pair's log Z and with no large quantity
// subtracted from another; a count past maxTerm gets the formula's value,
// as with the direct method.
static Rcpp::NumericVector dcompLogOf(Rcpp::NumericVector x, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool logScale,
                             bool logRate) {
  InterruptPoll poll;
  checkInputs(lam, nu, logRate);
  x = recycle(x, recycledLength(x.size(), lam.size(), nu.size()));
  const double limit = limitOf(maxTerm);
  Rcpp::NumericVector out = newNumeric(x.size());
  logspace::LogFactorialTable table;
  forEachBlock(x.size(), lam, nu, poll, [&](R_xlen_t first, R_xlen_t, const PairSet& pairs) {
    Buckets members = bucketsOf(pairs.ofElement, pairs.size());
    forEachAskedPair(pairs, members, PairOrder::kFirstSeen, poll,
                     [&](int p, const int* begin, R_xlen_t count) {
                       const logspace::Pair pr = seriesOf(pairs.lam[p], pairs.nu[p], limit,
                                                          logspace::Ask::kMass, poll, &table,
                                                          logRate);
                       for (const int* m = begin; m != begin + count; ++m) {
                         poll.step();
                         const double k = x[first + *m];
                         out[first + *m] = !isCount(k) ? (logScale ? R_NegInf : 0.0)
                                           : logScale ? pr.logMass(k) : pr.mass(k);
                       }
                     });
  });
  return out;
}

static Rcpp::NumericVector pcompLogOf(Rcpp::NumericVector q, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale, bool logRate) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(q, lam, nu, poll, logRate);
  Rcpp::NumericVector out = newNumeric(q.size());
  forEachPairSeries(pairs, maxTerm, logspace::Ask::kTails, poll, logRate,
                    [&](const logspace::Pair& pr, int p, const int* begin, R_xlen_t count) {
                      const double lamP = rateOf(pairs.lam[p], logRate);
                      for (const int* m = begin; m != begin + count; ++m) {
                        poll.step();
                        const double k = q[*m] >= 0 ? std::floor(q[*m]) : -1.0;
                        out[*m] = tailOf(pr, lamP, k, !leftTail, logScale, poll);
                      }
                    });
  return out;
}

// Quantiles by search on the same tails as pcompLog (Pair::quantile(): the
// fuzz of R's discrete quantiles, p near 1 compared through the other tail,
// Inf where the tail to be reached is 0 of an untruncated series).  NaN p
// stays as it is; a p outside its range gives NaN and one warning "NaNs
// produced" per call.
static Rcpp::NumericVector qcompLogOf(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale, bool logRate) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(p, lam, nu, poll, logRate);
  Rcpp::NumericVector out = newNumeric(p.size());
  Buffer<char> search(static_cast<std::size_t>(p.size()), 0, forUse("the probabilities to search"));
  const bool outside =
      sortProbabilities(p, logScale, R_NaN, out, poll, [&](R_xlen_t i) { search[i] = 1; });
  forEachPairSeries(pairs, maxTerm, logspace::Ask::kTails, poll, logRate,
                    [&](const logspace::Pair& pr, int pair, const int* begin, R_xlen_t count) {
                      const double lamP = rateOf(pairs.lam[pair], logRate);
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

Rcpp::NumericVector dcompLog(Rcpp::NumericVector x, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool logScale) {
  return dcompLogOf(x, lam, nu, maxTerm, logScale, false);
}
Rcpp::NumericVector dcompLogRate(Rcpp::NumericVector x, Rcpp::NumericVector logLam,
                                 Rcpp::NumericVector nu, double maxTerm, bool logScale) {
  return dcompLogOf(x, logLam, nu, maxTerm, logScale, true);
}
Rcpp::NumericVector pcompLog(Rcpp::NumericVector q, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  return pcompLogOf(q, lam, nu, maxTerm, leftTail, logScale, false);
}
Rcpp::NumericVector pcompLogRate(Rcpp::NumericVector q, Rcpp::NumericVector logLam,
                                 Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                                 bool logScale) {
  return pcompLogOf(q, logLam, nu, maxTerm, leftTail, logScale, true);
}
Rcpp::NumericVector qcompLog(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  return qcompLogOf(p, lam, nu, maxTerm, leftTail, logScale, false);
}
Rcpp::NumericVector qcompLogRate(Rcpp::NumericVector p, Rcpp::NumericVector logLam,
                                 Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                                 bool logScale) {
  return qcompLogOf(p, logLam, nu, maxTerm, leftTail, logScale, true);
}

// One uniform per draw, inverted: through the cumulative sums of the kept
// terms where the pair keeps them (the first count whose cumulative
// probability exceeds the uniform), else through the quantile search on the
// tails.  A NaN or infinite parameter gives NA draws.
namespace {

Rcpp::NumericVector rcompLogOf(int n, double rate, double nu, double maxTerm, bool logRate) {
  if (!logRate) checkRate(rate);
  checkDispersion(nu);
  if (n < 0) throw Rcpp::exception("input 'n' should be >= 0");
  InterruptPoll poll;
  logspace::LogFactorialTable table;
  const double lam = rateOf(rate, logRate);
  const logspace::Pair pr =
      seriesOf(rate, nu, limitOf(maxTerm), logspace::Ask::kTails, poll, &table, logRate);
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

}  // namespace

Rcpp::NumericVector rcompLog(int n, double lam, double nu, double maxTerm) {
  return rcompLogOf(n, lam, nu, maxTerm, false);
}

Rcpp::NumericVector rcompLogRate(int n, double logLam, double nu, double maxTerm) {
  return rcompLogOf(n, logLam, nu, maxTerm, true);
}


// ---------------------------------------------------------------------------
// Draws with a pair each, by the rejection sampler of rejection.h

namespace {

// Counts above this are given as doubles, as rpois does.
constexpr double kIntMax = static_cast<double>(INT_MAX);
// Past 2^53 the doubles no longer hold every count: a law whose mode lies
// beyond has no draws (NA).
constexpr double kLastCount = 9007199254740992.0;
constexpr double kLogLastCount = 36.7368005696771;  // log(2^53)

struct RUniform {
  double operator()() const { return unif_rand(); }
};

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

// n draws, draw i from the pair (lam[i mod length], nu[i mod length]), in
// the order i = 0 ... n-1.  maxTerm: Inf for the untruncated law, otherwise
// truncated toward zero, the law of X given X <= maxTerm.  A NaN or infinite
// parameter, an empty lam or nu, a mode past 2^53, or a law too wide for
// the sampler's envelope (its mass overflows) gives NA for that draw (the
// caller warns); negative parameters and a divergent series
// (nu = 0, lam >= 1, no truncation) stop the call before any uniform is
// drawn.  Integer draws, or
// doubles where a draw exceeds the integer range.
namespace {

// With `logLam` (the logarithms of the rates, read where a rate is +Inf:
// a rate beyond the doubles, of an untruncated law) or without (nullptr).
Rcpp::RObject rcompPairsOf(int n, const Rcpp::NumericVector& lam, const double* logLam,
                           const Rcpp::NumericVector& nu, double maxTerm) {
  checkInputs(lam, nu);
  if (n < 0) throw Rcpp::exception("input 'n' should be >= 0");
  if (std::isnan(maxTerm)) throw Rcpp::exception("input 'maxTerm' should not be NaN");
  const R_xlen_t count = static_cast<R_xlen_t>(n);
  const R_xlen_t nl = lam.size(), nn = nu.size();
  const bool none = nl == 0 || nn == 0;
  const double maxCount = maxTerm == R_PosInf ? R_PosInf : std::floor(maxTerm);

  if (maxCount == R_PosInf && !none) {
    for (R_xlen_t i = 0, j = 0, k = 0; i < count && i < nl * nn; ++i) {
      if (nu[k] == 0 && lam[j] >= 1)
        throw Rcpp::exception(("maxTerm = Inf: the series of lam = " + number(lam[j]) +
                               ", nu = 0 does not converge (nu = 0 needs lam < 1)").c_str());
      if (++j == nl) j = 0;
      if (++k == nn) k = 0;
    }
  }

  Rcpp::NumericVector out = newNumeric(count);
  rejection::LogTables tables;
  RUniform uniform;
  bool large = false;
  double lastLam = R_NaN, lastNu = R_NaN, lastLog = R_NaN;
  rejection::Envelope* current = nullptr;
  std::vector<rejection::Envelope> cache;  // at most one: the envelope of the last pair
  cache.reserve(1);
  InterruptPoll poll;
  for (R_xlen_t i = 0, j = 0, k = 0; i < count; ++i) {
    poll.step();
    double x;
    const double l = none ? R_NaN : lam[j], v = none ? R_NaN : nu[k];
    const double t = logLam != nullptr && l == R_PosInf ? logLam[j] : R_NaN;
    const bool beyond = t > 0 && t < R_PosInf && maxCount == R_PosInf && v > 0;
    if ((!std::isfinite(l) && !beyond) || !std::isfinite(v)) {
      x = NA_REAL;
    } else if (l == 0 || maxCount < 1) {
      x = 0;
    } else if (maxCount > kLastCount && v > 0 &&
               !((beyond ? t : std::log(l)) / v < kLogLastCount)) {
      x = NA_REAL;
    } else {
      if (current == nullptr || l != lastLam || v != lastNu || (beyond && !(t == lastLog))) {
        cache.clear();
        cache.emplace_back(l, v, maxCount, tables, beyond ? t : HUGE_VAL);
        current = &cache.back();
        lastLam = l;
        lastNu = v;
        lastLog = t;
      }
      x = current->bounded() ? current->draw(uniform) : NA_REAL;
      if (x > kIntMax) large = true;
    }
    out[i] = x;
    if (!none) {
      if (++j == nl) j = 0;
      if (++k == nn) k = 0;
    }
  }
  if (large) return out;
  Rcpp::IntegerVector ints = newInteger(count);
  for (R_xlen_t i = 0; i < count; ++i) {
    poll.step();
    ints[i] = std::isnan(out[i]) ? NA_INTEGER : static_cast<int>(out[i]);
  }
  return ints;
}

}  // namespace

Rcpp::RObject rcompPairs(int n, Rcpp::NumericVector lam, Rcpp::NumericVector nu,
                         double maxTerm) {
  return rcompPairsOf(n, lam, nullptr, nu, maxTerm);
}

Rcpp::RObject rcompPairsLogRate(int n, Rcpp::NumericVector lam, Rcpp::NumericVector logLam,
                                Rcpp::NumericVector nu, double maxTerm) {
  if (logLam.size() != lam.size())
    throw Rcpp::exception("'logLam' must have the length of 'lam'");
  return rcompPairsOf(n, lam, logLam.begin(), nu, maxTerm);
}

}  // namespace tevarin
