// Numerical kernels of the log-space method: the Stirling error, the
// deviance bd0, the terms of a series written about their mode, the sum
// about the mode under a proven bound on the rest, Gauss-Hermite quadrature
// of the smooth term function, the asymptotic expansion of Z and the
// geometric closed form.  Plain doubles in and out: nothing here knows of R.
// Defined one concern a file: logspace-stirling.cpp (stirlerr, bd0, log j!,
// the Poisson and geometric masses), logspace-mode.cpp (ModeForm),
// logspace-expansion.cpp, logspace-quadrature.cpp (Gauss-Hermite, trapezoid)
// and logspace-tails.cpp (the smooth, geometric and slow tails); the walks
// about the mode are templates in logspace-kernels-inl.h.
//
// The terms of the series of (lam, nu), nu > 0, are written as
//   t_j = lam^j / (j!)^nu = exp(nu (mu - d_j)),   mu = lam^(1/nu),
//   d_j = bd0(j, mu) + log(2 pi j) / 2 + stirlerr(j),   d_0 = mu,
// where bd0(x, m) = x log(x / m) + m - x >= 0 is formed without
// cancellation near x = m, and stirlerr(j) = log j! - (j log j - j +
// log(2 pi j) / 2) is Stirling's error.  Near the mode every d_j is a small
// number (about log(2 pi mu) / 2), so log t_j - log t_c = -nu (d_j - d_c)
// keeps its digits where j log lam and nu log j! (both about nu mu log mu)
// would cancel.  As everywhere in the package, no expression a * b + c is
// written: products that feed a sum go through rounded().
#ifndef TEVARIN_LOGSPACE_KERNELS_H
#define TEVARIN_LOGSPACE_KERNELS_H

#include <cmath>
#include <limits>
#include <vector>

#include "rounding.h"

namespace tevarin {
namespace logspace {

// What the long loops call once per step, so that the host can check for an
// interrupt (the kernels know nothing of how).
class Poll {
 public:
  virtual void step() = 0;

 protected:
  ~Poll() = default;
};

// Neumaier's compensated sum.  A sum that has become infinite is that
// infinity: its compensation (inf - inf) is NaN and is not added.
class CompensatedSum {
 public:
  void add(double x) {
    const double t = s_ + x;
    if (std::fabs(s_) >= std::fabs(x))
      c_ = c_ + ((s_ - t) + x);
    else
      c_ = c_ + ((x - t) + s_);
    s_ = t;
  }
  double value() const { return std::isinf(s_) ? s_ : s_ + c_; }

 private:
  double s_ = 0.0;
  double c_ = 0.0;
};

// log(n!) - (n log n - n + log(2 pi n) / 2) for n >= 1 (whole n up to 15
// from a table, any n > 15 from the Stirling series).
double stirlerr(double n);

// x log(x / m) + m - x for x >= 0, m > 0.
double bd0(double x, double m);

// bd0(m + delta, m), with delta given apart: near m it keeps the digits that
// rounding m + delta to a double would lose (m = 1e30, delta = 1e14).
double bd0Offset(double m, double delta);

// log j! for a whole j >= 0 from the Stirling series (0 below 2).
double logFactorial(double j);

// The Poisson mass e^-m m^x / x! for a whole x >= 1 and m > 0, and the
// geometric mass (1 - lam) lam^x for 0 < lam < 1, each to about an ulp
// past the rounding of one exp() or pow() (their exponents are carried in
// two doubles), where exp(log p) would lose |log p| ulps.
double poissonMass(double x, double m);
double geometricMass(double x, double lam);
// The geometric mass of the series truncated to its n terms 0 ... n - 1
// (any lam > 0; the formula's value for x past them).
double geometricMass(double x, double lam, double n);

// log (c - d)! - log c! for 0 <= d <= c, its digits kept for a small d
// against a large c.
double logFactorialDrop(double d, double c);

// log j! for whole j >= 0, tabulated as the compensated running sum of
// log 2, log 3, ... (which does not drift as a plain running sum would) up
// to 2^22, beyond from the Stirling series; the table grows on demand and
// serves one call.
class LogFactorialTable {
 public:
  // the entries already made are read inline: the walks ask for one per term
  double operator()(double j) {
    if (j < made_) return values_[static_cast<std::size_t>(j)];
    return extended(j);
  }

