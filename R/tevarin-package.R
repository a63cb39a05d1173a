#' Tevarin: the Conway-Maxwell-Poisson distribution and regression
#'
#' Which method: use the defaults. Without a truncation index
#' (`maxTerm = Inf`, the default) every function gives the
#' Conway-Maxwell-Poisson distribution itself, untruncated, by the log-space
#' method: accurate to about 1e-13 across the parameter range, with nothing
#' that overflows (`qcomp(0.99, 95, 1)` is 118, as [qpois()] gives).
#' A number as `maxTerm` gives the distribution truncated at that count,
#' summed by the direct method term by term in one fixed order of double
#' operations, so that every result is the same to the last bit on every
#' machine: for those who need that contract (`maxTerm = 100` gives the
#' results of the first versions, whose default it was). A truncation is
#' immaterial when the mass it drops is: `pcomp(maxTerm, lam, nu, lower.tail
#' = FALSE)`, with the defaults, is the probability above `maxTerm`, and below
#' about 1e-16 the truncated and the untruncated distributions agree to double
#' precision (see "Choosing `maxTerm`" below).
#'
#' Tevarin is for counts that are over- or under-dispersed relative to the
#' Poisson distribution. It gives the CMP distribution's mass function,
#' distribution function, quantiles, random counts and moments, with the
#' rate `lam` or the mean `mu =` (see [lamcomp()]), its zero-inflated form
#' ([dzicomp()]), its normalising series, and [compreg()], a CMP regression
#' with the toolkit of [glm()].
#'
#' @section The distribution:
#' A CMP variable with rate \eqn{\lambda \ge 0}{lam >= 0} (`lam`) and
#' dispersion \eqn{\nu \ge 0}{nu >= 0} (`nu`) gives a count
#' \eqn{x = 0, 1, 2, \dots} the probability
#' \deqn{P(X = x) = \frac{\lambda^x}{(x!)^\nu \, Z(\lambda, \nu)}, \qquad
#'   Z(\lambda, \nu) = \sum_{j=0}^{\infty} \frac{\lambda^j}{(j!)^\nu}.}{
#'   P(X = x) = lam^x / ((x!)^nu Z(lam, nu)),  Z(lam, nu) = sum_{j >= 0} lam^j / (j!)^nu.}
#' The ratio of successive probabilities is
#' \eqn{P(X = x) / P(X = x - 1) = \lambda / x^\nu}{P(X = x) / P(X = x - 1) = lam / x^nu}:
#' `nu = 1` is the Poisson distribution with mean `lam`; `nu < 1` makes the
#' tail heavier than Poisson (over-dispersed: variance above the mean);
#' `nu > 1` makes it lighter (under-dispersed: variance below the mean);
#' `nu = 0` with `lam < 1` is the geometric distribution with success
#' probability `1 - lam`, and as `nu` grows without bound the distribution
#' tends to the Bernoulli one with \eqn{P(X = 1) = \lambda / (1 + \lambda)}{P(X = 1) = lam / (1 + lam)}.
#' `lam` is not the mean unless `nu = 1`; the mean is
#' \eqn{Y / Z}, with \eqn{Y = \sum_j j \lambda^j / (j!)^\nu}{Y = sum_j j lam^j / (j!)^nu}
#' ([ycomp()]); for a large \eqn{\lambda^{1/\nu}}{lam^(1/nu)} it is near
#' \eqn{\lambda^{1/\nu} - (\nu - 1) / (2\nu)}{lam^(1/nu) - (nu - 1) / (2 nu)}.
#'
#' @section Truncation:
#' Every function takes `maxTerm` (default `Inf`), the index \eqn{m} of the
#' last term of the series. The direct method sums \eqn{Z} for
#' \eqn{j = 0, \dots, m}, always all of them, never stopped early: it never
#' judges convergence itself. The log-space method does, by a proven bound:
#' it stops a sum before `maxTerm` only where all the remaining terms are
#' below \eqn{2^{-60}} of the sum (see below), so that `maxTerm = Inf` is the
#' untruncated distribution.
#'
#' @inheritSection tailcomp Choosing `maxTerm`
#'
#' @section Numerical range of the direct method:
#' With a finite `maxTerm` and the direct method, overflow, underflow and
#' invalid operations are not errors: `Inf`, `0` and `NaN` come back as
#' values (with a warning that names the log-space method).
#' * \eqn{j!} is exact up to \eqn{22!}, rounded from \eqn{23!} and `Inf` from
#'   \eqn{171!}; for `nu > 0` every term past \eqn{j = 170} is then
#'   \eqn{\lambda^j / \infty = 0}{lam^j / Inf = 0}, as long as
#'   \eqn{\lambda^j}{lam^j} is finite.
#' * Where \eqn{\lambda^j}{lam^j} overflows too, the term is
#'   `Inf / Inf = NaN` and so is the sum: `zcomp(3, 1, maxTerm = 1000)` is
#'   `NaN` although the series converges. Where only the power overflows the
#'   sum is `Inf`: `zcomp(1000, 1, maxTerm = 150)`.
#' * In \eqn{W} the factor \eqn{\log(j!)}{log(j!)} is `Inf` from \eqn{j = 171}, so
#'   `wcomp()` is `NaN` for every `maxTerm >= 171` (`Inf` or `NaN` for
#'   `nu = 0`).
#' * The mass is one division by the product \eqn{Z \cdot (x!)^\nu}{Z (x!)^nu}:
#'   where that product overflows the mass is 0 even if the true mass is
#'   representable (`dcomp(170, 50, 1, maxTerm = 170)` is 0, the Poisson mass is
#'   \eqn{1.8 \times 10^{-40}}{1.8e-40}), and `NaN` where the power
#'   \eqn{\lambda^x}{lam^x} overflows as well.
#' * `nu = 0` with `lam >= 1` is a divergent geometric series: Z grows with
#'   `maxTerm` (`maxTerm + 1` at `lam = 1`).
#'
#' @section Two methods:
#' Every function takes `method = c("logspace", "direct")`; by default the
#' log-space method for `maxTerm = Inf` and the direct one for a number.
#' * `"direct"` sums the terms
#'   \eqn{\lambda^j / (j!)^\nu}{lam^j / (j!)^nu} as doubles, exactly as
#'   described above: every result is fixed to the last bit by one order of
#'   operations, and is exact to rounding while every term, power and
#'   factorial stays inside the doubles. It is the right choice for small
#'   counts and moderate rates, and wherever results must be reproducible bit
#'   for bit. It fails silently or loudly outside that range: `zcomp(100, 1,
#'   160)` is `Inf`, `zcomp(50, 1, 300)` is `NaN`, and `zcomp(10, 0.5, 300)`
#'   falls short by \eqn{3 \times 10^{-6}}{3e-6} relative because every term
#'   past \eqn{j = 170} is lost. The functions then warn once per call,
#'   naming `method = "logspace"`: when a result is `Inf` or `NaN` for finite
#'   non-negative parameters, or when `maxTerm > 170` and the term at
#'   \eqn{j = 170} is above \eqn{2^{-52}} of Z.
#' * `"logspace"` sums the same truncated series on the log scale:
#'   \eqn{\log t_j = j \log\lambda - \nu \log j!}{log t_j = j log(lam) - nu log(j!)},
#'   \eqn{\log j!}{log(j!)} from a compensated running sum (within a couple
#'   of ulps at every j), the terms scaled by the largest one and added by
#'   compensated (Neumaier) summation. Nothing overflows: log Z, log Y and
#'   log W (`log = TRUE`), the log mass and both log tails stay finite for
#'   any finite parameters. A sum stops before `maxTerm` only where a proven
#'   geometric bound on all the remaining terms (past the mode the ratio
#'   \eqn{\lambda / (j + 1)^\nu}{lam / (j + 1)^nu} only falls) is below
#'   \eqn{2^{-60}} of the sum, so `maxTerm = Inf` gives the untruncated
#'   distribution to double precision. Against 200-bit references, log Z is
#'   within \eqn{10^{-13} \max(1, |\log Z|)}{1e-13 max(1, |log Z|)}, and the
#'   log mass and log tails within \eqn{10^{-13}} of the largest of
#'   \eqn{|x \log\lambda|}{|x log(lam)|}, \eqn{\nu \log x!}{nu log(x!)} and
#'   \eqn{|\log Z|}{|log Z|}: the natural limit of any log-scale method, whose
#'   terms carry the rounding of those magnitudes. Each tail of [pcomp()] is
#'   summed from its own terms (the upper one is never `1 - p`), so an upper
#'   tail of 1e-300 keeps its digits, and a limit at or above `maxTerm` gives
#'   exactly 1 and 0. Results are accurate, not fixed to the last bit by an
#'   operation order across platforms (they rest on `exp()` and `log()`).
#'   It is the right choice for large counts and rates, strong
#'   over-dispersion, a `maxTerm` past 170, and for the untruncated
#'   distribution. Its terms are written about the mode
#'   \eqn{\mu = \lambda^{1/\nu}}{mu = lam^(1/nu)} with Loader's deviance and
#'   Stirling's error, a series is summed outward from its mode, and where the
#'   spread is large log Z and the moments come from Gauss-Hermite quadrature
#'   (or the asymptotic expansion of Z) and the tails from an integral with
#'   Euler-Maclaurin corrections, at a bounded cost per pair whatever the
#'   mode; `nu = 0` (geometric), `nu = 1` (Poisson) and `nu = Inf` (the two
#'   terms j = 0 and 1) are closed forms. Counts, limits and quantiles are
#'   doubles there, beyond the integer range. `maxTerm = Inf` is refused with
#'   the direct method, and for a series that does not converge (`nu = 0`
#'   with `lam >= 1`); rates and dispersions are validated (non-negative) for
#'   every function, and a `NaN` or infinite rate gives `NaN`.
#'
#' The Poisson mass at 1000 with rate 1000 is `dcomp(1000, 1000, 1)`, where
#' the direct method (`maxTerm = 2000`, say) gives `NaN`; its upper tail at
#' 40 for rate 2, about \eqn{9.3 \times 10^{-39}}{9.3e-39}, is
#' `pcomp(40, 2, 1, lower.tail = FALSE)`, where the direct `1 - p` is 0.
#'
#' @section Functions:
#' * [zcomp()], [ycomp()], [wcomp()]: the series Z, Y and W.
#' * [dcomp()], [pcomp()], [rcomp()]: mass function, distribution function
#'   and random variates.
#' * [qcomp()]: quantiles; [ecomp()], [vcomp()], [elogfact()]: moments;
#'   [tailcomp()]: whether `maxTerm` is large enough; [lamcomp()]: the rate of a mean.
#' * [dzicomp()], [pzicomp()], [qzicomp()], [rzicomp()]: the zero-inflated
#'   distribution.
#'
#' The functions call the native entry points `Tevarin_Z`, `Tevarin_Y`,
#' `Tevarin_W`, `Tevarin_dcomp`, `Tevarin_pcomp`, `Tevarin_rcomp`,
#' `Tevarin_qcomp`, `Tevarin_ecomp`, `Tevarin_vcomp`, `Tevarin_elogfact` and
#' `Tevarin_tailcomp` by name with [.Call()]. They are deliberately not
#' registered: the library is loaded under the name `Tevarin` and its symbols
#' are looked up by name, so that other code can call the same entry points
#' directly.
#'
#' Each takes exactly these arguments, in this order: `(lam, nu, maxTerm)`
#' for `Tevarin_Z`, `Tevarin_Y`, `Tevarin_W`, `Tevarin_ecomp`,
#' `Tevarin_vcomp`, `Tevarin_elogfact`, `Tevarin_tailcomp` and, for the
#' log-space method, `Tevarin_logZ`, `Tevarin_logY`, `Tevarin_logW` and
#' `Tevarin_moments`; `(x, lam, nu, maxTerm, log)` for `Tevarin_dcomp` and
#' `Tevarin_dcompLog`; `(q, lam, nu, maxTerm, lower.tail, log.p)` for
#' `Tevarin_pcomp` and `Tevarin_pcompLog`, and with `p` first for
#' `Tevarin_qcomp` and `Tevarin_qcompLog`; `(n, lam, nu, maxTerm)` for
#' `Tevarin_rcomp`, `Tevarin_rcompLog` and `Tevarin_rcompPairs` (draws with
#' a pair each). `Tevarin_momentsLogRate`, `Tevarin_dcompLogRate`,
#' `Tevarin_pcompLogRate`, `Tevarin_qcompLogRate` and `Tevarin_rcompLogRate`
#' take the same arguments as their log-space namesakes with the rate given
#' by its logarithm (`log(lam)`, of any sign, beyond 709.78 for a rate past
#' the doubles of an untruncated series); where `exp(log(lam))` is a double
#' they give that rate's results bit for bit. `Tevarin_rcompPairsLogRate`
#' takes `(n, lam, logLam, nu, maxTerm)`: `logLam` (of the length of `lam`)
#' is read where `lam` is `Inf`. `maxTerm` is read as an integer by
#' the direct method and as a double (`Inf` allowed) by the log-space one.
#' Because the entry points are not registered, R cannot check how many
#' arguments a caller passes: pass exactly the listed arguments; the R
#' functions always do. A missing argument is read from memory that holds
#' none: `.Call("Tevarin_dcomp", 2, 1, 100L, FALSE, PACKAGE = "Tevarin")`,
#' one argument short, crashes R.
#'
#' [compreg()] fits CMP regressions, log-linear models for the rate (or the
#' mean) and the dispersion, optionally zero-inflated, by maximum likelihood
#' with the untruncated distribution; [freight] is the classic example.
#'
#' @references
#' Shmueli, G., Minka, T. P., Kadane, J. B., Borle, S. and Boatwright, P.
#' (2005). A useful distribution for fitting discrete data: revival of the
#' Conway-Maxwell-Poisson distribution. *Journal of the Royal Statistical
#' Society: Series C (Applied Statistics)*, **54**(1), 127--142.
#' \doi{10.1111/j.1467-9876.2005.00474.x}
#'
#' Sellers, K. F. and Shmueli, G. (2010). A flexible regression model for
#' count data. *The Annals of Applied Statistics*, **4**(2), 943--961.
#' \doi{10.1214/09-AOAS306}
#'
#' @examples
#' # Poisson, over- and under-dispersed, all with rate 2
#' dcomp(0:5, lam = 2, nu = 1)
#' dcomp(0:5, lam = 2, nu = 0.5)
#' dcomp(0:5, lam = 2, nu = 2)
#' # nu = 0, lam < 1: the geometric distribution
#' all.equal(dcomp(0:5, 0.3, 0), dgeom(0:5, 0.7))
#' # the mean instead of the rate
#' dcomp(0:5, mu = 2, nu = 0.5)
#' # Is a truncation immaterial?  The mass above the cut, untruncated
#' pcomp(60, 2, 0.5, lower.tail = FALSE)    # 2e-25: maxTerm = 60 is ample
#' all.equal(dcomp(0:10, 2, 0.5, maxTerm = 60), dcomp(0:10, 2, 0.5))
#' pcomp(100, 10, 0.5, lower.tail = FALSE)  # 0.49: maxTerm = 100 cuts half off
#' c(ecomp(10, 0.5, maxTerm = 100), ecomp(10, 0.5))
#' # Far beyond the range of doubles, with the defaults
#' zcomp(9e7, 5.8, log = TRUE)
#' dcomp(1000, 1000, 1, log = TRUE)
#' dpois(1000, 1000, log = TRUE)
#' pcomp(40, 2, 1, lower.tail = FALSE)
#' ppois(40, 2, lower.tail = FALSE)
#' @useDynLib Tevarin
#' @importFrom Rcpp evalCpp
"_PACKAGE"
