// The log-space distribution functions: the mass function, both tails, the
// quantiles and the random variates, from the series of each pair summed on
// the log scale (see logspace.h).

#include "tevarin.h"

#include "logspace.h"
#include "rejection.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace tevarin {

namespace {

// R's fuzz of a discrete quantile on the log scale: log(1 - 64 eps) for a
// lower tail, log(1 + 64 eps) for an upper one.
constexpr double kLogFuzzDown = -1.4210854715202105e-14;
constexpr double kLogFuzzUp = 1.4210854715201903e-14;

// log of the sum of t_k over k = a ... limit, for a past the mode (the
// terms fall from a on), scaled by its own first term so that a tail far
// below the bulk (1e-300, or beyond the doubles) keeps its digits.
double logUpperTail(Index a, Index limit, double lam, double logLam, double nu,
                    LogFactorials& logFact, InterruptPoll& poll) {
  const double scale = logTerm(a, logLam, nu, logFact(a));
  CompensatedSum s;
  for (Index k = a;; ++k) {
    poll.step();
    const double e = std::exp(logTerm(k, logLam, nu, logFact(k)) - scale);
    s.add(e);
    if (k == limit || k - a >= kMaxTerms) break;
    if (e <= kSmall * s.value()) {
      const double q = lam / std::pow(static_cast<double>(k) + 1.0, nu);
      if (q < 1 && (e == 0 || restNegligible(e, 1.0, q, s.value()))) break;
    }
  }
  return scale + std::log(s.value());
}

// log of the sum of t_k over k = 0 ... b, for b before the mode (the terms
// fall from b downward), scaled by its own last term.  Below k the ratio
// t_(k-1) / t_k = k^nu / lam only falls as k does, which bounds the rest.
double logLowerTail(Index b, double lam, double logLam, double nu, LogFactorials& logFact,
                    InterruptPoll& poll) {
  const double scale = logTerm(b, logLam, nu, logFact(b));
  CompensatedSum s;
  for (Index k = b;; --k) {
    poll.step();
    const double e = std::exp(logTerm(k, logLam, nu, logFact(k)) - scale);
    s.add(e);
    if (k == 0) break;
    if (e <= kSmall * s.value()) {
      const double r = std::pow(static_cast<double>(k), nu) / lam;
      if (r < 1 && (e == 0 || restNegligible(e, 1.0, r, s.value()))) break;
    }
  }
  return scale + std::log(s.value());
}

// Both tails of the truncated distribution for one pair, each summed from
// its own terms.  The scaled terms e_k (k = 0 ... K, K where the series
// stopped) are summed once forward and once backward; a tail that holds the
// mode reads those sums (it is at least about a third of Z, so the terms
// left out past K stay below 2^-60 of it as well).  So does a lower tail
// below the mode, and an upper tail past it, whose largest term is above
// e^-600 of the mode's: for those the terms run on past K (extend()) until
// the rest is below 2^-60 of the smallest such upper tail.  A tail further
// out is summed afresh from its boundary outward, scaled by its own
// largest term, under its own bound: an upper tail of 1e-300, or one below
// the doubles on the log scale, keeps its digits.  A limit at or above
// maxTerm gives exactly 1 and 0, a negative one 0 and 1.
class PairTails {
 public:
  PairTails(double lam, double nu, Index limit, LogFactorials& logFact, InterruptPoll& poll)
      : lam_(lam), nu_(nu), logLam_(std::log(lam)), limit_(limit), logFact_(logFact) {
    kind_ = seriesOf<kZ>(lam, nu, limit, logFact, s_, poll, &terms_);
  }

  // Whether the upper tail starting at a would read the shared sums.
  bool readableUpper(Index a) const {
    return kind_ == PairKind::kSum && a > s_.centre && a <= limit_ &&
           logTerm(a, logLam_, nu_, logFact_(a)) - s_.scale >= kReadable;
  }

