// Stirling's error, the deviance bd0 and log j! on plain doubles: the
// numerics every term of the log-space method is written in (see
// logspace-kernels.h).

#include "logspace-kernels.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace tevarin {
namespace logspace {

namespace {

// stirlerr(n) for n = 0 ... 15 (n = 0 is never read), from 256-bit
// arithmetic (tools/logspace-constants.R).
const double kStirlerrTable[16] = {
    0.0, 0.081061466795327261, 0.041340695955409297,
    0.027677925684998338, 0.020790672103765093, 0.016644691189821193,
    0.013876128823070748, 0.01189670994589177, 0.010411265261972096,
    0.0092554621827127329, 0.0083305634333628708, 0.0075736754879518406,
    0.0069428401072095299, 0.0064089941880042071, 0.0059513701127588475,
    0.0055547335519628011};

}  // namespace

// Past 15 the Stirling series
//   stirlerr(n) = 1/(12 n) - 1/(360 n^3) + 1/(1260 n^5) - 1/(1680 n^7)
//               + 1/(1188 n^9) - 691/(360360 n^11) + 1/(156 n^13) - ...
// (the coefficients are B_2k / (2k (2k - 1)), B_2k the Bernoulli numbers)
// is cut where its first omitted term is below 2^-60 of the sum: at n = 16
// that term, 3617 / (122400 n^15), is 5e-18 of it.
double stirlerr(double n) {
  if (n <= 15.0) {
    const double k = std::floor(n);
    if (k == n && n >= 1.0) return kStirlerrTable[static_cast<int>(n)];
    // a fraction below 16 (not used by the series routines): from lgamma
    return std::lgamma(n + 1.0) - ((rounded(n, std::log(n)) - n) + 
                                   (rounded(0.5, std::log(n)) + kHalfLog2Pi));
  }
  const double x = 1.0 / n;
  const double x2 = x * x;  // read only by products
  double s;
  if (n > 1e5) {
    s = 1.0 / 12 - rounded(x2, 1.0 / 360);
  } else if (n > 200) {
    s = 1.0 / 12 - rounded(x2, 1.0 / 360 - rounded(x2, 1.0 / 1260 - rounded(x2, 1.0 / 1680)));
  } else {
    double p = 1.0 / 156;
    p = 691.0 / 360360 - rounded(x2, p);
    p = 1.0 / 1188 - rounded(x2, p);
    p = 1.0 / 1680 - rounded(x2, p);
    p = 1.0 / 1260 - rounded(x2, p);
    p = 1.0 / 360 - rounded(x2, p);
    s = 1.0 / 12 - rounded(x2, p);
  }
  return rounded(s, x);
}

namespace {

// 1 / (2k + 1) for k = 0 ... 39.
struct OddReciprocals {
  double v[40];
  constexpr OddReciprocals() : v() {
    for (int k = 0; k < 40; ++k) v[k] = 1.0 / (2 * k + 1);
  }
};
constexpr OddReciprocals kOddTable;
constexpr const double* kOddReciprocals = kOddTable.v;

// The series of bd0 about x = m, with d = x - m and v = d / (x + m), |v| < 1/4:
//   x log(x / m) + m - x = d v + 2 x (v^3 / 3 + v^5 / 5 + ...),
// from log(x / m) = log((1 + v) / (1 - v)) = 2 (v + v^3 / 3 + ...).  Every
// term after the first is below v^2 < 1/16 of the one before; the sum
// stops when a term no longer changes it.  The powers feed only products
// (no sum a compiler could fuse them into), so only the products added to
// the sum are rounded().  (2 x) v is formed as x (2 v), the same product,
// which does not overflow for x above DBL_MAX / 2.
double bd0Series(double d, double v, double x) {
  double sum = rounded(d, v);
  const double v2 = v * v;
  double power = x * (v + v);
  for (int k = 1; k < 40; ++k) {
    power = power * v2;
    const double next = sum + rounded(power, kOddReciprocals[k]);
    if (next == sum) break;
    sum = next;
  }
  return sum;
}

}  // namespace

// Where x + m overflows (both above about DBL_MAX / 2, a mode of 1e308) the
// test and the ratio d / (x + m) are taken on the half scale, where they are
// the same numbers.
double bd0(double x, double m) {
  if (x == 0) return m;
  const double d = x - m;
  double s = x + m;
  double dHalf = d;
  if (!(s < std::numeric_limits<double>::infinity())) {
    s = rounded(0.5, x) + rounded(0.5, m);
    dHalf = rounded(0.5, d);
  }
  if (std::fabs(dHalf) < 0.25 * s) return bd0Series(d, dHalf / s, x);
  const double r = x / m;
  const double logRatio =
      r > 0 && r < std::numeric_limits<double>::infinity() && std::isnormal(r)
          ? std::log(r) : std::log(x) - std::log(m);
  return rounded(x, logRatio) + (m - x);
}

double bd0Offset(double m, double delta) {
  double s = (m + m) + delta;
  double dHalf = delta;
  if (!(s < std::numeric_limits<double>::infinity())) {  // on the half scale, as in bd0
    dHalf = rounded(0.5, delta);
    s = m + dHalf;
  }
  if (std::fabs(dHalf) < 0.25 * s) return bd0Series(delta, dHalf / s, m + delta);
  return bd0(m + delta, m);
}

// j log j - j + log(2 pi j) / 2 + stirlerr(j).
double logFactorial(double j) {
  if (j < 2) return 0.0;
  return ((rounded(j, std::log(j)) - j) + (rounded(0.5, std::log(j)) + kHalfLog2Pi)) + stirlerr(j);
}

double LogFactorialTable::extended(double j) {
  constexpr double kTableSize = 4194304.0;  // 2^22 entries, 32 MB
  if (!(j < kTableSize)) return logFactorial(j);
  const std::size_t k = static_cast<std::size_t>(j);
  while (values_.size() <= k) {
    sum_.add(std::log(static_cast<double>(values_.size())));
    values_.push_back(sum_.value());
  }
  made_ = static_cast<double>(values_.size());
  return values_[k];
}

// log (c - d)! - log c! for 0 <= d <= c: where c - d is past 15, from
// Stirling's form with l = log(1 - d / c),
//   ((c l + d) - d l) - d log c + l / 2 + stirlerr(c - d) - stirlerr(c),
// which keeps its digits for a small d against a large c (c = 1e12, d = 3:
// lgamma(c - d + 1) - lgamma(c + 1) would lose an ulp of 3e13, 0.004, of
// -83), and is read at d itself (a fractional node d, c - d would round).
double logFactorialDrop(double d, double c) {
  const double j = c - d;
  if (!(j > 15)) return std::lgamma(j + 1.0) - std::lgamma(c + 1.0);
  const double l = std::log1p(-d / c);
  return (((rounded(c, l) + d) - rounded(d, l)) - rounded(d, std::log(c))) +
         (rounded(0.5, l) + (stirlerr(j) - stirlerr(c)));
}

// ---------------------------------------------------------------------------
// The mass itself, its exponent in two doubles
//
// exp() turns the rounding of a log mass into a relative error of the mass
// |log p| times as large: 700 ulps of the mass at log p = -700.  Where the
// mass has a closed form (the Poisson law at nu = 1, the geometric one at
// nu = 0) it is formed from an exponent carried as an unevaluated sum
// hi + lo of two doubles, which holds it to about 2^-100 of its size, so
// that the one exp() left rounds as it would at a small exponent.

namespace {

// hi + lo, |lo| below half an ulp of hi.
struct Twofold {
  double hi;
  double lo;
};

// a + b exactly, as the rounded sum and its error (Knuth).
Twofold twoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// The same where |a| >= |b| (Dekker).
Twofold quickTwoSum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a * b exactly, by Dekker's splitting into halves of 26 bits, whose
// products are exact (no fused multiply-add: every product is rounded()
// on its own, as the error terms need).  |a| and |b| below 2^995.
void split(double a, double& hi, double& lo) {
  const double c = rounded(134217729.0, a);  // 2^27 + 1
  hi = c - (c - a);
  lo = a - hi;
}

Twofold twoProduct(double a, double b) {
  const double p = rounded(a, b);
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  const double e = (((rounded(ah, bh) - p) + rounded(ah, bl)) + rounded(al, bh)) + rounded(al, bl);
  return {p, e};
}

Twofold add(Twofold a, Twofold b) {
  const Twofold s = twoSum(a.hi, b.hi);
  return quickTwoSum(s.hi, s.lo + (a.lo + b.lo));
}

Twofold negated(Twofold a) { return {-a.hi, -a.lo}; }

Twofold times(Twofold a, Twofold b) {
  const Twofold p = twoProduct(a.hi, b.hi);
  return quickTwoSum(p.hi, p.lo + (rounded(a.hi, b.lo) + rounded(a.lo, b.hi)));
}

Twofold times(Twofold a, double b) {
  const Twofold p = twoProduct(a.hi, b);
  return quickTwoSum(p.hi, p.lo + rounded(a.lo, b));
}

// a / b: the quotient of the leading parts, corrected by the remainder.
Twofold over(Twofold a, Twofold b) {
  const double q = a.hi / b.hi;
  const Twofold r = add(a, negated(times(b, q)));
  return quickTwoSum(q, r.hi / b.hi);
}

Twofold over(Twofold a, double b) {
  const double q = a.hi / b;
  const Twofold p = twoProduct(q, b);
  const double r = ((a.hi - p.hi) - p.lo) + a.lo;
  return quickTwoSum(q, r / b);
}

// log 2 and 2 pi in two doubles (256-bit arithmetic).
constexpr Twofold kLog2 = {0.69314718055994529, 2.3190468138462996e-17};
constexpr Twofold kTwoPi = {6.2831853071795862, 2.4492935982947064e-16};

// The sum over j >= k of power w2^(j - k) / (2j + 1), w2 < 1/4, the odd
// series of log((1 + w) / (1 - w)) = 2 (w + w^3 / 3 + ...) from its term k
// (power = 2 w^(2k + 1), w2 = w^2): each term below w^2 of the one before.
// The terms are summed in two doubles while they are above 2^-8 units,
// then in one: the rest then carries at most its own few roundings, below
// 2^-60 units.  The sum stops where a term falls below 2^-66 units, or
// below 2^-106 of the sum.  (A unit is 1, or the scale of a scaled sum.)
Twofold oddSeries(Twofold power, Twofold w2, int k, double unit) {
  Twofold sum = over(power, static_cast<double>(2 * k + 1));
  const double negligible = rounded(0x1p-66, unit);
  const double single = rounded(0x1p-8, unit);
  for (++k; k < 60; ++k) {
    if (std::fabs(power.hi) <= single) break;
    power = times(power, w2);
    const Twofold term = over(power, static_cast<double>(2 * k + 1));
    sum = add(sum, term);
    const double termSize = std::fabs(term.hi);
    if (termSize <= negligible || termSize <= rounded(0x1p-106, std::fabs(sum.hi))) return sum;
  }
  double rest = 0.0;
  double p = power.hi;
  for (; k < 60; ++k) {
    p = rounded(p, w2.hi);
    const double term = p / (2 * k + 1);
    const double next = rest + term;
    if (next == rest || std::fabs(term) <= negligible) break;
    rest = next;
  }
  return add(sum, {rest, 0.0});
}

// log y for a finite y > 0, in two doubles: y = f 2^e with f in
// [sqrt(1/2), sqrt(2)) (exact), log f = 2 atanh((f - 1) / (f + 1)).
Twofold twofoldLog(double y) {
  int e;
  double f = std::frexp(y, &e);
  if (f < 0.70710678118654752) {
    f = f + f;
    e = e - 1;
  }
  const Twofold w = over(Twofold{f - 1.0, 0.0}, twoSum(f, 1.0));  // f - 1 is exact
  const Twofold log2f = oddSeries(add(w, w), times(w, w), 0, 1.0);
  return add(times(kLog2, static_cast<double>(e)), log2f);
}

// bd0(x, m) in two doubles, for whole x >= 1 and m > 0.  bd0 is homogeneous
// of degree 1, so a large pair is summed at the scale 2^-600 (exact) and
// the sum scaled back.  About m, with d = x - m and v = d / (x + m), |v| <
// 1/4, the series d v + 2 x (v^3 / 3 + v^5 / 5 + ...) (see bd0Series);
// elsewhere x log(x / m) + (m - x), where bd0 >= x / 9, so that the mass
// vanishes unless x is below 1e4, and log x - log m keeps all but a few of
// the bits of its two doubles.
Twofold twofoldBd0(double x, double m) {
  const double d = x - m;
  const double s = x + m;
  if (!(std::fabs(d) < 0.25 * s)) {
    if (!(x < 1e5)) return {bd0(x, m), 0.0};
    const Twofold l = add(twofoldLog(x), negated(twofoldLog(m)));
    return add(times(l, x), twoSum(m, -x));
  }
  const bool large = !(s < 0x1p600);
  const double scale = large ? 0x1p-600 : 1.0;
  const double xs = rounded(x, scale);
  const double ms = rounded(m, scale);
  const Twofold diff = twoSum(xs, -ms);
  const Twofold v = over(diff, twoSum(xs, ms));
  const Twofold twoV = {v.hi + v.hi, v.lo + v.lo};
  // d v + x 2 (v^3 / 3 + v^5 / 5 + ...)
  const Twofold v2 = times(v, v);
  const Twofold series = add(times(diff, v), oddSeries(times(times(twoV, xs), v2), v2, 1, scale));
  if (large) return {rounded(series.hi, 0x1p600), rounded(series.lo, 0x1p600)};
  return series;
}

// e^hi (1 + lo) / r for the two doubles r, to an ulp or so past exp()'s own
// rounding: the quotient corrected by its remainder.
double scaledExp(Twofold exponent, Twofold r) {
  const double e = std::exp(exponent.hi);
  if (!(e > 0)) return e;
  const double q = e / r.hi;
  const Twofold back = twoProduct(q, r.hi);
  const double qLow = ((e - back.hi) - back.lo) / r.hi;
  const double relative = exponent.lo - r.lo / r.hi;
  return q + (qLow + rounded(q, relative));
}

}  // namespace

// e^-m m^x / x! = e^-(bd0(x, m) + stirlerr(x)) / sqrt(2 pi x), as in R's
// dpois, with the exponent and sqrt(2 pi x) in two doubles.  Where 2 pi x
// would overflow, sqrt(2 pi x 2^-1000) 2^500 (exact scalings).
double poissonMass(double x, double m) {
  const Twofold exponent = negated(add(twofoldBd0(x, m), Twofold{stirlerr(x), 0.0}));
  const bool huge = x > 0x1p1000;
  const double xs = huge ? rounded(x, 0x1p-1000) : x;
  const Twofold r2 = times(kTwoPi, xs);
  const double root = std::sqrt(r2.hi);
  const Twofold square = twoProduct(root, root);
  Twofold r = quickTwoSum(root, (((r2.hi - square.hi) - square.lo) + r2.lo) / (root + root));
  if (huge) r = {rounded(r.hi, 0x1p500), rounded(r.lo, 0x1p500)};
  return scaledExp(exponent, r);
}

// (1 - lam) lam^x: pow() rounds once, and 1 - lam is taken exactly.
double geometricMass(double x, double lam) {
  const double power = std::pow(lam, x);
  const Twofold rest = twoSum(1.0, -lam);
  return rounded(power, rest.hi) + rounded(power, rest.lo);
}

// lam^x (1 - lam) / (1 - lam^n), the n terms 0 ... n - 1: the denominator
// by expm1(), which keeps its digits where lam^n is near 1; above 1 as
// lam^(x - n) (lam - 1) / (1 - lam^-n), which does not overflow.
double geometricMass(double x, double lam, double n) {
  if (lam == 1) return 1.0 / n;
  const double logLam = std::log(lam);
  if (lam < 1) return geometricMass(x, lam) / -std::expm1(rounded(n, logLam));
  const double power = std::pow(lam, x - n);
  const Twofold excess = twoSum(lam, -1.0);
  return (rounded(power, excess.hi) + rounded(power, excess.lo)) / -std::expm1(-rounded(n, logLam));
}

}  // namespace logspace
}  // namespace tevarin
