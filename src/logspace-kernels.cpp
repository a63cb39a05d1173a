// Numerical kernels of the log-space method (see logspace-kernels.h), and
// one pair's series by its route (see logspace-pair.h), in one unit.
#include "logspace-kernels.h"
#include "logspace-pair.h"

#include "logspace-kernels-inl.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace tevarin {
namespace logspace {

namespace {

// log(2 pi) / 2
constexpr double kHalfLog2Pi = 0.91893853320467274178;

// stirlerr(n) for n = 0 ... 15 (n = 0 is never read), from 256-bit
// arithmetic (tools/logspace-constants.R).
const double kStirlerrTable[16] = {
    0.0, 0.081061466795327261, 0.041340695955409297,
    0.027677925684998338, 0.020790672103765093, 0.016644691189821193,
    0.013876128823070748, 0.01189670994589177, 0.010411265261972096,
    0.0092554621827127329, 0.0083305634333628708, 0.0075736754879518406,
    0.0069428401072095299, 0.0064089941880042071, 0.0059513701127588475,
    0.0055547335519628011};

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

// The positive nodes and the weights of the Gauss-Legendre rule with 16
// nodes on [-1, 1] (tools/logspace-constants.R).
const double kLegendreNodes16[8] = {
    0.095012509837637441, 0.28160355077925892, 0.45801677765722737,
    0.61787624440264377, 0.755404408355003, 0.86563120238783176,
    0.9445750230732326, 0.98940093499164994};
const double kLegendreWeights16[8] = {
    0.1894506104550685, 0.18260341504492358, 0.16915651939500254,
    0.14959598881657674, 0.12462897125553388, 0.095158511682492786,
    0.062253523938647894, 0.027152459411754096};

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

ModeForm::ModeForm(double lam, double nu, bool direct, LogFactorialTable* table,
                   double logDirectBelow)
    : nu_(nu), lam_(lam), logLam_(std::log(lam)), logMu_(nu == 1 ? logLam_ : logLam_ / nu),
      mu_(nu == 1 ? lam : std::exp(logMu_)),
      direct_(direct || logMu_ < logDirectBelow || !(mu_ >= 2)), table_(table) {
  if (!direct_ && nu != 1 && mu_ < std::numeric_limits<double>::infinity()) {
    rho_ = lam / std::pow(mu_, nu) - 1.0;
    // where the tilt moves the mode by more than a spread (mu above about
    // 1e25), an ulp of rho is more than a spread as well: the place of the
    // mode is then beyond the doubles, and the rounded mu serves
    if (!(std::fabs(rounded(rho_, spread())) <= 1.0)) rho_ = 0.0;
    rhoOverNu_ = rho_ / nu;
  }
}

// j log j - j + log(2 pi j) / 2 + stirlerr(j).
double logFactorial(double j) {
  if (j < 2) return 0.0;
  return ((rounded(j, std::log(j)) - j) + (rounded(0.5, std::log(j)) + kHalfLog2Pi)) + stirlerr(j);
}

double ModeForm::dAbout(double j) const {
  if (j == 0) return mu_;
  return ((bd0(j, mu_) + (rounded(0.5, std::log(j)) + kHalfLog2Pi)) + stirlerr(j)) -
         rounded(rhoOverNu_, j - mu_);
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

// Gauss-Hermite applies where the spread sqrt(mu / nu) is at least
// kQuadratureSpread, where every node lies past 15 (the Stirling series)
// and within the upper half of [0, t*], and where the term function at 0 is
// below e^-50 of its value at the mode, so that what the integral holds
// left of 0, and the Poisson-summation error, are both negligible.
namespace {
constexpr double kQuadratureSpread = 4.0;
constexpr double kWideSpread = 12.0;
constexpr double kSqrt2 = 1.41421356237309504880;
}

bool quadratureApplies(const ModeForm& f) {
  const double mu = f.mu();
  if (f.direct() || !(mu < std::numeric_limits<double>::infinity())) return false;
  const double spread = f.spread();
  if (!(spread >= kQuadratureSpread)) return false;
  const double lowest = (mu - 0.5) - rounded(rounded(kSqrt2, spread), kHermiteNodes40[19]);
  if (!(lowest >= 16.0 && lowest >= 0.5 * mu)) return false;
  return rounded(f.nu(), mu - f.dAt(-0.5)) >= 50.0;
}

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

// digamma(x + 1) = log y + 1 / (24 y^2) - 7 / (960 y^4) + ..., y = x + 1/2:
// enough for the corrections, which are below 1e-2 of the tail.
void logTermSlopes(const ModeForm& f, double x, double& h1, double& h2, double& h3) {
  const double y = x + 0.5;
  const double iy2 = 1.0 / rounded(y, y);
  const double logRatio = f.logOverMu(y);
  h1 = f.tilt() - rounded(f.nu(), logRatio + rounded(iy2, 1.0 / 24 - rounded(iy2, 7.0 / 960)));
  h2 = -f.nu() / y;
  h3 = rounded(f.nu(), iy2);
}

double logSmoothIntegral(const ModeForm& f, const ModeSums& s, double b, int dir) {
  const double nu = f.nu();
  const double mu = f.mu();
  const double spread = f.spread();
  const double floorT = std::max(16.0, 0.25 * mu);
  const double dc = s.dCentre;
  const double offset0 = b - mu;
  const double sign = static_cast<double>(dir);
  // scaled by the term function at b, so that a tail far below the doubles
  // keeps its digits
  const double dB = f.dAt(offset0);
  const auto valueAt = [&](double u) {  // t(b + dir u) / t(b)
    return std::exp(-rounded(nu, f.dAt(offset0 + rounded(sign, u)) - dB));
  };
  // Where log t bends by less than 2^-61 over its decay length 1/|h1| (a
  // tail 1e138 spreads from a mode of 1e308), t falls exponentially from b
  // and the integral is t(b) / |h1| to the doubles, (1 + h2 / h1^2 + ...)
  // on paper; the panels would take differences of d's of 1e276, which keep
  // none of their digits.
  {
    double h1, h2, h3;
    logTermSlopes(f, b, h1, h2, h3);
    const double fall = -rounded(sign, h1);
    const double fall2 = rounded(fall, fall);
    if (fall > 0 && std::fabs(h2) <= rounded(kRest, fall2) &&
        std::fabs(h3) <= rounded(kRest, rounded(fall2, fall)))
      return -rounded(nu, dB - dc) - std::log(fall);
  }
  // the slope of log t at b + dir u; past 2^52 that position rounds (to b
  // itself within a spread of a mode of 1e308), and the slope is taken at
  // the offset from mu instead (the digamma terms are below 1e-32 there)
  const bool coarse = mu > 4503599627370496.0;
  const auto slopeAt = [&](double at) {
    double h1, h2, h3;
    if (coarse) {
      const double y = (offset0 + rounded(sign, at)) + 0.5;  // y - mu, y = t + 1/2
      return f.tilt() - rounded(nu, std::log1p(y / mu));
    }
    logTermSlopes(f, b + rounded(sign, at), h1, h2, h3);
    return h1;
  };
  CompensatedSum sum;
  double u = 0.0;  // distance travelled from b
  for (int panel = 0; panel < 1000; ++panel) {
    const double slope = std::fabs(slopeAt(u));
    const double width = slope > 4.0 / spread ? 4.0 / slope : spread;
    const double half = 0.5 * width;
    const double mid = u + half;
    CompensatedSum p;
    for (int i = 0; i < 8; ++i) {
      const double x = rounded(half, kLegendreNodes16[i]);
      p.add(rounded(kLegendreWeights16[i], valueAt(mid - x)));
      p.add(rounded(kLegendreWeights16[i], valueAt(mid + x)));
    }
    sum.add(rounded(half, p.value()));
    u = u + width;
    const double tEnd = b + rounded(sign, u);
    if (tEnd < floorT) return std::numeric_limits<double>::quiet_NaN();
    // log t is concave: beyond tEnd the integrand is at most its value
    // there times exp(-|slope| distance), whose integral is value / |slope|
    const double outward = rounded(sign, slopeAt(u));
    if (outward < 0 && valueAt(u) / -outward <= rounded(kRest, sum.value())) break;
  }
  return -rounded(nu, dB - dc) + std::log(sum.value());
}

namespace {

// The Taylor coefficients of degree 0 ... 5 of log Gamma(x + 1 + u) in u,
// x >= 256: lgamma itself and the asymptotic series of the polygammas at
// z = x + 1,
//   psi(z)  = log z - 1/(2z) - 1/(12z^2) + 1/(120z^4) - 1/(252z^6),
//   psi1(z) = 1/z + 1/(2z^2) + 1/(6z^3) - 1/(30z^5) + 1/(42z^7),
//   psi2(z) = -1/z^2 - 1/z^3 - 1/(2z^4) + 1/(6z^6),
//   psi3(z) = 2/z^3 + 3/z^4 + 2/z^5 - 1/z^7,
//   psi4(z) = -6/z^4 - 12/z^5 - 10/z^6 + 7/z^8,
// cut within 1e-21 (psi, psi1) to 1e-9 (psi4) of their first terms at
// z = 257: the higher derivatives enter only the corrections of the third
// and fifth derivatives, themselves below 1e-4 of the tail.
void logFactorialTaylor(double x, double* c) {
  const double z = x + 1.0;
  const double r = 1.0 / z;
  const double r2 = rounded(r, r);
  c[0] = std::lgamma(z);
  c[1] = (std::log(z) - rounded(0.5, r)) -
         rounded(r2, 1.0 / 12 - rounded(r2, 1.0 / 120 - rounded(r2, 1.0 / 252)));
  const double tail1 = rounded(r2, 1.0 / 30 - rounded(r2, 1.0 / 42));
  c[2] = rounded(r, 1.0 + rounded(r, 0.5 + rounded(r, 1.0 / 6 - tail1))) / 2;
  c[3] = -rounded(r2, 1.0 + rounded(r, 1.0 + rounded(r, 0.5 - rounded(r2, 1.0 / 6)))) / 6;
  c[4] = rounded(rounded(r2, r), 2.0 + rounded(r, 3.0 + rounded(r, 2.0 - rounded(r2, 1.0)))) / 24;
  c[5] = -rounded(rounded(r2, r2), 6.0 + rounded(r, 12.0 + rounded(r, 10.0 - rounded(r, 7.0)))) / 120;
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

// The product of two polynomials of degree 5, cut at degree 5.
void taylorProduct(const double* a, const double* b, double* out) {
  for (int k = 0; k < 6; ++k) {
    double s = 0.0;
    for (int i = 0; i <= k; ++i) s = s + rounded(a[i], b[k - i]);
    out[k] = s;
  }
}

// From the Taylor coefficients of a term e and of the weights j and G, those
// of e, j e, G e, j^2 e, j G e and G^2 e.
void weightedTaylor(const double* e, const double* j, const double* g, double (*f)[6]) {
  std::copy(e, e + 6, f[0]);
  taylorProduct(e, j, f[1]);
  taylorProduct(e, g, f[2]);
  taylorProduct(f[1], j, f[3]);
  taylorProduct(f[1], g, f[4]);
  taylorProduct(f[2], g, f[5]);
}

// The Taylor coefficients of degree 0 ... 5 in u, about the distance k, of
// the six terms of a geometric series counted from c (see geometricTail):
// with j = c + dir (k + u), e = exp((k + u) logRate) times 1, dir (k + u),
// G, (k + u)^2, dir (k + u) G and G^2, G = log j! - log c!.
void geometricTaylor(double k, double c, int dir, double logRate, double (*f)[6]) {
  double g[6], e[6];
  logFactorialTaylor(c + rounded(dir, k), g);
  g[0] = dir > 0 ? g[0] - std::lgamma(c + 1.0) : logFactorialDrop(k, c);
  if (dir < 0)
    for (int i = 1; i < 6; i += 2) g[i] = -g[i];
  e[0] = std::exp(rounded(k, logRate));
  for (int i = 1; i < 6; ++i) e[i] = rounded(e[i - 1], logRate) / i;
  const double j[6] = {rounded(dir, k), static_cast<double>(dir), 0.0, 0.0, 0.0, 0.0};
  weightedTaylor(e, j, g, f);
}

// The 16-node Gauss-Legendre rule on the panel mid +- half of the first
// `count` (at most 6) of the sums that terms(x, v) gives at x, added to s.
template <class Terms>
void addLegendrePanel(const Terms& terms, double mid, double half, int count, CompensatedSum* s) {
  double p[6] = {0, 0, 0, 0, 0, 0};
  double v[6];
  for (int i = 0; i < 8; ++i) {
    const double d = rounded(half, kLegendreNodes16[i]);
    for (double node : {mid - d, mid + d}) {
      terms(node, v);
      for (int m = 0; m < count; ++m) p[m] = p[m] + rounded(kLegendreWeights16[i], v[m]);
    }
  }
  for (int m = 0; m < count; ++m) s[m].add(rounded(half, p[m]));
}

}  // namespace

// The terms of a geometric series k = a ... b steps from the count c, up
// (dir = +1, c = 0, lam < 1) or down from the limit (dir = -1, lam >= 1),
// e^(-t k), t = -logRate >= 0, in the six sums of geometricTail's
// declaration, by the Euler-Maclaurin formula
//   sum f(k) = integral_a^b f + (f(a) + f(b)) / 2
//              + sum_i B_2i / (2i)! (f^(2i-1)(b) - f^(2i-1)(a)),
// to the fifth derivative.  Every term e^(-t k) h(j) varies on the scale
// min(j, 1/t) >= min(256, 1/t): the derivatives fall like (t + 1/j)^i, and
// the first omitted correction, B_8 / 8! f^(7), is about 1e-6 (t + 1/j)^8 of
// the tail, whose share of the whole sum is e^(-t a): below 1e-20 of the sum
// at a = 256, whatever t.  The integral is Gauss-Legendre with 16 nodes on
// panels of length L, L = min(j, 4/t) upward from j, L = min((j + 1) / 2,
// 4/t) downward: lgamma(j + 1) is analytic out to j = -1, three half-widths
// from the middle of such a panel, and the exponential spans at most e^4 on
// one.  The panels stop at b or where the rest of every integral is below
// 2^-61 of its sum: past t k = 8 the terms fall at least as e^(-t k / 2), so
// the rest is below 2 f(k) / t.
bool geometricTail(double a, double b, double c, int dir, double logRate, CompensatedSum* s) {
  const double t = -logRate;
  const double lfc = std::lgamma(c + 1.0);
  double f[6][6];
  geometricTaylor(a, c, dir, logRate, f);
  for (int m = 0; m < 6; ++m)
    s[m].add(((rounded(0.5, f[m][0]) - f[m][1] / 12) + f[m][3] / 120) - f[m][5] / 252);
  // the end b where its terms are not 0 (then t b < 746 and G^2 is finite)
  if (b < std::numeric_limits<double>::infinity() && std::exp(rounded(b, logRate)) > 0) {
    geometricTaylor(b, c, dir, logRate, f);
    for (int m = 0; m < 6; ++m)
      s[m].add(((rounded(0.5, f[m][0]) + f[m][1] / 12) - f[m][3] / 120) + f[m][5] / 252);
  }
  const double cap = 4.0 / t;
  const double sign = static_cast<double>(dir);
  const auto terms = [&](double k, double* v) {
    const double e = std::exp(rounded(k, logRate));
    const double kk = rounded(sign, k);
    const double g = dir > 0 ? std::lgamma(c + kk + 1.0) - lfc : logFactorialDrop(k, c);
    v[0] = e;
    v[1] = rounded(kk, e);
    v[2] = rounded(g, e);
    v[3] = rounded(kk, v[1]);
    v[4] = rounded(kk, v[2]);
    v[5] = rounded(g, v[2]);
  };
  double k = a;
  while (k < b) {
    const double room = dir > 0 ? k : rounded(0.5, (c - k) + 1.0);
    const double end = std::min(b, k + std::min(room, cap));
    const double half = rounded(0.5, end - k);
    const double mid = k + half;
    addLegendrePanel(terms, mid, half, 6, s);
    k = end;
    if (!(rounded(t, k) >= 8.0)) continue;
    double v[6];
    terms(k, v);
    bool negligible = true;
    for (int m = 0; m < 6 && negligible; ++m)
      negligible = rounded(2.0 / t, std::fabs(v[m])) <= rounded(kRest, std::fabs(s[m].value()));
    if (negligible) return false;
  }
  return true;
}

namespace {

// log Gamma(o + u + 1) - log Gamma(o + 1) for a whole o >= 0 and a real
// u >= 0, o + u >= 15: past o = 15 from Stirling's form with
// l = log(1 + u / o),
//   (o l - u) + u (log o + l) + l / 2 + stirlerr(o + u) - stirlerr(o),
// which keeps its digits for a small u against a large o (o = 1e300,
// u = 1e9: the lgamma values would lose all of them).
double logFactorialRise(double o, double u) {
  if (!(o > 15)) return std::lgamma((o + u) + 1.0) - std::lgamma(o + 1.0);
  const double l = std::log1p(u / o);
  return ((rounded(o, l) - u) + rounded(u, std::log(o) + l)) +
         (rounded(0.5, l) + (stirlerr(o + u) - stirlerr(o)));
}

// The Taylor coefficients of degree 0 ... 5 in v, about u, of the terms
// exp(phi(o + u + v) - phi(o) - shift), phi(x) = x log lam - nu log Gamma(x + 1),
// o + u >= 256, times 1, x, G, x^2, x G and G^2 (G = log Gamma(x + 1)), the
// first `sums` of them.  The exponential of the polynomial P(v) = p1 v +
// ... + p5 v^5 has the coefficients n e_n = sum_i i p_i e_(n-i).
void slowTaylor(double o, double u, double logLam, double nu, double shift, int sums,
                double (*f)[6]) {
  const double x = o + u;
  double g[6], p[6], e[6];
  logFactorialTaylor(x, g);
  p[0] = (rounded(u, logLam) - rounded(nu, logFactorialRise(o, u))) - shift;
  p[1] = logLam - rounded(nu, g[1]);
  for (int i = 2; i < 6; ++i) p[i] = -rounded(nu, g[i]);
  e[0] = std::exp(p[0]);
  for (int n = 1; n < 6; ++n) {
    double acc = 0.0;
    for (int i = 1; i <= n; ++i) acc = acc + rounded(rounded(static_cast<double>(i), p[i]), e[n - i]);
    e[n] = acc / n;
  }
  if (sums < 6) {
    std::copy(e, e + 6, f[0]);
    return;
  }
  const double j[6] = {x, 1.0, 0.0, 0.0, 0.0, 0.0};
  weightedTaylor(e, j, g, f);
}

}  // namespace

// The terms of a slowly falling series from a to b (see slowTail's
// declaration), by the Euler-Maclaurin formula to the fifth derivative as
// in geometricTail.  The exponent phi(x) - phi(o) is concave; at x >= 256
// every term varies on the scale min(x, 1 / |phi'(x)|, sqrt(x / nu)), so
// the panels have the length L = min(x, 4 / |phi'(x)|, sqrt(8 x / nu)): the
// term function is analytic out to x = -1, three half-widths from the middle
// of a panel of length x, and neither its slope (4) nor its bend
// (nu L^2 / (2 x) <= 4) spans more than e^4 on one.  The panels grow with x
// while the slope is small, so that the cost is a few panels per doubling of
// x (lam = 1, nu = 1e-300 reaches x = 1e297 in about a thousand).  They
// stop at b or where the rest of every integral is below 2^-61 of its sum:
// beyond x, with s = -phi'(x) > 0 and s x >= 8, the term falls at least as
// e^(-s (y - x)) while the weights grow at most as e^(2.5 (y - x) / x), so
// the rest is below 2 f(x) / s.
bool slowTail(double o, double a, double b, double logLam, double nu, double shift, int sums,
              CompensatedSum* s) {
  double f[6][6];
  slowTaylor(o, a - o, logLam, nu, shift, sums, f);
  for (int m = 0; m < sums; ++m)
    s[m].add(((rounded(0.5, f[m][0]) - f[m][1] / 12) + f[m][3] / 120) - f[m][5] / 252);
  if (b < std::numeric_limits<double>::infinity()) {
    slowTaylor(o, b - o, logLam, nu, shift, sums, f);
    if (f[0][0] > 0)
      for (int m = 0; m < sums; ++m)
        s[m].add(((rounded(0.5, f[m][0]) + f[m][1] / 12) - f[m][3] / 120) + f[m][5] / 252);
  }
  const auto slope = [&](double x) {  // phi'(x)
    double g[6];
    logFactorialTaylor(x, g);
    return logLam - rounded(nu, g[1]);
  };
  const auto terms = [&](double u, double* v) {
    const double x = o + u;
    const double e = std::exp((rounded(u, logLam) - rounded(nu, logFactorialRise(o, u))) - shift);
    v[0] = e;
    if (sums < 6) return;
    const double g = std::lgamma(x + 1.0);
    v[1] = rounded(x, e);
    v[2] = rounded(g, e);
    v[3] = rounded(x, v[1]);
    v[4] = rounded(x, v[2]);
    v[5] = rounded(g, v[2]);
  };
  // the panels are stepped in the offset u = x - o, which keeps its digits
  // where x does not (a tail from o = 1e300 at a rate 1e-9 from 1)
  const double ub = b - o;
  double u = a - o;
  while (u < ub) {
    const double x = o + u;
    const double h = std::fabs(slope(x));
    const double length = std::min(std::min(x, 4.0 / h), std::sqrt(rounded(8.0, x) / nu));
    const double end = std::min(ub, u + length);
    if (!(end > u)) return false;  // past 2^53 panels, not reached by a tail that matters
    const double half = rounded(0.5, end - u);
    const double mid = u + half;
    addLegendrePanel(terms, mid, half, sums, s);
    u = end;
    const double xEnd = o + u;
    const double fall = -slope(xEnd);
    if (!(fall > 0) || !(rounded(fall, xEnd) >= 8.0)) continue;
    double v[6];
    terms(u, v);
    // (a term that vanished leaves nothing after it; a sum that overflowed,
    // E (log X!)^2 at nu = 1e-300, stays as it is)
    if (v[0] == 0) return false;
    bool negligible = true;
    for (int m = 0; m < sums && negligible; ++m) {
      const double sum = std::fabs(s[m].value());
      negligible = !(sum < std::numeric_limits<double>::infinity()) ||
                   rounded(2.0 / fall, std::fabs(v[m])) <= rounded(kRest, sum);
    }
    if (negligible) return false;
  }
  return true;
}

}  // namespace logspace
}  // namespace tevarin

// ---------------------------------------------------------------------------
// One pair

namespace tevarin {
namespace logspace {

Pair::Pair(double lam, double nu, double limit, Ask ask, Poll& poll, LogFactorialTable* table)
    : lam_(lam), nu_(nu), limit_(limit),
      form_(lam > 0 && nu > 0 && std::isfinite(nu) ? lam : 1.0,
            nu > 0 && std::isfinite(nu) ? nu : 1.0, false, table,
            // a truncated series with a small mode: the direct form at once
            table && !(limit == std::numeric_limits<double>::infinity()) && lam > 0 && nu > 0 &&
                    std::isfinite(nu)
                ? std::log(kDirectModes)
                : -std::numeric_limits<double>::infinity()) {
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
    if (ask != Ask::kLogZ) {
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
  // the smooth tails need a spread of kSmoothTails: below it the
  // Euler-Maclaurin corrections would need more than four terms
  const bool smoothTails =
      ask != Ask::kTails || form_.spread() >= kSmoothTails;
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
  if (!upper) {
    if (k >= c) {
      const double u = logTail(k, true, poll);
      if (u < half || !kept || k > s_.hi) return std::log1p(-std::exp(u));
      return std::log(forward_[static_cast<std::size_t>(k - s_.lo)]) - logTotal_;
    }
    if (kept && k >= s_.lo) {
      const double v = forward_[static_cast<std::size_t>(k - s_.lo)];
      if (s_.lo == 0 || s_.restLow <= rounded(kRest, v)) return std::log(v) - logTotal_;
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
    if (s_.hi == limit_ || s_.restHigh <= rounded(kRest, v)) return std::log(v) - logTotal_;
  }
  return logOutwardSum(form_, s_, a, +1, limit_, kMaxWalk, poll) - logTotal_;
}

}  // namespace logspace
}  // namespace tevarin