  // Runs the terms on past K until the rest is below 2^-60 of the upper
  // tail that starts at reach (0 or less: nothing to do); then fixes the
  // forward and backward sums.
  void extend(Index reach, InterruptPoll& poll) {
    const Index last = s_.last;
    if (kind_ == PairKind::kSum && reach > 0) {
      CompensatedSum tail;
      for (Index k = reach; k <= last; ++k) tail.add(terms_[static_cast<std::size_t>(k)]);
      for (Index k = last; k < limit_; ++k) {
        poll.step();
        if (k >= reach) {
          const double e = terms_[static_cast<std::size_t>(k)];
          if (e <= kSmall * tail.value()) {
            const double ratio = lam_ / std::pow(static_cast<double>(k) + 1.0, nu_);
            if (ratio < 1 && (e == 0 || restNegligible(e, 1.0, ratio, tail.value()))) break;
          }
        }
        const double e = std::exp(logTerm(k + 1, logLam_, nu_, logFact_(k + 1)) - s_.scale);
        keepTerm(terms_, e, lam_, nu_);
        if (k + 1 >= reach) tail.add(e);
      }
    }
    if (kind_ != PairKind::kSum) return;
    const std::size_t size = terms_.size();
    forward_.resize(size);
    backward_.resize(size);
    CompensatedSum f, b;
    for (std::size_t k = 0; k < size; ++k) {
      f.add(terms_[k]);
      forward_[k] = f.value();
    }
    for (std::size_t k = size; k-- > 0;) {
      b.add(terms_[k]);
      backward_[k] = b.value();
    }
    total_ = forward_[static_cast<std::size_t>(last)];
    logZ_ = s_.scale + std::log(total_);
  }

  // log P[X <= k] (leftTail) or log P[X > k]; extend() must have run.
  double logTail(Index k, bool leftTail, InterruptPoll& poll) const {
    if (k < 0) return leftTail ? R_NegInf : 0.0;
    if (kind_ == PairKind::kInvalid) return R_NaN;
    if (k >= limit_ || kind_ == PairKind::kOnlyFirst) return leftTail ? 0.0 : R_NegInf;
    if (leftTail) {
      if (k >= s_.centre || std::log(terms_[static_cast<std::size_t>(k)]) >= kReadable)
        return std::log(forward_[static_cast<std::size_t>(std::min(k, s_.last))] / total_);
      return logLowerTail(k, lam_, logLam_, nu_, logFact_, poll) - logZ_;
    }
    const std::size_t a = static_cast<std::size_t>(k + 1);
    if (k + 1 <= s_.centre || (a < terms_.size() && std::log(terms_[a]) >= kReadable))
      return std::log(backward_[a] / total_);
    return logUpperTail(k + 1, limit_, lam_, logLam_, nu_, logFact_, poll) - logZ_;
  }

  PairKind kind() const { return kind_; }
  Index limit() const { return limit_; }
  // The last count whose lower tail is below 1: past it every lower tail is 1.
  Index lastCount() const { return kind_ == PairKind::kSum ? s_.last : 0; }

 private:
  double lam_, nu_, logLam_;
  Index limit_;
  LogFactorials& logFact_;
  SeriesSums s_;
  PairKind kind_;
  std::vector<double> terms_, forward_, backward_;
  double total_ = 1.0;
  double logZ_ = 0.0;
};

// Calls visit(tails, members, count) for every pair of the call, in order
// of first appearance, with the pair's series summed into `tails` (not yet
// extended) and its count elements members[0 ... count).  Every pair sums
// its series, whatever its elements ask: a series that cannot be summed is
// refused all the same.
template <class Visit>
void forEachPairTails(const PairSet& pairs, double maxTerm, InterruptPoll& poll, Visit visit) {
  const Index limit = limitOf(maxTerm);
  Buckets members = bucketsOf(pairs.ofElement, pairs.size());
  LogFactorials logFact;
  forEachAskedPair(pairs, members, PairOrder::kFirstSeen, poll,
                   [&](int p, const int* begin, R_xlen_t count) {
                     PairTails tails(pairs.lam[p], pairs.nu[p], limit, logFact, poll);
                     visit(tails, begin, count);
                   });
}

}  // namespace

