// The elements of a call and the work they share.  Elements with the same
// (lam, nu) pair share its series; the pairs are told apart by the bits of
// their values, numbered in order of first appearance, and visited by one
// driver.  This is also where every vector routine opens: the rates and
// dispersions validated, the length of the result, the other argument
// recycled to it, and (for the quantiles) the probabilities sorted out.
#ifndef TEVARIN_PAIRS_H
#define TEVARIN_PAIRS_H

#include "host.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tevarin {

// ---------------------------------------------------------------------------
// Telling values apart and numbering them

// The bit pattern of a double.  Sharing is keyed on it, not on ==: NaN never
// equals itself, and -0 == +0, yet a NaN's payload travels into the result
// and pow(-0, 3) is -0, so only equal bits are the same argument.
inline std::uint64_t bitsOf(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline bool sameBits(double a, double b) { return bitsOf(a) == bitsOf(b); }

// Dense ids 0, 1, 2, ... for distinct two-word keys, in order of first
// appearance: open addressing with linear probing in a power-of-two table at
// most half full.  Ids fit an int: the keys come from the elements of the
// arguments, whose lengths the entry unit bounds by INT_MAX.
class KeyIds {
 public:
  KeyIds() = default;
  // Sized at once for up to `expected` keys (at most 2^17: the table then
  // takes 1 MB and the keys 2 MB), so that a call whose elements are all
  // distinct does not rebuild the table as it doubles from 64 slots.
  explicit KeyIds(R_xlen_t expected) {
    const std::size_t keys = static_cast<std::size_t>(std::min<R_xlen_t>(expected, 131072));
    std::size_t n = 64;
    while (n < 2 * keys) n += n;
    slots_.assign(n, -1);
    mask_ = n - 1;
    keys_.reserve(2 * keys);
  }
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

  Buffer<std::uint64_t> keys_{forUse("the table of distinct values")};  // id i at 2i, 2i + 1
  Buffer<int> slots_{forUse("the table of distinct values")};  // an id, or -1 if empty
  std::size_t mask_ = 0;
};

// Items grouped by a key in 0 ... keys - 1 (a counting sort): the items of
// key g are items[start[g]] ... items[start[g + 1] - 1], in increasing order.
// Items with a negative key are left out.
struct Buckets {
  Buffer<R_xlen_t> start{forUse("the grouping of the elements")};
  Buffer<int> items{forUse("the grouping of the elements")};
};

Buckets bucketsOf(const Buffer<int>& keyOfItem, int keys);

// Item i has the value valueAt(i); returns the items in an order where equal
// values (bit patterns) are adjacent, so that work shared by one value is
// done once per run.  Equal neighbours are recognised without a look-up.
template <class ValueAt>
Buffer<int> groupedByValue(R_xlen_t n, ValueAt valueAt, InterruptPoll& poll) {
  KeyIds ids(n);
  Buffer<int> group(static_cast<std::size_t>(n), 0, forUse("the group of each element"));
  std::uint64_t last = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const std::uint64_t v = bitsOf(valueAt(i));
    group[i] = (i > 0 && v == last) ? group[i - 1] : ids.idOf(v, 0);
    last = v;
  }
  return bucketsOf(group, ids.size()).items;
}

// ---------------------------------------------------------------------------
// Distinct pairs and the counts asked of them

// The distinct (lam, nu) pairs of the elements of a call, numbered in order
// of first appearance, and the pair of every element; `dispersion` numbers
// the distinct nu of the pairs.
struct PairSet {
  Buffer<int> ofElement{forUse("the pair of each element")};
  Buffer<double> lam{forUse("the distinct pairs")}, nu{forUse("the distinct pairs")};
  Buffer<int> dispersion{forUse("the distinct pairs")};
  int dispersions = 0;
  int size() const { return static_cast<int>(lam.size()); }
};

// The pairs of the n elements of lam and nu recycled to length n (element i
// of a shorter vector is its element i mod length, read without making the
// recycled copy).
PairSet distinctPairs(R_xlen_t n, const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                      InterruptPoll& poll, R_xlen_t first = 0);

// The counts (or limits) that the elements ask of their pairs: one id per
// distinct (pair, count), with the counts of every pair.  Elements with a
// negative count need nothing and get the id -1.
struct CountsOfPairs {
  Buffer<int> ofElement{forUse("the count of each element")};  // its (pair, count) id, or -1
  Buffer<int> count{forUse("the distinct counts")};            // the count of each id
  Buckets byPair;              // the ids of each pair
};

CountsOfPairs countsOfPairs(const Rcpp::IntegerVector& x, const PairSet& pairs,
                            InterruptPoll& poll);

// ---------------------------------------------------------------------------
// The per-pair driver

