// The terms of a series written about their mode (ModeForm, see
// logspace-kernels.h): log t_j - log t_c as -nu (d_j - d_c), the offsets
// from the mode and the ratios of neighbouring terms.

#include "logspace-kernels.h"

#include <cmath>
#include <limits>

namespace tevarin {
namespace logspace {

ModeForm::ModeForm(double lam, double nu, bool direct, LogFactorialTable* table,
                   double logDirectBelow, double logLam)
    : nu_(nu), lam_(lam),
      logLam_(lam == HUGE_VAL && logLam < HUGE_VAL ? logLam : std::log(lam)),
      logMu_(nu == 1 ? logLam_ : logLam_ / nu),
      mu_(nu == 1 ? lam : std::exp(logMu_)),
      direct_(direct || logMu_ < logDirectBelow || !(mu_ >= 2)), table_(table) {
  if (!direct_ && nu != 1 && mu_ < std::numeric_limits<double>::infinity()) {
    if (lam < std::numeric_limits<double>::infinity()) {
      rho_ = lam / std::pow(mu_, nu) - 1.0;
    } else {
      // beyond the doubles lam / mu^nu is (mu^(nu/k) / lam^(1/k))^-k for a
      // power of two k that brings lam^(1/k) = exp(log(lam) / k) within
      // the doubles: nu / k and log(lam) / k are then exact, the ratio is
      // 1 to a few ulps, and its log is exact to those ulps, k times over
      // (one log of the rounded log(lam) / nu would cost nu ulps of log mu)
      double k = 1.0;
      while (logLam_ / k > 700.0) k = k + k;
      const double ratio = std::pow(mu_, nu / k) / std::exp(logLam_ / k);
      rho_ = std::expm1(-rounded(k, std::log(ratio)));
    }
    // where the tilt moves the mode by more than a spread (mu above about
    // 1e25), an ulp of rho is more than a spread as well: the place of the
    // mode is then beyond the doubles, and the rounded mu serves
    if (!(std::fabs(rounded(rho_, spread())) <= 1.0)) rho_ = 0.0;
    rhoOverNu_ = rho_ / nu;
  }
}

double ModeForm::dAbout(double j) const {
  if (j == 0) return mu_;
  return ((bd0(j, mu_) + (rounded(0.5, std::log(j)) + kHalfLog2Pi)) + stirlerr(j)) -
         rounded(rhoOverNu_, j - mu_);
}

double ModeForm::scaleOf(double dc) const {
  return direct_ ? -rounded(nu_, dc) : rounded(nu_, mu_ - dc);
}

double ModeForm::dAt(double delta) const {
  const double t = mu_ + delta;
  return ((bd0Offset(mu_, delta) + (rounded(0.5, std::log(t)) + kHalfLog2Pi)) + stirlerr(t)) -
         rounded(rhoOverNu_, delta);
}

double ModeForm::logOverMu(double x) const {
  const double d = x - mu_;
  if (std::fabs(d) < 0.25 * mu_) return std::log1p(d / mu_);
  return std::log(x) - logMu_;
}

double ModeForm::logRatioUp(double j) const {
  return rounded(nu_, logMu_ - std::log(j + 1.0)) + rho_;
}

}  // namespace logspace
}  // namespace tevarin
