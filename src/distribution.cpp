// The direct distribution functions: the mass function, the distribution
// function, the quantiles and the random variates, from the series of
// series.cpp.  Each distinct (lam, nu) of a call sums its Z once; each
// distinct (pair, count) forms its mass once; each pair walks its running
// sum of masses once, however many limits or probabilities its elements
// ask of it.

#include "tevarin.h"

#include "pairs.h"
#include "series.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace tevarin {

namespace {

// From `from` (>= 171) on, every mass has the same denominator
// den = z * pow(+Inf, nu).  Returns the last count in [from - 1, last] up to
// which every mass pow(lam, k) / den is provably +-0 (so a running sum,
// which is never -0, keeps its bits over them):
//  * lam = +-0 and den a nonzero number: pow(+-0, k) is +-0 for k >= 1;
//  * den = +Inf and |lam| <= 1: |lam|^k <= 1, so pow() is finite;
//  * den = +Inf and |lam| > 1 up to k <= 709.77 / log|lam|: the exact power
//    is then below 2^1023.99, under the largest double by a factor 2^0.01,
//    so any pow() within 0.6% of it is finite.  (The margin 1e-12 covers the
//    rounding of log and of the quotient.)
int lastVanishingCount(double lam, double den, int from, int last) {
  if (lam == 0.0 && den != 0.0 && !std::isnan(den)) return last;
  if (den != kInf) return from - 1;
  const double a = std::fabs(lam);
  if (a <= 1.0) return last;
  if (!(a < kInf)) return from - 1;
  const double safe = 709.77 / std::log(a) * (1.0 - 1e-12);
  if (safe >= static_cast<double>(last)) return last;
  return std::max(from - 1, static_cast<int>(safe));
}

// Calls work(pair, ids, count, z, powers) for every pair that the ids of
// `asks` ask something of (forEachAskedPair()), with the pair's Z summed
// once and `powers` holding its pow(j!, nu).  The pairs go in runs of equal
// nu, so that the pow(j!, nu) of a run are computed once.
template <class Work>
void forEachAskedPairWithZ(const PairSet& pairs, Buckets& asks, int maxTerm, InterruptPoll& poll,
                           Work work) {
  const Factorials f;
  FactorialPowers powers(f);
  int dispersion = -1;
  forEachAskedPair(pairs, asks, PairOrder::kRunsOfNu, poll,
                   [&](int pair, int* ids, R_xlen_t count) {
                     if (pairs.dispersion[pair] != dispersion) {
                       dispersion = pairs.dispersion[pair];
                       powers.reset(pairs.nu[pair]);
                     }
                     const double z = zAt(pairs.lam[pair], powers, maxTerm, poll);
                     work(pair, ids, count, z, powers);
                   });
}

}  // namespace

// ---------------------------------------------------------------------------
// Mass function

// Each distinct (lam, nu) of a block of elements (forEachBlock()) sums its Z
// once; each distinct (pair, count) forms its mass once.  The logarithm is
// taken of the finished mass.
Rcpp::NumericVector dcomp(Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool logScale) {
  InterruptPoll poll;
  checkInputs(lam, nu);
  x = recycle(x, recycledLength(x.size(), lam.size(), nu.size()));
  Rcpp::NumericVector out = newNumeric(x.size());
  forEachBlock(x.size(), lam, nu, poll, [&](R_xlen_t first, R_xlen_t n, const PairSet& pairs) {
    Rcpp::IntegerVector counts = newInteger(n);
    for (R_xlen_t i = 0; i < n; ++i) counts[i] = x[first + i];
    CountsOfPairs asked = countsOfPairs(counts, pairs, poll);
    Buffer<double> mass(asked.count.size(), 0.0, forUse("the masses"));
    forEachAskedPairWithZ(pairs, asked.byPair, maxTerm, poll,
                          [&](int pair, int* ids, R_xlen_t count, double z, FactorialPowers& powers) {
                            for (R_xlen_t k = 0; k < count; ++k)
                              mass[ids[k]] = massAt(asked.count[ids[k]], pairs.lam[pair], z, powers);
                          });
    for (R_xlen_t i = 0; i < n; ++i) {
      poll.step();
      const int id = asked.ofElement[i];
      const double p = id < 0 ? 0.0 : mass[id];
      out[first + i] = logScale ? std::log(p) : p;
    }
  });
  return out;
}

// ---------------------------------------------------------------------------
// Distribution function

