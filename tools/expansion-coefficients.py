# The coefficients l1 ... l6 of the asymptotic expansion of log Z used by
# src/logspace-expansion.cpp, derived with sympy:
#   log Z = nu mu - (nu - 1) / 2 log(2 pi mu) - log(nu) / 2 + L(eps),
#   L = l1 eps + ... + l6 eps^6,  eps = 1 / (nu mu).
# Z is the integral of the term function exp(nu (x log mu - lgamma(x + 1)))
# up to exponentially small terms (Poisson summation); the integral is taken
# by Laplace's method about x0 = mu - 1/2, with Stirling's series of
# lgamma and its derivatives at x0 + 1 = mu + 1/2 expanded in h = 1 / mu,
# the Gaussian moments E s^(2n) = (2n - 1)!! and the log of the result
# expanded in r = sqrt(h).  Its first two coefficients reproduce those of
# log(1 + c1 eps + c2 eps^2), c1 = (nu^2 - 1) / 24,
# c2 = (nu^2 - 1)(nu^2 + 23) / 1152.
#   python3 tools/expansion-coefficients.py     (about 20 s)
import sympy as sp
from sympy import Rational as R

h, r, s, z = sp.symbols('h r s z', positive=True)
nu = sp.symbols('nu', positive=True)
ORDER = 6
KB = ORDER + 2  # terms of Stirling's series
MAXR = 2 * ORDER

# lgamma(z) = (z - 1/2) log z - z + log(2 pi) / 2 + Gs(z)
Gs = sum(sp.bernoulli(2 * k) / (2 * k * (2 * k - 1) * z**(2 * k - 1)) for k in range(1, KB + 1))
z0 = (1 + h / 2) / h


def series_h(e, n):
    return sp.series(e, h, 0, n + 1).removeO()


def to_r(e):
    return sp.expand(e.subs(h, r**2))


def truncate_r(e):
    e = sp.expand(e)
    return sum(e.coeff(r, i) * r**i for i in range(0, MAXR + 1))


# g(x) = x log mu - lgamma(x + 1); its derivatives at x0: g1 = log mu - psi(z0)
# (the logs cancel: log z0 = log mu + log(1 + h/2)), g_k = -psi^(k-1)(z0)
psiLessLog = -1 / (2 * z) + sp.diff(Gs, z)
NK = MAXR + 2
g = {1: series_h(-sp.log(1 + h / 2) - psiLessLog.subs(z, z0), ORDER + 2)}
for k in range(2, NK + 1):
    g[k] = series_h(-sp.diff(sp.log(z) + psiLessLog, z, k - 1).subs(z, z0), ORDER + k)
# nu g(x0) = nu mu - nu / 2 log(2 pi mu) + nu R0
R0 = sp.expand(series_h(-(1 / h) * sp.log(1 + h / 2) + R(1, 2) - Gs.subs(z, z0), ORDER))
# the Gaussian scale sigma = (nu psi'(z0))^(-1/2) = r^-1 nu^-1/2 (mu psi'(z0))^(-1/2)
muPsi1 = sp.expand(series_h(-g[2] / h, ORDER))
sigmaFactor = sp.expand(series_h(muPsi1**R(-1, 2), ORDER))
# the exponent beyond the Gaussian, in s = y / sigma
P = 0
for k in [1] + list(range(3, NK + 1)):
    c = nu * g[k] * sigmaFactor**k / sp.factorial(k)
    c = sp.expand(to_r(c) * r**(-k) * nu**(-R(k, 2)))
    P += sp.expand(sp.series(c, r, 0, MAXR + 1).removeO()) * s**k
P = sp.expand(P)
E = 1
Pn = 1
for n in range(1, MAXR + 1):
    Pn = truncate_r(Pn * P)
    E += Pn / sp.factorial(n)
EE = 0
for (deg,), coeff in sp.Poly(sp.expand(E), s).terms():
    if deg % 2 == 0:
        EE += coeff * (sp.factorial2(deg - 1) if deg > 0 else 1)
logE = sp.expand(sp.series(sp.log(sp.expand(EE)), r, 0, MAXR + 1).removeO())
logMuPsi1 = sp.series(sp.log(to_r(muPsi1)), r, 0, MAXR + 1).removeO()
logA = truncate_r(nu * to_r(R0) - R(1, 2) * logMuPsi1 + logE)
for k in range(1, ORDER + 1):
    assert sp.simplify(logA.coeff(r, 2 * k - 1)) == 0
    print('l%d =' % k, sp.factor(sp.simplify(logA.coeff(r, 2 * k) * nu**k)))
