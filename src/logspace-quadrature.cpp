// Gauss-Hermite quadrature of the smooth term function about the mode,
// where the spread is wide and the mode far above 0 (see
// logspace-kernels.h).

#include "logspace-kernels.h"

#include <cmath>
#include <limits>

namespace tevarin {
namespace logspace {

namespace {

// The positive nodes of the Gauss-Hermite rules with 24 and 40 nodes
// (weight exp(-x^2)) and their weights (tools/logspace-constants.R).
const double kHermiteNodes24[12] = {
    0.22441454747251557, 0.67417110703721228, 1.1267608176112451,
    1.5842500109616942, 2.0490035736616989, 2.5238810170114268,
    3.0125461375655647, 3.5200068130345246, 4.0536644024481499,
    4.6256627564237869, 5.2593829276680442, 6.0159255614257399};
const double kHermiteWeights24[12] = {
    0.42693116386869923, 0.28617953534644303, 0.12773962178455917,
    0.037445470503230743, 0.0070483558100726713, 0.00082369248268841745,
    5.68869163640438e-05, 2.1582457049023337e-06, 4.0189711749414294e-08,
    3.0462542699875638e-10, 6.58462024307817e-13, 1.664368496489109e-16};
const double kHermiteNodes40[20] = {
    0.1745372145975824, 0.52387471383227724, 0.8740066123570881,
    1.225480109046289, 1.5788698949316138, 1.9347914722822959,
    2.2939171418750832, 2.6569959984428957, 3.0248798839012845,
    3.3985582658596285, 3.7792067534352234, 4.1682570668325001,
    4.5675020728443947, 4.9792609785452555, 5.4066542479701276,
    5.8540950560303999, 6.3282553512200819, 6.8402373052493557,
    7.4115825314854691, 8.0987611392508505};
const double kHermiteWeights40[20] = {
    0.3386432774255892, 0.26572825187737709, 0.16337873271327147,
    0.07847460586540439, 0.029312565536172369, 0.0084608880082581318,
    0.0018714968295979529, 0.00031385359454133148, 3.9369339810924925e-05,
    3.6315761506930235e-06, 2.4111441636705236e-07, 1.1212360832275811e-08,
    3.5256207913654119e-10, 7.1565280526903186e-12, 8.8057076452161328e-14,
    6.0083587894908164e-16, 1.9891810121165023e-18, 2.5675933654116698e-21,
    8.5440569637755099e-25, 2.5910437138470812e-29};

constexpr double kQuadratureSpread = 4.0;
constexpr double kWideSpread = 12.0;
constexpr double kSqrt2 = 1.41421356237309504880;

}  // namespace

// Gauss-Hermite applies where the spread sqrt(mu / nu) is at least
// kQuadratureSpread, where every node lies past 15 (the Stirling series)
// and within the upper half of [0, t*], and where the term function at 0 is
// below e^-50 of its value at the mode, so that what the integral holds
// left of 0, and the Poisson-summation error, are both negligible.
bool quadratureApplies(const ModeForm& f) {
  const double mu = f.mu();
  if (f.direct() || !(mu < std::numeric_limits<double>::infinity())) return false;
  const double spread = f.spread();
  if (!(spread >= kQuadratureSpread)) return false;
  const double lowest = (mu - 0.5) - rounded(rounded(kSqrt2, spread), kHermiteNodes40[19]);
  if (!(lowest >= 16.0 && lowest >= 0.5 * mu)) return false;
  return rounded(f.nu(), mu - f.dAt(-0.5)) >= 50.0;
}

// The nodes t* +- sqrt(2) s x_i, s = sqrt(mu / nu), t* = mu - 1/2, with the
// term function scaled by its value at t*: the integral is
// sqrt(2) s sum_i w_i exp(x_i^2) t(t_i) / t(t*).  The offsets u_i = t_i - t*
// are exact multiples of the scale, so the weighted sums do not depend on
// how t_i itself rounds (at mu = 1e30 an ulp of t is 1e14).
void quadrature(const ModeForm& f, int need, ModeSums& s) {
  const double nu = f.nu();
  const double mu = f.mu();
  const double h = rounded(kSqrt2, f.spread());
  // the mode of the tilted terms lies rho mu / nu past mu (many spreads at
  // mu = 1e30, where an ulp of mu is half a spread)
  const double shift = rounded(f.tilt() / nu, mu) - 0.5;
  const double dc = f.dAt(shift);
  s.centre = mu + shift;
  s.dCentre = dc;
  s.scale = rounded(nu, mu - dc);
  s.lo = -std::numeric_limits<double>::infinity();
  s.hi = std::numeric_limits<double>::infinity();
  // 40 nodes where the spread is below kWideSpread, else 24: the term
  // function is then so close to a Gaussian that the smaller rule is exact
  // to the doubles (checked against the sum on the grid of spreads 4 ... 1000)
  const bool wide = !(h < rounded(kSqrt2, kWideSpread));
  const int nodes = wide ? 12 : 20;
  const double* const xs = wide ? kHermiteNodes24 : kHermiteNodes40;
  const double* const ws = wide ? kHermiteWeights24 : kHermiteWeights40;
  CompensatedSum z;
  for (int i = 0; i < nodes; ++i) {
    const double x = xs[i];
    const double x2 = rounded(x, x);
    for (int side = -1; side <= 1; side += 2) {
      const double u = rounded(static_cast<double>(side), rounded(h, x));
      const double dd = f.dAt(u + shift) - dc;
      const double r = rounded(ws[i], std::exp(x2 - rounded(nu, dd)));
      z.add(r);
      addWeighted(s, need, u, rounded(u, f.logMu()) + dd, r);
    }
  }
  // the total is h times the sum, as sumAboutMode's of t_j / t_(t*); the
  // weighted sums are left divided by it
  const double total = rounded(h, z.value());
  s.rest = CompensatedSum();
  s.rest.add(total - 1.0);
  s.normalized = true;
  const double zv = z.value();
  const auto scaled = [zv](CompensatedSum& c) {
    const double v = c.value() / zv;
    c = CompensatedSum();
    c.add(v);
  };
  scaled(s.y);
  scaled(s.w);
  scaled(s.jj);
  scaled(s.jl);
  scaled(s.ll);
}

}  // namespace logspace
}  // namespace tevarin