namespace {

// The lower-tail running sum of one pair, s_k = addTerm(s_(k-1), mass(k))
// for k = 0, 1, ..., last from 0.0, shown to the caller as it goes:
// visit(k, s_k) returns the next count whose sum the caller wants (a count
// past `last` ends the walk), and is called at that count, or past it only
// where the sum is the same at every count in between (so a caller that
// keeps s for every wanted count up to k is right).  Beyond 170 the masses
// share one denominator den, and
//  * if lam or den is NaN, every mass is NaN (pow(NaN, k) is NaN for k >= 1,
//    x / NaN is NaN), so the sum at a count is the mass at that count, and
//    only the wanted counts are formed;
//  * otherwise lam and nu are numbers, every NaN comes from an invalid
//    operation and is the processor's one NaN for those, so a NaN sum keeps
//    its bits up to `last`; and the walk steps over the counts whose masses
//    lastVanishingCount() proves to be +-0, visiting the last of them.
template <class Visit>
void walkLowerTail(double lam, double z, FactorialPowers& powers, int last, InterruptPoll& poll,
                   Visit visit) {
  double s = 0.0;
  R_xlen_t want = 0;
  for (int k = 0; k <= std::min(last, kLastFinite); ++k) {
    poll.step();
    s = addTerm(s, massAt(k, lam, z, powers));
    if (k == want) want = visit(k, s);
    if (want > last) return;
  }
  const double den = massDenominator(z, powers.beyond());
  if (std::isnan(lam) || std::isnan(den)) {
    while (want <= last) {
      poll.step();
      want = visit(want, std::pow(lam, static_cast<double>(want)) / den);
    }
    return;
  }
  const int quiet = lastVanishingCount(lam, den, kFirstInfinite, last);
  if (want <= quiet) want = visit(quiet, s);
  for (R_xlen_t k = static_cast<R_xlen_t>(quiet) + 1; want <= last; ++k) {
    if (std::isnan(s)) {  // and so it stays up to last
      visit(last, s);
      return;
    }
    poll.step();
    s = addTerm(s, std::pow(lam, static_cast<double>(k)) / den);
    if (k == want) want = visit(static_cast<int>(k), s);
  }
}

// The lower tails of one pair at its limits (distinct, increasing):
// sums[i] gets the running sum at the count limits[i].
void lowerTails(double lam, double z, FactorialPowers& powers, const int* limits,
                R_xlen_t count, double* sums, InterruptPoll& poll) {
  R_xlen_t next = 0;
  const R_xlen_t past = static_cast<R_xlen_t>(limits[count - 1]) + 1;
  walkLowerTail(lam, z, powers, limits[count - 1], poll, [&](int k, double s) {
    while (next < count && limits[next] <= k) sums[next++] = s;
    return next < count ? static_cast<R_xlen_t>(limits[next]) : past;
  });
}

}  // namespace

// The lower tail is the running sum of the masses at k = 0, 1, ..., q in
// increasing k, starting from 0.0.  The upper tail is 1 - lower, formed
// before any logarithm; nothing is clamped, so a limit past maxTerm can give
// a lower tail above 1 and an upper tail below 0.  Each distinct pair walks
// its sum once, up to its largest limit, and keeps it at the limits that its
// elements ask for.
Rcpp::NumericVector pcomp(Rcpp::IntegerVector q, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool leftTail,
                          bool logScale) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(q, lam, nu, poll);
  CountsOfPairs limits = countsOfPairs(q, pairs, poll);
  Buffer<double> tail(limits.count.size(), 0.0, forUse("the tail sums"));
  Buffer<int> sorted{forUse("the tail sums")};
  Buffer<double> sums{forUse("the tail sums")};
  forEachAskedPairWithZ(pairs, limits.byPair, maxTerm, poll,
                        [&](int pair, int* ids, R_xlen_t count, double z, FactorialPowers& powers) {
    std::sort(ids, ids + count, [&](int a, int b) { return limits.count[a] < limits.count[b]; });
    sorted.resize(static_cast<std::size_t>(count));
    sums.resize(sorted.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) sorted[k] = limits.count[ids[k]];
    lowerTails(pairs.lam[pair], z, powers, sorted.data(), count, sums.data(), poll);
    for (std::size_t k = 0; k < sorted.size(); ++k) tail[ids[k]] = sums[k];
  });
  Rcpp::NumericVector p = spread(limits.ofElement, tail, 0.0, poll);
  if (!leftTail)
    for (R_xlen_t i = 0, n = q.size(); i < n; ++i) {
      poll.step();
      p[i] = 1.0 - p[i];
    }
  return logScale ? logOf(p) : p;
}
// ---------------------------------------------------------------------------
// Random variates

