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

}  // namespace logspace
}  // namespace tevarin
