// Draws in which every draw has a rate and a dispersion of its own.
//
// Inversion needs the normalising constant Z of every pair; with a pair per
// draw that is one series per draw.  Rejection needs no constant at all.
// The unnormalised mass q(x) = lam^x / (x!)^nu has a concave logarithm,
//   g(x) = x log(lam) - nu log(x!),  g(x+1) - g(x) = log(lam) - nu log(x+1),
// the difference falling as x grows.  Concavity gives an envelope from a few
// values of g around the mode m, its maximiser on 0 ... M (M the truncation,
// or none):
//  * a flat core, height q(m), over the counts a+1 ... b-1 around m;
//  * a right tail: for x >= b, g(x) <= g(b) + (x - b) d_b with the slope
//    d_b = g(b+1) - g(b) < 0, since every later difference is at most d_b:
//    a geometric sequence of ratio exp(d_b);
//  * a left tail: for x <= a, g(x) <= g(a) - (a - x) d_a with the slope
//    d_a = g(a) - g(a-1) > 0, every earlier difference being at least d_a:
//    a geometric sequence of ratio exp(-d_a), followed downward.
// A proposal picks a piece by its mass and a count in it (uniform in the
// core, by inversion of the geometric law in a tail); the count is accepted
// with probability q(x) / envelope(x).  That is exact rejection sampling:
// what is accepted has the law q / Z, whatever the choice of a and b.  They
// only decide the rate of acceptance.  For the bulk of a unimodal
// log-concave law, a core of about 1.1 standard deviations either side is
// best (the continuous normal case: the envelope's area is then 1.27 times
// the law's); where the slope at the mode is already steep (a mode at 0 or
// at the truncation) the core shrinks towards the mode alone, the envelope
// there being nearly the geometric law itself.
//
// This generalises the envelopes of Benson and Friel (2021), a Poisson one
// for nu >= 1 and a geometric one for nu < 1: a Poisson envelope accepts
// about 1/sqrt(nu) of its proposals and a single geometric one ever fewer
// as the mean grows under nu < 1, while this one accepts about 0.8 of them
// over the whole parameter range.
//
// Uniforms.  A proposal takes one uniform to choose the piece and the count
// in the core, one more for the count in a tail, and one for the test; where
// the envelope is wider than 2^20 counts the first two are each made of two
// uniforms (R's generator has 2^32 levels, too few to reach every count of
// a wide core evenly).  A draw takes at least two uniforms and about three
// on average.  NA and degenerate pairs (lam = 0, M <= 0) take none.
//
// Arithmetic: products that feed a sum are rounded on their own (see
// rounded() in rounding.h), so that no compiler may fuse them into an FMA.
//
// The sampler knows nothing of R; the vector routine that feeds it R's
// uniforms, rcompPairs(), is in logspace-distribution.cpp.
#ifndef TEVARIN_REJECTION_H
#define TEVARIN_REJECTION_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "rounding.h"

namespace tevarin {
namespace rejection {


constexpr double kHalfLogTwoPi = 0.91893853320467274178;

// Counts from which log(k!) comes from Stirling's series rather than a
// table of lgamma().  At k + 1 >= 1024 the terms kept, up to 1/(360 n^3),
// leave an error below 1e-18.
constexpr int kTable = 1024;

// Stirling's correction log(k!) - ((n - 1/2) log n - n + log(2 pi) / 2)
// for n = k + 1 >= kTable.
inline double stirlingRest(double n) {
  const double r = 1.0 / n;
  return r / 12.0 - rounded(rounded(r, r), r) / 360.0;
}

// log(k) and log(k!) for counts k >= 0 held as doubles: tables grown on
// demand for small counts (a draw's setup reads several of each), log() and
// Stirling's series beyond.
class LogTables {
 public:
  double logFact(double k) {
    if (k < kTable) return entry(k).logFact;
    const double n = k + 1.0;
    return rounded(n - 0.5, std::log(n)) - n + kHalfLogTwoPi + stirlingRest(n);
  }
  // log(k), k >= 1
  double log(double k) { return k < kTable ? entry(k).log : std::log(k); }