namespace {

// Inversion of the table of masses at the counts 0 ... maxTerm by their
// cumulative sums c_k = c_{k-1} + mass(k), c_{-1} = 0.0: a uniform u gives
// the first k with u < c_k.  The masses are >= 0 or NaN, so the sums do not
// decrease until the first NaN, after which every sum is NaN and selects
// nothing.  Hence:
//  * the table is built only as far as a uniform needs it: while u is not
//    below the last sum built, the next entries are added;
//  * the first k with u < c_k is found from a guide table: guide[g] is the
//    first k with c_k > g / 1024, and every k before it has c_k <= g / 1024
//    <= u for u in [g / 1024, (g + 1) / 1024), so the scan may start there;
//  * beyond 170 the masses share one denominator; where it is +Inf every
//    mass is +0 (pow finite) or NaN (pow infinite), so no count from 171 on
//    can be selected, and the rest of the table only matters for the draws
//    that no sum exceeds;
//  * with nu = 0 and 0 < lam < 1 the masses lam^k / Z fall geometrically,
//    and from a count found before any draw every one of them is below a
//    quarter of an ulp of the sum c_0 = 1 / Z: no sum changes from there on,
//    so no count from there can be selected either, and the table ends
//    there.  Its length is then known before the first draw, and all of it
//    is reserved at once.
// Those draws give the largest count with a positive mass, or NA when the
// table holds a NaN or no positive mass.
class Inversion {
 public:
  Inversion(double lam, double nu, int maxTerm)
      : lam_(lam), nu_(nu), maxTerm_(maxTerm), powers_(f_),
        guide_(kGuide, 0, forUse("the table of draws")) {
    powers_.reset(nu);
    size_ = maxTerm > 0 ? static_cast<R_xlen_t>(maxTerm) + 1 : 1;
  }

  // What the draws need, before the first of them: Z, and room for every
  // entry that the table can come to hold, so that a table too large for
  // memory fails here, with no uniform spent, and no draw allocates.
  void prepare(InterruptPoll& poll) {
    z_ = zAt(lam_, powers_, maxTerm_, poll);
    if (size_ > kFirstInfinite && tailCloses()) {
      cum_.reserve(kFirstInfinite);
      return;
    }
    const bool falls = nu_ == 0.0 && lam_ > 0.0 && lam_ < 1.0;
    if (falls) end_ = negligibleFrom();
    cum_.reserve(static_cast<std::size_t>(falls ? end_ : size_));
  }

  int draw(double u, InterruptPoll& poll) {
    if (!below(u)) extend(u, poll);
    if (!below(u)) return fallback(poll);
    R_xlen_t k = (u >= 0.0 && u < 1.0) ? guide_[static_cast<int>(u * kGuide)] : 0;
    while (!(u < cum_[k])) ++k;
    return static_cast<int>(k);
  }

 private:
  static constexpr int kGuide = 1024;

  bool below(double u) const { return !cum_.empty() && u < cum_.back(); }

  void extend(double u, InterruptPoll& poll) {
    const R_xlen_t before = static_cast<R_xlen_t>(cum_.size());
    while (!closed_ && !below(u)) {
      poll.step();
      const R_xlen_t k = static_cast<R_xlen_t>(cum_.size());
      if (k == size_) {
        closed_ = true;
        break;
      }
      if (k == kFirstInfinite && closeTail()) break;
      if (k == end_) {  // only negligible masses from here (nu = 0)
        closed_ = true;
        restOpen_ = true;
        break;
      }
      const double m = massAt(static_cast<int>(k), lam_, z_, powers_);
      const double c = (cum_.empty() ? 0.0 : cum_.back()) + m;
      if (std::isnan(c)) {
        hasNaN_ = true;
        closed_ = true;
        break;
      }
      if (m > 0) lastPositive_ = static_cast<int>(k);
      cum_.push_back(c);
    }
    updateGuide(before);
  }

  // At k = 171: whether the masses from here on are all +-0 or NaN, so that
  // none can be selected; `quiet_` is the last count proven to be +-0.
  bool closeTail() {
    if (!tailCloses()) return false;
    const int last = static_cast<int>(size_ - 1);
    quiet_ = lastVanishingCount(lam_, den_, kFirstInfinite, last);
    closed_ = true;
    tailOpen_ = quiet_ < last;
    return true;
  }

