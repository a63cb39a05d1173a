// The tail sums of the log-space method (see logspace-kernels.h), each by
// Gauss-Legendre panels with a proven stop: the smooth tail of a wide
// series about its mode, and the Euler-Maclaurin tails of a geometric and
// of a slowly falling series.

#include "logspace-kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tevarin {
namespace logspace {

namespace {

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
