// The walks of logspace-kernels.h: the sum of a series about its mode and the
// tails summed outward; included by logspace-pair.cpp, their one user.
#ifndef TEVARIN_LOGSPACE_KERNELS_INL_H
#define TEVARIN_LOGSPACE_KERNELS_INL_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tevarin {
namespace logspace {

namespace detail {

// Whether a sum whose outermost term is wt, and whose later terms fall at
// least by rho = q * growth each, leaves a rest below 2^-60 of `sum`.
inline bool restNegligible(double wt, double growth, double q, double sum, double* bound) {
  const double rho = rounded(q, growth);
  if (!(rho < 1)) return false;
  const double b = rounded(wt, rho / (1.0 - rho));
  if (bound) *bound = b;
  return b <= rounded(kRest, sum);
}

// One side of the walk: j runs from the centre outward by `step` (+1 or
// -1) until `end` (inclusive) or until every sum's rest is negligible.
// `direct` is f.direct(), a constant of the loop.
template <int need, bool direct>
void walkSide(const ModeForm& f, double end, int step, double maxTerms, ModeSums& s,
              Poll& poll, std::vector<double>* kept) {
  const double nu = f.nu();
  const double c = s.centre;
  const double dc = s.dCentre;
  const double logMu = f.logMu();
  // log c! as the weights of W need it: c log mu - log t_c / nu (where the
  // mode is below 2, log j! itself: a weight log 1! must be 0, not the
  // rounding of log mu, when E log X! is 1e-7)
  const double logFactC = direct ? f.logFact(c) : rounded(c, logMu) - s.scale / nu;
  const auto weightG = [&](double j, double dj) {
    return direct ? f.logFact(j) - logFactC : rounded(j - c, logMu) + (dj - dc);
  };
  double restBound = 0.0;
  double count = 0.0;
  // log(t_j / t_c), from the ratios of consecutive terms (one log each; the
  // error grows like the number of terms times an ulp of each log ratio,
  // which are small about the mode)
  const double rho = f.tilt();
  const auto logRatioTo = [&](double j) {  // log(t_j / t_(j - step))
    return step > 0 ? rho - rounded(nu, f.logOverMu(j)) : rounded(nu, f.logOverMu(j + 1.0)) - rho;
  };
  CompensatedSum rel;
  // the sum of the terms is carried in a local (the exp() calls would make
  // the compiler store and reload it through `s` at every term)
  CompensatedSum rest = s.rest;
  double ePrev = 1.0;  // the term before e_j (e_c = 1 at the centre)
  // the poll is stepped once per 64 terms: a call per term would cost the
  // registers that the loop keeps across it
  unsigned terms = 0;
  for (double j = c + step;; j += step) {
    if (step > 0 ? j > end : j < end) {
      restBound = 0.0;
      break;
    }
    if ((++terms & 63u) == 0) poll.step();
    // the terms written as they are (mode below 2, or a truncated series
    // with a table of log j!) from their own d_j
    double dj, logE;
    if (direct) {
      dj = f.logFact(j) - rounded(j, logMu);  // f.d(j)
      logE = -rounded(nu, dj - dc);
    } else {
      rel.add(logRatioTo(j));
      logE = rel.value();
      dj = dc - logE / nu;  // d_j, as the weights read it
    }
    // where the centre is 0, t_1 / t_0 is lam itself, free of the rounding
    // of log lam, which would cost |log lam| ulps: the mean is that term
    // when the mode is 0 (lam = 1e-6)
    double e = std::exp(logE);
    if (direct && j == 1 && c == 0) e = f.lam();
    if (kept && static_cast<double>(kept->size()) <= kMaxWindow) kept->push_back(e);
    rest.add(e);
    const double k = j - c;
    double g = 0.0;
    if (need >= kCompanions) g = weightG(j, dj);
    addWeighted(s, need, k, g, e);
    if (step > 0) s.hi = j; else s.lo = j;
    if (j == end) {
      restBound = 0.0;
      break;
    }
    count += 1.0;
    if (count > maxTerms) {
      s.settled = false;
      break;
    }
    const double total = 1.0 + rest.value();  // s.total()
    const double before = ePrev;
    ePrev = e;
    // kSmall is a power of two: the product is exact
    if (!(e <= kSmall * total)) continue;
    // the ratios of consecutive terms only fall outward from the mode, so
    // the ratio of this term to the one before bounds that of the next
    // term to this one, and every later one (a term that vanished leaves
    // nothing after it)
    const double q = e == 0 ? 0.0 : e / before;
    if (!(q < 1)) continue;
    double bound = 0.0;
    if (!restNegligible(e, 1.0, q, total, &bound)) continue;
    if (need >= kCompanions) {
      const double ak = std::fabs(k);
      const double gk = std::fabs(g);
      const double growthK = (ak + 1.0) / ak;
      const double jn = j + step;
      const double gNext = std::fabs(weightG(jn, f.d(jn)));
      const double growthG = gk > 0 ? gNext / gk : 0.0;
      const double meanScale = rounded(std::fabs(c), total) + std::fabs(s.y.value());
      const double logFactScale = rounded(std::fabs(logFactC), total) + std::fabs(s.w.value());
      if (!(gk > 0) || !restNegligible(rounded(ak, e), growthK, q, meanScale, nullptr) ||
          !restNegligible(rounded(gk, e), growthG, q, logFactScale, nullptr))
        continue;
      if (need >= kMoments &&
          (!restNegligible(rounded(ak, rounded(ak, e)), rounded(growthK, growthK), q,
                           s.jj.value(), nullptr) ||
           !restNegligible(rounded(ak, rounded(gk, e)), rounded(growthK, growthG), q,
                           s.jl.value(), nullptr) ||
           !restNegligible(rounded(gk, rounded(gk, e)), rounded(growthG, growthG), q,
                           s.ll.value(), nullptr)))
        continue;
    }
    restBound = bound;
    break;
  }
  s.rest = rest;
  if (step > 0) s.restHigh = restBound; else s.restLow = restBound;
}

}  // namespace detail

template <int need>
void sumAboutMode(const ModeForm& f, double limit, double maxTerms, ModeSums& s, Poll& poll,
                  std::vector<double>* terms) {
  double c = std::floor(f.mu());
  if (!(c < limit)) c = limit;
  s.centre = c;
  s.dCentre = f.d(c);
  s.scale = f.scaleOf(s.dCentre);
  s.lo = c;
  s.hi = c;
  std::vector<double> below;
  if (terms) {
    terms->clear();
    terms->push_back(1.0);
  }
  const auto walk = f.direct() ? detail::walkSide<need, true> : detail::walkSide<need, false>;
  walk(f, limit, +1, maxTerms, s, poll, terms);
  walk(f, 0.0, -1, maxTerms, s, poll, terms ? &below : nullptr);
  if (terms) {
    terms->insert(terms->begin(), below.rbegin(), below.rend());
  }
}

// log(t_j / t_c) of the sums s about their centre c.  In the direct form
// j log mu overflows at a far count of a tiny dispersion (j = 1e12 at
// lam = 0.5, nu = 1e-300, where log mu is -7e299): there the log term is
// formed from log lam itself.
inline double logTermRatio(const ModeForm& f, const ModeSums& s, double j) {
  if (j == 0) return -s.scale;
  const double dj = f.d(j);
  if (f.direct() && !(std::fabs(dj) < std::numeric_limits<double>::infinity())) {
    const double dx = j - s.centre;
    const double dLogFact = f.logFact(j) - f.logFact(s.centre);
    const double r = rounded(dx, f.logLam()) - rounded(f.nu(), dLogFact);
    if (!std::isnan(r)) return r;
    // both parts overflowed (j = 1e307 at lam = 1e300, nu = 1e280): the
    // same exponent as the count's distance times the mean log ratio of
    // the terms between, whose sign is that of the fall and whose size is
    // beyond the doubles (-Inf both sides of the centre)
    return rounded(dx, f.logLam() - rounded(f.nu(), dLogFact / dx));
  }
  return -rounded(f.nu(), dj - s.dCentre);
}

inline double logOutwardSum(const ModeForm& f, const ModeSums& s, double from, int step, double end,
                     double maxTerms, Poll& poll) {
  const double nu = f.nu();
  const double first = logTermRatio(f, s, from);
  // A first term below the doubles relative to the centre's (its log ratio
  // overflowed: lam = 1 at nu = 1e308, where every count past 1 has the
  // term 0) starts a tail that falls from there: the tail is 0, and the
  // walk would only step through zeros, or NaNs where 0 times an infinite
  // slope is formed, up to maxTerms of them.
  if (first == -std::numeric_limits<double>::infinity()) return first;
  CompensatedSum sum;
  // Past 2^52 the counts cannot be stepped through as doubles; there the
  // ratio of the terms i steps apart is taken from the expansion of
  // log t_(a+i) - log t_a = i g - nu i (i + 1) / (2 a) + O(i^3 / a^2),
  // g = nu log(mu / a), which is exact to the doubles for the few thousand
  // steps such a sum can take.
  if (from > 4503599627370496.0) {
    const double g = f.tilt() - rounded(nu, f.logOverMu(from));
    const double slope = step > 0 ? g : -g;
    const double bend = nu / (from + from);
    // an infinite fall leaves the first term alone
    if (slope == -std::numeric_limits<double>::infinity()) return first;
    for (double i = 0.0; i <= maxTerms; i += 1.0) {
      poll.step();
      const double shift = step > 0 ? i + 1.0 : i - 1.0;
      const double e = std::exp(rounded(i, slope) - rounded(bend, rounded(i, shift)));
      // a NaN term (an infinite bend) makes the tail NaN: no later term can
      // mend it, so it is not walked to maxTerms
      if (std::isnan(e)) return e;
      sum.add(e);
      const double q = std::exp(slope - rounded(bend, (i + i) + (step > 0 ? 2.0 : 0.0)));
      if (e <= rounded(kSmall, sum.value()) && q < 1 &&
          (e == 0 || detail::restNegligible(e, 1.0, q, sum.value(), nullptr)))
        break;
    }
    return first + std::log(sum.value());
  }
  // Each term from the one before by the ratio of consecutive terms,
  // nu log(mu / (j + 1)) on the log scale: far below the mode d_j is about
  // mu and its differences would be lost to its rounding, while the sum of
  // the logs of the ratios keeps them (with an error that grows like the
  // number of terms times an ulp of each log ratio).
  const auto logRatio = [&](double j) {  // log(t_(j + step) / t_j)
    return step > 0 ? f.tilt() - rounded(nu, f.logOverMu(j + 1.0))
                    : rounded(nu, f.logOverMu(j)) - f.tilt();
  };
  CompensatedSum logE;
  double count = 0.0;
  for (double j = from;; j += step) {
    poll.step();
    const double e = std::exp(logE.value());
    if (std::isnan(e)) return e;  // as above: a NaN tail is not walked
    sum.add(e);
    if (j == end || (count += 1.0) > maxTerms) break;
    const double lr = logRatio(j);
    logE.add(lr);
    if (e <= rounded(kSmall, sum.value())) {
      const double q = std::exp(lr);
      if (q < 1 && (e == 0 || detail::restNegligible(e, 1.0, q, sum.value(), nullptr))) break;
    }
  }
  return first + std::log(sum.value());
}

inline double logSmoothTail(const ModeForm& f, const ModeSums& s, double k, bool upper, double limit,
                     Poll& poll) {
  const double b = k + 0.5;
  double h1, h2, h3;
  logTermSlopes(f, b, h1, h2, h3);
  const bool away = upper ? b >= s.centre : b <= s.centre;
  if (!away) return std::log1p(-std::exp(logSmoothTail(f, s, k, !upper, limit, poll)));
  const double logTotal = std::log(s.total());
  // far out the terms fall fast: sum them from the boundary
  const double maxTerms = 1e9;
  const auto outward = [&]() {
    return (upper ? logOutwardSum(f, s, k + 1.0, +1, limit, maxTerms, poll)
                  : logOutwardSum(f, s, k, -1, 0.0, maxTerms, poll)) - logTotal;
  };
  if (std::fabs(h1) > 0.1) return outward();
  const double logIntegral = logSmoothIntegral(f, s, b, upper ? +1 : -1);
  if (std::isnan(logIntegral)) return outward();
  // the odd derivatives of t at b over t(b), from the slopes of log t
  // h4 and h5 from digamma's derivatives, (-1)^(n+1) (n-1)! / y^n to first order
  const double y = k + 1.0;
  const double h4 = -rounded(2.0, h3) / y;
  const double h5 = -rounded(3.0, h4) / y;
  const double h1s = rounded(h1, h1);
  const double h2s = rounded(h2, h2);
  const double t1 = h1;
  const double t3 = rounded(h1, h1s) + (rounded(3.0, rounded(h1, h2)) + h3);
  const double t5 = rounded(rounded(h1s, h1s), h1) + rounded(10.0, rounded(rounded(h1, h1s), h2)) +
                    rounded(15.0, rounded(h1, h2s)) + rounded(10.0, rounded(h1s, h3)) +
                    rounded(10.0, rounded(h2, h3)) + rounded(5.0, rounded(h1, h4)) + h5;
  const double t7 = rounded(rounded(h1s, h1s), rounded(h1s, h1)) +
                    rounded(21.0, rounded(rounded(h1s, h1s), rounded(h1, h2))) +
                    rounded(105.0, rounded(rounded(h1, h1s), h2s)) +
                    rounded(105.0, rounded(h1, rounded(h2, h2s))) +
                    rounded(105.0, rounded(h2s, h3));
  double c = t1 / 24.0;
  c = c - rounded(7.0 / 5760.0, t3);
  c = c + rounded(31.0 / 967680.0, t5);
  c = c - rounded(127.0 / 154828800.0, t7);
  if (!upper) c = -c;
  // t(b) / t(t*), and the correction added to the integral on the log scale
  const double logAtB = -rounded(f.nu(), f.dAt(b - f.mu()) - s.dCentre);
  return (logIntegral + std::log1p(rounded(std::exp(logAtB - logIntegral), c))) - logTotal;
}

}  // namespace logspace
}  // namespace tevarin

#endif  // TEVARIN_LOGSPACE_KERNELS_INL_H