  // With nu = 0 and 0 < lam < 1 (Z finite, >= 1, its mass at 0 c_0 = 1 / Z
  // rounded), the first count k from which every mass is below 2^-56 c_0, a
  // quarter of an ulp of any sum from c_0 on, so that adding it leaves the
  // sum's bits as they are.  The mass at k is pow(lam, k) / Z rounded; with
  // pow() within a factor 2 of lam^k (plus the smallest subnormal), it is
  // below 2^-56 c_0 once lam^k < 2^-58 / Z, that is once
  // k > (58 log 2 + log Z) / -log(lam).  The margin 1e-9 and the extra count
  // cover the rounding of the logarithms and of the quotient.
  R_xlen_t negligibleFrom() const {
    const double k = (58.0 * std::log(2.0) + std::log(z_)) / -std::log(lam_);
    const double margin = k * 1e-9;
    const double from = std::ceil(k + margin) + 1.0;
    return from < static_cast<double>(size_) ? static_cast<R_xlen_t>(from) : size_;
  }

  // The last count with a positive mass among the negligible ones, which no
  // sum shows: they are scanned from the end only for a draw that no sum
  // exceeds.
  void scanRest(InterruptPoll& poll) {
    restOpen_ = false;
    for (R_xlen_t k = size_ - 1; k >= end_ && k > lastPositive_; --k) {
      poll.step();
      if (massAt(static_cast<int>(k), lam_, z_, powers_) > 0) {
        lastPositive_ = static_cast<int>(k);
        return;
      }
    }
  }

  // Whether the masses from 171 on are all +-0 or NaN; sets den_.
  bool tailCloses() {
    den_ = massDenominator(z_, powers_.beyond());
    return den_ == kInf || (lam_ == 0.0 && den_ != 0.0 && !std::isnan(den_));
  }

  // The guide entries that pointed past the old end of the table.
  void updateGuide(R_xlen_t before) {
    const R_xlen_t len = static_cast<R_xlen_t>(cum_.size());
    if (len == before) return;
    int g = kGuide;
    while (g > 0 && guide_[g - 1] == before) --g;
    R_xlen_t k = before;
    for (; g < kGuide; ++g) {
      const double edge = static_cast<double>(g) / kGuide;
      while (k < len && !(cum_[k] > edge)) ++k;
      guide_[g] = k;
    }
  }

  // Whether a mass past quiet_ is NaN (den_ = +Inf there: a mass is NaN
  // exactly where pow(lam, k) is not finite).
  bool tailHasNaN(InterruptPoll& poll) {
    if (tailOpen_) {
      tailOpen_ = false;
      for (R_xlen_t k = static_cast<R_xlen_t>(quiet_) + 1; k < size_; ++k) {
        poll.step();
        if (std::isnan(std::pow(lam_, static_cast<double>(k)) / den_)) {
          hasNaN_ = true;
          break;
        }
      }
    }
    return hasNaN_;
  }

  int fallback(InterruptPoll& poll) {
    if (restOpen_) scanRest(poll);
    if (hasNaN_ || tailHasNaN(poll) || lastPositive_ < 0) return NA_INTEGER;
    return lastPositive_;
  }

  const Factorials f_;
  double lam_, nu_;
  int maxTerm_;
  FactorialPowers powers_;
  R_xlen_t size_;
  R_xlen_t end_ = -1;  // the count where the negligible masses begin, or -1
  double z_ = 0.0, den_ = 0.0;
  bool closed_ = false, hasNaN_ = false, tailOpen_ = false, restOpen_ = false;
  int quiet_ = 0;
  int lastPositive_ = -1;
  Buffer<double> cum_{forUse("the table of draws")};  // c_0 ... c_{len-1}, none NaN
  Buffer<R_xlen_t> guide_;
};

}  // namespace

