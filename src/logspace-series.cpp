// The log-space series: log Z, log Y and log W, and the moments, each pair
// summed once on the log scale (see logspace.h for the method and its
// bounds).

#include "tevarin.h"

#include "logspace.h"

#include <algorithm>
#include <cstdio>

namespace tevarin {

std::string pairText(double lam, double nu) {
  char text[96];
  std::snprintf(text, sizeof text, "lam = %.15g, nu = %.15g", lam, nu);
  return text;
}

void keepTerm(Buffer<double>& terms, double e, double lam, double nu) {
  if (terms.size() >= kMaxKeptTerms)
    throw Rcpp::exception(("the series of " + pairText(lam, nu) + " needs more than " +
                           std::to_string(kMaxKeptTerms) +
                           " terms to be kept for its tails or draws; give a smaller maxTerm")
                              .c_str());
  terms.push_back(e);
}

namespace {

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
               SeriesSums& s, InterruptPoll& poll, Buffer<double>* terms) {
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

PairKind pairKind(double lam, double nu, Index limit) {
  if (limit == 0) return PairKind::kOnlyFirst;
  if (std::isnan(lam) || std::isnan(nu)) return PairKind::kInvalid;
  if (lam == 0) return PairKind::kOnlyFirst;
  if (std::isinf(lam) || std::isinf(nu)) return PairKind::kInvalid;
  return PairKind::kSum;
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

}  // namespace

Index limitOf(double maxTerm) {
  if (std::isnan(maxTerm)) throw Rcpp::exception("input 'maxTerm' should not be NaN");
  if (std::isinf(maxTerm) && maxTerm > 0) return kUnlimited;
  if (!(maxTerm >= 1)) return 0;
  if (maxTerm >= 4e18) return Index(4e18);
  return static_cast<Index>(maxTerm);
}

// Sums the series of one pair when it needs a sum, refusing what cannot be
// summed without truncation.
template <int need>
PairKind seriesOf(double lam, double nu, Index limit, LogFactorials& logFact, SeriesSums& s,
                  InterruptPoll& poll, Buffer<double>* terms) {
  const PairKind kind = pairKind(lam, nu, limit);
  if (kind != PairKind::kSum) return kind;
  if (limit == kUnlimited) checkSummable(lam, nu);
  sumSeries<need>(lam, nu, limit, logFact, s, poll, terms);
  if (!s.settled)
    throw Rcpp::exception(("maxTerm = Inf: the series of " + pairText(lam, nu) +
                           " needs more than 2147483647 terms; give a finite maxTerm").c_str());
  return kind;
}

template PairKind seriesOf<kZ>(double, double, Index, LogFactorials&, SeriesSums&,
                               InterruptPoll&, Buffer<double>*);
template PairKind seriesOf<kCompanions>(double, double, Index, LogFactorials&, SeriesSums&,
                                        InterruptPoll&, Buffer<double>*);
template PairKind seriesOf<kMoments>(double, double, Index, LogFactorials&, SeriesSums&,
                                     InterruptPoll&, Buffer<double>*);

namespace {

// log Z, log Y or log W (which = 0, 1, 2) of each distinct pair.
template <int which>
Buffer<double> logSeriesPerPair(const PairSet& pairs, Index limit, LogFactorials& logFact,
                                InterruptPoll& poll) {
  Buffer<double> perPair(static_cast<std::size_t>(pairs.size()), 0.0,
                         forUse("the sums of the pairs"));
  forEachPair(pairs, PairOrder::kFirstSeen, poll, [&](int p) {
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
  });
  return perPair;
}

// The series of every element, one sum per distinct pair.
template <int which>
Rcpp::NumericVector logSeriesVector(const Rcpp::NumericVector& lam, const Rcpp::NumericVector& nu,
                                    double maxTerm) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(lam, nu, poll);
  const Index limit = limitOf(maxTerm);
  LogFactorials logFact;
  return spread(pairs.ofElement, logSeriesPerPair<which>(pairs, limit, logFact, poll), R_NaN, poll);
}

}  // namespace

Buffer<double> logZPerPair(const PairSet& pairs, Index limit, LogFactorials& logFact,
                           InterruptPoll& poll) {
  return logSeriesPerPair<0>(pairs, limit, logFact, poll);
}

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

// Six blocks of n values: log Z, E[X], Var X, E[log X!], Var log X!,
// Cov(X, log X!).  The means are Y / Z and W / Z; the variances and the
// covariance are the second-order sums about the mode c over Z, less the
// square (or product) of the means' distances from c.
Rcpp::NumericVector moments(Rcpp::NumericVector lam, Rcpp::NumericVector nu, double maxTerm) {
  InterruptPoll poll;
  const PairSet pairs = pairsOfCall(lam, nu, poll);
  const R_xlen_t n = static_cast<R_xlen_t>(pairs.ofElement.size());
  const Index limit = limitOf(maxTerm);
  Buffer<double> perPair(static_cast<std::size_t>(6 * pairs.size()), 0.0,
                         forUse("the sums of the pairs"));
  LogFactorials logFact;
  forEachPair(pairs, PairOrder::kFirstSeen, poll, [&](int p) {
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
  });
  Rcpp::NumericVector out = newNumeric(6 * n);
  for (R_xlen_t i = 0; i < n; ++i) {
    poll.step();
    const double* v = &perPair[static_cast<std::size_t>(6 * pairs.ofElement[i])];
    for (R_xlen_t k = 0; k < 6; ++k) out[k * n + i] = v[k];
  }
  return out;
}

}  // namespace tevarin
