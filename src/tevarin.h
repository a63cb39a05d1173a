// Tevarin: the Conway-Maxwell-Poisson distribution by exactly truncated
// series.  This header is the contract between the numerical units and the
// entry unit (entry.cpp), which converts R's arguments and calls one routine
// declared here.  The numerical units, one per subsystem:
//   kernels.cpp                the scalar kernels, the definition of the
//                              direct method on plain doubles;
//   series.cpp                 the direct series Z, Y, W (factorial tables,
//                              term policies, head and tail sums);
//   distribution.cpp           the direct dcomp, pcomp, qcomp and rcomp;
//   moments.cpp                the direct moments and the truncation check;
//   logspace-series.cpp        the log-space series and moments;
//   logspace-distribution.cpp  the log-space distribution functions, draws;
//   rejection.h                the rejection sampler of the draws with a
//                              pair each (their vector routine is in
//                              logspace-distribution.cpp);
//   logspace-stirling.cpp      the numerics of the log-space method, free of
//                              R, one concern a file: Stirling's error, bd0,
//                              log j! and the closed-form masses;
//                              logspace-mode.cpp, the terms written about
//                              their mode; -expansion.cpp, the asymptotic
//                              expansion; -quadrature.cpp, Gauss-Hermite and
//                              the trapezoid rule about the mode; -tails.cpp,
//                              the smooth, geometric and slow tails on
//                              Gauss-Legendre panels (all declared in
//                              logspace-kernels.h);
//   logspace-pair.cpp          one pair's series by its route and what the
//                              distribution functions read from it;
//   pairs.cpp                  distinct (lam, nu) pairs, the counts asked of
//                              them, the per-pair driver, validation;
//   host.cpp                   allocation, interrupts, recycling, spreading.
//
// Arithmetic rules that every routine behind this header keeps:
//  * IEEE-754 doubles, operations in the order written, no reassociation;
//  * pow() and log() from the C library, nothing else from libm (except
//    exp() and expm1(), which only turn a log-scale probability given to
//    qcomp into a plain one, as R does; the log-space method adds exp(),
//    expm1(), log1p(), lgamma() and R's own ppois() for its Poisson case);
//  * no expression of the form a * b + c, so that no compiler may contract
//    it into a fused multiply-add and change a rounding.
#ifndef TEVARIN_H
#define TEVARIN_H

#include <Rcpp.h>

namespace tevarin {

// Scalar kernels.  They know nothing of R: plain doubles in, a double out.
double factorial(int k);
double Z(double lam, double nu, int maxTerm);
double Y(double lam, double nu, int maxTerm);
double W(double lam, double nu, int maxTerm);
double dcomp(int x, double lam, double nu, int maxTerm);

// The test-only route to the kernels: element i of the result is kernel
// `which` (0 factorial, 1 Z, 2 Y, 3 W, 4 dcomp) at (x[i], lam[i], nu[i]),
// the three recycled to their common length.  No R function calls it.
Rcpp::NumericVector kernels(int which, Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                            Rcpp::NumericVector nu, int maxTerm);

// Vector routines, one per entry point.  They allocate their results through
// the host and throw Rcpp::exception on invalid input.
Rcpp::NumericVector Z(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm);
Rcpp::NumericVector Y(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm);
Rcpp::NumericVector W(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm);

Rcpp::NumericVector dcomp(Rcpp::IntegerVector x, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool logScale);
Rcpp::NumericVector pcomp(Rcpp::IntegerVector q, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool leftTail,
                          bool logScale);
Rcpp::IntegerVector rcomp(int n, double lam, double nu, int maxTerm);

// Quantiles, moments and the truncation check.  Like dcomp and pcomp they
// validate lam and nu, recycle their arguments to a common length and give
// an empty result when any argument is empty.  qcomp warns "NaNs produced"
// once per call when a probability lies outside its range.
Rcpp::NumericVector qcomp(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                          Rcpp::NumericVector nu, int maxTerm, bool leftTail,
                          bool logScale);
Rcpp::NumericVector ecomp(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm);
Rcpp::NumericVector vcomp(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm);
Rcpp::NumericVector elogfact(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm);
Rcpp::NumericVector tailcomp(Rcpp::NumericVector lam, Rcpp::NumericVector nu, int maxTerm);

// The log-space method: the same truncated series summed on the log scale,
// where nothing overflows.  maxTerm is a double here; Inf sums the whole
// series, stopping where a proven bound on the rest falls below 2^-60 of
// the sum.  Rates and dispersions are validated as for dcomp.
Rcpp::NumericVector logZ(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm);
Rcpp::NumericVector logY(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm);
Rcpp::NumericVector logW(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm);
Rcpp::NumericVector moments(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm);
Rcpp::NumericVector dcompLog(Rcpp::NumericVector x, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool logScale);
Rcpp::NumericVector pcompLog(Rcpp::NumericVector q, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale);
Rcpp::NumericVector rcompLog(int n, double lam, double nu, double maxTerm);
Rcpp::NumericVector qcompLog(Rcpp::NumericVector p, Rcpp::NumericVector lam,
                             Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                             bool logScale);
// The same with the rates given by their logarithms (`logLam`, any sign),
// which may lie beyond the doubles (log lam above 709.78) for an
// untruncated series; where exp(log lam) is a double the results are
// those of that rate, bit for bit.
Rcpp::NumericVector momentsLogRate(Rcpp::NumericVector logLam, Rcpp::NumericVector nu,
                                   double maxTerm);
Rcpp::NumericVector dcompLogRate(Rcpp::NumericVector x, Rcpp::NumericVector logLam,
                                 Rcpp::NumericVector nu, double maxTerm, bool logScale);
Rcpp::NumericVector pcompLogRate(Rcpp::NumericVector q, Rcpp::NumericVector logLam,
                                 Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                                 bool logScale);
Rcpp::NumericVector rcompLogRate(int n, double logLam, double nu, double maxTerm);
Rcpp::NumericVector qcompLogRate(Rcpp::NumericVector p, Rcpp::NumericVector logLam,
                                 Rcpp::NumericVector nu, double maxTerm, bool leftTail,
                                 bool logScale);

// The sums of v by the groups g (each in 1..n), in row order (mixed.cpp).
Rcpp::NumericVector groupSums(Rcpp::NumericVector v, Rcpp::IntegerVector g, int n);

// Draws in which every draw has a pair of its own (recycled), by rejection:
// integer counts, or doubles where one exceeds the integer range.
Rcpp::RObject rcompPairs(int n, Rcpp::NumericVector lam, Rcpp::NumericVector nu,
                         double maxTerm);
// The same where some rates lie beyond the doubles: `lam` is +Inf there and
// `logLam` (of the length of lam) holds their logarithms.
Rcpp::RObject rcompPairsLogRate(int n, Rcpp::NumericVector lam, Rcpp::NumericVector logLam,
                                Rcpp::NumericVector nu, double maxTerm);

}  // namespace tevarin

#endif  // TEVARIN_H
