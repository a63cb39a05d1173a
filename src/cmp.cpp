// The numerical unit: the CMP series, the mass function, the distribution
// function and the random variates.
//
// Every value here is defined by a fixed sequence of IEEE-754 double
// operations; the comments say which sequence, because the last bit of every
// result depends on it.  Overflow, underflow and invalid operations are not
// errors: +Inf, 0 and NaN travel on as values and nothing is clamped.
//
// The plain algorithm recomputes freely: every mass sums its own Z, every
// series term calls pow(j!, nu) again, the distribution function sums the
// masses of every element from 0.  The routines below compute each of those
// values once per call and read it back where the plain algorithm would
// compute it again.  A double operation is a function of the bits of its
// operands, so a value computed again from the same operands has the same
// bits: reading it back changes no result.  Nothing is reassociated, no
// operation is replaced by another, and where a loop stops early a comment
// proves that the steps it skips cannot change the bits of what it returns.

#include "tevarin.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tevarin {

namespace {

// ---------------------------------------------------------------------------
// Host vectors.  Rf_allocVector reports failure with a longjmp; routing it
// through unwindProtect turns that into a C++ exception, so that the entry
// frame still releases what it holds and leaves the random-number scope.

SEXP allocReal(void* n) {
  return Rf_allocVector(REALSXP, *static_cast<R_xlen_t*>(n));
}
SEXP allocInteger(void* n) {
  return Rf_allocVector(INTSXP, *static_cast<R_xlen_t*>(n));
}

// A fresh, zero-filled host vector of n elements.
Rcpp::NumericVector newNumeric(R_xlen_t n) {
  const Rcpp::Shield<SEXP> raw(Rcpp::unwindProtect(allocReal, &n));
  Rcpp::NumericVector v(static_cast<SEXP>(raw));
  std::fill(v.begin(), v.end(), 0.0);
  return v;
}

Rcpp::IntegerVector newInteger(R_xlen_t n) {
  const Rcpp::Shield<SEXP> raw(Rcpp::unwindProtect(allocInteger, &n));
  Rcpp::IntegerVector v(static_cast<SEXP>(raw));
  std::fill(v.begin(), v.end(), 0);
  return v;
}

Rcpp::NumericVector newVector(const Rcpp::NumericVector&, R_xlen_t n) { return newNumeric(n); }
Rcpp::IntegerVector newVector(const Rcpp::IntegerVector&, R_xlen_t n) { return newInteger(n); }

// Long loops poll for a user interrupt (Ctrl-C) every 2^16 steps: often
// enough to answer within a fraction of a second, rarely enough to cost
// nothing measurable.  Rcpp::checkUserInterrupt() throws an exception that
// unwinds to the entry frame, which then runs R's interrupt handling.
// A routine makes one poll for the whole call and hands it to the loops it
// runs per element and per term: a poll made per element would restart its
// count there, and a call of many short series would never reach a poll.
class InterruptPoll {
 public:
  void step() {
    if ((++count_ & 0xFFFF) == 0) Rcpp::checkUserInterrupt();
  }