 private:
  double extended(double j);
  double made_ = 2.0;  // values_.size(), as a double

  std::vector<double> values_{0.0, 0.0};
  CompensatedSum sum_;
};

// The terms of one series, nu > 0 and lam > 0 finite, in the form above.
// Where the mode is below 2 the terms are written as they are,
//   log t_j = j log lam - nu log j!,
// (d_j = log j! - j log mu, and the scale of the sums is -nu d_c): there
// j log lam and nu log j! are small and nu mu would be the larger number.
// So are the terms of a truncated series whose limit lies far below the
// mode (there d_j - d_c would cancel), asked for with `direct`.  At nu = 1,
// mu is lam itself.
//
// The double mu is lam^(1/nu) rounded, and the terms built on it are those
// of lam (1 + rho) with rho = lam / mu^nu - 1 (about 2^-52 |log lam|): a tilt
// of the terms by (1 + rho)^j, which moves the mode by rho times the
// variance.  The form takes it back about mu, d_j less rho (j - mu) / nu,
// with rho from pow() to about an ulp: what is left is an ulp of 1 instead
// of an ulp of log lam.  (The factor (1 + rho)^mu common to every term is
// left out: it moves log Z by rho mu, the rounding of nu mu itself.)  Where
// the tilt would move the mode by more than a spread, the mode's place is
// beyond the doubles and the tilt is not applied.
class ModeForm {
 public:
  // The form is also the direct one where log mu is below logDirectBelow.
  // A rate beyond the doubles comes as lam = +Inf with its logarithm
  // `logLam` (read only there): the form needs log lam and mu, not lam.
  ModeForm(double lam, double nu, bool direct = false, LogFactorialTable* table = nullptr,
           double logDirectBelow = -HUGE_VAL, double logLam = HUGE_VAL);
  double nu() const { return nu_; }
  double logLam() const { return logLam_; }
  double lam() const { return lam_; }
  double logMu() const { return logMu_; }
  double mu() const { return mu_; }
  // sqrt(mu / nu), the spread of the terms about the mode; where mu / nu
  // overflows (a mode near DBL_MAX, nu < 1) from the two roots apart.
  double spread() const {
    const double r = mu_ / nu_;
    const double inf = std::numeric_limits<double>::infinity();
    return r < inf || !(mu_ < inf) ? std::sqrt(r) : std::sqrt(mu_) / std::sqrt(nu_);
  }
  bool direct() const { return direct_; }
  double tilt() const { return rho_; }
  // d_j for a whole j >= 0, in the pair's form.
  double d(double j) const {
    if (!direct_) return dAbout(j);
    return logFact(j) - rounded(j, logMu_);
  }
  // d_j of the first form at a whole j >= 0, whatever the pair's form.
  double dAbout(double j) const;
  // log j! for a whole j >= 0 (exactly 0 at 0 and 1).
  double logFact(double j) const { return table_ ? (*table_)(j) : logFactorial(j); }
  // d at the real t = mu + delta, t > 15 (the first form).
  double dAt(double delta) const;
  // log t_c of the centre c with d_c = dc.
  double scaleOf(double dc) const;
  // log(t_(j+1) / t_j) = nu (log mu - log(j + 1)) for j >= 0.
  double logRatioUp(double j) const;
  // log(x / mu) for x > 0, with its digits where x is near mu.
  double logOverMu(double x) const;