// The log pmf, x log(lam) - nu log(x!) - log Z, with log Z once per pair.
// As with the direct method, a count past maxTerm gets the formula's value.
Rcpp::NumericVector dcompLog(Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool logScale) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(x, lam, nu, poll);
  const Index limit = limitOf(maxTerm);
  LogFactorials logFact;
  const std::vector<double> logZ = logZPerPair(pairs, limit, logFact, poll);
  std::vector<double> logLam(logZ.size());
  for (int p = 0; p < pairs.size(); ++p) logLam[p] = std::log(pairs.lam[p]);

  const R_xlen_t n = x.size();
  Rcpp::NumericVector out = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const std::size_t p = static_cast<std::size_t>(pairs.ofElement[i]);
    const int k = x[i];
    double v;
    if (k < 0) v = R_NegInf;
    else if (k == 0) v = 0.0 - logZ[p];
    else if (pairs.lam[p] == 0) v = std::isnan(logZ[p]) ? R_NaN : R_NegInf;
    else v = logTerm(k, logLam[p], pairs.nu[p], logFact(k)) - logZ[p];
    out[i] = logScale ? v : std::exp(v);
  }
  return out;
}

Rcpp::NumericVector pcompLog(Rcpp::IntegerVector q, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(q, lam, nu, poll);
  Rcpp::NumericVector out = newNumeric(q.size());
  forEachPairTails(pairs, maxTerm, poll, [&](PairTails& tails, const int* begin, R_xlen_t count) {
    const int* const end = begin + count;
    Index reach = -1;
    if (!leftTail)
      for (const int* m = begin; m != end; ++m) {
        const Index a = static_cast<Index>(q[*m]) + 1;
        if (a > reach && tails.readableUpper(a)) reach = a;
      }
    tails.extend(reach, poll);
    for (const int* m = begin; m != end; ++m) {
      poll.step();
      const double logP = tails.logTail(q[*m], leftTail, poll);
      out[*m] = logScale ? logP : std::exp(logP);
    }
  });
  return out;
}

// Quantiles by search on the tails of pcompLog, compared on the log scale
// so that probabilities far out (given with log.p) keep their meaning.  For
// the lower tail the smallest count k whose lower tail reaches
// p * (1 - 64 eps), as the direct qcomp; for the upper tail the smallest k
// whose upper tail is at most p * (1 + 64 eps), searched on the upper tail
// itself as R's qpois does, so that qcomp(1e-30, 2, 1, Inf, FALSE) is 34.
// Both tails are monotone in k: bisection, over 0 ... the count where the
// series stopped (whose lower tail is 1) or, for the upper tail, up to the
// first power of two past it that qualifies (maxTerm where the upper tail
// is 0; Inf for p = 0 on an untruncated series).  NaN p stays as it is; a p
// outside its range gives NaN and one warning "NaNs produced" per call.
Rcpp::NumericVector qcompLog(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(p, lam, nu, poll);
  Rcpp::NumericVector out = newNumeric(p.size());
  std::vector<char> search(static_cast<std::size_t>(p.size()), 0);
  const bool outside =
      sortProbabilities(p, logScale, R_NaN, out, poll, [&](R_xlen_t i) { search[i] = 1; });
  forEachPairTails(pairs, maxTerm, poll, [&](PairTails& tails, const int* begin, R_xlen_t count) {
    tails.extend(0, poll);
    for (const int* m = begin; m != begin + count; ++m) {
      poll.step();
      if (!search[*m]) continue;
      if (tails.kind() == PairKind::kInvalid) {
        out[*m] = R_NaN;
        continue;
      }
      const double logP = logScale ? p[*m] : std::log(p[*m]);
      const double target = logP + (leftTail ? kLogFuzzDown : kLogFuzzUp);
      // whether the count k qualifies
      const auto reaches = [&](Index k) {
        const double t = tails.logTail(k, leftTail, poll);
        return leftTail ? t >= target : t <= target;
      };
      Index lo = 0;
      Index hi = std::max<Index>(tails.lastCount(), 1);
      if (!leftTail) {
        while (!reaches(hi) && hi < tails.limit() && hi < kMaxTerms)
          hi = std::min(2 * hi, std::min(tails.limit(), kMaxTerms));
      }
      if (!reaches(hi)) {
        out[*m] = R_PosInf;  // p = 0 for the upper tail of an untruncated series
        continue;
      }
      while (lo < hi) {
        const Index mid = lo + (hi - lo) / 2;
        if (reaches(mid)) hi = mid;
        else lo = mid + 1;
      }
      out[*m] = static_cast<double>(lo);
    }
  });
  if (outside) warnNaNsProduced();
  return out;
}