 private:
  unsigned count_ = 0;
};

// R's recycling: a vector that already has length n is used as it is (no
// copy); any other is replaced by a fresh vector whose element i is element
// i mod length of the original, copied bit for bit.  The caller guarantees
// that v is not empty when n > 0.
template <class V>
V recycle(const V& v, R_xlen_t n) {
  const R_xlen_t len = v.size();
  if (len == n) return v;
  V out = newVector(v, n);
  InterruptPoll poll;
  for (R_xlen_t i = 0, k = 0; i < n; ++i) {  // k = i mod len, without a division
    poll.step();
    out[i] = v[k];
    if (++k == len) k = 0;
  }
  return out;
}

// The common length of three argument vectors: the longest, or 0 when any
// of them is empty (R's convention, as dpois(integer(0), 1:3)).
R_xlen_t commonLength(R_xlen_t a, R_xlen_t b, R_xlen_t c) {
  if (a == 0 || b == 0 || c == 0) return 0;
  return std::max(a, std::max(b, c));
}

// Natural logarithms of finished values, into a fresh vector.
Rcpp::NumericVector logOf(const Rcpp::NumericVector& p) {
  const R_xlen_t n = p.size();
  Rcpp::NumericVector out = newNumeric(n);
  InterruptPoll poll;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    out[i] = std::log(p[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Telling values apart and numbering them

// The bit pattern of a double.  Sharing is keyed on it, not on ==: NaN never
// equals itself, and -0 == +0, yet a NaN's payload travels into the result
// and pow(-0, 3) is -0, so only equal bits are the same argument.
std::uint64_t bitsOf(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Dense ids 0, 1, 2, ... for distinct two-word keys, in order of first
// appearance: open addressing with linear probing in a power-of-two table at
// most half full.  Ids fit an int: the keys come from the elements of the
// arguments, whose lengths the entry unit bounds by INT_MAX.
class KeyIds {
 public:
  int idOf(std::uint64_t a, std::uint64_t b) {
    if (2 * (keys_.size() / 2 + 1) > slots_.size()) grow();
    for (std::size_t i = slotOf(a, b);; i = (i + 1) & mask_) {
      const int id = slots_[i];
      if (id < 0) {
        slots_[i] = size();
        keys_.push_back(a);
        keys_.push_back(b);
        return slots_[i];
      }
      if (keys_[2 * id] == a && keys_[2 * id + 1] == b) return id;
    }
  }
  int size() const { return static_cast<int>(keys_.size() / 2); }
  std::uint64_t first(int id) const { return keys_[2 * id]; }
  std::uint64_t second(int id) const { return keys_[2 * id + 1]; }

 private:
  std::size_t slotOf(std::uint64_t a, std::uint64_t b) const {
    std::uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ULL);  // integer arithmetic
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 31;
    return static_cast<std::size_t>(h) & mask_;
  }
  void grow() {
    const std::size_t n = slots_.empty() ? 64 : 2 * slots_.size();
    slots_.assign(n, -1);
    mask_ = n - 1;
    for (int id = 0; id < size(); ++id) {
      std::size_t i = slotOf(first(id), second(id));
      while (slots_[i] >= 0) i = (i + 1) & mask_;
      slots_[i] = id;
    }
  }

  std::vector<std::uint64_t> keys_;  // the key of id i at 2i and 2i + 1
  std::vector<int> slots_;           // an id, or -1 for an empty slot
  std::size_t mask_ = 0;
};

// Items grouped by a key in 0 ... keys - 1 (a counting sort): the items of
// key g are items[start[g]] ... items[start[g + 1] - 1], in increasing order.
struct Buckets {
  std::vector<R_xlen_t> start;
  std::vector<int> items;
};

Buckets bucketsOf(const std::vector<int>& keyOfItem, int keys) {
  Buckets b;
  b.start.assign(static_cast<std::size_t>(keys) + 1, 0);
  for (const int k : keyOfItem)
    if (k >= 0) ++b.start[k + 1];
  for (int g = 0; g < keys; ++g) b.start[g + 1] += b.start[g];
  b.items.resize(static_cast<std::size_t>(b.start[keys]));
  std::vector<R_xlen_t> fill(b.start.begin(), b.start.end() - 1);
  for (std::size_t i = 0; i < keyOfItem.size(); ++i)
    if (keyOfItem[i] >= 0) b.items[fill[keyOfItem[i]]++] = static_cast<int>(i);
  return b;
}

// Item i has the value valueAt(i); returns the items in an order where equal
// values (bit patterns) are adjacent, so that work shared by one value is
// done once per run.  Equal neighbours are recognised without a look-up.
template <class ValueAt>
std::vector<int> groupedByValue(R_xlen_t n, ValueAt valueAt, InterruptPoll& poll) {
  KeyIds ids;
  std::vector<int> group(static_cast<std::size_t>(n));
  std::uint64_t last = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const std::uint64_t v = bitsOf(valueAt(i));
    group[i] = (i > 0 && v == last) ? group[i - 1] : ids.idOf(v, 0);
    last = v;
  }
  return bucketsOf(group, ids.size()).items;
}

// The distinct (lam, nu) pairs of the elements of a call, numbered in order
// of first appearance, and the pair of every element; `dispersion` numbers
// the distinct nu of the pairs.
struct PairSet {
  std::vector<int> ofElement;
  std::vector<double> lam, nu;
  std::vector<int> dispersion;
  int dispersions = 0;
  int size() const { return static_cast<int>(lam.size()); }
};

// The pairs of the n elements of lam and nu recycled to length n (element i
// of a shorter vector is its element i mod length, read here without making
// the recycled copy).  The nu are numbered first: where every element has a
// nu of its own, every element is a pair of its own and no pair needs to be
// looked up; where both vectors hold one value there is one pair.
PairSet distinctPairs(R_xlen_t n, const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                    InterruptPoll& poll) {
  PairSet pairs;
  pairs.ofElement.resize(static_cast<std::size_t>(n));
  if (n == 0) return pairs;
  if (lam.size() == 1 && nu.size() == 1) {  // ofElement is all 0 already
    pairs.lam.push_back(lam[0]);
    pairs.nu.push_back(nu[0]);
    pairs.dispersion.push_back(0);
    pairs.dispersions = 1;
    return pairs;
  }
  const R_xlen_t nlam = lam.size();
  const R_xlen_t nnu = nu.size();
  std::vector<int> nuId(static_cast<std::size_t>(n));
  KeyIds nus;
  for (R_xlen_t i = 0, k = 0; i < n; ++i) {
    poll.step();
    nuId[i] = (i > 0 && bitsOf(nu[k]) == bitsOf(nu[k == 0 ? nnu - 1 : k - 1]))
                  ? nuId[i - 1]
                  : nus.idOf(bitsOf(nu[k]), 0);
    if (++k == nnu) k = 0;
  }
  pairs.dispersions = nus.size();
  if (pairs.dispersions == n) {  // then nu has n elements
    pairs.lam.resize(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0, j = 0; i < n; ++i) {
      pairs.ofElement[i] = static_cast<int>(i);
      pairs.lam[i] = lam[j];
      if (++j == nlam) j = 0;
    }
    pairs.nu.assign(nu.begin(), nu.end());
    pairs.dispersion = std::move(nuId);
    return pairs;
  }
  KeyIds ids;
  std::uint64_t lastLam = 0;
  for (R_xlen_t i = 0, j = 0, k = 0; i < n; ++i) {
    poll.step();
    const std::uint64_t l = bitsOf(lam[j]);
    if (i > 0 && nuId[i] == nuId[i - 1] && l == lastLam) {
      pairs.ofElement[i] = pairs.ofElement[i - 1];
    } else {
      const int id = ids.idOf(l, static_cast<std::uint64_t>(nuId[i]));
      if (id == pairs.size()) {
        pairs.lam.push_back(lam[j]);
        pairs.nu.push_back(nu[k]);
        pairs.dispersion.push_back(nuId[i]);
      }
      pairs.ofElement[i] = id;
    }
    lastLam = l;
    if (++j == nlam) j = 0;
    if (++k == nnu) k = 0;
  }
  return pairs;
}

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

// ---------------------------------------------------------------------------
// The series loop
//
// Z, Y and W carry a running factorial f = j! and a running power p, formed
// by p = p * lam after each term (p = lam^j by j - 1 products, not
// pow(lam, j)), and add num(j) / pow(f, nu) to their starting sum one term
// at a time in increasing j.  They differ in the start and the numerator:
// Z: 1 and p;  Y: 0 and j * p;  W: 0 and log(f) * p.
//
// Here f and pow(f, nu) come from the tables above, and log(f) from a table
// of the same log() calls.  From j = 171 on f is +Inf, so the denominator is
// the constant D = pow(+Inf, nu) and log(f) is log(+Inf) = +Inf: that stretch
// is summed by tailSum(), which can often prove that the rest of it cannot
// change the sum.

// Bounds used in those proofs, for x, y >= 0: the product rounded up, and
// x^n with every product rounded up (both at least the exact value).
double mulUp(double x, double y) {
  return std::nextafter(x * y, std::numeric_limits<double>::infinity());
}
double powUp(double x, int n) {
  double r = 1.0;
  for (unsigned m = static_cast<unsigned>(n); m != 0; m >>= 1) {
    if (m & 1U) r = mulUp(r, x);
    if (m > 1) x = mulUp(x, x);
  }
  return r;
}

const double kInf = std::numeric_limits<double>::infinity();

// s + t, except that a NaN term replaces the sum.  IEEE 754 leaves open which
// NaN the sum of two NaNs is; the plain loops, as compiled, give the term's
// (so a sum that is NaN takes the NaN of each later NaN term).  Written out,
// that choice no longer depends on how the compiler arranges this code.  For
// a term that is not NaN it is the plain sum, a NaN s included.
double addTerm(double s, double t) { return std::isnan(t) ? t : s + t; }

// z * b for the denominator of a mass, except that a NaN z is kept.  When z
// and b = (x!)^nu are NaNs of two kinds (a NaN rate with an NA dispersion:
// R's NA is a signalling NaN, so even pow(1, NA) is NA) the product would be
// whichever the compiler puts first; this fixes it to Z's.
double massDenominator(double z, double b) { return std::isnan(z) ? z : z * b; }

struct ZTerms {
  double start() const { return 1.0; }
  // Whether, for a rate that is not NaN, no tail numerator is NaN.
  bool numbersInTail(double) const { return true; }
  double numerator(int, double p) const { return p; }
  double tailNumerator(int, double p) const { return p; }
  // Whether a tail step from this p is the same function of (p, s) at every j.
  bool sameAtEveryIndex(double) const { return true; }
  // A bound on |numerator| over the tail from a bound on |p| (+Inf: none).
  double tailBound(double pBound, int) const { return pBound; }
};

struct YTerms {
  double start() const { return 0.0; }
  bool numbersInTail(double) const { return true; }
  double numerator(int j, double p) const { return static_cast<double>(j) * p; }
  double tailNumerator(int j, double p) const { return static_cast<double>(j) * p; }
  // j * p has the bits of p itself when p is +-0, +-Inf or NaN.
  bool sameAtEveryIndex(double p) const { return p == 0.0 || !std::isfinite(p); }
  // |j * p| <= maxTerm * |p|, and rounding is monotone.
  double tailBound(double pBound, int maxTerm) const {
    return mulUp(pBound, static_cast<double>(maxTerm));
  }
};

struct WTerms {
  const double* logFactorial;  // log(j!) for j = 1 ... 170
  double logInfinity;          // log(+Inf), the log(f) of every j >= 171
  double start() const { return 0.0; }
  // +Inf * p is NaN only for p = 0, which |lam| >= 1 never reaches.
  bool numbersInTail(double lam) const { return std::fabs(lam) >= 1.0; }
  double numerator(int j, double p) const { return logFactorial[j] * p; }
  double tailNumerator(int, double p) const { return logInfinity * p; }
  bool sameAtEveryIndex(double) const { return true; }
  // +Inf * p is never finite (it is +-Inf, or NaN for p = 0).
  double tailBound(double, int) const { return kInf; }
};

// log(j!) for j = 1 ... min(maxTerm, 170) by the log() calls of the plain
// loop, and log(+Inf) for the terms beyond.
class FactorialLogs {
 public:
  FactorialLogs(const Factorials& f, int maxTerm) {
    const int last = std::min(std::max(maxTerm, 0), kLastFinite);
    for (int j = 1; j <= last; ++j) value_[j] = std::log(f(j));
    if (maxTerm > kLastFinite) infinity_ = std::log(f(kFirstInfinite));
  }
  WTerms terms() const { return WTerms{value_.data(), infinity_}; }

 private:
  std::array<double, kFirstInfinite> value_{};
  double infinity_ = 0.0;  // log(+Inf), formed only for a maxTerm past 170
};

// Terms 1 ... head (head <= 170) of `width` series at one nu, side by side:
// each keeps its own running power and sum and sees exactly the operations of
// the plain loop in their order; running them together only lets the
// processor overlap their divisions.  The lanes past `count` are padding.
// With plainSums the sums are plain additions, which is addTerm() exactly
// unless a NaN sum meets a NaN term: a lane that ends NaN is run again with
// addTerm().
template <int width, bool plainSums, class Terms>
void headSums(const Terms& terms, const double* lam, int count, const double* d, int head,
              double* p, double* s) {
  double rate[width], power[width], sum[width];
  for (int e = 0; e < width; ++e) {
    rate[e] = e < count ? lam[e] : 0.0;
    power[e] = rate[e];
    sum[e] = terms.start();
  }
  for (int j = 1; j <= head; ++j) {
    const double dj = d[j];
    for (int e = 0; e < width; ++e) {
      const double term = terms.numerator(j, power[e]) / dj;
      power[e] = power[e] * rate[e];
      sum[e] = plainSums ? sum[e] + term : addTerm(sum[e], term);
    }
  }
  for (int e = 0; e < count; ++e) {
    p[e] = power[e];
    s[e] = sum[e];
  }
}

// headSums() for the first series at a fresh nu: pow(j!, nu) is computed
// term by term inside the loop, as the plain loop does (so that each pow()
// overlaps the division before it), and kept for the series after it.
template <class Terms>
void headSumFilling(const Terms& terms, double lam, FactorialPowers& powers, int head, double* p,
                    double* s) {
  double power = lam;
  double sum = terms.start();
  for (int j = 1; j <= head; ++j) {
    const double term = terms.numerator(j, power) / powers.fill(j);
    power = power * lam;
    sum = sum + term;
  }
  powers.computedUpTo(head);
  *p = power;
  *s = sum;
}

// Whether the tail terms left (each at most `bound` in magnitude, over the
// constant denominator D) leave the sum s, a number, as it is:
//  * D = +Inf: a finite numerator over +Inf is +-0, and s + (+-0) = s because
//    s is never -0 (the sums start at +1 or +0, and a rounded sum is -0 only
//    when both operands are);
//  * D = 1: the term is the numerator itself; for |t| * 2^55 <= |s| the sum
//    s + t rounds back to s, since the doubles next to s lie at least
//    |s| / 2^54 away (and s = +-Inf absorbs every finite t).
bool restLeavesSum(double s, double bound, double D) {
  if (!(bound < kInf)) return false;
  if (D == kInf) return true;
  return D == 1.0 && bound * 36028797018963968.0 <= std::fabs(s);  // 2^55
}

// A bound on |p| over the steps p = p * lam still to come.  For |lam| <= 1
// |p| never grows (|p * lam| <= |p| and rounding is monotone), so |p| itself
// bounds it.  For finite |lam| > 1, |p| >= 1 stays in the normal range and
// each product gains at most the factor |lam| (1 + 2^-53), so after n steps
// |p| <= |p| (|lam| (1 + 2^-52))^n, computed rounding up.
double powerBound(double p, double lam, int n) {
  const double a = std::fabs(p);
  const double l = std::fabs(lam);
  if (l <= 1.0 || std::isnan(a)) return a;
  if (!(l < kInf)) return kInf;
  return mulUp(a, powUp(mulUp(l, 1.0000000000000002), n));
}

bool sameBits(double a, double b) { return bitsOf(a) == bitsOf(b); }

// The terms j = 171 ... maxTerm (maxTerm >= 171) from the state (p, s) that
// the first 170 terms left:
//   term = tailNumerator(j, p) / D;  p = p * lam;  s = addTerm(s, term).
// The loop is the plain one; it returns early only when the steps left
// provably give the bits it returns:
//  * lam NaN: every term from j = 1 on carries lam's NaN (p is NaN, and a
//    NaN dividend or factor passes through), and so does s;
//  * nu NaN, so D = pow(+Inf, nu) is NaN: every tail term is NaN, with the
//    bits of D where its numerator is a number; the sum is the last term;
//  * lam and nu numbers: every NaN of the computation comes from an invalid
//    operation and is the one NaN the processor makes for those, so a NaN
//    sum keeps its bits;
//  * when restLeavesSum() holds (checked once with a bound for the whole
//    tail, and again after every step while |p| can only fall);
//  * when a step maps the state (p, s) onto itself, or two steps do, and the
//    step is the same function at every j: the states then repeat with
//    period 1 or 2 up to maxTerm, and the parity of the steps left says
//    which one is last.
template <class Terms>
double tailSum(const Terms& terms, double s, double p, double lam, double D, int maxTerm,
               InterruptPoll& poll) {
  if (std::isnan(lam)) return s;
  if (std::isnan(D)) {
    if (terms.numbersInTail(lam)) return terms.tailNumerator(kFirstInfinite, p) / D;
  } else if (std::isnan(s)) {
    return s;
  }
  const int steps = maxTerm - kLastFinite;
  if (!std::isnan(s) &&
      restLeavesSum(s, terms.tailBound(powerBound(p, lam, steps), maxTerm), D))
    return s;
  const bool falling = std::fabs(lam) <= 1.0;
  double pBack = 0.0, sBack = 0.0;  // the state one step before (p, s)
  bool haveBack = false;
  for (int j = kFirstInfinite;; ++j) {
    poll.step();
    const double term = terms.tailNumerator(j, p) / D;
    const double pNext = p * lam;
    const double sNext = addTerm(s, term);
    if (j == maxTerm) return sNext;
    if (terms.sameAtEveryIndex(p) && terms.sameAtEveryIndex(pNext)) {
      if (sameBits(pNext, p) && sameBits(sNext, s)) return s;
      if (haveBack && sameBits(pNext, pBack) && sameBits(sNext, sBack))
        return (maxTerm - j) % 2 == 0 ? sNext : s;
    }
    pBack = p;
    sBack = s;
    haveBack = true;
    p = pNext;
    s = sNext;
    if (std::isnan(s) ? !std::isnan(D)
                      : falling && restLeavesSum(s, terms.tailBound(std::fabs(p), maxTerm), D))
      return s;
  }
}

// One series of `terms` at each of count <= 8 rates sharing nu, whose
// denominators `powers` holds.
template <class Terms>
void seriesAt(const Terms& terms, const double* lam, int count, FactorialPowers& powers,
              int maxTerm, double* out, InterruptPoll& poll) {
  constexpr int kWidth = 8;
  if (maxTerm <= 0) {  // only the j = 0 term: no arithmetic at all
    for (int e = 0; e < count; ++e) out[e] = terms.start();
    return;
  }
  const int head = std::min(maxTerm, kLastFinite);
  double p[kWidth];
  int e = 0;
  if (!powers.knows(head)) headSumFilling(terms, lam[e++], powers, head, p, out);
  const double* d = powers.upTo(head);
  if (e == 0 && count == kWidth)
    headSums<kWidth, true>(terms, lam, count, d, head, p, out);
  else
    for (; e < count; ++e) headSums<1, true>(terms, lam + e, 1, d, head, p + e, out + e);
  for (e = 0; e < count; ++e)
    if (std::isnan(out[e])) headSums<1, false>(terms, lam + e, 1, d, head, p + e, out + e);
  if (maxTerm == head) return;
  const double D = powers.beyond();
  for (int e = 0; e < count; ++e) out[e] = tailSum(terms, out[e], p[e], lam[e], D, maxTerm, poll);
}

// Z at one rate: the normalising constant of the masses.
double zAt(double lam, FactorialPowers& powers, int maxTerm, InterruptPoll& poll) {
  double z;
  seriesAt(ZTerms(), &lam, 1, powers, maxTerm, &z, poll);
  return z;
}

// The mass lam^x / (z * (x!)^nu) at x >= 0 in the order of dcomp(): one
// pow() for lam^x, the denominator formed first, then one division.
double massAt(int x, double lam, double z, FactorialPowers& powers) {
  const double a = std::pow(lam, static_cast<double>(x));
  return a / massDenominator(z, powers.at(x));
}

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

}  // namespace

// ---------------------------------------------------------------------------
// Scalar kernels

// k! as the product 1.0 * 1.0 * 2.0 * ... * k, formed from the left with a
// double counter: exact through 22!, rounded from 23!, +Inf from 171!.  Once
// the product is +Inf every further factor keeps it there, so the loop may
// stop: the result is the same and a huge k costs 171 steps, not k.
double factorial(int k) {
  double r = 1.0;
  const double last = static_cast<double>(k);
  for (double c = 1.0; c <= last; c = c + 1.0) {
    r = r * c;
    if (std::isinf(r)) break;
  }
  return r;
}

namespace {

// One series at (lam, nu); `poll` is the caller's, so that a vector routine
// that sums a short series per element still polls at its own pace.
template <class Terms>
double seriesOne(const Terms& terms, double lam, double nu, int maxTerm, InterruptPoll& poll) {
  const Factorials f(maxTerm);
  FactorialPowers powers(f);
  powers.reset(nu);
  double s;
  seriesAt(terms, &lam, 1, powers, maxTerm, &s, poll);
  return s;
}

}  // namespace

namespace {

double zOne(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  return seriesOne(ZTerms(), lam, nu, maxTerm, poll);
}
double yOne(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  return seriesOne(YTerms(), lam, nu, maxTerm, poll);
}
double wOne(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  const Factorials f(maxTerm);
  const FactorialLogs logs(f, maxTerm);
  return seriesOne(logs.terms(), lam, nu, maxTerm, poll);
}

// The mass at x >= 0 given Z: lam^x / (z * (x!)^nu), one pow() for the power.
double massGivenZ(int x, double lam, double nu, double z) {
  const double a = std::pow(lam, static_cast<double>(x));
  const double b = std::pow(factorial(x), nu);
  return a / massDenominator(z, b);
}

}  // namespace

double Z(double lam, double nu, int maxTerm) {
  InterruptPoll poll;
  return zOne(lam, nu, maxTerm, poll);
}

double Y(double lam, double nu, int maxTerm) {
  InterruptPoll poll;
  return yOne(lam, nu, maxTerm, poll);
}

double W(double lam, double nu, int maxTerm) {
  InterruptPoll poll;
  return wOne(lam, nu, maxTerm, poll);
}

// lam^x / (Z * (x!)^nu).  The power is one pow() call, and the denominator
// Z * (x!)^nu is formed before the single division: where that product
// overflows the mass is +0 (or NaN for an infinite numerator) even if
// a / Z / b would be representable.
double dcomp(int x, double lam, double nu, int maxTerm) {
  if (x < 0) return 0.0;
  return massGivenZ(x, lam, nu, Z(lam, nu, maxTerm));
}

// ---------------------------------------------------------------------------
// Vector series

namespace {

// Element i of the result is the series at (lam[i], nu[i mod length(nu)]).
// A shorter nu is recycled, a longer one read only as far as lam reaches.
// The elements are taken in runs of equal nu, so that pow(j!, nu) is
// computed once per distinct nu, and eight at a time within a run.
template <class Terms>
Rcpp::NumericVector seriesVector(const Terms& terms, const Rcpp::NumericVector& lam,
                                 const Rcpp::NumericVector& nu, int maxTerm) {
  const R_xlen_t n = lam.size();
  const R_xlen_t nnu = nu.size();
  if (n > 0 && nnu == 0)
    throw Rcpp::exception("input 'nu' is empty but 'lam' is not");
  Rcpp::NumericVector out = newNumeric(n);
  InterruptPoll poll;
  auto nuAt = [&](R_xlen_t i) { return nu[nnu == n ? i : i % nnu]; };
  std::vector<int> order;
  if (nnu != 1) order = groupedByValue(n, nuAt, poll);
  auto element = [&](R_xlen_t k) -> R_xlen_t { return nnu == 1 ? k : order[k]; };

  const Factorials f;
  FactorialPowers powers(f);
  double rate[8], value[8];
  for (R_xlen_t k = 0; k < n;) {
    const double v = nuAt(element(k));
    powers.reset(v);
    // the run of elements with this nu, eight at a time
    R_xlen_t end = k;
    while (end < n && sameBits(nuAt(element(end)), v)) ++end;
    while (k < end) {
      const int count = static_cast<int>(std::min<R_xlen_t>(8, end - k));
      for (int e = 0; e < count; ++e) rate[e] = lam[element(k + e)];
      seriesAt(terms, rate, count, powers, maxTerm, value, poll);
      for (int e = 0; e < count; ++e) out[element(k + e)] = value[e];
      k += count;
      poll.step();
    }
  }
  return out;
}

}  // namespace

Rcpp::NumericVector Z(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return seriesVector(ZTerms(), lam, nu, maxTerm);
}

Rcpp::NumericVector Y(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return seriesVector(YTerms(), lam, nu, maxTerm);
}

Rcpp::NumericVector W(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  const Factorials f;
  const FactorialLogs logs(f, maxTerm);
  return seriesVector(logs.terms(), lam, nu, maxTerm);
}

// ---------------------------------------------------------------------------
// Validation

namespace {

// The plain ordered comparison: NaN and NA pass, -0 passes, -Inf fails.
void checkRate(double lam) {
  if (lam < 0) throw Rcpp::exception("input 'lam' should be >= 0");
}
void checkDispersion(double nu) {
  if (nu < 0) throw Rcpp::exception("input 'nu' should be >= 0");
}

}  // namespace

// Every rate is checked before any dispersion, so a call with both kinds of
// fault reports the rate.
void checkInputs(Rcpp::NumericVector lam, Rcpp::NumericVector nu) {
  InterruptPoll poll;
  for (R_xlen_t i = 0; i < lam.size(); ++i) {
    poll.step();
    checkRate(lam[i]);
  }
  for (R_xlen_t i = 0; i < nu.size(); ++i) {
    poll.step();
    checkDispersion(nu[i]);
  }
}

// ---------------------------------------------------------------------------
// Work per distinct pair

namespace {

// The counts (or limits) that the elements ask of their pairs: one id per
// distinct (pair, count), with the counts of every pair.  Elements with a
// negative count need nothing and get the id -1.
struct CountsOfPairs {
  std::vector<int> ofElement;  // the id of element i's (pair, count), or -1
  std::vector<int> count;      // the count of each id
  Buckets byPair;              // the ids of each pair
};

CountsOfPairs countsOfPairs(const Rcpp::IntegerVector& x, const PairSet& pairs,
                            InterruptPoll& poll) {
  const R_xlen_t n = x.size();
  CountsOfPairs c;
  c.ofElement.resize(static_cast<std::size_t>(n));
  KeyIds ids;
  std::vector<int> pairOfId;
  const bool distinct = pairs.size() == n;  // every element its own pair: no look-up
  // One pair with counts below n + 1024: the ids are found in a table
  // indexed by the count (of the size of the elements), not looked up.
  int top = -1;
  if (pairs.size() == 1)
    for (R_xlen_t i = 0; i < n; ++i) {
      poll.step();
      top = std::max(top, x[i]);
    }
  std::vector<int> byCount;
  if (top >= 0 && static_cast<R_xlen_t>(top) < n + 1024)
    byCount.assign(static_cast<std::size_t>(top) + 1, -1);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    if (x[i] < 0) {
      c.ofElement[i] = -1;
      continue;
    }
    const int pair = pairs.ofElement[i];
    if (distinct) {
      c.ofElement[i] = static_cast<int>(c.count.size());
      c.count.push_back(x[i]);
      pairOfId.push_back(pair);
      continue;
    }
    if (i > 0 && x[i] == x[i - 1] && pair == pairs.ofElement[i - 1]) {
      c.ofElement[i] = c.ofElement[i - 1];
      continue;
    }
    if (!byCount.empty()) {
      int& id = byCount[x[i]];
      if (id < 0) {
        id = static_cast<int>(c.count.size());
        c.count.push_back(x[i]);
        pairOfId.push_back(pair);
      }
      c.ofElement[i] = id;
      continue;
    }
    const int id = ids.idOf(static_cast<std::uint64_t>(pair), static_cast<std::uint64_t>(x[i]));
    if (id == static_cast<int>(c.count.size())) {
      c.count.push_back(x[i]);
      pairOfId.push_back(pair);
    }
    c.ofElement[i] = id;
  }
  c.byPair = bucketsOf(pairOfId, pairs.size());
  return c;
}

// Calls work(pair, ids, count, z, powers) for every distinct pair that the
// ids asks.start[pair] ... start[pair + 1] - 1 of `asks` ask something of
// (ids points at the first of those count ids, which work may reorder), with
// the pair's Z summed once.  The pairs go in runs of equal nu, so that the
// pow(j!, nu) of a run are computed once.
template <class Work>
void forEachAskedPair(const PairSet& pairs, Buckets& asks, int maxTerm, InterruptPoll& poll,
                      Work work) {
  const Factorials f;
  FactorialPowers powers(f);
  const std::vector<int> order = bucketsOf(pairs.dispersion, pairs.dispersions).items;
  for (std::size_t k = 0; k < order.size(); ++k) {
    poll.step();
    const int pair = order[k];
    if (k == 0 || pairs.dispersion[pair] != pairs.dispersion[order[k - 1]])
      powers.reset(pairs.nu[pair]);
    const R_xlen_t first = asks.start[pair];
    const R_xlen_t count = asks.start[pair + 1] - first;
    if (count == 0) continue;
    const double z = zAt(pairs.lam[pair], powers, maxTerm, poll);
    work(pair, asks.items.data() + first, count, z, powers);
  }
}

// The prelude of the routines that take counts or probabilities x with
// lam and nu: validation, and x recycled to the common length, returned.
// lam and nu are read in place (distinctPairs()).
template <class V>
R_xlen_t checkedLength(V& x, const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(x.size(), lam.size(), nu.size());
  x = recycle(x, n);
  return n;
}

// Element i's value: values[id of element i], or `none` where it has no id.
Rcpp::NumericVector spread(const std::vector<int>& idOf, const std::vector<double>& values,
                           double none, InterruptPoll& poll) {
  const R_xlen_t n = static_cast<R_xlen_t>(idOf.size());
  Rcpp::NumericVector out = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    out[i] = idOf[i] < 0 ? none : values[idOf[i]];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Mass function

// Each distinct (lam, nu) sums its Z once; each distinct (pair, count) forms
// its mass once.
Rcpp::NumericVector dcomp(Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool logScale) {
  const R_xlen_t n = checkedLength(x, lam, nu);
  InterruptPoll poll;
  const PairSet pairs = distinctPairs(n, lam, nu, poll);
  CountsOfPairs counts = countsOfPairs(x, pairs, poll);
  std::vector<double> mass(counts.count.size());
  forEachAskedPair(pairs, counts.byPair, maxTerm, poll,
                   [&](int pair, int* ids, R_xlen_t count, double z, FactorialPowers& powers) {
                     for (R_xlen_t k = 0; k < count; ++k)
                       mass[ids[k]] = massAt(counts.count[ids[k]], pairs.lam[pair], z, powers);
                   });
  const Rcpp::NumericVector p = spread(counts.ofElement, mass, 0.0, poll);
  return logScale ? logOf(p) : p;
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
  const R_xlen_t n = checkedLength(q, lam, nu);
  InterruptPoll poll;
  const PairSet pairs = distinctPairs(n, lam, nu, poll);
  CountsOfPairs limits = countsOfPairs(q, pairs, poll);
  std::vector<double> tail(limits.count.size());
  std::vector<int> sorted;
  std::vector<double> sums;
  forEachAskedPair(pairs, limits.byPair, maxTerm, poll,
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
    for (R_xlen_t i = 0; i < n; ++i) {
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
//    that no sum exceeds.
// Those draws give the largest count with a positive mass, or NA when the
// table holds a NaN or no positive mass.
class Inversion {
 public:
  Inversion(double lam, double nu, int maxTerm)
      : lam_(lam), maxTerm_(maxTerm), powers_(f_), guide_(kGuide, 0) {
    powers_.reset(nu);
    size_ = maxTerm > 0 ? static_cast<R_xlen_t>(maxTerm) + 1 : 1;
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
    if (!started_) {
      z_ = zAt(lam_, powers_, maxTerm_, poll);
      started_ = true;
    }
    const R_xlen_t before = static_cast<R_xlen_t>(cum_.size());
    while (!closed_ && !below(u)) {
      poll.step();
      const R_xlen_t k = static_cast<R_xlen_t>(cum_.size());
      if (k == size_) {
        closed_ = true;
        break;
      }
      if (k == kFirstInfinite && closeTail()) break;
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
    den_ = massDenominator(z_, powers_.beyond());
    const int last = static_cast<int>(size_ - 1);
    if (den_ != kInf && !(lam_ == 0.0 && den_ != 0.0 && !std::isnan(den_))) return false;
    quiet_ = lastVanishingCount(lam_, den_, kFirstInfinite, last);
    closed_ = true;
    tailOpen_ = quiet_ < last;
    return true;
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
    if (hasNaN_ || tailHasNaN(poll) || lastPositive_ < 0) return NA_INTEGER;
    return lastPositive_;
  }

  const Factorials f_;
  double lam_;
  int maxTerm_;
  FactorialPowers powers_;
  R_xlen_t size_;
  double z_ = 0.0, den_ = 0.0;
  bool started_ = false, closed_ = false, hasNaN_ = false, tailOpen_ = false;
  int quiet_ = 0;
  int lastPositive_ = -1;
  std::vector<double> cum_;     // c_0 ... c_{len-1}, none NaN
  std::vector<R_xlen_t> guide_;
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
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    out[i] = table.draw(Rf_runif(0.0, 1.0), poll);
  }
  return out;
}


// ===========================================================================
// Quantiles, moments and truncation check
// ===========================================================================

namespace {

// ---------------------------------------------------------------------------
// Quantiles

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

// A probability outside its range: above 0 on the log scale, outside [0, 1]
// otherwise.  NaN is not outside.
bool outsideRange(double p, bool logScale) {
  return logScale ? p > 0 : (p < 0 || p > 1);
}

// The quantiles of one pair for the elements items[0 ... count), sorted by
// their targets: each gets the first count k in 0 ... top whose lower tail
// s_k, the running sum of pcomp (walkLowerTail()), reaches its target.  The
// walk ends when every element has its k, when the sum has become NaN (it
// stays NaN) or after k = top.  An element left over gets the last k whose
// mass still increased the sum; NaN when the sum became NaN or never
// increased (no count has a positive mass, as when Z is +Inf).
void quantilesOf(double lam, double z, FactorialPowers& powers, int top, const int* items,
                 R_xlen_t count, const std::vector<double>& target, Rcpp::NumericVector& out,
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

SEXP warnNaNs(void*) {
  Rf_warning("NaNs produced");
  return R_NilValue;
}

// ---------------------------------------------------------------------------
// Moments and the truncation check

// The companion series sum_j j^2 lam^j / (j!)^nu, with the running factorial
// and power of Z, Y and W; its numerator is (j * j) * lam^j, j * j being
// exact for every j below 2^26.
// The terms of Y2 in the loop of Z, Y and W: numerator (j * j) * p, which
// has the bits of p itself for p = +-0, +-Inf or NaN, is never NaN for a
// rate that is not, and is at most maxTerm^2 |p|.
struct Y2Terms {
  double start() const { return 0.0; }
  bool numbersInTail(double) const { return true; }
  double numerator(int j, double p) const {
    const double jd = static_cast<double>(j);
    return (jd * jd) * p;
  }
  double tailNumerator(int j, double p) const { return numerator(j, p); }
  bool sameAtEveryIndex(double p) const { return p == 0.0 || !std::isfinite(p); }
  double tailBound(double pBound, int maxTerm) const {
    const double m = static_cast<double>(maxTerm);
    return mulUp(pBound, mulUp(m, m));
  }
};

// The mean Y / Z, the mean of log(X!) W / Z, and the variance
// Y2 / Z - (Y / Z)^2, each series summed on its own.  The square is stored
// through a volatile so that it is rounded before the subtraction: no
// compiler may fuse the product and the difference into one FMA.
double ecomp(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  return yOne(lam, nu, maxTerm, poll) / zOne(lam, nu, maxTerm, poll);
}

double elogfact(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  return wOne(lam, nu, maxTerm, poll) / zOne(lam, nu, maxTerm, poll);
}

double vcomp(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  const double z = zOne(lam, nu, maxTerm, poll);
  const double mean = yOne(lam, nu, maxTerm, poll) / z;
  const double second = seriesOne(Y2Terms(), lam, nu, maxTerm, poll) / z;
  const volatile double square = mean * mean;
  return second - square;
}

// The last term that Z really contains, relative to Z: the mass at
// j = maxTerm (at 0 for maxTerm <= 0).  For nu > 0 every term past j = 170
// is 0 because 171! overflows, so there the series ends at 170 whatever
// maxTerm says.  NA where Z is +Inf or NaN, since the ratio says nothing.
double tailcomp(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  const double z = zOne(lam, nu, maxTerm, poll);
  if (!std::isfinite(z)) return NA_REAL;
  const int last = maxTerm <= 0 ? 0 : (nu > 0 && maxTerm > 170 ? 170 : maxTerm);
  return massGivenZ(last, lam, nu, z);
}

// Element i of the result is S(lam[i], nu[i]) after the validation and the
// recycling that dcomp uses.
template <double (*S)(double, double, int, InterruptPoll&)>
Rcpp::NumericVector pairVector(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  checkInputs(lam, nu);
  const R_xlen_t n = commonLength(lam.size(), lam.size(), nu.size());
  lam = recycle(lam, n);
  nu = recycle(nu, n);
  Rcpp::NumericVector out = newNumeric(n);
  InterruptPoll poll;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    out[i] = S(lam[i], nu[i], maxTerm, poll);
  }
  return out;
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
  const R_xlen_t n = checkedLength(p, lam, nu);
  Rcpp::NumericVector out = newNumeric(n);
  InterruptPoll poll;
  const PairSet pairs = distinctPairs(n, lam, nu, poll);
  std::vector<double> target(static_cast<std::size_t>(n));
  std::vector<int> pairOf(static_cast<std::size_t>(n));  // -1: the element needs no walk
  bool outside = false;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double pi = p[i];
    pairOf[i] = -1;
    if (std::isnan(pi)) {
      out[i] = pi;
    } else if (outsideRange(pi, logScale)) {
      out[i] = std::numeric_limits<double>::quiet_NaN();
      outside = true;
    } else {
      target[i] = lowerTailOf(pi, leftTail, logScale) * kFuzz;
      pairOf[i] = pairs.ofElement[i];
    }
  }

  Buckets asks = bucketsOf(pairOf, pairs.size());
  const int top = maxTerm > 0 ? maxTerm : 0;
  forEachAskedPair(pairs, asks, maxTerm, poll,
                   [&](int pair, int* ids, R_xlen_t count, double z, FactorialPowers& powers) {
    std::sort(ids, ids + count, [&](int a, int b) { return target[a] < target[b]; });
    quantilesOf(pairs.lam[pair], z, powers, top, ids, count, target, out, poll);
  });

  if (outside) Rcpp::unwindProtect(warnNaNs, nullptr);
  return out;
}

Rcpp::NumericVector ecomp(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return pairVector<ecomp>(lam, nu, maxTerm);
}

Rcpp::NumericVector vcomp(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return pairVector<vcomp>(lam, nu, maxTerm);
}

Rcpp::NumericVector elogfact(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return pairVector<elogfact>(lam, nu, maxTerm);
}

Rcpp::NumericVector tailcomp(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm) {
  return pairVector<tailcomp>(lam, nu, maxTerm);
}

// ===========================================================================
// The log-space method
//
// The direct sums above live inside the range of doubles: lam^j overflows
// from j = 155 at lam = 100, j! from j = 171.  The routines below sum the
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
// the table below, lgamma().  Products that feed a sum are rounded on their
// own (see rounded()), so that no compiler can fuse them into an FMA.
// ===========================================================================

namespace {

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

// R's fuzz of a discrete quantile on the log scale: log(1 - 64 eps) for a
// lower tail, log(1 + 64 eps) for an upper one.
constexpr double kLogFuzzDown = -1.4210854715202105e-14;
constexpr double kLogFuzzUp = 1.4210854715201903e-14;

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
  std::vector<double> values_;
  CompensatedSum sum_;
  InterruptPoll poll_;  // the table lives for one call: its growth polls at the call's pace
};

std::string pairText(double lam, double nu) {
  char text[96];
  std::snprintf(text, sizeof text, "lam = %.15g, nu = %.15g", lam, nu);
  return text;
}


// Appends a scaled term to the ones a pair keeps, refusing a series that
// needs more of them than fit in memory.
void keepTerm(std::vector<double>& terms, double e, double lam, double nu) {
  if (terms.size() >= kMaxKeptTerms)
    throw Rcpp::exception(("the series of " + pairText(lam, nu) + " needs more than " +
                           std::to_string(kMaxKeptTerms) +
                           " terms to be kept for its tails or draws; give a smaller maxTerm")
                              .c_str());
  terms.push_back(e);
}

// log t_j; the count 0 is the exact term 1 (lam = 0 included).
inline double logTerm(Index j, double logLam, double nu, double logFact) {
  if (j == 0) return 0.0;
  return rounded(static_cast<double>(j), logLam) - rounded(nu, logFact);
}

// The index of the largest term in [0, limit]: the last j whose ratio
// lam / j^nu to its predecessor is at least 1, floor(lam^(1/nu)).  Rounding
// may put it one off, which only moves the scale M by a hair.  At nu = 0 the
// terms are lam^j: the largest is the first (lam < 1) or the last.
Index modeIndex(double logLam, double nu, Index limit) {
  if (nu == 0) return logLam < 0 ? 0 : limit;
  const double m = std::floor(std::exp(logLam / nu));
  if (!(m < static_cast<double>(limit))) return limit;
  return m > 0 ? static_cast<Index>(m) : 0;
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

// Sums the series of (lam, nu), lam > 0 and nu >= 0 finite, from j = 0 up
// to `limit` or to the proven bound.  The second-order sums are taken about
// the mode c, sum (j - c)^2 t_j, sum (j - c)(log j! - log c!) t_j and
// sum (log j! - log c!)^2 t_j: the same information as sum j^2 t_j,
// sum j log(j!) t_j and sum log(j!)^2 t_j, without the cancellation that
// E[X^2] - E[X]^2 suffers when the variance is small against the mean
// squared.  Past the mode every weight (j, log j!, and their distances from
// the mode's, squared or multiplied) grows by a ratio that falls, so each
// sum stops under its own geometric bound.  When `terms` is given, it
// receives the scaled terms.
//
// Y and W are scaled as Z is, by the mode, except when they are all that
// is asked for and the mode is at 0 or 1, where their first non-zero terms
// (j = 1 for Y, j = 2 for W) may lie below the doubles relative to the
// mode's (lam = 1e-200): then each is scaled by the term at its first
// non-zero index, at the cost of its own exp() per term.
template <int need>
void sumSeries(double lam, double nu, Index limit, LogFactorials& logFact,
               SeriesSums& s, InterruptPoll& poll, std::vector<double>* terms) {
  const double logLam = std::log(lam);
  const Index c = modeIndex(logLam, nu, limit);
  const double lfc = logFact(c);
  s.centre = c;
  s.centreLogFact = lfc;
  s.scale = logTerm(c, logLam, nu, lfc);
  const bool ownScales = need == kCompanions && c < 2;
  s.scaleY = s.scale;
  s.scaleW = s.scale;
  if (ownScales) {
    const Index firstY = std::min<Index>(std::max<Index>(c, 1), limit);
    const Index firstW = std::min<Index>(2, limit);
    s.scaleY = logTerm(firstY, logLam, nu, logFact(firstY));
    s.scaleW = logTerm(firstW, logLam, nu, logFact(firstW));
  }
  for (Index j = 0;; ++j) {
    poll.step();
    const double lfj = logFact(j);
    const double lt = logTerm(j, logLam, nu, lfj);
    const double e = std::exp(lt - s.scale);
    double ey = e;
    double ew = e;
    if (ownScales) {  // below its first index a weight is 0 (and the scaled term may be Inf)
      ey = j >= 1 ? std::exp(lt - s.scaleY) : 0.0;
      ew = j >= 2 ? std::exp(lt - s.scaleW) : 0.0;
    }
    if (terms) keepTerm(*terms, e, lam, nu);
    s.z.add(e);
    const double jd = static_cast<double>(j);
    if (need >= kCompanions) {
      s.y.add(rounded(jd, ey));
      s.w.add(rounded(lfj, ew));
    }
    const double d = jd - static_cast<double>(c);
    const double g = lfj - lfc;
    if (need >= kMoments) {
      const double de = rounded(d, e);
      const double ge = rounded(g, e);
      s.jj.add(rounded(d, de));
      s.jl.add(rounded(d, ge));
      s.ll.add(rounded(g, ge));
    }
    s.last = j;
    if (j == limit) return;
    if (j >= c && e <= kSmall * s.z.value()) {
      const double q = lam / std::pow(jd + 1.0, nu);  // >= every later ratio
      if (!(q < 1)) continue;
      // Scaled terms that have underflowed past the mode are followed only
      // by zeros: no sum can change any more.
      if (e == 0 && ey == 0 && ew == 0) return;
      bool done = restNegligible(e, 1.0, q, s.z.value());
      if (done && need >= kCompanions) {
        const double lf1 = logFact(j + 1);
        done = j >= 2 &&
               restNegligible(rounded(jd, ey), (jd + 1.0) / jd, q, s.y.value()) &&
               restNegligible(rounded(lfj, ew), lf1 / lfj, q, s.w.value());
        if (done && need >= kMoments) {
          const double rd = (d + 1.0) / d;
          const double rg = (lf1 - lfc) / g;
          done = j > c &&
                 restNegligible(rounded(d, rounded(d, e)), rounded(rd, rd), q, s.jj.value()) &&
                 restNegligible(rounded(d, rounded(g, e)), rounded(rd, rg), q, s.jl.value()) &&
                 restNegligible(rounded(g, rounded(g, e)), rounded(rg, rg), q, s.ll.value());
        }
      }
      if (done) return;
    }
    if (limit == kUnlimited && j >= kMaxTerms) {
      s.settled = false;
      return;
    }
  }
}

// log of the sum of t_k over k = a ... limit, for a past the mode (the
// terms fall from a on), scaled by its own first term so that a tail far
// below the bulk (1e-300, or beyond the doubles) keeps its digits.
double logUpperTail(Index a, Index limit, double lam, double logLam, double nu,
                    LogFactorials& logFact, InterruptPoll& poll) {
  const double scale = logTerm(a, logLam, nu, logFact(a));
  CompensatedSum s;
  for (Index k = a;; ++k) {
    poll.step();
    const double e = std::exp(logTerm(k, logLam, nu, logFact(k)) - scale);
    s.add(e);
    if (k == limit || k - a >= kMaxTerms) break;
    if (e <= kSmall * s.value()) {
      const double q = lam / std::pow(static_cast<double>(k) + 1.0, nu);
      if (q < 1 && (e == 0 || restNegligible(e, 1.0, q, s.value()))) break;
    }
  }
  return scale + std::log(s.value());
}

// log of the sum of t_k over k = 0 ... b, for b before the mode (the terms
// fall from b downward), scaled by its own last term.  Below k the ratio
// t_(k-1) / t_k = k^nu / lam only falls as k does, which bounds the rest.
double logLowerTail(Index b, double lam, double logLam, double nu, LogFactorials& logFact,
                    InterruptPoll& poll) {
  const double scale = logTerm(b, logLam, nu, logFact(b));
  CompensatedSum s;
  for (Index k = b;; --k) {
    poll.step();
    const double e = std::exp(logTerm(k, logLam, nu, logFact(k)) - scale);
    s.add(e);
    if (k == 0) break;
    if (e <= kSmall * s.value()) {
      const double r = std::pow(static_cast<double>(k), nu) / lam;
      if (r < 1 && (e == 0 || restNegligible(e, 1.0, r, s.value()))) break;
    }
  }
  return scale + std::log(s.value());
}

// The series of one (lam, nu) pair as the vector routines use it.  The
// cases that need no sum are answered exactly: only the term j = 0 (a limit
// of 0, lam = 0), and NaN for a NaN or infinite parameter.
enum class PairKind { kOnlyFirst, kInvalid, kSum };

PairKind pairKind(double lam, double nu, Index limit) {
  if (limit == 0) return PairKind::kOnlyFirst;
  if (std::isnan(lam) || std::isnan(nu)) return PairKind::kInvalid;
  if (lam == 0) return PairKind::kOnlyFirst;
  if (std::isinf(lam) || std::isinf(nu)) return PairKind::kInvalid;
  return PairKind::kSum;
}

}  // namespace

// ---------------------------------------------------------------------------
// Log-space vector routines

namespace {

// maxTerm of the log-space routines is a double: Inf asks for the whole
// series; a finite value is truncated toward zero, and below 1 it leaves
// only the term j = 0.
Index limitOf(double maxTerm) {
  if (std::isnan(maxTerm)) throw Rcpp::exception("input 'maxTerm' should not be NaN");
  if (std::isinf(maxTerm) && maxTerm > 0) return kUnlimited;
  if (!(maxTerm >= 1)) return 0;
  if (maxTerm >= 4e18) return Index(4e18);
  return static_cast<Index>(maxTerm);
}

// An untruncated series must converge, and its bulk must lie within reach.
void checkSummable(double lam, double nu) {
  if (nu == 0 && lam >= 1)
    throw Rcpp::exception(("maxTerm = Inf: the series of " + pairText(lam, nu) +
                           " does not converge (nu = 0 needs lam < 1)").c_str());
  if (modeIndex(std::log(lam), nu, kUnlimited) > kMaxTerms)
    throw Rcpp::exception(("maxTerm = Inf: the terms of the series of " + pairText(lam, nu) +
                           " peak beyond j = 2147483647; give a finite maxTerm").c_str());
}

// Sums the series of one pair when it needs a sum, refusing what cannot be
// summed without truncation.
template <int need>
PairKind seriesOf(double lam, double nu, Index limit, LogFactorials& logFact, SeriesSums& s,
                  InterruptPoll& poll, std::vector<double>* terms = nullptr) {
  const PairKind kind = pairKind(lam, nu, limit);
  if (kind != PairKind::kSum) return kind;
  if (limit == kUnlimited) checkSummable(lam, nu);
  sumSeries<need>(lam, nu, limit, logFact, s, poll, terms);
  if (!s.settled)
    throw Rcpp::exception(("maxTerm = Inf: the series of " + pairText(lam, nu) +
                           " needs more than 2147483647 terms; give a finite maxTerm").c_str());
  return kind;
}

// Validation and the common length for the series routines.  lam and nu
// are not recycled: distinctPairs() reads them in place, and every later
// step reads the pairs.
R_xlen_t checkedLength(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu) {
  checkInputs(lam, nu);
  return commonLength(lam.size(), nu.size(), 1);
}

// log Z, log Y or log W of every element, one sum per distinct pair.
template <int which>
Rcpp::NumericVector logSeriesVector(Rcpp::NumericVector lam, Rcpp::NumericVector nu,
                                    double maxTerm) {
  const R_xlen_t n = checkedLength(lam, nu);
  const Index limit = limitOf(maxTerm);
  InterruptPoll poll;
  const PairSet pairs = distinctPairs(n, lam, nu, poll);
  std::vector<double> perPair(static_cast<std::size_t>(pairs.size()));
  LogFactorials logFact;
  for (int p = 0; p < pairs.size(); ++p) {
    SeriesSums s;
    const PairKind kind =
        seriesOf<which == 0 ? kZ : kCompanions>(pairs.lam[p], pairs.nu[p], limit, logFact, s, poll);
    double v = R_NaN;
    if (kind == PairKind::kOnlyFirst) v = which == 0 ? 0.0 : R_NegInf;
    if (kind == PairKind::kSum)
      v = which == 0 ? s.scale + std::log(s.z.value())
          : which == 1 ? s.scaleY + std::log(s.y.value())
                       : s.scaleW + std::log(s.w.value());
    perPair[static_cast<std::size_t>(p)] = v;
  }
  return spread(pairs.ofElement, perPair, R_NaN, poll);
}

// log Z of each distinct pair.
std::vector<double> logZPerPair(const PairSet& pairs, Index limit, LogFactorials& logFact,
                                InterruptPoll& poll) {
  std::vector<double> logZ(static_cast<std::size_t>(pairs.size()));
  for (int p = 0; p < pairs.size(); ++p) {
    SeriesSums s;
    const PairKind kind = seriesOf<kZ>(pairs.lam[p], pairs.nu[p], limit, logFact, s, poll);
    logZ[static_cast<std::size_t>(p)] =
        kind == PairKind::kOnlyFirst ? 0.0
        : kind == PairKind::kSum     ? s.scale + std::log(s.z.value())
                                     : R_NaN;
  }
  return logZ;
}

}  // namespace

Rcpp::NumericVector logZ(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return logSeriesVector<0>(lam, nu, maxTerm);
}

Rcpp::NumericVector logY(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return logSeriesVector<1>(lam, nu, maxTerm);
}

Rcpp::NumericVector logW(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  return logSeriesVector<2>(lam, nu, maxTerm);
}

// Six blocks of n values: log Z, E[X], Var X, E[log X!], Var log X!,
// Cov(X, log X!).  The means are Y / Z and W / Z; the variances and the
// covariance are the second-order sums about the mode c over Z, less the
// square (or product) of the means' distances from c.
Rcpp::NumericVector moments(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  const R_xlen_t n = checkedLength(lam, nu);
  const Index limit = limitOf(maxTerm);
  InterruptPoll poll;
  const PairSet pairs = distinctPairs(n, lam, nu, poll);
  std::vector<double> perPair(static_cast<std::size_t>(6 * pairs.size()));
  LogFactorials logFact;
  for (int p = 0; p < pairs.size(); ++p) {
    SeriesSums s;
    const PairKind kind = seriesOf<kMoments>(pairs.lam[p], pairs.nu[p], limit, logFact, s, poll);
    double* v = &perPair[static_cast<std::size_t>(6 * p)];
    if (kind == PairKind::kOnlyFirst) {
      std::fill(v, v + 6, 0.0);
    } else if (kind == PairKind::kInvalid) {
      std::fill(v, v + 6, R_NaN);
    } else {
      const double z = s.z.value();
      const double mean = s.y.value() / z;
      const double meanLogFact = s.w.value() / z;
      const double d = mean - static_cast<double>(s.centre);
      const double g = meanLogFact - s.centreLogFact;
      v[0] = s.scale + std::log(z);
      v[1] = mean;
      v[2] = s.jj.value() / z - rounded(d, d);
      v[3] = meanLogFact;
      v[4] = s.ll.value() / z - rounded(g, g);
      v[5] = s.jl.value() / z - rounded(d, g);
    }
  }
  Rcpp::NumericVector out = newNumeric(6 * n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double* v = &perPair[static_cast<std::size_t>(6 * pairs.ofElement[i])];
    for (R_xlen_t k = 0; k < 6; ++k) out[k * n + i] = v[k];
  }
  return out;
}

// The log pmf, x log(lam) - nu log(x!) - log Z, with log Z once per pair.
// As with the direct method, a count past maxTerm gets the formula's value.
Rcpp::NumericVector dcompLog(Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool logScale) {
  const R_xlen_t n = checkedLength(x, lam, nu);
  const Index limit = limitOf(maxTerm);
  InterruptPoll poll;
  const PairSet pairs = distinctPairs(n, lam, nu, poll);
  LogFactorials logFact;
  const std::vector<double> logZ = logZPerPair(pairs, limit, logFact, poll);
  std::vector<double> logLam(logZ.size());
  for (int p = 0; p < pairs.size(); ++p) logLam[p] = std::log(pairs.lam[p]);

  Rcpp::NumericVector out = newNumeric(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const std::size_t p = static_cast<std::size_t>(pairs.ofElement[i]);
    const int k = x[i];
    double v;
    if (k < 0) v = R_NegInf;
    else if (k == 0) v = 0.0 - logZ[p];
    else if (pairs.lam[p] == 0) v = std::isnan(logZ[p]) ? R_NaN : R_NegInf;
    else v = logTerm(k, logLam[p], pairs.nu[p], logFact(k)) - logZ[p];
    out[i] = logScale ? v : std::exp(v);
  }
  return out;
}

namespace {

// Both tails of the truncated distribution for one pair, each summed from
// its own terms.  The scaled terms e_k (k = 0 ... K, K where the series
// stopped) are summed once forward and once backward; a tail that holds the
// mode reads those sums (it is at least about a third of Z, so the terms
// left out past K stay below 2^-60 of it as well).  So does a lower tail
// below the mode, and an upper tail past it, whose largest term is above
// e^-600 of the mode's: for those the terms run on past K (extend()) until
// the rest is below 2^-60 of the smallest such upper tail.  A tail further
// out is summed afresh from its boundary outward, scaled by its own
// largest term, under its own bound: an upper tail of 1e-300, or one below
// the doubles on the log scale, keeps its digits.  A limit at or above
// maxTerm gives exactly 1 and 0, a negative one 0 and 1.
class PairTails {
 public:
  PairTails(double lam, double nu, Index limit, LogFactorials& logFact, InterruptPoll& poll)
      : lam_(lam), nu_(nu), logLam_(std::log(lam)), limit_(limit), logFact_(logFact) {
    kind_ = seriesOf<kZ>(lam, nu, limit, logFact, s_, poll, &terms_);
  }

  // Whether the upper tail starting at a would read the shared sums.
  bool readableUpper(Index a) const {
    return kind_ == PairKind::kSum && a > s_.centre && a <= limit_ &&
           logTerm(a, logLam_, nu_, logFact_(a)) - s_.scale >= kReadable;
  }

  // Runs the terms on past K until the rest is below 2^-60 of the upper
  // tail that starts at reach (0 or less: nothing to do); then fixes the
  // forward and backward sums.
  void extend(Index reach, InterruptPoll& poll) {
    const Index last = s_.last;
    if (kind_ == PairKind::kSum && reach > 0) {
      CompensatedSum tail;
      for (Index k = reach; k <= last; ++k) tail.add(terms_[static_cast<std::size_t>(k)]);
      for (Index k = last; k < limit_; ++k) {
        poll.step();
        if (k >= reach) {
          const double e = terms_[static_cast<std::size_t>(k)];
          if (e <= kSmall * tail.value()) {
            const double ratio = lam_ / std::pow(static_cast<double>(k) + 1.0, nu_);
            if (ratio < 1 && (e == 0 || restNegligible(e, 1.0, ratio, tail.value()))) break;
          }
        }
        const double e = std::exp(logTerm(k + 1, logLam_, nu_, logFact_(k + 1)) - s_.scale);
        keepTerm(terms_, e, lam_, nu_);
        if (k + 1 >= reach) tail.add(e);
      }
    }
    if (kind_ != PairKind::kSum) return;
    const std::size_t size = terms_.size();
    forward_.resize(size);
    backward_.resize(size);
    CompensatedSum f, b;
    for (std::size_t k = 0; k < size; ++k) {
      f.add(terms_[k]);
      forward_[k] = f.value();
    }
    for (std::size_t k = size; k-- > 0;) {
      b.add(terms_[k]);
      backward_[k] = b.value();
    }
    total_ = forward_[static_cast<std::size_t>(last)];
    logZ_ = s_.scale + std::log(total_);
  }

  // log P[X <= k] (leftTail) or log P[X > k]; extend() must have run.
  double logTail(Index k, bool leftTail, InterruptPoll& poll) const {
    if (k < 0) return leftTail ? R_NegInf : 0.0;
    if (kind_ == PairKind::kInvalid) return R_NaN;
    if (k >= limit_ || kind_ == PairKind::kOnlyFirst) return leftTail ? 0.0 : R_NegInf;
    if (leftTail) {
      if (k >= s_.centre || std::log(terms_[static_cast<std::size_t>(k)]) >= kReadable)
        return std::log(forward_[static_cast<std::size_t>(std::min(k, s_.last))] / total_);
      return logLowerTail(k, lam_, logLam_, nu_, logFact_, poll) - logZ_;
    }
    const std::size_t a = static_cast<std::size_t>(k + 1);
    if (k + 1 <= s_.centre || (a < terms_.size() && std::log(terms_[a]) >= kReadable))
      return std::log(backward_[a] / total_);
    return logUpperTail(k + 1, limit_, lam_, logLam_, nu_, logFact_, poll) - logZ_;
  }

  PairKind kind() const { return kind_; }
  // The last count whose lower tail is below 1: past it every lower tail is 1.
  Index lastCount() const { return kind_ == PairKind::kSum ? s_.last : 0; }

 private:
  double lam_, nu_, logLam_;
  Index limit_;
  LogFactorials& logFact_;
  SeriesSums s_;
  PairKind kind_;
  std::vector<double> terms_, forward_, backward_;
  double total_ = 1.0;
  double logZ_ = 0.0;
};

}  // namespace

Rcpp::NumericVector pcompLog(Rcpp::IntegerVector q, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  const R_xlen_t n = checkedLength(q, lam, nu);
  const Index limit = limitOf(maxTerm);
  InterruptPoll poll;
  const PairSet pairs = distinctPairs(n, lam, nu, poll);
  const Buckets members = bucketsOf(pairs.ofElement, pairs.size());

  Rcpp::NumericVector out = newNumeric(n);
  LogFactorials logFact;
  for (int p = 0; p < pairs.size(); ++p) {
    const int* const begin = members.items.data() + members.start[p];
    const int* const end = members.items.data() + members.start[p + 1];
    PairTails tails(pairs.lam[p], pairs.nu[p], limit, logFact, poll);
    Index reach = -1;
    if (!leftTail)
      for (const int* m = begin; m != end; ++m) {
        const Index a = static_cast<Index>(q[*m]) + 1;
        if (a > reach && tails.readableUpper(a)) reach = a;
      }
    tails.extend(reach, poll);
    for (const int* m = begin; m != end; ++m) {
      poll.step();
      const double logP = tails.logTail(q[*m], leftTail, poll);
      out[*m] = logScale ? logP : std::exp(logP);
    }
  }
  return out;
}

// Quantiles by search on the tails of pcompLog, compared on the log scale
// so that probabilities far out (given with log.p) keep their meaning.  For
// the lower tail the smallest count k whose lower tail reaches
// p * (1 - 64 eps), as the direct qcomp; for the upper tail the smallest k
// whose upper tail is at most p * (1 + 64 eps), searched on the upper tail
// itself as R's qpois does, so that qcomp(1e-30, 2, 1, Inf, FALSE) is 34.
// Both tails are monotone in k: bisection, over 0 ... the count where the
// series stopped (whose lower tail is 1) or, for the upper tail, up to the
// first power of two past it that qualifies (maxTerm where the upper tail
// is 0; Inf for p = 0 on an untruncated series).  NaN p stays as it is; a p
// outside its range gives NaN and one warning "NaNs produced" per call.
Rcpp::NumericVector qcompLog(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale) {
  const R_xlen_t n = checkedLength(p, lam, nu);
  const Index limit = limitOf(maxTerm);
  InterruptPoll poll;
  const PairSet pairs = distinctPairs(n, lam, nu, poll);
  const Buckets members = bucketsOf(pairs.ofElement, pairs.size());

  Rcpp::NumericVector out = newNumeric(n);
  LogFactorials logFact;
  bool outside = false;
  for (int pr = 0; pr < pairs.size(); ++pr) {
    PairTails tails(pairs.lam[pr], pairs.nu[pr], limit, logFact, poll);
    tails.extend(0, poll);
    const int* const end = members.items.data() + members.start[pr + 1];
    for (const int* m = members.items.data() + members.start[pr]; m != end; ++m) {
      poll.step();
      const double pi = p[*m];
      double v;
      if (std::isnan(pi)) {
        v = pi;
      } else if (outsideRange(pi, logScale)) {
        v = R_NaN;
        outside = true;
      } else if (tails.kind() == PairKind::kInvalid) {
        v = R_NaN;
      } else {
        const double logP = logScale ? pi : std::log(pi);
        const double target = logP + (leftTail ? kLogFuzzDown : kLogFuzzUp);
        // whether the count k qualifies
        const auto reaches = [&](Index k) {
          const double t = tails.logTail(k, leftTail, poll);
          return leftTail ? t >= target : t <= target;
        };
        Index lo = 0;
        Index hi = std::max<Index>(tails.lastCount(), 1);
        if (!leftTail) {
          while (!reaches(hi) && hi < limit && hi < kMaxTerms) hi = std::min(2 * hi, std::min(limit, kMaxTerms));
        }
        if (!reaches(hi)) {
          v = R_PosInf;  // p = 0 for the upper tail of an untruncated series
        } else {
          while (lo < hi) {
            const Index mid = lo + (hi - lo) / 2;
            if (reaches(mid)) hi = mid;
            else lo = mid + 1;
          }
          v = static_cast<double>(lo);
        }
      }
      out[*m] = v;
    }
  }
  if (outside) Rcpp::unwindProtect(warnNaNs, nullptr);
  return out;
}

// Inversion of the cumulative probabilities of the counts 0 ... K (K where
// the series stopped, at most maxTerm), one uniform per draw: the first
// count whose cumulative probability exceeds the uniform (found by
// bisection on the non-decreasing sums; the same count as a linear scan).
// A uniform that no sum exceeds gives the largest count with a positive
// probability; a NaN or infinite parameter gives NA draws.
Rcpp::IntegerVector rcompLog(int n, double lam, double nu, double maxTerm) {
  checkRate(lam);
  checkDispersion(nu);
  if (n < 0) throw Rcpp::exception("input 'n' should be >= 0");
  const Index limit = limitOf(maxTerm);

  InterruptPoll poll;
  LogFactorials logFact;
  SeriesSums s;
  std::vector<double> terms;
  const PairKind kind = seriesOf<kZ>(lam, nu, limit, logFact, s, poll, &terms);
  if (kind == PairKind::kOnlyFirst) terms.assign(1, 1.0);
  std::vector<double> cumulative(terms.size());
  CompensatedSum f;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    f.add(terms[k]);
    cumulative[k] = f.value();
  }
  int fallback = NA_INTEGER;
  if (kind != PairKind::kInvalid) {
    const double total = cumulative.back();
    for (std::size_t k = 0; k < terms.size(); ++k) {
      cumulative[k] = cumulative[k] / total;
      if (k > 0 && cumulative[k] < cumulative[k - 1]) cumulative[k] = cumulative[k - 1];
      if (terms[k] > 0) fallback = static_cast<int>(k);
    }
  }

  Rcpp::IntegerVector out = newInteger(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double u = Rf_runif(0.0, 1.0);
    int draw = fallback;
    if (kind != PairKind::kInvalid) {
      const auto above = std::upper_bound(cumulative.begin(), cumulative.end(), u);
      if (above != cumulative.end()) draw = static_cast<int>(above - cumulative.begin());
    }
    out[i] = draw;
  }
  return out;
}

}  // namespace tevarin
