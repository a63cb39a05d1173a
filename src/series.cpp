// The direct series: Z, Y and W (and the Y2 of the variance) summed term by
// term up to maxTerm, for one rate and for vectors of them.
//
// The plain algorithm calls pow(j!, nu) again for every term of every
// series; here each of those values is computed once per distinct nu and
// read back (a double operation is a function of the bits of its operands,
// so a value computed again from the same operands has the same bits).
// Nothing is reassociated, no operation is replaced by another, and where a
// loop stops early a comment proves that the steps it skips cannot change
// the bits of what it returns.

#include "series.h"

#include "pairs.h"

#include <cmath>
#include <limits>
#include <vector>

namespace tevarin {

namespace {

// ---------------------------------------------------------------------------
// The series loop
//
// Z, Y and W carry a running factorial f = j! and a running power p, formed
// by p = p * lam after each term (p = lam^j by j - 1 products, not
// pow(lam, j)), and add num(j) / pow(f, nu) to their starting sum one term
// at a time in increasing j.  They differ in the start and the numerator:
// Z: 1 and p;  Y: 0 and j * p;  W: 0 and log(f) * p.
//
// Here f and pow(f, nu) come from the tables of series.h, and log(f) from a
// table of the same log() calls.  From j = 171 on f is +Inf, so the
// denominator is the constant D = pow(+Inf, nu) and log(f) is
// log(+Inf) = +Inf: that stretch is summed by tailSum(), which can often
// prove that the rest of it cannot change the sum.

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

// One series at (lam, nu), with tables of its own.
template <class Terms>
double seriesOne(const Terms& terms, double lam, double nu, int maxTerm, InterruptPoll& poll) {
  const Factorials f(maxTerm);
  FactorialPowers powers(f);
  powers.reset(nu);
  double s;
  seriesAt(terms, &lam, 1, powers, maxTerm, &s, poll);
  return s;
}

// The terms of Y2 = sum_j j^2 lam^j / (j!)^nu in the loop of Z, Y and W:
// numerator (j * j) * p, j * j being exact for every j below 2^26, which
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
  Buffer<int> order;
  if (nnu != 1) order = groupedByValue(n, nuAt, poll);
  auto element = [&](R_xlen_t k) -> R_xlen_t { return nnu == 1 ? k : order[k]; };

  const Factorials f;
  FactorialPowers powers(f);
  double rate[8], value[8];
  for (R_xlen_t k = 0; k < n;) {
    const double v = nuAt(element(k));
    powers.reset(v);
    // the run of elements with this nu, eight rates at a time; a rate equal
    // (in its bits) to the one before it in the run is not summed again but
    // copied, so that copies of one pair cost one series
    R_xlen_t end = k;
    while (end < n && sameBits(nuAt(element(end)), v)) ++end;
    R_xlen_t first[8];  // the first element of each lane's stretch of equal rates
    while (k < end) {
      int count = 0;
      R_xlen_t i = k;
      for (; i < end && count < 8; ++count) {
        first[count] = i;
        rate[count] = lam[element(i)];
        ++i;
        while (i < end && sameBits(lam[element(i)], rate[count])) ++i;
      }
      seriesAt(terms, rate, count, powers, maxTerm, value, poll);
      for (int e = 0; e < count; ++e) {
        const R_xlen_t last = e + 1 < count ? first[e + 1] : i;
        for (R_xlen_t j = first[e]; j < last; ++j) out[element(j)] = value[e];
      }
      k = i;
      poll.step();
    }
  }
  return out;
}

}  // namespace

double zAt(double lam, FactorialPowers& powers, int maxTerm, InterruptPoll& poll) {
  double z;
  seriesAt(ZTerms(), &lam, 1, powers, maxTerm, &z, poll);
  return z;
}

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
double y2One(double lam, double nu, int maxTerm, InterruptPoll& poll) {
  return seriesOne(Y2Terms(), lam, nu, maxTerm, poll);
}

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

}  // namespace tevarin