 private:
  struct Entry {
    double log, logFact;
  };
  const Entry& entry(double k) {
    const int i = static_cast<int>(k);
    if (i >= static_cast<int>(table_.size())) grow(i);
    return table_[static_cast<std::size_t>(i)];
  }
  void grow(int i) {
    int size = static_cast<int>(table_.size());
    const int target = std::min(kTable, 2 * i + 16);
    table_.resize(static_cast<std::size_t>(target));
    for (; size < target; ++size) {
      const double k = static_cast<double>(size);
      table_[static_cast<std::size_t>(size)] = {std::log(k), std::lgamma(k + 1.0)};
    }
  }
  std::vector<Entry> table_;
};

// Envelopes wider than this choose their count from a two-uniform fraction.
constexpr double kWide = 1048576.0;  // 2^20

// The rejection sampler of one (lam, nu) pair, truncated to 0 ... maxCount
// (Inf for none).  It knows nothing of R: uniforms come from the functor
// given to draw(), which must return values strictly inside (0, 1).
class Envelope {
 public:
  // lam > 0 finite, nu >= 0 finite, maxCount >= 1 (a whole number or Inf);
  // an untruncated nu = 0 needs lam < 1.  A rate beyond the doubles (nu > 0)
  // comes as lam = +Inf with its finite logarithm `logLam`: the envelope
  // needs only log lam.
  Envelope(double lam, double nu, double maxCount, LogTables& tables,
           double logLam = HUGE_VAL)
      : nu_(nu), max_(maxCount), tables_(tables) {
    logLam_ = lam == HUGE_VAL ? logLam : std::log(lam);
    m_ = mode(lam);
    logFactM_ = tables_.logFact(m_);
    logMode1_ = tables_.log(m_ + 1.0);
    slopeM_ = logLam_ - rounded(nu_, logMode1_);

    // half-widths: the normal one where the law has a bulk, and a narrower
    // one where the slope next to the mode is already steep
    const double sd = nu_ > 0 ? std::sqrt((m_ + 1.0) / nu_) : HUGE_VAL;
    const double normal = std::max(1.0, std::floor(rounded(1.1, sd) + 0.5));
    const double right = halfWidth(normal, -slopeM_);
    const double left = m_ > 0 ? halfWidth(normal, logLam_ - rounded(nu_, tables_.log(m_))) : 1.0;

    a_ = m_ - left;
    if (a_ < 0) a_ = -1;  // the core reaches 0: no left tail
    b_ = m_ + right;
    const double coreEnd = std::min(b_ - 1.0, max_);
    core_ = coreEnd - a_;

    if (b_ <= max_) {
      hb_ = rel(b_);
      db_ = logLam_ - rounded(nu_, tables_.log(b_ + 1.0));
      rightMass_ = std::exp(hb_) / oneMinusExp(db_);
    }
    if (a_ >= 0) {
      ha_ = rel(a_);
      // a left tail at 0 is the count 0 alone: an infinite slope
      da_ = a_ > 0 ? logLam_ - rounded(nu_, tables_.log(a_)) : DBL_MAX;
      leftMass_ = std::exp(ha_) / oneMinusExp(-da_);
    }
    firstTail_ = core_ + rightMass_;
    total_ = firstTail_ + leftMass_;
    wide_ = total_ > kWide;
    coreEnd_ = coreEnd;
  }


  // Whether the envelope has a finite mass.  A dispersion so small that the
  // slope of the right tail is below the doubles' reach (lam = 1,
  // nu = 5e-324: the law spreads past every double) gives an infinite or
  // NaN mass; every proposal would then fall in the piece past the last
  // and be refused, for ever.  Such a pair has no draws.
  bool bounded() const { return total_ < HUGE_VAL; }

