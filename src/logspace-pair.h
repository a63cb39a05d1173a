// One (lam, nu) pair of the log-space method: its series summed once, by
// the route that fits the pair, and everything the distribution functions
// read from it (log Z, the moments, log masses, log tails, quantiles).
// Plain C++ over the kernels of logspace-kernels.h; the caller supplies an
// interrupt poll with a step() member.
//
// The routes:
//  * only the term j = 0 (lam = 0, or a limit below 1);
//  * nu = 0: the geometric series, log Z and the mean and variance in
//    closed form, the moments of log X! summed (their far terms by the
//    Euler-Maclaurin formula);
//  * nu = Inf: the limit of the terms, 1 and lam at j = 0 and 1, 0 after;
//  * a mode lam^(1/nu) beyond the doubles: log Z and the moments are +Inf,
//    every count below the mode has the mass 0;
//  * nu = 1, untruncated: the Poisson distribution, log Z = lam exactly and
//    the mass in Loader's form, as dpois has it (the sums below only where
//    the tails or the moments of log X! are asked for);
//  * the sum about the mode (sumAboutMode), its scaled terms kept when the
//    tails are asked for and the window is small enough to keep;
//  * for an untruncated series whose spread is large and whose mode lies far
//    above 0: Gauss-Hermite quadrature of the smooth term function (the
//    moments), or the asymptotic expansion where its neglected term is below
//    2^-60 (log Z, mean and variance alone); the tails by logSmoothTail;
//  * a small mode and a walk that would be long (nu = 1e-12 at lam near 1,
//    or nu = 1e-300 at lam = 1): the first kGeometricHead terms one by one,
//    the rest by Euler-Maclaurin (slowTail), the tails likewise.
#ifndef TEVARIN_LOGSPACE_PAIR_H
#define TEVARIN_LOGSPACE_PAIR_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "logspace-kernels.h"

namespace tevarin {
namespace logspace {

enum class Route {
  kOnlyFirst, kInvalid, kDivergent, kGeometric, kTwoPoint, kOverflow, kSum, kSmooth, kSlow
};

// What a pair is asked for: log Z, log Z for the masses alone, the companion
// sums Y and W, the second moments, or the tails (with quantiles and draws).
// For the masses alone log Z may come from the cheaper routes (the
// expansion to its sixth term, the trapezoid rule), which agree with the
// sums of the others to their roundings but not to the bits; log Z asked
// for itself keeps the bits that the moments give.
enum class Ask { kLogZ, kMass, kCompanions, kMoments, kTails };

// The most terms a walk takes on one side before it gives up (a rate within
// 1e-9 of 1 at nu near 0, say).
constexpr double kMaxWalk = 2147483647.0;

// A truncated series whose mode is below this is summed in the direct form
// from a table of log j! when one is given: as cheap as the direct method's
// own terms, and accurate to a couple of ulps of nu log j! per term.
constexpr double kDirectModes = 10000.0;

// The most terms summed one by one for the moments of log X! of a
// geometric series (a bound the terms below never reach).
constexpr double kMaxGeometric = 134217728.0;

// A geometric series is summed term by term over the first kGeometricHead
// terms from its largest (and, walked down from the limit, the last ones
// below kGeometricHead), the rest by geometricTail (Euler-Maclaurin) at a
// bounded cost.
constexpr double kGeometricHead = 256.0;

// A dispersion below which the terms of a rate other than 1 are those of
// nu = 0 to the doubles (see the constructor of Pair): 1024 / DBL_MAX.
constexpr double kTinyDispersion = 1024.0 / std::numeric_limits<double>::max();

// A pair whose mode is below kSlowMode and whose terms kSlowWalk past the
// mode are still above e^-45 of the mode's is summed by slowTail: a walk
// would take more terms than that (and up to beyond the doubles).
constexpr double kSlowMode = 128.0;
constexpr double kSlowWalk = 65536.0;

// The spread from which the tails of an untruncated series come from
// logSmoothTail instead of the sum about the mode.
constexpr double kSmoothTails = 100.0;

class Pair {
 public:
  // `table` (optional, one per call) serves log j! to truncated series
  // with a mode below kDirectModes, summed in the direct form.
  // A rate beyond the doubles of an untruncated series comes as lam = +Inf
  // with its logarithm `logLam` (finite): its routes need only log lam and
  // the mode lam^(1/nu), a double wherever the mean is.
  Pair(double lam, double nu, double limit, Ask ask, Poll& poll,
       LogFactorialTable* table = nullptr, double logLam = HUGE_VAL);

  Route route() const { return route_; }
  bool settled() const { return settled_; }
  double logZ() const { return logZ_; }
  // E X, Var X, E log X!, Var log X!, Cov(X, log X!) (Ask::kMoments).
  void moments(double* out) const;
  // log Y and log W (Ask::kCompanions or more).
  double logY() const;
  double logW() const;
  // log P[X = x] for a whole x >= 0 (the formula's value past the limit).
  double logMass(double x) const;
  // P[X = x] itself: at nu = 1 (untruncated) and nu = 0 from the closed
  // forms to an ulp or so, elsewhere exp(logMass(x)).
  double mass(double x) const;
  // log P[X <= k] or log P[X > k] for a whole k (Ask::kTails).
  double logTail(double k, bool upper, Poll& poll) const;
  // The count whose tails bracket a probability (Ask::kTails), read from
  // tail(k, upper), the tails as pcomp gives them on the scale of p; see
  // the definition for the fuzz.  Inf where the answer is the untruncated
  // end.
  template <class Tail>
  double quantile(double p, bool upper, bool logScale, Tail tail) const;
  // The first count whose cumulative probability exceeds u, from the kept
  // terms; NaN where the pair keeps none.
  double drawFromTerms(double u) const;
  // The untruncated nu = 1: the Poisson distribution.
  bool poisson() const { return poisson_; }

 private:
  template <int need>
  void sum(Poll& poll, bool keep);
  double relLog(double j) const;  // log(t_j / t_c)
  double logWeighted(bool logFactWeight) const;  // log Y or log W on their own scale
  double geometricSum(double n) const;  // log sum_(i < n) lam^i
  // log t_j for the slow route, and its sums of the terms j = o ... b scaled
  // by t_o e^shift (the first `sums` of slowTail's six; weights with o = 0 only)
  double slowLog(double j) const;
  void slowSums(double o, double b, int sums, CompensatedSum* s, double shift = 0.0) const;

  double lam_, nu_, limit_;
  Route route_ = Route::kInvalid;
  bool poisson_ = false;
  bool settled_ = true;
  ModeForm form_;
  ModeSums s_;
  double logZ_ = 0.0;
  double logTotal_ = 0.0;
  double slowTotal_ = 1.0;  // Z of the slow route
  double mom_[5] = {0, 0, 0, 0, 0};
  bool haveMoments_ = false;
  // the kept window: e_lo ... e_hi, with running sums from each end
  std::vector<double> terms_, forward_, backward_;
};

}  // namespace logspace
}  // namespace tevarin

#include "logspace-pair-inl.h"

#endif  // TEVARIN_LOGSPACE_PAIR_H
