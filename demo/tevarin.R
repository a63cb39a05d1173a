# A short tour of Tevarin: the series Z, Y and W, and what they say about
# the Conway-Maxwell-Poisson distribution.
library(Tevarin)

cat("Tevarin", format(utils::packageVersion("Tevarin")), "\n\n")

grid <- expand.grid(lam = c(0.5, 2, 8), nu = c(0.5, 1, 2))
m <- 100L
z <- zcomp(grid$lam, grid$nu, m)
series <- data.frame(
  lam = grid$lam,
  nu = grid$nu,
  Z = signif(z, 7),
  mean = signif(ycomp(grid$lam, grid$nu, m) / z, 7),
  mean.logfact = signif(wcomp(grid$lam, grid$nu, m) / z, 7)
)
cat("Series summed to maxTerm =", m, "(mean = Y/Z, mean.logfact = W/Z):\n")
print(series, row.names = FALSE)
cat("\nAt nu = 1 the distribution is Poisson: Z = exp(lam) and the mean is lam.\n")