 private:
  double nu_, lam_, logLam_, logMu_, mu_;
  bool direct_;
  LogFactorialTable* table_;
  double rho_ = 0.0;
  double rhoOverNu_ = 0.0;
};

// What a sum over the series accumulates.
enum Need { kZ = 0, kCompanions = 1, kMoments = 2 };

// A series summed about its centre c (the mode, or the limit of a
// truncated series whose terms still grow there), with the scale
// M = log t_c and the scaled terms e_j = t_j / t_c:
//   rest  = sum over j != c of e_j            (log Z = M + log1p(rest)),
//   y     = sum (j - c) e_j,                  g_j = log j! - log c!,
//   w     = sum g_j e_j,
//   jj, jl, ll = sum (j - c)^2 e_j, sum (j - c) g_j e_j, sum g_j^2 e_j.
// The terms summed are j = lo ... hi; below lo and above hi the scaled
// terms add up to at most restLow and restHigh.
struct ModeSums {
  double centre = 0.0;
  double scale = 0.0;
  double dCentre = 0.0;
  double lo = 0.0, hi = 0.0;
  double restLow = 0.0, restHigh = 0.0;
  bool settled = true;
  // quadrature() leaves y, w, jj, jl and ll divided by the total already:
  // at a spread of 1e120 the sums themselves would overflow
  bool normalized = false;
  CompensatedSum rest, y, w, jj, jl, ll;
  double logZ() const { return scale + std::log1p(rest.value()); }
  double total() const { return 1.0 + rest.value(); }
};

// Adds a term e at the distance k from the centre, with the log-factorial
// weight g = log j! - log c!, to the weighted sums that `need` asks for.
inline void addWeighted(ModeSums& s, int need, double k, double g, double e) {
  if (need < kCompanions) return;
  s.y.add(rounded(k, e));
  s.w.add(rounded(g, e));
  if (need < kMoments) return;
  const double ke = rounded(k, e);
  const double ge = rounded(g, e);
  s.jj.add(rounded(k, ke));
  s.jl.add(rounded(k, ge));
  s.ll.add(rounded(g, ge));
}

// log(2 pi) / 2
constexpr double kHalfLog2Pi = 0.91893853320467274178;

// 2^-60: what the omitted rest of a sum may reach, relative to the sum
// (the test uses half of it, to leave room for the rounding of the bound).
constexpr double kRest = 1.0 / 2305843009213693952.0;  // 2^-61
// A scaled term below 2^-50 of the sum is where the bound is worth testing.
constexpr double kSmall = 1.0 / 1125899906842624.0;  // 2^-50

// A window of kept terms larger than this is not kept: each tail is then
// summed afresh (32 MB per vector of the window).
constexpr double kMaxWindow = 4194304.0;

// Sums the series of f from its centre c = min(floor(mu), limit) outward,
// up to limit and down to 0 or until the proven bound on each side falls
// below 2^-60 of the sum.  Past the mode the ratio t_(j+1) / t_j =
// (mu / (j + 1))^nu only falls, before it t_(j-1) / t_j = (j / mu)^nu only
// falls as j does, so the terms beyond j add up to at most e_j q / (1 - q)
// with q the ratio at j; a weighted sum uses q times the growth of its
// weight, which also falls.  More than maxTerms terms on a side leave the
// sums unsettled.  When `terms` is given it receives e_lo ... e_hi, or,
// where a side has more than kMaxWindow terms, more than kMaxWindow of them
// but not all (such a window is not kept, and the walk does not hold it).
template <int need>
void sumAboutMode(const ModeForm& f, double limit, double maxTerms, ModeSums& s, Poll& poll,
                  std::vector<double>* terms);

// Gauss-Hermite quadrature of the smooth term function
//   t -> lam^t / Gamma(t + 1)^nu
// about t* = mu - 1/2 with the scale sqrt(mu / nu).  Where the spread is a
// few units or more and the mode lies many spreads above 0, the sum over the
// integers equals this integral up to a Poisson-summation error of order
// exp(-2 pi^2 mu / nu), and so do the weighted sums: the results fill a
// ModeSums as sumAboutMode would, with the centre t* (not a whole number)
// and rest + 1 the integral over t_(t*).
void quadrature(const ModeForm& f, int need, ModeSums& s);

// Whether quadrature() may stand in for the sum of f: the spread and the
// distance of the mode from 0 that make the Poisson-summation error and the
// rule's error negligible.
bool quadratureApplies(const ModeForm& f);

// The sum of f as the trapezoid rule of step s / 2 on its term function
// (log Z alone: the weighted sums are left empty), where trapezoidApplies:
// a spread of 2 or more and a mode far enough above 0.  False (and s
// untouched) where a node would come within 1/2 of 0.
bool trapezoidApplies(const ModeForm& f);
bool trapezoid(const ModeForm& f, ModeSums& s);

// The asymptotic expansion of log Z in 1 / (nu mu) to its sixth term, and
// the mean and variance as its derivatives in log lam, where the omitted
// rest is below 2^-60 (expansionApplies; with sixTerms false only where the
// third term already is, the reach of the two-term form).  It
// fills the centre, scale and rest of s as quadrature() does (not the
// weighted sums).
bool expansionApplies(const ModeForm& f, bool sixTerms);
void expansion(const ModeForm& f, ModeSums& s, double& mean, double& var);

// log of t_j / t_c summed over j = from, from + step, ... (step +1 or -1,
// outward from the mode) up to `end` (inclusive), scaled by its own first
// term so that a tail far below the doubles keeps its digits, and stopped
// where the geometric bound on the rest falls below 2^-60 of it.
double logOutwardSum(const ModeForm& f, const ModeSums& s, double from, int step, double end,
                     double maxTerms, Poll& poll);

// log P[X > k] (upper) or log P[X <= k], for a pair that quadrature() sums
// (s its sums): outward from the boundary where the terms
// fall fast there (their ratio below e^-0.1), else the integral of the term
// function from k + 1/2 outward by 16-point Gauss-Legendre panels, with the
// Euler-Maclaurin corrections of the midpoint rule,
//   sum_(j > k) t_j = int_(k+1/2)^Inf t(x) dx + t1 / 24 - 7 t3 / 5760
//                     + 31 t5 / 967680 - 127 t7 / 154828800 + ...
// (t1, t3, ... the odd derivatives at k + 1/2; signs reversed for the lower
// tail), the derivatives from those of log t, nu (log mu - digamma(x + 1)).
// On the side of the mode the tail is the complement of the other.
double logSmoothTail(const ModeForm& f, const ModeSums& s, double k, bool upper, double limit,
                     Poll& poll);

// The integral part of logSmoothTail: log of the integral of t(x) / t(t*)
// from b outward (dir +1 or -1), or NaN where it would reach below
// max(16, mu / 4) before the rest is negligible.
double logSmoothIntegral(const ModeForm& f, const ModeSums& s, double b, int dir);

// The terms k = a ... b (b may be Inf) steps from the count c of a
// geometric series, j = c + dir k, scaled by the term at c: e^(k logRate),
// logRate <= 0, with lam^j, lam < 1, counted up from c = 0 (logRate =
// log lam) or, lam >= 1, down from the limit c (logRate = -log lam).  They
// are added to the sums of 1, j - c, G, (j - c)^2, (j - c) G and G^2 times
// them (s[0] ... s[5]), G = log j! - log c!, at a cost that does not grow
// with b - a or 1 / |log lam|; a >= 256 and, downward, c - b >= 256.
// False where the terms became negligible before b (the rest is left out).
bool geometricTail(double a, double b, double c, int dir, double logRate, CompensatedSum* s);

// The terms j = a ... b (b may be Inf) of the series lam^j / (j!)^nu,
// scaled by the term at o and by e^-shift, exp(phi(j) - phi(o) - shift) with
// phi(x) = x log lam - nu log Gamma(x + 1): a >= 256 whole, o <= a whole, and beyond a the terms
// falling (phi' < 0 from a on).  They are added to the sums of 1, j,
// log j!, j^2, j log j! and (log j!)^2 times them, the first `sums` (1 or
// 6; the weights are read only with o = 0), at a cost that grows only with
// the logarithm of the number of terms that matter (a rate within 1e-9 of
// 1, a dispersion of 1e-300).  False where the terms became negligible
// before b (the rest is left out).
bool slowTail(double o, double a, double b, double logLam, double nu, double shift, int sums,
              CompensatedSum* s);

// The first three derivatives of log t(x) at x.
void logTermSlopes(const ModeForm& f, double x, double& h1, double& h2, double& h3);

}  // namespace logspace
}  // namespace tevarin

#endif  // TEVARIN_LOGSPACE_KERNELS_H