// Inversion of the cumulative probabilities of the counts 0 ... K (K where
// the series stopped, at most maxTerm), one uniform per draw: the first
// count whose cumulative probability exceeds the uniform (found by
// bisection on the non-decreasing sums; the same count as a linear scan).
// A uniform that no sum exceeds gives the largest count with a positive
// probability; a NaN or infinite parameter gives NA draws.
Rcpp::IntegerVector rcompLog(int n, double lam, double nu, double maxTerm) {
  checkRate(lam);
  checkDispersion(nu);
  if (n < 0) throw Rcpp::exception("input 'n' should be >= 0");
  const Index limit = limitOf(maxTerm);

  InterruptPoll poll;
  LogFactorials logFact;
  SeriesSums s;
  std::vector<double> terms;
  const PairKind kind = seriesOf<kZ>(lam, nu, limit, logFact, s, poll, &terms);
  if (kind == PairKind::kOnlyFirst) terms.assign(1, 1.0);
  std::vector<double> cumulative(terms.size());
  CompensatedSum f;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    f.add(terms[k]);
    cumulative[k] = f.value();
  }
  int fallback = NA_INTEGER;
  if (kind != PairKind::kInvalid) {
    const double total = cumulative.back();
    for (std::size_t k = 0; k < terms.size(); ++k) {
      cumulative[k] = cumulative[k] / total;
      if (k > 0 && cumulative[k] < cumulative[k - 1]) cumulative[k] = cumulative[k - 1];
      if (terms[k] > 0) fallback = static_cast<int>(k);
    }
  }

  Rcpp::IntegerVector out = newInteger(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double u = Rf_runif(0.0, 1.0);
    int draw = fallback;
    if (kind != PairKind::kInvalid) {
      const auto above = std::upper_bound(cumulative.begin(), cumulative.end(), u);
      if (above != cumulative.end()) draw = static_cast<int>(above - cumulative.begin());
    }
    out[i] = draw;
  }
  return out;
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
// parameter, an empty lam or nu, or a mode past 2^53 gives NA for that
// draw (the caller warns); negative parameters and a divergent series
// (nu = 0, lam >= 1, no truncation) stop the call before any uniform is
// drawn.  Integer draws, or
// doubles where a draw exceeds the integer range.
Rcpp::RObject rcompPairs(int n, Rcpp::NumericVector lam, Rcpp::NumericVector nu,
                         double maxTerm) {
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
  double lastLam = R_NaN, lastNu = R_NaN;
  rejection::Envelope* current = nullptr;
  std::vector<rejection::Envelope> cache;  // at most one: the envelope of the last pair
  cache.reserve(1);
  InterruptPoll poll;
  for (R_xlen_t i = 0, j = 0, k = 0; i < count; ++i) {
    poll.step();
    double x;
    const double l = none ? R_NaN : lam[j], v = none ? R_NaN : nu[k];
    if (!std::isfinite(l) || !std::isfinite(v)) {
      x = NA_REAL;
    } else if (l == 0 || maxCount < 1) {
      x = 0;
    } else if (maxCount > kLastCount && v > 0 && !(std::log(l) / v < kLogLastCount)) {
      x = NA_REAL;
    } else {
      if (current == nullptr || l != lastLam || v != lastNu) {
        cache.clear();
        cache.emplace_back(l, v, maxCount, tables);
        current = &cache.back();
        lastLam = l;
        lastNu = v;
      }
      x = current->draw(uniform);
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

}  // namespace tevarin
