// The log-space method: what its series and its distribution functions
// share.
//
// The direct sums live inside the range of doubles: lam^j overflows from
// j = 155 at lam = 100, j! from j = 171.  The log-space routines sum the
// same truncated series on the log scale, where nothing overflows:
//
//   log t_j = j log(lam) - nu log(j!),   t_0 = 1 exactly,
//   log Z   = M + log(sum_j exp(log t_j - M)),
//
// M being the log of the largest term (the mode), so that every scaled term
// exp(log t_j - M) lies in [0, 1] (a hair above 1 where rounding puts the
// mode one off) and the sum of the scaled terms is at least 1.  The scaled
// terms are added by Neumaier's compensated summation.
//
// A sum runs from j = 0 upward and stops before its last index only where a
// proven bound on everything left out is below 2^-60 of it.  Past the mode
// the ratio of consecutive terms, lam / (j + 1)^nu, only falls, so with
// q = lam / (j + 1)^nu < 1 the terms after j add up to at most
// t_j q / (1 - q); a sum weighted by w_j whose ratio w_(j+1) / w_j also
// falls has the bound w_j t_j rho / (1 - rho), rho = q w_(j+1) / w_j.  With
// maxTerm = Inf that bound is the only end: the untruncated series.
//
// Besides pow() and log(), these routines use exp() and, for log(k!) past
// the table of LogFactorials, lgamma().  Products that feed a sum are
// rounded on their own (see rounded()), so that no compiler can fuse them
// into an FMA.
#ifndef TEVARIN_LOGSPACE_H
#define TEVARIN_LOGSPACE_H

#include "host.h"
#include "pairs.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tevarin {

using Index = std::int64_t;

// The last index of an untruncated series (maxTerm = Inf).
constexpr Index kUnlimited = std::numeric_limits<Index>::max();

// An untruncated series that has not met its bound after this many terms is
// given up (a rate within 1e-9 of 1 at nu = 0, say): more terms than any
// call should sum.
constexpr Index kMaxTerms = 2147483647;

// The routines that keep a pair's scaled terms (both tails, the draws) keep
// at most this many, 1.5 GB with the sums formed from them.  A series that
// needs more (a dispersion within 1e-8 of 0, a rate within 1e-8 of 1 at
// nu = 0) is refused before its memory runs out: on a system that
// overcommits, running out would not fail an allocation but get the process
// killed.
constexpr std::size_t kMaxKeptTerms = std::size_t(1) << 26;

// 2^-60: what the omitted rest of a sum may reach, relative to the sum; the
// test uses half of it to leave room for the rounding of the bound itself.
constexpr double kRest = 1.0 / static_cast<double>(1ULL << 61);

// A term below 2^-50 of the sum so far is where the bound is worth testing.
constexpr double kSmall = 1.0 / static_cast<double>(1ULL << 50);

// A tail whose largest term is above e^-600 of the mode's can be read from
// sums of the terms scaled by the mode: they stay normal numbers down to
// 2^-60 of it.
constexpr double kReadable = -600.0;

// log(k!) is tabulated up to 2^22 (32 MB); beyond, lgamma(k + 1) serves.
constexpr Index kTableSize = Index(1) << 22;

// A product rounded to double before it is used: read back through a
// volatile, it cannot be fused with the addition that consumes it.
inline double rounded(double a, double b) {
  volatile double p = a * b;
  return p;
}

// Neumaier's compensated sum: the running sum and the rounding error of
// every addition, carried apart and added at the end.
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
  double value() const { return s_ + c_; }

 private:
  double s_ = 0.0;
  double c_ = 0.0;
};

// log(k!) for k >= 0, accurate to a couple of ulps at every k: the table is
// the compensated running sum of log(2), log(3), ..., which does not drift
// as a plain running sum would.  It grows on demand and lives for one call.
class LogFactorials {
 public:
  LogFactorials() : values_{0.0, 0.0} {}

  double operator()(Index k) {
    if (k < static_cast<Index>(values_.size())) return values_[static_cast<std::size_t>(k)];
    if (k >= kTableSize) return std::lgamma(static_cast<double>(k) + 1.0);
    for (Index i = static_cast<Index>(values_.size()); i <= k; ++i) {
      poll_.step();
      sum_.add(std::log(static_cast<double>(i)));
      values_.push_back(sum_.value());
    }
    return values_[static_cast<std::size_t>(k)];
  }

 private:
  Buffer<double> values_;
  CompensatedSum sum_;
  InterruptPoll poll_;  // the table lives for one call: its growth polls at the call's pace
};

// "lam = ..., nu = ...", for the messages that name a pair.
std::string pairText(double lam, double nu);

// Appends a scaled term to the ones a pair keeps, refusing a series that
// needs more of them than fit in memory.
void keepTerm(Buffer<double>& terms, double e, double lam, double nu);

// log t_j; the count 0 is the exact term 1 (lam = 0 included).
inline double logTerm(Index j, double logLam, double nu, double logFact) {
  if (j == 0) return 0.0;
  return rounded(static_cast<double>(j), logLam) - rounded(nu, logFact);
}

// Whether a sum whose term at j is wt, and whose later weighted terms fall
// at least by the ratio rho = q * ratio, has a rest below 2^-60 of `sum`.
inline bool restNegligible(double wt, double ratio, double q, double sum) {
  const double rho = rounded(q, ratio);
  if (!(rho < 1)) return false;
  return wt * (rho / (1.0 - rho)) <= kRest * sum;
}

// What a walk over the series accumulates.
enum Need { kZ = 0, kCompanions = 1, kMoments = 2 };

// One series, summed over j = 0 ... last with the scale M = log t_centre.
struct SeriesSums {
  double scale = 0.0;
  double scaleY = 0.0;      // the scales of y and w (below)
  double scaleW = 0.0;
  Index centre = 0;         // the mode: the index of the scale term
  double centreLogFact = 0.0;
  Index last = 0;           // the last index summed
  bool settled = true;      // false: an untruncated series ran too long
  CompensatedSum z, y, w;   // scaled terms, times j, times log(j!)
  CompensatedSum jj, jl, ll;  // the second-order sums about the mode
};

// The series of one (lam, nu) pair as the vector routines use it.  The
// cases that need no sum are answered exactly: only the term j = 0 (a limit
// of 0, lam = 0), and NaN for a NaN or infinite parameter.
enum class PairKind { kOnlyFirst, kInvalid, kSum };

// maxTerm of the log-space routines is a double: Inf asks for the whole
// series; a finite value is truncated toward zero, and below 1 it leaves
// only the term j = 0.
Index limitOf(double maxTerm);

// Sums the series of one pair, up to `limit` or to the proven bound, when it
// needs a sum, and says which kind of pair it is; what is summed is `need`.
// Refuses what cannot be summed without truncation.  When `terms` is given,
// it receives the scaled terms.
template <int need>
PairKind seriesOf(double lam, double nu, Index limit, LogFactorials& logFact, SeriesSums& s,
                  InterruptPoll& poll, Buffer<double>* terms = nullptr);

// log Z of each distinct pair of `pairs`.
Buffer<double> logZPerPair(const PairSet& pairs, Index limit, LogFactorials& logFact,
                           InterruptPoll& poll);

}  // namespace tevarin

#endif  // TEVARIN_LOGSPACE_H
