// The sharing machinery: buckets, distinct pairs, the counts asked of each
// pair, and the validation that opens every vector routine.

#include "pairs.h"

#include <algorithm>

namespace tevarin {

Buckets bucketsOf(const Buffer<int>& keyOfItem, int keys) {
  Buckets b;
  b.start.assign(static_cast<std::size_t>(keys) + 1, 0);
  for (const int k : keyOfItem)
    if (k >= 0) ++b.start[k + 1];
  for (int g = 0; g < keys; ++g) b.start[g + 1] += b.start[g];
  b.items.resize(static_cast<std::size_t>(b.start[keys]));
  Buffer<R_xlen_t> fill(b.start.begin(), b.start.end() - 1, forUse("the grouping of the elements"));
  for (std::size_t i = 0; i < keyOfItem.size(); ++i)
    if (keyOfItem[i] >= 0) b.items[fill[keyOfItem[i]]++] = static_cast<int>(i);
  return b;
}

// The nu are numbered first: where every element has a nu of its own, every
// element is a pair of its own and no pair needs to be looked up; where both
// vectors hold one value there is one pair.
PairSet distinctPairs(R_xlen_t n, const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                      InterruptPoll& poll, R_xlen_t first) {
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
  const double* L = lam.begin();  // read in place, every element once or twice
  const double* V = nu.begin();
  const R_xlen_t lam0 = first % nlam;  // where element `first` reads lam and nu
  const R_xlen_t nu0 = first % nnu;
  Buffer<int> nuId(static_cast<std::size_t>(n), 0, forUse("the dispersion of each element"));
  KeyIds nus(n);
  for (R_xlen_t i = 0, k = nu0; i < n; ++i) {
    poll.step();
    nuId[i] = (i > 0 && bitsOf(V[k]) == bitsOf(V[k == 0 ? nnu - 1 : k - 1]))
                  ? nuId[i - 1]
                  : nus.idOf(bitsOf(V[k]), 0);
    if (++k == nnu) k = 0;
  }
  pairs.dispersions = nus.size();
  if (pairs.dispersions == n) {  // every element a nu of its own
    pairs.lam.resize(static_cast<std::size_t>(n));
    pairs.nu.resize(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0, j = lam0, k = nu0; i < n; ++i) {
      pairs.ofElement[i] = static_cast<int>(i);
      pairs.lam[i] = L[j];
      pairs.nu[i] = V[k];
      if (++j == nlam) j = 0;
      if (++k == nnu) k = 0;
    }
    pairs.dispersion = std::move(nuId);
    return pairs;
  }
  KeyIds ids(n);
  std::uint64_t lastLam = 0;
  for (R_xlen_t i = 0, j = lam0, k = nu0; i < n; ++i) {
    poll.step();
    const std::uint64_t l = bitsOf(L[j]);
    if (i > 0 && nuId[i] == nuId[i - 1] && l == lastLam) {
      pairs.ofElement[i] = pairs.ofElement[i - 1];
    } else {
      const int id = ids.idOf(l, static_cast<std::uint64_t>(nuId[i]));
      if (id == pairs.size()) {
        pairs.lam.push_back(L[j]);
        pairs.nu.push_back(V[k]);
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

CountsOfPairs countsOfPairs(const Rcpp::IntegerVector& x, const PairSet& pairs,
                            InterruptPoll& poll) {
  const R_xlen_t n = x.size();
  CountsOfPairs c;
  c.ofElement.resize(static_cast<std::size_t>(n));
  KeyIds ids(n);
  Buffer<int> pairOfId{forUse("the distinct counts")};
  const bool distinct = pairs.size() == n;  // every element its own pair: no look-up
  // One pair with counts below n + 1024: the ids are found in a table
  // indexed by the count (of the size of the elements), not looked up.
  int top = -1;
  if (pairs.size() == 1)
    for (R_xlen_t i = 0; i < n; ++i) {
      poll.step();
      top = std::max(top, x[i]);
    }
  Buffer<int> byCount{forUse("the distinct counts")};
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

void checkRate(double lam) {
  if (lam < 0) throw Rcpp::exception("input 'lam' should be >= 0");
}
void checkDispersion(double nu) {
  if (nu < 0) throw Rcpp::exception("input 'nu' should be >= 0");
}

// The scans read the vectors through plain pointers with their lengths
// taken once: they run over every element of every call.
void checkInputs(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu, bool logRate) {
  InterruptPoll poll;
  const double* l = lam.begin();
  for (R_xlen_t i = 0, n = logRate ? 0 : lam.size(); i < n; ++i) {
    poll.step();
    if (l[i] < 0) checkRate(l[i]);
  }
  const double* v = nu.begin();
  for (R_xlen_t i = 0, n = nu.size(); i < n; ++i) {
    poll.step();
    if (v[i] < 0) checkDispersion(v[i]);
  }
}

}  // namespace tevarin
