// One pair's series by its route, and what the distribution functions read
// from it (see logspace-pair.h).

#include "logspace-pair.h"

#include "logspace-kernels-inl.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace tevarin {
namespace logspace {

Pair::Pair(double lam, double nu, double limit, Ask ask, Poll& poll, LogFactorialTable* table,
           double logLam)
    : lam_(lam), nu_(nu), limit_(limit),
      form_(lam > 0 && nu > 0 && std::isfinite(nu) ? lam : 1.0,
            nu > 0 && std::isfinite(nu) ? nu : 1.0, false, table,
            // a truncated series with a small mode: the direct form at once
            table && !(limit == std::numeric_limits<double>::infinity()) && lam > 0 && nu > 0 &&
                    std::isfinite(nu)
                ? std::log(kDirectModes)
                : -std::numeric_limits<double>::infinity(),
            logLam) {
  const double inf = std::numeric_limits<double>::infinity();
  const bool untruncated = limit == inf;
  const bool logZOnly = ask == Ask::kLogZ || ask == Ask::kMass;
  if (limit < 1 || lam == 0) {
    route_ = Route::kOnlyFirst;
    if (limit >= 1 && std::isnan(nu)) {
      route_ = Route::kInvalid;
      logZ_ = std::numeric_limits<double>::quiet_NaN();
    }
    return;
  }
  // a rate beyond the doubles is a series only through its finite log
  // (rates above 1, untruncated, with a dispersion that makes it converge)
  const bool beyond = lam == inf && untruncated && logLam > 0 && logLam < inf && nu > 0 &&
                     nu < inf;
  if (std::isnan(lam) || std::isnan(nu) || (std::isinf(lam) && !beyond)) {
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
  // (the form holds this lam and nu here: its log mu is log(lam) / nu)  So
  // it is below 1024 / DBL_MAX (the smallest normal, say), where
  // j log(lam) / nu, the direct form's d_j, would overflow at counts whose
  // terms lam^j are still above e^-1024 of the first: nu log j! is then
  // below 1e-280 wherever lam^j is within the doubles of lam^0 or, for
  // lam > 1, of lam^limit (lam = 1 has no such counts and keeps its sum).
  // So it is, last, for a truncated series of a rate above 1 whose d_j
  // overflows at the limit (limit log(lam) / nu beyond DBL_MAX, the limit
  // at most 2^31): nu log j! is then below 1e-285 at every count summed.
  const bool geometric =
      nu == 0 || !(std::fabs(form_.logMu()) < inf) || (lam != 1 && nu < kTinyDispersion) ||
      (lam > 1 && limit <= kMaxWalk && !(rounded(form_.logMu(), limit) < DBL_MAX));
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
  // a small mode with terms that fall too slowly for a walk, or a larger
  // one whose spread is too wide for the quadrature (a mode of 2e4 at
  // nu = 1e-10, a spread of 1.5e7: nu mu, the log of the mode's term
  // against the first, is then below a few hundred): the head one by one,
  // the rest by Euler-Maclaurin
  const double slowCentre = std::min(std::floor(form_.mu()), limit);
  // (the cheap tests first: most pairs have a mode whose nu mu is large)
  const bool smallMode = form_.mu() < kSlowMode;
  if ((smallMode || rounded(nu, form_.mu()) < 500.0) &&
      limit - slowCentre > kSlowWalk + kGeometricHead &&
      slowLog(slowCentre + kSlowWalk) - slowLog(slowCentre) > -45.0 &&
      (smallMode || !quadratureApplies(form_))) {
    route_ = Route::kSlow;
    CompensatedSum z;
    slowSums(0.0, limit, 1, &z);
    slowTotal_ = z.value();
    logZ_ = std::log(slowTotal_);
    // Z beyond the doubles (nu = 5e-324 at lam = 1: 1e320): not summed
    settled_ = slowTotal_ < inf;
    if (!logZOnly) {
      // the weighted sums scaled by Z where it is large (E X = 1e297 at
      // nu = 1e-300, lam = 1: Y itself would overflow)
      CompensatedSum sums[6];
      slowSums(0.0, limit, 6, sums, logZ_ > 512 ? logZ_ : 0.0);
      const double total = sums[0].value();
      const double mean = sums[1].value() / total;
      const double g = sums[2].value() / total;
      // a second moment beyond the doubles (nu = 1e-300 at lam = 1, where
      // the mean is 1e297) leaves its sum NaN or Inf: the (co)variance,
      // positive, is then Inf as well
      const auto central = [&](int m, double a, double b) {
        const double raw = sums[m].value() / total;
        return std::fabs(raw) < inf ? raw - rounded(a, b) : inf;
      };
      mom_[0] = mean;
      mom_[1] = central(3, mean, mean);
      mom_[2] = g;
      mom_[3] = central(5, g, g);
      mom_[4] = central(4, mean, g);
      haveMoments_ = true;
    }
    return;
  }
  if (!untruncated && !form_.direct() &&
      (!(limit >= 0.5 * form_.mu()) || (table && form_.mu() < kDirectModes)))
    form_ = ModeForm(lam, nu, true, table);
  // log Z for the masses alone: the expansion to its sixth term wherever it
  // serves (nu mu from about 700), before the quadrature is tried
  if (untruncated && ask == Ask::kMass && !poisson_ && expansionApplies(form_, true)) {
    route_ = Route::kSmooth;
    double mean, var;
    expansion(form_, s_, mean, var);
    logTotal_ = std::log(s_.total());
    logZ_ = s_.scale + logTotal_;
    return;
  }
  // the smooth tails need a spread of kSmoothTails: below it the
  // Euler-Maclaurin corrections would need more than four terms
  const bool smoothTails =
      ask != Ask::kTails || form_.spread() >= kSmoothTails;
  if (untruncated && smoothTails && quadratureApplies(form_)) {
    route_ = Route::kSmooth;
    if (poisson_ && logZOnly) {
      logZ_ = lam;
      return;
    }
    if (logZOnly && expansionApplies(form_, ask == Ask::kMass)) {
      double mean, var;
      expansion(form_, s_, mean, var);
    } else {
      quadrature(form_, logZOnly ? kZ : ask == Ask::kCompanions ? kCompanions : kMoments,
                 s_);
    }
    logTotal_ = std::log(s_.total());
    logZ_ = poisson_ ? lam : s_.scale + logTotal_;
    return;
  }
  route_ = Route::kSum;
  if (poisson_ && logZOnly) {
    logZ_ = lam;
    return;
  }
  // log Z alone of a smooth series too near 0 for the quadrature: the
  // trapezoid rule, a few dozen terms where the walk takes 18 spreads
  if (untruncated && ask == Ask::kMass && trapezoidApplies(form_) && trapezoid(form_, s_)) {
    route_ = Route::kSmooth;
    logTotal_ = std::log(s_.total());
    logZ_ = s_.scale + logTotal_;
    return;
  }
  if (logZOnly) sum<kZ>(poll, false);
  else if (ask == Ask::kCompanions) sum<kCompanions>(poll, false);
  else sum<kMoments>(poll, ask == Ask::kTails);
  if (poisson_) logZ_ = lam;
}

template <int need>
void Pair::sum(Poll& poll, bool keep) {
  if (route_ == Route::kGeometric) {
    // nu = 0: the terms lam^j, summed about the largest (j = 0 for lam < 1,
    // the limit for lam > 1) for the moments of log X!
    const double logLam = std::log(lam_);
    const double c = lam_ < 1 ? 0.0 : limit_;
    const int step = lam_ < 1 ? +1 : -1;
    const double end = lam_ < 1 ? limit_ : 0.0;
    // the sums of 1, k, g, k^2, k g, g^2 times the terms
    CompensatedSum sums[6];
    CompensatedSum &z = sums[0], &y = sums[1], &w = sums[2], &jj = sums[3], &jl = sums[4],
                   &ll = sums[5];
    z.add(1.0);
    const double lfc = std::lgamma(c + 1.0);
    for (double j = c + step, count = 0;; j += step, count += 1) {
      if (step > 0 ? j > end : j < end) break;
      // past the first kGeometricHead terms (lam near 1, or a long
      // truncated series), the terms that do not vanish by Euler-Maclaurin
      if (lam_ < 1 && j == kGeometricHead) {
        geometricTail(j, end, 0.0, +1, logLam, sums);
        break;
      }
      if (lam_ >= 1 && c - j == kGeometricHead && j >= kGeometricHead + kGeometricHead) {
        // the counts down to kGeometricHead, then those below it one by one
        if (!geometricTail(kGeometricHead, c - kGeometricHead, c, -1, -logLam, sums)) break;
        j = kGeometricHead;
        continue;
      }
      poll.step();
      const double e = std::exp(rounded(j - c, logLam));
      const double k = j - c;
      const double g = step > 0 ? std::lgamma(j + 1.0) - lfc : logFactorialDrop(c - j, c);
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
    if (lam_ < 1 && limit_ == std::numeric_limits<double>::infinity()) {
      const double q = 1.0 - lam_;
      mom_[0] = lam_ / q;
      mom_[1] = mom_[0] / q;
    }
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

double Pair::geometricSum(double n) const {
  const double logLam = std::log(lam_);
  if (n == std::numeric_limits<double>::infinity()) return -std::log1p(-lam_);
  if (lam_ == 1) return std::log(n);
  if (lam_ < 1) return std::log(-std::expm1(rounded(n, logLam))) - std::log(-std::expm1(logLam));
  return rounded(n - 1.0, logLam) +
         (std::log(-std::expm1(-rounded(n, logLam))) - std::log(-std::expm1(-logLam)));
}

double Pair::slowLog(double j) const {
  if (j == 0) return 0.0;
  if (j == 1) return form_.logLam();
  return rounded(j, form_.logLam()) - rounded(nu_, std::lgamma(j + 1.0));
}

// The head below kGeometricHead term by term (t_1 / t_0 = lam itself, free
// of the rounding of log lam), the rest by slowTail.
void Pair::slowSums(double o, double b, int sums, CompensatedSum* s, double shift) const {
  const double base = slowLog(o) + shift;
  const double first = std::exp(-shift);
  for (double j = o; j <= b && j < kGeometricHead; j += 1.0) {
    const double e = j == o ? first : o == 0 && j == 1 ? rounded(lam_, first)
                                                       : std::exp(slowLog(j) - base);
    s[0].add(e);
    if (sums < 6) continue;
    const double g = std::lgamma(j + 1.0);
    const double je = rounded(j, e);
    const double ge = rounded(g, e);
    s[1].add(je);
    s[2].add(ge);
    s[3].add(rounded(j, je));
    s[4].add(rounded(j, ge));
    s[5].add(rounded(g, ge));
  }
  if (b >= kGeometricHead)
    slowTail(o, std::max(o, kGeometricHead), b, form_.logLam(), nu_, shift, sums, s);
}

double Pair::relLog(double j) const { return logTermRatio(form_, s_, j); }

void Pair::moments(double* out) const {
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
    case Route::kSlow:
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
      // (c log mu and the scale over nu both overflow for a mode near
      // DBL_MAX at nu > 1, a rate beyond the doubles: log c! itself is Inf)
      const double viaScale = rounded(s_.centre, form_.logMu()) - s_.scale / nu_;
      const double logFactC = form_.direct() || std::isnan(viaScale) ? form_.logFact(s_.centre)
                                                                      : viaScale;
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

double Pair::drawFromTerms(double u) const {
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
double Pair::logWeighted(bool logFactWeight) const {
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

double Pair::logY() const {
  if (route_ == Route::kSum && form_.direct() && s_.centre < 2) return logWeighted(false);
  double m[5];
  moments(m);
  return route_ == Route::kOnlyFirst ? -std::numeric_limits<double>::infinity()
                                     : logZ_ + std::log(m[0]);
}

double Pair::logW() const {
  if (route_ == Route::kSum && form_.direct() && s_.centre < 2) return logWeighted(true);
  double m[5];
  moments(m);
  return route_ == Route::kOnlyFirst ? -std::numeric_limits<double>::infinity()
                                     : logZ_ + std::log(m[2]);
}

// exp() of the log mass would carry |log p| times its rounding; where the
// law is Poisson or geometric the mass is formed directly instead.
double Pair::mass(double x) const {
  const bool untruncated = limit_ == std::numeric_limits<double>::infinity();
  if (route_ == Route::kGeometric)
    return untruncated ? geometricMass(x, lam_) : geometricMass(x, lam_, limit_ + 1.0);
  if (untruncated && x > 0 && poisson_ && (route_ == Route::kSum || route_ == Route::kSmooth))
    return poissonMass(x, lam_);
  return std::exp(logMass(x));
}

double Pair::logMass(double x) const {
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
    case Route::kSlow:
      return slowLog(x) - logZ_;
    case Route::kSum:
    case Route::kSmooth:
      if (poisson_) return x == 0 ? -lam_ : -form_.dAbout(x);
      return relLog(x) - logTotal_;
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

// A tail beyond the mode is summed from its own terms: read from the kept
// window where the terms left out of it (below lo, above hi) are below
// 2^-60 of the tail, else summed outward from its boundary under its own
// bound.  A tail that holds the mode is the complement of the other where
// that one is below 1/2 (so log P[X <= k] near 0 is log1p(-P[X > k]) and
// keeps its digits), else read or summed as well.
double Pair::logTail(double k, bool upper, Poll& poll) const {
  const double inf = std::numeric_limits<double>::infinity();
  if (k < 0) return upper ? 0.0 : -inf;
  switch (route_) {
    case Route::kInvalid:
    case Route::kDivergent:
      return std::numeric_limits<double>::quiet_NaN();
    case Route::kOnlyFirst:
      return upper ? -inf : 0.0;
    case Route::kOverflow:
      return upper ? 0.0 : -inf;
    case Route::kTwoPoint:
      if (k >= 1) return upper ? -inf : 0.0;
      return upper ? std::log(lam_) - logZ_ : -logZ_;
    default:
      break;
  }
  if (k >= limit_) return upper ? -inf : 0.0;
  if (route_ == Route::kGeometric) {
    const double logLam = std::log(lam_);
    if (limit_ == inf) {
      const double up = rounded(k + 1.0, logLam);
      return upper ? up : std::log(-std::expm1(up));
    }
    if (lam_ == 1)  // uniform on 0 ... limit
      return std::log((upper ? limit_ - k : k + 1.0) / (limit_ + 1.0));
    return upper ? (rounded(k + 1.0, logLam) + geometricSum(limit_ - k)) - logZ_
                 : geometricSum(k + 1.0) - logZ_;
  }
  if (route_ == Route::kSmooth) return logSmoothTail(form_, s_, k, upper, limit_, poll);
  const double half = -0.69314718055994530942;
  if (route_ == Route::kSlow) {
    // each tail summed from its own end (the upper one scaled by its first
    // term, so that a tail of e^-1e291 keeps its digits), or the complement
    // of the other where that is below 1/2; the sums are divided by Z
    // before their log is taken (log Z = 7 would cost an ulp of 7)
    const auto sumLower = [&] {
      CompensatedSum sum;
      slowSums(0.0, k, 1, &sum);
      return std::log(sum.value() / slowTotal_);
    };
    const auto sumUpper = [&] {
      CompensatedSum sum;
      const double a = k + 1.0;
      slowSums(a, limit_, 1, &sum);
      return slowLog(a) + std::log(sum.value() / slowTotal_);
    };
    const double other = upper ? sumLower() : sumUpper();
    if (other < half) return std::log1p(-std::exp(other));
    return upper ? sumUpper() : sumLower();
  }
  const double c = s_.centre;
  const bool kept = !terms_.empty();
  // A kept sum of terms scaled by the centre's is read only where it is a
  // normal double: a tail e^-740 of the centre's term is a subnormal with
  // few bits (or 0), and is summed afresh, scaled by its own first term.
  if (!upper) {
    if (k >= c) {
      const double u = logTail(k, true, poll);
      if (u < half || !kept || k > s_.hi) return std::log1p(-std::exp(u));
      return std::log(forward_[static_cast<std::size_t>(k - s_.lo)]) - logTotal_;
    }
    if (kept && k >= s_.lo) {
      const double v = forward_[static_cast<std::size_t>(k - s_.lo)];
      if (v >= DBL_MIN && (s_.lo == 0 || s_.restLow <= rounded(kRest, v)))
        return std::log(v) - logTotal_;
    }
    return logOutwardSum(form_, s_, k, -1, 0.0, kMaxWalk, poll) - logTotal_;
  }
  const double a = k + 1.0;
  if (a <= c) {
    const double l = logTail(k, false, poll);
    if (l < half || !kept || a < s_.lo) return std::log1p(-std::exp(l));
    return std::log(backward_[static_cast<std::size_t>(a - s_.lo)]) - logTotal_;
  }
  if (kept && a <= s_.hi) {
    const double v = backward_[static_cast<std::size_t>(a - s_.lo)];
    if (v >= DBL_MIN && (s_.hi == limit_ || s_.restHigh <= rounded(kRest, v)))
      return std::log(v) - logTotal_;
  }
  return logOutwardSum(form_, s_, a, +1, limit_, kMaxWalk, poll) - logTotal_;
}

}  // namespace logspace
}  // namespace tevarin
