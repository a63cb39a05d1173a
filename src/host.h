// Host helpers: what the numerical units need from R besides arithmetic.
// Vectors are allocated through unwind protection, long loops poll for a
// user interrupt, arguments are recycled as R recycles them, and values
// computed once per distinct pair are spread back to the elements.
#ifndef TEVARIN_HOST_H
#define TEVARIN_HOST_H

#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace tevarin {

// ---------------------------------------------------------------------------
// Working memory in R's words
//
// A std::vector that cannot get its memory throws std::bad_alloc, whose text
// tells a user nothing.  Buffer<T> is a std::vector whose allocator turns
// that failure into the error R gives for a vector it cannot allocate, with
// the size and what the memory was for:
//   "cannot allocate vector of size 16.0 Gb for the table of draws"
// Name a buffer where it is made, Buffer<double> v(n, 0.0, forUse("...")),
// or leave it as "working memory".  Every growth of the buffer (resize,
// push_back, assign, a copy) reports the size it asked for.

// Throws the error for `bytes` that could not be allocated for `what`.
[[noreturn]] void cannotAllocate(double bytes, const char* what);

template <class T>
class WorkingAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  explicit WorkingAllocator(const char* what = "working memory") noexcept : what_(what) {}
  template <class U>
  WorkingAllocator(const WorkingAllocator<U>& other) noexcept : what_(other.what()) {}

  T* allocate(std::size_t n) {
    try {
      return std::allocator<T>().allocate(n);
    } catch (const std::bad_alloc&) {
      cannotAllocate(static_cast<double>(n) * static_cast<double>(sizeof(T)), what_);
    }
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  const char* what() const noexcept { return what_; }

 private:
  const char* what_;
};

template <class T, class U>
bool operator==(const WorkingAllocator<T>&, const WorkingAllocator<U>&) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const WorkingAllocator<T>&, const WorkingAllocator<U>&) noexcept {
  return false;
}

template <class T>
using Buffer = std::vector<T, WorkingAllocator<T>>;

// The allocator that names a buffer: forUse("the table of draws").
inline WorkingAllocator<char> forUse(const char* what) { return WorkingAllocator<char>(what); }

// Fresh, zero-filled host vectors of n elements.  Rf_allocVector reports
// failure with a longjmp; routing it through unwindProtect turns that into a
// C++ exception, so that the entry frame still releases what it holds and
// leaves the random-number scope.
Rcpp::NumericVector newNumeric(R_xlen_t n);
Rcpp::IntegerVector newInteger(R_xlen_t n);

inline Rcpp::NumericVector newVector(const Rcpp::NumericVector&, R_xlen_t n) {
  return newNumeric(n);
}
inline Rcpp::IntegerVector newVector(const Rcpp::IntegerVector&, R_xlen_t n) {
  return newInteger(n);
}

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

// The length of arguments recycled together: the longest, or 0 when any of
// them is empty (R's convention, as dpois(integer(0), 1:3)).
inline R_xlen_t recycledLength(R_xlen_t a, R_xlen_t b) {
  if (a == 0 || b == 0) return 0;
  return std::max(a, b);
}
inline R_xlen_t recycledLength(R_xlen_t a, R_xlen_t b, R_xlen_t c) {
  return recycledLength(a, recycledLength(b, c));
}

// Natural logarithms of finished values, into a fresh vector.
Rcpp::NumericVector logOf(const Rcpp::NumericVector& p);

// Element i's value: values[id of element i], or `none` where it has no id
// (a negative one).
Rcpp::NumericVector spread(const Buffer<int>& idOf, const Buffer<double>& values,
                           double none, InterruptPoll& poll);

// The warning "NaNs produced", raised through unwind protection (a warning
// turned into an error by options(warn = 2) unwinds as an exception).
void warnNaNsProduced();

}  // namespace tevarin

#endif  // TEVARIN_HOST_H
