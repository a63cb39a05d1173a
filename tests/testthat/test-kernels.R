# The scalar kernels (factorial, Z, Y, W and the mass on plain doubles) are
# the definition of the direct method: the plain algorithm must give their
# bits, and the vector routines, which share and skip work, must give them
# element by element.  The tests reach the kernels through the test-only
# entry point Tevarin_kernel(which, x, lam, nu, maxTerm), which
# evaluates kernel `which` at every (x, lam, nu) of its recycled arguments.

kernelIds <- c(factorial = 0L, Z = 1L, Y = 2L, W = 3L, dcomp = 4L)
kernel <- function(which, x, lam, nu, maxTerm)
  entry("Tevarin_kernel", kernelIds[[which]], x, lam, nu, maxTerm)

test_that("factorial() is the left-to-right product, exact to 22!, +Inf from 171!", {
  k <- c(-3L, 0:25, 169:172, 2147483647L)
  f <- kernel("factorial", k, 0, 0, 0L)
  expect_true(sameBits(f[k >= 0 & k <= 22], factorial(k[k >= 0 & k <= 22])))
  expect_true(sameBits(f[k < 0], 1))
  expect_true(sameBits(f[k >= 171], rep(Inf, sum(k >= 171))))
  expect_true(is.finite(f[k == 170]))
  expect_true(sameBits(f[k == 23], prod(as.double(1:23))))
})

test_that("the kernels match the plain algorithm and the vector routines", {
  ref <- literal()
  g <- expand.grid(lam = c(0, -0, 0.5, 2, 3, 100, 1e300, Inf, NaN, NA, -1),
                   nu = c(0, 0.5, 1, 1.2, 30, Inf, NaN, NA))
  x <- rep_len(c(-1L, 0L, 1L, 5L, 170L, 171L, 400L), nrow(g))
  valid <- !(g$lam < 0) | is.na(g$lam)
  for (m in c(-5L, 0L, 1L, 17L, 170L, 171L, 400L, 3000L)) {
    for (s in c("Z", "Y", "W")) {
      k <- kernel(s, 0L, g$lam, g$nu, m)
      expect_true(sameBits(k, ref[[paste0("literal", s)]](g$lam, g$nu, m)),
                  label = sprintf("kernel %s against the plain loop at maxTerm %d", s, m))
      expect_true(sameBits(k, entry(paste0("Tevarin_", s), g$lam, g$nu, m)),
                  label = sprintf("kernel %s against Tevarin_%s at maxTerm %d", s, s, m))
    }
    # the mass routines refuse a negative rate
    d <- kernel("dcomp", x, g$lam, g$nu, m)
    expect_true(sameBits(d[valid], ref$literalDcomp(x[valid], g$lam[valid], g$nu[valid], m,
                                                    FALSE)),
                label = sprintf("kernel dcomp against the plain loop at maxTerm %d", m))
    expect_true(sameBits(d[valid], entry("Tevarin_dcomp", x[valid], g$lam[valid],
                                         g$nu[valid], m, FALSE)),
                label = sprintf("kernel dcomp against Tevarin_dcomp at maxTerm %d", m))
  }
})

test_that("the kernel route recycles its arguments and refuses an unknown kernel", {
  expect_true(sameBits(kernel("Z", 0L, c(1, 2, 3), 1, 20L),
                       entry("Tevarin_Z", c(1, 2, 3), c(1, 1, 1), 20L)))
  expect_identical(kernel("dcomp", 0:3, numeric(0), 1, 20L), numeric(0))
  expect_identical(errorMessage(entry("Tevarin_kernel", 5L, 0L, 1, 1, 10L)), "unknown kernel")
})
