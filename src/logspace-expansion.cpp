// The asymptotic expansion of log Z, the mean and the variance in
// 1 / (nu mu), for a mode so large that its neglected term is below the
// doubles (see logspace-kernels.h).

#include "logspace-kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tevarin {
namespace logspace {

// With eps = 1 / (nu mu),
//   log Z = nu mu - (nu - 1) / 2 log(2 pi mu) - log(nu) / 2 + L(eps),
//   L = l1 eps + l2 eps^2 + ... + l6 eps^6,  with m = nu^2 - 1,
//   l1 = m / 24,  l2 = m / 48,  l3 = m (161 - 9 nu^2) / 5760,
//   l4 = m (367 - 43 nu^2) / 5760,
//   l5 = m (1525 nu^4 - 105722 nu^2 + 601285) / 2903040,
//   l6 = m (4987 nu^4 - 146675 nu^2 + 636688) / 725760,
// by Laplace's method on the integral of the term function about mu - 1/2
// with Stirling's series of log Gamma (tools/expansion-coefficients.py;
// l1 and l2 are those of log(1 + c1 eps + c2 eps^2), c1 = m / 24,
// c2 = m (nu^2 + 23) / 1152).  As d/d log lam = (1 / nu) d/d log mu and
// d eps / d log mu = -eps,
//   E X   = mu - (nu - 1) / (2 nu) - eps L' / nu,
//   Var X = (mu + eps (L' + eps L'') / nu) / nu.
// The series is asymptotic: its coefficients grow, like k! in the end.  It
// serves where its last term, bounded by l6 with the signs of its parts
// made positive (no root but nu = 1), is below 2^-64: against 200-bit sums
// the omitted rest is then below 2e-20 for nu from 0.02 to 30, at nu mu
// from about 700.  Past nu = 30, where the coefficients grow like powers of
// nu^2, and where log Z is asked for itself (its bits then those of the
// sums that the moments take, wherever the third term is not below the
// doubles), the expansion serves only where (eps max(1, nu^2) / 24)^3, the
// size of the third term, is below 2^-60.  The spread must be 4 or more:
// the Poisson-summation error exp(-2 pi^2 mu / nu) is then below e^-300.
bool expansionApplies(const ModeForm& f, bool sixTerms) {
  const double nu = f.nu();
  const double mu = f.mu();
  if (f.direct() || !(mu < std::numeric_limits<double>::infinity())) return false;
  if (!(f.spread() >= 4.0)) return false;
  const double eps = 1.0 / rounded(nu, mu);
  const double nu2 = rounded(nu, nu);
  const double size = rounded(eps, std::max(1.0, nu2)) / 24.0;
  if (size < 1e-6) return true;
  if (!sixTerms || !(nu <= 30.0)) return false;
  const double bound6 =
      rounded(std::fabs(nu2 - 1.0), rounded(rounded(4987.0, nu2) + 146675.0, nu2) + 636688.0) /
      725760.0;
  const double eps3 = rounded(rounded(eps, eps), eps);
  return rounded(bound6, rounded(eps3, eps3)) <= 0x1p-64;
}

void expansion(const ModeForm& f, ModeSums& s, double& mean, double& var) {
  const double nu = f.nu();
  const double mu = f.mu();
  const double nu2 = rounded(nu, nu);
  const double eps = 1.0 / rounded(nu, mu);
  const double m = nu2 - 1.0;
  const double l[6] = {
      m / 24.0,
      m / 48.0,
      rounded(m, 161.0 - rounded(9.0, nu2)) / 5760.0,
      rounded(m, 367.0 - rounded(43.0, nu2)) / 5760.0,
      rounded(m, rounded(rounded(1525.0, nu2) - 105722.0, nu2) + 601285.0) / 2903040.0,
      rounded(m, rounded(rounded(4987.0, nu2) - 146675.0, nu2) + 636688.0) / 725760.0};
  // L / eps, L' and L'' by Horner's rule
  double series = l[5], slope = rounded(6.0, l[5]), bend = rounded(30.0, l[5]);
  for (int k = 4; k >= 0; --k) {
    series = l[k] + rounded(eps, series);
    slope = rounded(static_cast<double>(k + 1), l[k]) + rounded(eps, slope);
    if (k >= 1) bend = rounded(static_cast<double>((k + 1) * k), l[k]) + rounded(eps, bend);
  }
  const double logA = rounded(eps, series);
  const double log2piMu = 1.8378770664093454836 + f.logMu();
  // log Z less the scale nu (mu - d(t*)): nu mu cancels exactly on paper,
  // so it is never formed
  const double dc = f.dAt(-0.5);
  s.centre = mu - 0.5;
  s.dCentre = dc;
  s.scale = rounded(nu, mu - dc);
  const double logTotal =
      ((rounded(nu, dc) - rounded(0.5 * (nu - 1.0), log2piMu)) - rounded(0.5, std::log(nu))) +
      logA;
  s.rest = CompensatedSum();
  s.rest.add(std::expm1(logTotal));
  mean = (mu - (nu - 1.0) / (nu + nu)) - rounded(eps, slope) / nu;
  var = (mu + rounded(eps, slope + rounded(eps, bend)) / nu) / nu;
}

}  // namespace logspace
}  // namespace tevarin
