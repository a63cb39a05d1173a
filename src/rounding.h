// The one arithmetic helper that every numerical unit shares: a product
// rounded to double on its own.  No expression a * b + c is written in this
// package: a compiler may contract it into a fused multiply-add, whose
// single rounding gives other bits than the two roundings of the written
// order.  A product that feeds a sum is taken through rounded().  Plain C++:
// nothing here knows of R.
#ifndef TEVARIN_ROUNDING_H
#define TEVARIN_ROUNDING_H

namespace tevarin {

// A product rounded to double before it is used: read back through a
// volatile, it cannot be fused with the addition that consumes it.
inline double rounded(double a, double b) {
  volatile double p = a * b;
  return p;
}

}  // namespace tevarin

#endif  // TEVARIN_ROUNDING_H
