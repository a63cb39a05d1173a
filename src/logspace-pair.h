// One (lam, nu) pair of the log-space method: its series summed once, by
// the route that fits the pair, and everything the distribution functions
// read from it (log Z, the moments, log masses, log tails, quantiles).
// Plain C++ over the kernels of logspace-kernels.h; the caller supplies an
// interrupt poll with a step() member.
//
// The routes:
//  * only the term j = 0 (lam = 0, or a limit below 1);
//  * nu = 0: the geometric series, in closed form;
//  * nu = Inf: the limit of the terms, 1 and lam at j = 0 and 1, 0 after;
//  * a mode lam^(1/nu) beyond the doubles: log Z and the moments are +Inf,
//    every count below the mode has the mass 0;
//  * nu = 1, untruncated: the Poisson distribution, log Z = lam exactly and
//    the mass in Loader's form, as dpois has it (the sums below only where
//    the tails or the moments of log X! are asked for);
//  * the sum about the mode (sumAboutMode), its scaled terms kept when the
//    tails are asked for and the window is small enough to keep;
//  * for an untruncated series whose spread is large and whose mode lies far
//    above 0: Gauss-Hermite quadrature of the smooth term function (the
//    moments), or the asymptotic expansion where its neglected term is below
//    2^-60 (log Z, mean and variance alone); the tails by logSmoothTail.
#ifndef TEVARIN_LOGSPACE_PAIR_H
#define TEVARIN_LOGSPACE_PAIR_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "logspace-kernels.h"

namespace tevarin {
namespace logspace {

enum class Route {
  kOnlyFirst, kInvalid, kDivergent, kGeometric, kTwoPoint, kOverflow, kSum, kSmooth
};

// What a pair is asked for: log Z (and the masses), the companion sums Y and
// W, the second moments, or the tails (with quantiles and draws).
enum class Ask { kLogZ, kCompanions, kMoments, kTails };

// A window of kept terms larger than this is not kept: each tail is then
// summed afresh (32 MB per vector of the window).
constexpr double kMaxWindow = 4194304.0;

// The most terms a walk takes on one side before it gives up (a rate within
// 1e-9 of 1 at nu near 0, say).
constexpr double kMaxWalk = 2147483647.0;

// A truncated series whose mode is below this is summed in the direct form
// from a table of log j! when one is given: as cheap as the direct method's
// own terms, and accurate to a couple of ulps of nu log j! per term.
constexpr double kDirectModes = 10000.0;

// The most terms summed for the moments of log X! of a geometric series
// (nu = 0, lam within 1e-7 of 1 needs more).
constexpr double kMaxGeometric = 134217728.0;

// The spread from which the tails of an untruncated series come from
// logSmoothTail instead of the sum about the mode.
constexpr double kSmoothTails = 100.0;

class Pair {
 public:
  // `table` (optional, one per call) serves log j! to truncated series
  // with a mode below kDirectModes, summed in the direct form.
  template <class Poll>
  Pair(double lam, double nu, double limit, Ask ask, Poll& poll,
       LogFactorialTable* table = nullptr);

  Route route() const { return route_; }
  bool settled() const { return settled_; }
  double logZ() const { return logZ_; }
  // E X, Var X, E log X!, Var log X!, Cov(X, log X!) (Ask::kMoments).
  void moments(double* out) const;
  // log Y and log W (Ask::kCompanions or more).
  double logY() const;
  double logW() const;
  // log P[X = x] for a whole x >= 0 (the formula's value past the limit).
  double logMass(double x) const;
  // log P[X <= k] or log P[X > k] for a whole k (Ask::kTails).
  template <class Poll>
  double logTail(double k, bool upper, Poll& poll) const;
  // The count whose tails bracket a probability (Ask::kTails), read from
  // tail(k, upper), the tails as pcomp gives them on the scale of p; see
  // the definition for the fuzz.  Inf where the answer is the untruncated
  // end.
  template <class Tail>
  double quantile(double p, bool upper, bool logScale, Tail tail) const;
  // The first count whose cumulative probability exceeds u, from the kept
  // terms; NaN where the pair keeps none.
  double drawFromTerms(double u) const;
  // The untruncated nu = 1: the Poisson distribution.
  bool poisson() const { return poisson_; }

