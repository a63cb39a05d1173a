// The log-space method: what its series and its distribution functions
// share.  The numerics are those of logspace-pair.h (one pair's series, by
// the route that fits it: closed forms, the sum about the mode, quadrature
// or the asymptotic expansion) over the kernels of logspace-kernels.h; this
// header adds what the vector routines need around them: maxTerm as a
// limit, the refusals and the visit of the pairs of a call.
#ifndef TEVARIN_LOGSPACE_H
#define TEVARIN_LOGSPACE_H

#include "host.h"
#include "logspace-pair.h"
#include "pairs.h"

#include <string>

namespace tevarin {

// maxTerm of the log-space routines is a double: Inf asks for the whole
// series; a finite value is truncated toward zero, and below 1 it leaves
// only the term j = 0.
double limitOf(double maxTerm);

// "lam = ..., nu = ...", for the messages that name a pair.
std::string pairText(double lam, double nu);

// Refuses a series that cannot be summed without truncation: the divergent
// nu = 0, lam >= 1 of an untruncated series, or one whose terms would need
// more than 2^31 steps on a side.
void checkSeries(const logspace::Pair& pair, double lam, double nu);

// The host's interrupt poll as the kernels take it.
class HostPoll : public logspace::Poll {
 public:
  explicit HostPoll(InterruptPoll& poll) : poll_(poll) {}
  void step() override { poll_.step(); }

 private:
  InterruptPoll& poll_;
};

// The series of one pair, summed for `ask`, or refused (checkSeries()).
// The rate of a routine that takes rates by their logarithms (`logRate`):
// exp(log lam), so that where that is a double the pair is the one of that
// rate, bit for bit; beyond the doubles +Inf, with the log carried along.
inline double rateOf(double rate, bool logRate) { return logRate ? std::exp(rate) : rate; }

inline logspace::Pair seriesOf(double rate, double nu, double limit, logspace::Ask ask,
                               InterruptPoll& poll, logspace::LogFactorialTable* table = nullptr,
                               bool logRate = false) {
  HostPoll host(poll);
  const double lam = rateOf(rate, logRate);
  logspace::Pair pair(lam, nu, limit, ask, host, table, logRate ? rate : HUGE_VAL);
  checkSeries(pair, lam, nu);
  return pair;
}

}  // namespace tevarin

#endif  // TEVARIN_LOGSPACE_H