// Inversion of the table of masses at the counts 0 ... maxTerm (the whole
// support of the truncated distribution; the count 0 alone when maxTerm <= 0).
// Each draw takes exactly one uniform and selects the first count whose
// cumulative sum exceeds it (strict test).  A uniform that no sum exceeds can
// only come from rounding, and gives the largest count with a positive mass;
// when the table holds a NaN or no positive mass there is no such count and
// the draw is NA.
Rcpp::IntegerVector rcomp(int n, double lam, double nu, int maxTerm) {
  checkRate(lam);
  checkDispersion(nu);
  if (n < 0) throw Rcpp::exception("input 'n' should be >= 0");

  Inversion table(lam, nu, maxTerm);
  Rcpp::IntegerVector out = newInteger(n);
  InterruptPoll poll;
  if (n > 0) table.prepare(poll);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    out[i] = table.draw(Rf_runif(0.0, 1.0), poll);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Quantiles

namespace {

// R's fuzz against rounding in a discrete quantile (as qpois uses it): the
// target is p * (1 - 64 eps).  64 eps = 2^-46 and 1 - 2^-46 are exact, so
// the constant carries no rounding; each target is one rounded product.
constexpr double kFuzzWidth = 64.0 * DBL_EPSILON;
constexpr double kFuzz = 1.0 - kFuzzWidth;

// A probability as the caller gives it, turned into the lower tail P[X <= x]
// exactly as R's discrete quantiles turn it: exp(p) and -expm1(p) on the log
// scale, 0.5 - p + 0.5 for a plain upper tail.
double lowerTailOf(double p, bool leftTail, bool logScale) {
  if (logScale) return leftTail ? std::exp(p) : -std::expm1(p);
  return leftTail ? p : 0.5 - p + 0.5;
}

// The quantiles of one pair for the elements items[0 ... count), sorted by
// their targets: each gets the first count k in 0 ... top whose lower tail
// s_k, the running sum of pcomp (walkLowerTail()), reaches its target.  The
// walk ends when every element has its k, when the sum has become NaN (it
// stays NaN) or after k = top.  An element left over gets the last k whose
// mass still increased the sum; NaN when the sum became NaN or never
// increased (no count has a positive mass, as when Z is +Inf).
void quantilesOf(double lam, double z, FactorialPowers& powers, int top, const int* items,
                 R_xlen_t count, const Buffer<double>& target, Rcpp::NumericVector& out,
                 InterruptPoll& poll) {
  R_xlen_t next = 0;
  double before = 0.0;  // the sum at the count visited last
  int lastRise = -1;
  const R_xlen_t past = static_cast<R_xlen_t>(top) + 1;
  walkLowerTail(lam, z, powers, top, poll, [&](int k, double s) {
    if (s > before) lastRise = k;
    before = s;
    while (next < count && s >= target[items[next]]) out[items[next++]] = static_cast<double>(k);
    return next == count || std::isnan(s) ? past : static_cast<R_xlen_t>(k) + 1;
  });
  const double fallback = std::isnan(before) || lastRise < 0
                              ? std::numeric_limits<double>::quiet_NaN()
                              : static_cast<double>(lastRise);
  for (; next < count; ++next) out[items[next]] = fallback;
}

}  // namespace

// The smallest count k in 0 ... max(maxTerm, 0) whose lower tail s_k, the
// very running sum of pcomp, reaches the target p * (1 - 64 eps), p being
// the lower-tail probability that the flags give; see quantilesOf for the
// rule when no count reaches it.  A NaN p is returned as it is (NA stays
// NA); a p outside its range gives NaN and one warning per call.  Each
// distinct pair walks its running sum once, however many elements share it.
Rcpp::NumericVector qcomp(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool leftTail,
                          bool logScale) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(p, lam, nu, poll);
  Rcpp::NumericVector out = newNumeric(p.size());
  Buffer<double> target(static_cast<std::size_t>(p.size()), 0.0,
                        forUse("the target of each element"));
  // -1: the element needs no walk
  Buffer<int> pairOf(static_cast<std::size_t>(p.size()), -1, forUse("the pair of each element"));
  const bool outside = sortProbabilities(
      p, logScale, std::numeric_limits<double>::quiet_NaN(), out, poll, [&](R_xlen_t i) {
        target[i] = lowerTailOf(p[i], leftTail, logScale) * kFuzz;
        pairOf[i] = pairs.ofElement[i];
      });

  Buckets asks = bucketsOf(pairOf, pairs.size());
  const int top = maxTerm > 0 ? maxTerm : 0;
  forEachAskedPairWithZ(pairs, asks, maxTerm, poll,
                        [&](int pair, int* ids, R_xlen_t count, double z, FactorialPowers& powers) {
    std::sort(ids, ids + count, [&](int a, int b) { return target[a] < target[b]; });
    quantilesOf(pairs.lam[pair], z, powers, top, ids, count, target, out, poll);
  });

  if (outside) warnNaNsProduced();
  return out;
}

}  // namespace tevarin