 private:
  template <int need, class Poll>
  void sum(Poll& poll, bool keep);
  double relLog(double j) const;  // log(t_j / t_c)
  double logWeighted(bool logFactWeight) const;  // log Y or log W on their own scale
  double geometricSum(double n) const;  // log sum_(i < n) lam^i

  double lam_, nu_, limit_;
  Route route_ = Route::kInvalid;
  bool poisson_ = false;
  bool settled_ = true;
  ModeForm form_;
  ModeSums s_;
  double logZ_ = 0.0;
  double logTotal_ = 0.0;
  double mom_[5] = {0, 0, 0, 0, 0};
  bool haveMoments_ = false;
  // the kept window: e_lo ... e_hi, with running sums from each end
  std::vector<double> terms_, forward_, backward_;
};

// ---------------------------------------------------------------------------

template <class Poll>
Pair::Pair(double lam, double nu, double limit, Ask ask, Poll& poll, LogFactorialTable* table)
    : lam_(lam), nu_(nu), limit_(limit),
      form_(lam > 0 && nu > 0 && std::isfinite(nu) ? lam : 1.0,
            nu > 0 && std::isfinite(nu) ? nu : 1.0) {
  const double inf = std::numeric_limits<double>::infinity();
  const bool untruncated = limit == inf;
  if (limit < 1 || lam == 0) {
    route_ = Route::kOnlyFirst;
    if (limit >= 1 && std::isnan(nu)) {
      route_ = Route::kInvalid;
      logZ_ = std::numeric_limits<double>::quiet_NaN();
    }
    return;
  }
  if (std::isnan(lam) || std::isnan(nu) || std::isinf(lam)) {
    route_ = Route::kInvalid;
    logZ_ = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  if (std::isinf(nu)) {
    route_ = Route::kTwoPoint;
    logZ_ = std::log1p(lam);
    return;
  }
  // A dispersion so small that log(lam) / nu overflows (nu = 5e-324): there
  // nu log j! is below 1e-280 at every count a double can hold, and the
  // terms are lam^j as at nu = 0 (or beyond the doubles, for lam > 1).
  const bool geometric = nu == 0 || !(std::fabs(std::log(lam) / nu) < inf);
  if (geometric && nu > 0 && untruncated && lam > 1) {
    route_ = Route::kOverflow;
    logZ_ = inf;
    return;
  }
  if (geometric) {
    if (untruncated && lam >= 1) {
      route_ = Route::kDivergent;
      return;
    }
    route_ = Route::kGeometric;
    logZ_ = geometricSum(limit + 1.0);
    if (ask == Ask::kCompanions || ask == Ask::kMoments) sum<kMoments>(poll, false);
    return;
  }
  poisson_ = nu == 1 && untruncated;
  if (untruncated && !(form_.mu() < inf)) {
    route_ = Route::kOverflow;
    logZ_ = inf;
    return;
  }
  if (!untruncated && (!(limit >= 0.5 * form_.mu()) || (table && form_.mu() < kDirectModes)))
    form_ = ModeForm(lam, nu, true, table);
  // the smooth tails need a spread of kSmoothTails: below it the
  // Euler-Maclaurin corrections would need more than four terms
  const bool smoothTails =
      ask != Ask::kTails || std::sqrt(form_.mu() / nu) >= kSmoothTails;
  if (untruncated && smoothTails && quadratureApplies(form_)) {
    route_ = Route::kSmooth;
    if (poisson_ && ask == Ask::kLogZ) {
      logZ_ = lam;
      return;
    }
    if (ask == Ask::kLogZ && expansionApplies(form_)) {
      double mean, var;
      expansion(form_, s_, mean, var);
    } else {
      quadrature(form_, ask == Ask::kLogZ ? kZ : ask == Ask::kCompanions ? kCompanions : kMoments,
                 s_);
    }
    logTotal_ = std::log(s_.total());
    logZ_ = poisson_ ? lam : s_.scale + logTotal_;
    return;
  }
  route_ = Route::kSum;
  if (poisson_ && ask == Ask::kLogZ) {
    logZ_ = lam;
    return;
  }
  if (ask == Ask::kLogZ) sum<kZ>(poll, false);
  else if (ask == Ask::kCompanions) sum<kCompanions>(poll, false);
  else sum<kMoments>(poll, ask == Ask::kTails);
  if (poisson_) logZ_ = lam;
}

template <int need, class Poll>
void Pair::sum(Poll& poll, bool keep) {
  if (route_ == Route::kGeometric) {
    // nu = 0: the terms lam^j, summed about the largest (j = 0 for lam < 1,
    // the limit for lam > 1) for the moments of log X!
    const double logLam = std::log(lam_);
    const double c = lam_ < 1 ? 0.0 : limit_;
    const int step = lam_ < 1 ? +1 : -1;
    const double end = lam_ < 1 ? limit_ : 0.0;
    CompensatedSum z, y, w, jj, jl, ll;
    z.add(1.0);
    const double lfc = std::lgamma(c + 1.0);
    for (double j = c + step, count = 0;; j += step, count += 1) {
      if (step > 0 ? j > end : j < end) break;
      poll.step();
      const double e = std::exp(rounded(j - c, logLam));
      const double k = j - c;
      const double g = std::lgamma(j + 1.0) - lfc;
      z.add(e);
      y.add(rounded(k, e));
      w.add(rounded(g, e));
      jj.add(rounded(k, rounded(k, e)));
      jl.add(rounded(k, rounded(g, e)));
      ll.add(rounded(g, rounded(g, e)));
      if (e < 1e-300 || count > kMaxGeometric) {
        settled_ = e < 1e-300;
        break;
      }
      // past 60 log 2 / |log lam| terms the weights' growth cannot matter
      if (e <= rounded(kRest, 1e-8) && std::fabs(k) > 8) break;
    }
    const double total = z.value();
    const double dm = y.value() / total;
    const double dg = w.value() / total;
    mom_[0] = c + dm;
    mom_[1] = jj.value() / total - rounded(dm, dm);
    mom_[2] = lfc + dg;
    mom_[3] = ll.value() / total - rounded(dg, dg);
    mom_[4] = jl.value() / total - rounded(dm, dg);
    haveMoments_ = true;
    return;
  }
  std::vector<double>* kept = keep ? &terms_ : nullptr;
  // a walk that cannot end within kMaxWalk terms (a dispersion of 1e-300
  // at lam = 1) is given up at once: its term kMaxWalk past the mode is
  // still above e^-45 of the mode's
  const double c = std::min(std::floor(form_.mu()), limit_);
  if (limit_ - c > kMaxWalk &&
      -rounded(nu_, form_.d(c + kMaxWalk) - form_.d(c)) > -45.0) {
    settled_ = false;
    return;
  }
  sumAboutMode<need>(form_, limit_, kMaxWalk, s_, poll, kept);
  settled_ = s_.settled;
  if (keep && static_cast<double>(terms_.size()) > kMaxWindow) {
    std::vector<double>().swap(terms_);
  }
  logTotal_ = std::log1p(s_.rest.value());
  logZ_ = s_.scale + logTotal_;
  if (!terms_.empty()) {
    const std::size_t n = terms_.size();
    forward_.resize(n);
    backward_.resize(n);
    CompensatedSum f, b;
    for (std::size_t i = 0; i < n; ++i) {
      f.add(terms_[i]);
      forward_[i] = f.value();
    }
    for (std::size_t i = n; i-- > 0;) {
      b.add(terms_[i]);
      backward_[i] = b.value();
    }
  }
}

inline double Pair::geometricSum(double n) const {
  const double logLam = std::log(lam_);
  if (n == std::numeric_limits<double>::infinity()) return -std::log1p(-lam_);
  if (lam_ == 1) return std::log(n);
  if (lam_ < 1) return std::log(-std::expm1(rounded(n, logLam))) - std::log(-std::expm1(logLam));
  return rounded(n - 1.0, logLam) +
         (std::log(-std::expm1(-rounded(n, logLam))) - std::log(-std::expm1(-logLam)));
}

inline double Pair::relLog(double j) const {
  if (j == 0) return -s_.scale;
  return -rounded(nu_, form_.d(j) - s_.dCentre);
}

inline void Pair::moments(double* out) const {
  switch (route_) {
    case Route::kOnlyFirst:
      std::fill(out, out + 5, 0.0);
      return;
    case Route::kTwoPoint: {
      const double p1 = lam_ / (1.0 + lam_);
      out[0] = p1;
      out[1] = p1 / (1.0 + lam_);
      out[2] = out[3] = out[4] = 0.0;
      return;
    }
    case Route::kGeometric:
      std::copy(mom_, mom_ + 5, out);
      return;
    case Route::kOverflow:
      std::fill(out, out + 5, std::numeric_limits<double>::infinity());
      return;
    case Route::kSum:
    case Route::kSmooth: {
      const double total = s_.normalized ? 1.0 : s_.total();
      const double dm = s_.y.value() / total;
      const double dg = s_.w.value() / total;
      const double logFactC = form_.direct() ? form_.logFact(s_.centre)
                                             : rounded(s_.centre, form_.logMu()) - s_.scale / nu_;
      out[0] = s_.centre + dm;
      out[1] = s_.jj.value() / total - rounded(dm, dm);
      out[2] = logFactC + dg;
      out[3] = s_.ll.value() / total - rounded(dg, dg);
      out[4] = s_.jl.value() / total - rounded(dm, dg);
      if (poisson_) out[0] = out[1] = lam_;
      return;
    }
    default:
      std::fill(out, out + 5, std::numeric_limits<double>::quiet_NaN());
  }
}

inline double Pair::drawFromTerms(double u) const {
  if (terms_.empty()) {
    if (route_ == Route::kOnlyFirst) return 0.0;
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double target = rounded(u, forward_.back());
  const auto above = std::upper_bound(forward_.begin(), forward_.end(), target);
  if (above != forward_.end()) return s_.lo + static_cast<double>(above - forward_.begin());
  // no cumulative sum exceeds u: the last count with a positive term
  std::size_t last = terms_.size();
  while (last > 0 && !(terms_[last - 1] > 0)) --last;
  return s_.lo + static_cast<double>(last > 0 ? last - 1 : 0);
}

// Where the mode is 0 or 1, the first terms of Y (j = 1) and W (j = 2) may
// lie below the doubles relative to the mode's (lam = 1e-200): those sums
// are then taken afresh, scaled by their own first term.
inline double Pair::logWeighted(bool logFactWeight) const {
  const double first = logFactWeight ? 2.0 : 1.0;
  if (first > limit_) return -std::numeric_limits<double>::infinity();
  const double base = relLog(first);
  CompensatedSum sum;
  for (double j = first;; j += 1.0) {
    const double w = logFactWeight ? form_.logFact(j) : j;
    const double e = std::exp(relLog(j) - base);
    sum.add(rounded(w, e));
    if (j >= limit_ || j - first > kMaxWalk) break;
    const double q = std::exp(form_.logRatioUp(j));
    const double wNext = logFactWeight ? form_.logFact(j + 1.0) : j + 1.0;
    if (j >= 2 && e <= rounded(kSmall, sum.value()) &&
        detail::restNegligible(rounded(w, e), wNext / w, q, sum.value(), nullptr))
      break;
  }
  return s_.scale + (base + std::log(sum.value()));
}

inline double Pair::logY() const {
  if (route_ == Route::kSum && form_.direct() && s_.centre < 2) return logWeighted(false);
  double m[5];
  moments(m);
  return route_ == Route::kOnlyFirst ? -std::numeric_limits<double>::infinity()
                                     : logZ_ + std::log(m[0]);
}

inline double Pair::logW() const {
  if (route_ == Route::kSum && form_.direct() && s_.centre < 2) return logWeighted(true);
  double m[5];
  moments(m);
  return route_ == Route::kOnlyFirst ? -std::numeric_limits<double>::infinity()
                                     : logZ_ + std::log(m[2]);
}

inline double Pair::logMass(double x) const {
  const double inf = std::numeric_limits<double>::infinity();
  switch (route_) {
    case Route::kOnlyFirst:
      return x == 0 ? 0.0 : -inf;
    case Route::kTwoPoint:
      return x == 0 ? -logZ_ : x == 1 ? std::log(lam_) - logZ_ : -inf;
    case Route::kGeometric:
      return rounded(x, std::log(lam_)) - logZ_;
    case Route::kOverflow:
      return -inf;
    case Route::kSum:
    case Route::kSmooth:
      if (poisson_) return x == 0 ? -lam_ : -form_.dAbout(x);
      return relLog(x) - logTotal_;
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace logspace
}  // namespace tevarin

#include "logspace-pair-inl.h"

#endif  // TEVARIN_LOGSPACE_PAIR_H
