# Prints the constants of src/logspace-stirling.cpp, logspace-quadrature.cpp
# and logspace-tails.cpp, computed with 256-bit
# arithmetic (Rmpfr): the Stirling error of n = 1 ... 15,
#   stirlerr(n) = log(n!) - (n log n - n + log(2 pi n) / 2),
# and the nodes and weights of the Gauss-Hermite rules (weight exp(-x^2))
# of the sizes below: the positive roots of the Hermite polynomial H_n,
# found by Newton's method from the asymptotic starting values, with the
# weights 2^(n-1) n! sqrt(pi) / (n^2 H_(n-1)(x)^2).
#   Rscript tools/logspace-constants.R
suppressPackageStartupMessages(library(Rmpfr))
bits <- 256
fmt <- function(v) sprintf("%.17g", as.numeric(v))

n <- mpfr(1:15, bits)
s <- lgamma(n + 1) - (n * log(n) - n + log(2 * Const("pi", bits) * n) / 2)
cat("// stirlerr(n), n = 0 ... 15 (n = 0 unused)\n")
cat(paste0("  ", c("0.0", fmt(s)), ",", collapse = "\n"), "\n")

hermite <- function(x, n) {  # H_n(x) and H_(n-1)(x), physicists' polynomials
  h0 <- mpfr(1, bits); h1 <- 2 * x
  if (n == 1) return(list(h1, h0))
  for (k in 1:(n - 1)) { h2 <- 2 * x * h1 - 2 * k * h0; h0 <- h1; h1 <- h2 }
  list(h1, h0)
}
for (size in c(24L, 40L)) {
  m <- size %/% 2
  # starting values from the eigenvalues of the Jacobi matrix, in doubles
  J <- matrix(0, size, size)
  for (i in 1:(size - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i / 2)
  x0 <- sort(eigen(J, symmetric = TRUE, only.values = TRUE)$values)
  x0 <- x0[x0 > 0]
  x <- mpfr(x0, bits)
  for (it in 1:30) {
    h <- hermite(x, size)
    d <- 2 * size * h[[2]]        # H_n' = 2 n H_(n-1)
    x <- x - h[[1]] / d
  }
  h <- hermite(x, size)
  w <- 2^(size - 1) * factorial(mpfr(size, bits)) * sqrt(Const("pi", bits)) /
       (size^2 * h[[2]]^2)
  cat(sprintf("// Gauss-Hermite, %d nodes: positive nodes and their weights\n", size))
  cat(paste0("  ", fmt(x), ",", collapse = "\n"), "\n")
  cat(paste0("  ", fmt(w), ",", collapse = "\n"), "\n")
  cat("// check: sum of weights - sqrt(pi) =", fmt(2 * sum(w) - sqrt(Const("pi", bits))), "\n")
}

# The Gauss-Legendre rule with 16 nodes on [-1, 1]: the positive roots of
# the Legendre polynomial P_16 by Newton's method, with the weights
# 2 / ((1 - x^2) P_16'(x)^2).
legendre <- function(x, n) {  # P_n(x) and P_(n-1)(x)
  p0 <- mpfr(1, bits); p1 <- x
  for (k in 1:(n - 1)) { p2 <- ((2 * k + 1) * x * p1 - k * p0) / (k + 1); p0 <- p1; p1 <- p2 }
  list(p1, p0)
}
size <- 16L
x <- mpfr(cos(pi * ((size:1) - 0.25) / (size + 0.5)), bits)
x <- x[x > 0]
for (it in 1:30) {
  p <- legendre(x, size)
  d <- size * (x * p[[1]] - p[[2]]) / (x^2 - 1)
  x <- x - p[[1]] / d
}
p <- legendre(x, size)
d <- size * (x * p[[1]] - p[[2]]) / (x^2 - 1)
w <- 2 / ((1 - x^2) * d^2)
cat("// Gauss-Legendre, 16 nodes: positive nodes and their weights\n")
cat(paste0("  ", fmt(x), ",", collapse = "\n"), "\n")
cat(paste0("  ", fmt(w), ",", collapse = "\n"), "\n")
cat("// check: sum of weights - 2 =", fmt(2 * sum(w) - 2), "\n")
