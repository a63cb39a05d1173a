// The direct series: what the units of the direct method share of it.  The
// loops that sum the series live in series.cpp alone, so that the compiler
// sees them whole; this header gives the factorial tables, the rules for
// adding a term and forming a mass, and the series at one rate.
#ifndef TEVARIN_SERIES_H
#define TEVARIN_SERIES_H

#include "host.h"
#include "tevarin.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tevarin {

// ---------------------------------------------------------------------------
// Factorials and their powers

// 170! (about 7.257e306) is the last finite factorial; from 171! on the
// left-to-right product is +Inf, and +Inf times a count stays +Inf.
constexpr int kLastFinite = 170;
constexpr int kFirstInfinite = kLastFinite + 1;

// j! for j = 0 ... 171 by the product of factorial() and of the series loop:
// f = 1.0, then f = f * j for j = 1, 2, ..., so entry j has the bits that
// both give at j (and entry 171, +Inf, those of every larger j).  A single
// series forms only the entries up to its maxTerm (the 170 products would
// cost a short series more than its own terms).
class Factorials {
 public:
  explicit Factorials(int last = kFirstInfinite) {
    value_[0] = 1.0;
    const int top = std::min(std::max(last, 0), kFirstInfinite);
    for (int j = 1; j <= top; ++j) value_[j] = value_[j - 1] * static_cast<double>(j);
  }
  // j! for any j >= 0 (within the entries formed).
  double operator()(R_xlen_t j) const { return value_[j < kFirstInfinite ? j : kFirstInfinite]; }

 private:
  std::array<double, kFirstInfinite + 1> value_;
};

// pow(j!, nu) for one nu at a time: the denominator of series term j and
// the factor (x!)^nu of the mass at x.  Each entry is computed on first use
// by the same pow() call that the plain algorithm makes, and read back for
// every later element, term or count with the same nu; every j >= 171 has
// the one value pow(+Inf, nu).  reset() starts on another nu (entries of the
// previous one are recognised as stale by their generation stamp).
class FactorialPowers {
 public:
  explicit FactorialPowers(const Factorials& f) : f_(f) {}

  void reset(double nu) {
    nu_ = nu;
    ++generation_;
    known_ = 0;
  }

  double at(R_xlen_t j) {
    const int i = j < kFirstInfinite ? static_cast<int>(j) : kFirstInfinite;
    if (stamp_[i] != generation_) {
      value_[i] = std::pow(f_(i), nu_);
      stamp_[i] = generation_;
    }
    return value_[i];
  }

  // Entry j <= 170, computed now (again, if it was: pow() gives the same bits).
  double fill(int j) {
    stamp_[j] = generation_;
    return value_[j] = std::pow(f_(j), nu_);
  }

  // Whether the entries 1 ... last are all computed.
  bool knows(int last) const { return known_ >= last; }
  void computedUpTo(int last) { known_ = std::max(known_, last); }

  // The entries 0 ... last (last <= 170), all computed.
  const double* upTo(int last) {
    for (int j = known_ + 1; j <= last; ++j) at(j);
    known_ = std::max(known_, last);
    return value_.data();
  }

  double beyond() { return at(kFirstInfinite); }

 private:
  const Factorials& f_;
  double nu_ = 0.0;
  unsigned generation_ = 0;
  int known_ = 0;
  std::array<double, kFirstInfinite + 1> value_;     // valid where stamped
  std::array<unsigned, kFirstInfinite + 1> stamp_{};  // 0: never computed
};


constexpr double kInf = std::numeric_limits<double>::infinity();

// s + t, except that a NaN term replaces the sum.  IEEE 754 leaves open which
// NaN the sum of two NaNs is; the plain loops, as compiled, give the term's
// (so a sum that is NaN takes the NaN of each later NaN term).  Written out,
// that choice no longer depends on how the compiler arranges this code.  For
// a term that is not NaN it is the plain sum, a NaN s included.
inline double addTerm(double s, double t) { return std::isnan(t) ? t : s + t; }

// z * b for the denominator of a mass, except that a NaN z is kept.  When z
// and b = (x!)^nu are NaNs of two kinds (a NaN rate with an NA dispersion:
// R's NA is a signalling NaN, so even pow(1, NA) is NA) the product would be
// whichever the compiler puts first; this fixes it to Z's.
inline double massDenominator(double z, double b) { return std::isnan(z) ? z : z * b; }


// Z at one rate whose pow(j!, nu) `powers` holds: the normalising constant
// of the masses.
double zAt(double lam, FactorialPowers& powers, int maxTerm, InterruptPoll& poll);

// The mass lam^x / (z * (x!)^nu) at x >= 0 in the order of dcomp(): one
// pow() for lam^x, the denominator formed first, then one division.
inline double massAt(int x, double lam, double z, FactorialPowers& powers) {
  const double a = std::pow(lam, static_cast<double>(x));
  return a / massDenominator(z, powers.at(x));
}

// The mass at x >= 0 given Z, with (x!)^nu from factorial(): the order of
// massAt() and of dcomp().
inline double massGivenZ(int x, double lam, double nu, double z) {
  const double a = std::pow(lam, static_cast<double>(x));
  const double b = std::pow(factorial(x), nu);
  return a / massDenominator(z, b);
}

// One series at (lam, nu), with tables of its own; `poll` is the caller's,
// so that a vector routine that sums a short series per element still polls
// at its own pace.  Z, Y and W, and Y2 = sum_j j^2 lam^j / (j!)^nu.
double zOne(double lam, double nu, int maxTerm, InterruptPoll& poll);
double yOne(double lam, double nu, int maxTerm, InterruptPoll& poll);
double wOne(double lam, double nu, int maxTerm, InterruptPoll& poll);
double y2One(double lam, double nu, int maxTerm, InterruptPoll& poll);

}  // namespace tevarin

#endif  // TEVARIN_SERIES_H