  // A draw; needs bounded().
  template <class Uniform>
  double draw(Uniform& uniform) {
    for (;;) {
      const double v = rounded(fine(uniform), total_);
      double x, logEnvelope;
      if (v < core_) {
        x = a_ + 1.0 + std::floor(v);
        const double u = uniform();
        // 1 + c <= exp(c) <= exp(g(x) - g(m)) for the chord value c
        const double c = x >= m_ ? rounded(x - m_, chord(chordRight_, coreEnd_))
                                 : rounded(m_ - x, chord(chordLeft_, a_ + 1.0));
        if (u < 1.0 + c) return x;
        if (u <= std::exp(rel(x))) return x;
        continue;
      }
      if (v < firstTail_) {
        const double j = std::floor(std::log(fine(uniform)) / db_);
        x = b_ + j;
        if (!(x <= max_)) continue;
        logEnvelope = hb_ + rounded(j, db_);
      } else {
        const double j = std::floor(std::log(fine(uniform)) / -da_);
        x = a_ - j;
        if (x < 0) continue;
        logEnvelope = ha_ - rounded(j, da_);
      }
      if (uniform() <= std::exp(rel(x) - logEnvelope)) return x;
    }
  }

 private:
  // The slope of the chord of g from the mode to the end e of the core,
  // which lies below g by concavity: the squeeze of the test.  Computed on
  // first use (a pair often makes a single draw).
  double chord(double& slope, double e) const {
    if (std::isnan(slope)) slope = e == m_ ? 0.0 : rel(e) / std::fabs(e - m_);
    return slope;
  }

  // 1 - exp(d) for d < 0: from exp() where the subtraction loses at most 4
  // bits, from expm1() nearer 0.
  static double oneMinusExp(double d) { return d < -0.0625 ? 1.0 - std::exp(d) : -std::expm1(d); }

  // A half-width of the core: the normal one, or less where the slope
  // beside the mode (steepness > 0) is steep.
  static double halfWidth(double normal, double steepness) {
    const double w = steepness > 0 ? std::min(normal, std::floor(0.5 / steepness + 0.5)) : normal;
    return std::max(1.0, w);
  }

  // The maximiser of g on 0 ... max_: the first count whose forward
  // difference is not positive, found from lam^(1/nu) and corrected for
  // its rounding.
  double mode(double lam) {
    double m;
    if (nu_ == 0) {
      m = lam < 1 ? 0.0 : max_;
    } else {
      const double peak = std::exp(logLam_ / nu_);
      if (peak >= max_ + 1.0) return max_;  // every difference below max_ is positive
      m = std::floor(peak);
      while (m > 0 && logLam_ - rounded(nu_, tables_.log(m)) < 0) m -= 1.0;
      while (logLam_ - rounded(nu_, tables_.log(m + 1.0)) > 0) m += 1.0;
    }
    return std::min(m, max_);
  }

  // g(x) - g(m).  Near a large mode both log factorials are large and
  // close; their difference then comes from Stirling's series in a form
  // without that cancellation:
  //   log x! - log m! = D log(m+1) + (x + 1/2) log1p(D / (m+1)) - D + rest,
  // D = x - m, so that g(x) - g(m) = D (log lam - nu log(m+1)) - nu (...).
  double rel(double x) const {
    const double d = x - m_;
    if (m_ < kTable || x < kTable)
      return rounded(d, logLam_) - rounded(nu_, tables_.logFact(x) - logFactM_);
    const double n = m_ + 1.0;
    const double rest = rounded(x + 0.5, std::log1p(d / n)) - d +
                        (stirlingRest(x + 1.0) - stirlingRest(n));
    return rounded(d, slopeM_) - rounded(nu_, rest);
  }

  // A uniform on (0, 1); from two uniforms where the envelope is wide.
  template <class Uniform>
  double fine(Uniform& uniform) const {
    const double u = uniform();
    if (!wide_) return u;
    const double big = 134217728.0;  // 2^27
    return (std::floor(rounded(big, u)) + uniform()) / big;
  }

  double nu_, max_;
  LogTables& tables_;
  double logLam_ = 0.0, m_ = 0.0, logFactM_ = 0.0, logMode1_ = 0.0, slopeM_ = 0.0;
  double a_ = -1.0, b_ = 0.0, core_ = 1.0;
  double hb_ = 0.0, db_ = -1.0, ha_ = 0.0, da_ = 1.0;
  double rightMass_ = 0.0, leftMass_ = 0.0, firstTail_ = 0.0, total_ = 1.0;
  double coreEnd_ = 0.0;
  mutable double chordRight_ = NAN, chordLeft_ = NAN;
  bool wide_ = false;
};

}  // namespace rejection
}  // namespace tevarin

#endif  // TEVARIN_REJECTION_H
