// The templates of logspace-pair.h: the tails and the quantiles of a pair.
#ifndef TEVARIN_LOGSPACE_PAIR_INL_H
#define TEVARIN_LOGSPACE_PAIR_INL_H

#include <cfloat>

namespace tevarin {
namespace logspace {

// The smallest count k whose lower tail reaches p (upper: whose upper tail
// is at most p), with the fuzz of R's discrete quantiles: p (1 - 8 eps) for
// the lower tail, p (1 + 8 eps) for the upper one unless 1 - p is within
// 32 eps of 0 (then the tail must fall below p itself), and for log p the
// factors 1 + 2 eps and 1 - 2 eps.  As R's
// do, the comparison reads the tail as the distribution function gives it,
// tail(k, upper) on the scale of p (log P near 0 being log1p of the other
// tail, with its digits).  So
// qcomp(pcomp(x)) is x wherever the mass at x is above the fuzz, and p
// within an ulp of 1 means what it means to qpois.  p = 1 of the lower tail
// (p = 0 of the upper) is the limit: Inf for the untruncated series, as
// qpois(1, .); p = 0 of the lower tail (1 of the upper) is 0.  The search
// brackets the answer by doubling steps from the mode, then bisects.
template <class Tail>
double Pair::quantile(double p, bool upper, bool logScale, Tail tail) const {
  if (route_ == Route::kInvalid || route_ == Route::kDivergent)
    return std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  if (route_ == Route::kOverflow) return inf;
  const double one = logScale ? 0.0 : 1.0;
  const double zero = logScale ? -inf : 0.0;
  if (p == (upper ? zero : one))  // the last count with a positive mass
    return route_ == Route::kOnlyFirst ? 0.0 : route_ == Route::kTwoPoint ? 1.0 : limit_;
  if (p == (upper ? one : zero)) return 0.0;
  double target;
  bool strict = false;  // an upper tail within 32 eps of 1, unfuzzed: below p
  if (logScale) {
    target = upper ? rounded(p, 1.0 - 2.0 * DBL_EPSILON)
                   : (p > -DBL_MAX ? rounded(p, 1.0 + 2.0 * DBL_EPSILON) : p);
  } else {
    target = p;
    if (!upper) target = rounded(p, 1.0 - 8.0 * DBL_EPSILON);
    else if (1.0 - p > 32.0 * DBL_EPSILON) target = rounded(p, 1.0 + 8.0 * DBL_EPSILON);
    else strict = true;
  }
  const auto qualifies = [&](double k) {
    const double t = tail(k, upper);
    return upper ? (strict ? t < target : t <= target) : t >= target;
  };
  double guess = 0.0;
  double step = 1.0;
  if (route_ == Route::kSum || route_ == Route::kSmooth) {
    guess = std::max(0.0, std::floor(s_.centre));
    // a step of a spread, or of the spacing of the doubles at the mode
    // where that is wider (past 2^53; a mode of 1e308 has a spread of 1e154
    // and a spacing of 2e292)
    if (route_ == Route::kSmooth)
      step = std::max(std::floor(form_.spread()), guess - std::nextafter(guess, 0.0));
  }
  if (route_ == Route::kSlow) {  // from the mean by steps of a standard deviation
    // (at most the mean: the variance may be beyond the doubles)
    guess = std::floor(mom_[0]);
    step = std::max(1.0, std::floor(std::min(std::sqrt(mom_[1]), mom_[0])));
  }
  if (guess > limit_) guess = limit_;
  double lo, hi;  // qualifies(hi), !qualifies(lo) or lo = -1
  if (qualifies(guess)) {
    hi = guess;
    lo = guess - step;
    while (lo >= 0 && qualifies(lo)) {
      hi = lo;
      step = step + step;
      lo = hi - step;
    }
    if (lo < 0) lo = -1.0;
  } else {
    lo = guess;
    hi = guess + step;
    for (;;) {
      if (hi >= limit_) {
        hi = limit_;
        if (limit_ == inf) return inf;
        break;
      }
      if (qualifies(hi)) break;
      if (hi == DBL_MAX) return inf;  // the count lies beyond the doubles
      lo = hi;
      step = step + step;
      hi = std::min(lo + step, DBL_MAX);
    }
  }
  while (hi - lo > 1) {
    const double mid = std::floor(lo + (hi - lo) / 2);
    if (mid <= lo || mid >= hi) break;  // beyond 2^53: neighbours as doubles
    if (qualifies(mid)) hi = mid;
    else lo = mid;
  }
  return hi;
}

}  // namespace logspace
}  // namespace tevarin

#endif  // TEVARIN_LOGSPACE_PAIR_INL_H
