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
//   log Z = nu mu - (nu - 1) / 2 log(2 pi mu) - log(nu) / 2 + log(1 + c1 eps + c2 eps^2),
//   c1 = (nu^2 - 1) / 24,   c2 = (nu^2 - 1)(nu^2 + 23) / 1152,
// and, as d/d log lam = (1 / nu) d/d log mu and d eps / d log mu = -eps,
//   E X   = mu - (nu - 1) / (2 nu) - eps B / (nu A),
//   Var X = (mu + eps ((B + 2 c2 eps) / A - eps B^2 / A^2) / nu) / nu,
// with A = 1 + c1 eps + c2 eps^2 and B = c1 + 2 c2 eps.  The coefficients
// grow like (nu^2 / 24)^k / k!, so the first neglected term is about
// (eps max(1, nu^2) / 24)^3: the expansion serves where that is below
// 2^-60, checked against the quadrature.
bool expansionApplies(const ModeForm& f) {
  const double nu = f.nu();
  const double mu = f.mu();
  if (!(mu < std::numeric_limits<double>::infinity())) return false;
  const double eps = 1.0 / rounded(nu, mu);
  const double size = rounded(eps, std::max(1.0, rounded(nu, nu))) / 24.0;
  return size < 1e-6;
}

void expansion(const ModeForm& f, ModeSums& s, double& mean, double& var) {
  const double nu = f.nu();
  const double mu = f.mu();
  const double nu2 = rounded(nu, nu);
  const double eps = 1.0 / rounded(nu, mu);
  const double c1 = (nu2 - 1.0) / 24.0;
  const double c2 = rounded(nu2 - 1.0, nu2 + 23.0) / 1152.0;
  const double c2eps = rounded(c2, eps);
  const double a1 = rounded(c1 + c2eps, eps);             // A - 1
  const double b = c1 + (c2eps + c2eps);                  // B
  const double a = 1.0 + a1;
  const double log2piMu = 1.8378770664093454836 + f.logMu();
  // log Z less the scale nu (mu - d(t*)): nu mu cancels exactly on paper,
  // so it is never formed
  const double dc = f.dAt(-0.5);
  s.centre = mu - 0.5;
  s.dCentre = dc;
  s.scale = rounded(nu, mu - dc);
  const double logTotal =
      ((rounded(nu, dc) - rounded(0.5 * (nu - 1.0), log2piMu)) - rounded(0.5, std::log(nu))) +
      std::log1p(a1);
  s.rest = CompensatedSum();
  s.rest.add(std::expm1(logTotal));
  const double eb = rounded(eps, b);
  mean = (mu - (nu - 1.0) / (nu + nu)) - eb / rounded(nu, a);
  var = (mu + rounded(eps, (b + (c2eps + c2eps)) / a - rounded(eb, b) / rounded(a, a)) / nu) / nu;
}

}  // namespace logspace
}  // namespace tevarin