// The order in which a routine visits its pairs.
enum class PairOrder {
  // 0, 1, 2, ...: where the work of a pair can fail, the call reports the
  // first failing pair of its elements.
  kFirstSeen,
  // In runs of equal nu, so that work done per nu (the pow(j!, nu) of the
  // direct series) is done once per run.
  kRunsOfNu
};

// Calls visit(pair) for every pair, in `order`, polling once per pair.
template <class Visit>
void forEachPair(const PairSet& pairs, PairOrder order, InterruptPoll& poll, Visit visit) {
  Buffer<int> byNu;
  if (order == PairOrder::kRunsOfNu) byNu = bucketsOf(pairs.dispersion, pairs.dispersions).items;
  for (int k = 0; k < pairs.size(); ++k) {
    poll.step();
    visit(byNu.empty() ? k : byNu[k]);
  }
}

// Calls visit(pair, ids, count) for every pair that asks.start[pair] ...
// start[pair + 1] - 1 of `asks` ask something of, in `order`; ids points at
// the first of those count ids (visit may reorder them).
template <class Visit>
void forEachAskedPair(const PairSet& pairs, Buckets& asks, PairOrder order, InterruptPoll& poll,
                      Visit visit) {
  forEachPair(pairs, order, poll, [&](int pair) {
    const R_xlen_t first = asks.start[pair];
    const R_xlen_t count = asks.start[pair + 1] - first;
    if (count > 0) visit(pair, asks.items.data() + first, count);
  });
}

// ---------------------------------------------------------------------------
// The opening of the vector routines

// The plain ordered comparison: NaN and NA pass, -0 passes, -Inf fails.
void checkRate(double lam);
void checkDispersion(double nu);

// Every rate is checked before any dispersion, so a call with both kinds of
// fault reports the rate.  Rates given by their logarithms (`logRate`)
// take any sign.
void checkInputs(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                 bool logRate = false);

// The distinct pairs of the elements of (lam, nu), validated; there are as
// many elements as the recycled length of the two (pairs.ofElement.size()).
// lam and nu are read in place, not recycled (distinctPairs()).
inline PairSet pairsOfCall(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                           InterruptPoll& poll, bool logRate = false) {
  checkInputs(lam, nu, logRate);
  return distinctPairs(recycledLength(lam.size(), nu.size()), lam, nu, poll);
}

// The same for (x, lam, nu), x counts or probabilities, which is recycled to
// the common length of the three: afterwards x.size() is the number of
// elements.
template <class V>
PairSet pairsOfCall(V& x, const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                    InterruptPoll& poll, bool logRate = false) {
  checkInputs(lam, nu, logRate);
  x = recycle(x, recycledLength(x.size(), lam.size(), nu.size()));
  return distinctPairs(x.size(), lam, nu, poll);
}

// The elements of a call, in blocks of kBlock: work(first, count, pairs)
// for each block, with the distinct pairs of its elements first ...
// first + count - 1 (pairs.ofElement indexed from 0 within the block).  The
// pairs are shared within a block only: the memory of the pair table, the
// buckets and the per-pair values stays that of one block (a few MB), not
// tens of bytes per element of a call with 1e7 distinct pairs.  x, if the
// call has one, is recycled to the common length first.
constexpr R_xlen_t kBlock = 65536;

template <class Work>
void forEachBlock(R_xlen_t n, const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                  InterruptPoll& poll, Work work) {
  for (R_xlen_t first = 0; first < n; first += kBlock) {
    const R_xlen_t count = std::min(kBlock, n - first);
    work(first, count, distinctPairs(count, lam, nu, poll, first));
  }
}

// A probability outside its range: above 0 on the log scale, outside [0, 1]
// otherwise.  NaN is not outside.
inline bool outsideRange(double p, bool logScale) {
  return logScale ? p > 0 : (p < 0 || p > 1);
}

// The probabilities of a quantile call, sorted out before any search: a NaN
// p is its own answer (NA stays NA), a p outside its range gets the NaN
// `invalid`, and every other element i is handed to inRange(i), to be
// searched for.  Returns whether a p was outside its range: the call then
// warns "NaNs produced", once.  (The direct method gives the C++ quiet NaN
// there, the log-space method R's NaN, which on x86 has its sign bit set;
// each keeps its own.)
template <class InRange>
bool sortProbabilities(const Rcpp::NumericVector& p, bool logScale, double invalid,
                       Rcpp::NumericVector& out, InterruptPoll& poll, InRange inRange) {
  bool outside = false;
  for (R_xlen_t i = 0; i < p.size(); ++i) {
    poll.step();
    const double pi = p[i];
    if (std::isnan(pi)) {
      out[i] = pi;
    } else if (outsideRange(pi, logScale)) {
      out[i] = invalid;
      outside = true;
    } else {
      inRange(i);
    }
  }
  return outside;
}

}  // namespace tevarin

#endif  // TEVARIN_PAIRS_H
