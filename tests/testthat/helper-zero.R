# Shared by the tests of the zero-inflated, zero-truncated and hurdle
# distributions: the two methods (direct with a finite maxTerm, log-space)
# and comparisons of their values.

methodsZI <- list(direct = list(maxTerm = 100L, method = "direct"),
                  logspace = list(maxTerm = Inf, method = "logspace"))
call_ <- function(fun, args, m) do.call(fun, c(args, m))

# Largest elementwise relative error (0 where both are 0 or both -Inf); for
# logarithms, relative to max(1, |b|): a log tail near 0 is the log of a
# tail near 1, which has only absolute digits.
relErr <- function(a, b, floor = .Machine$double.xmin) {
  same <- a == b
  d <- abs(a - b) / pmax(abs(b), floor)
  max(c(0, d[!same]))
}
logErr <- function(a, b) relErr(a, b, 1)
