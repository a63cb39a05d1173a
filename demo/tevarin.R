# A short tour of Tevarin: the series Z, Y and W, the mass and distribution
# functions of an over-, an equi- and an under-dispersed case with the same
# mean, and a sample from rcomp() beside the masses it was drawn from.
# Writes the figure tevarin-demo.png into the working directory.
library(Tevarin)

m <- 100L           # maxTerm for every call below
target <- 4         # the mean shared by the three cases
nus <- c(0.5, 1, 2)

cat("Tevarin", format(utils::packageVersion("Tevarin")), "\n\n")

# The rate at which the mean Y/Z is 4.  The mean grows with the rate, and at
# lam = 50 it is above 4 for each of the three dispersions.
meanAt <- function(lam, nu) ycomp(lam, nu, m) / zcomp(lam, nu, m)
lams <- vapply(nus, function(nu) {
  uniroot(function(lam) meanAt(lam, nu) - target, c(1e-3, 50), tol = 1e-12)$root
}, numeric(1))

# Mean and variance from the masses at 0 ... maxTerm.
support <- 0:m
moments <- t(vapply(seq_along(nus), function(i) {
  p <- dcomp(support, lams[i], nus[i], m)
  mu <- sum(support * p)
  c(mean = mu, var = sum((support - mu)^2 * p))
}, numeric(2)))

cat("1. The series at maxTerm = ", m, ", at the rates (found with uniroot())\n",
    "   where the mean Y/Z is ", target, ".  P(X=maxTerm), the last term of Z\n",
    "   relative to Z, is far below 1e-16: maxTerm is ample.\n\n", sep = "")
series <- data.frame(
  nu = nus,
  lam = signif(lams, 7),
  Z = signif(zcomp(lams, nus, m), 7),
  Y = signif(ycomp(lams, nus, m), 7),
  W = signif(wcomp(lams, nus, m), 7),
  "mean Y/Z" = signif(moments[, "mean"], 7),
  variance = signif(moments[, "var"], 5),
  "P(X=maxTerm)" = signif(dcomp(m, lams, nus, m), 3),
  check.names = FALSE
)
print(series, row.names = FALSE)
ratios <- sprintf("%.3f at nu = %g", moments[, "var"] / moments[, "mean"], nus)
cat("\n   variance/mean: ", paste(ratios, collapse = ", "), ";\n",
    "   above 1 is over-dispersed, 1 is Poisson, below 1 is under-dispersed.\n\n",
    sep = "")

cat("2. Mass function dcomp() and distribution function pcomp() at those rates\n\n")
x <- 0:12
pmfcdf <- data.frame(x = x)
for (i in seq_along(nus)) {
  pmfcdf[[sprintf("d(nu=%g)", nus[i])]] <- sprintf("%.5f", dcomp(x, lams[i], nus[i], m))
  pmfcdf[[sprintf("p(nu=%g)", nus[i])]] <- sprintf("%.5f", pcomp(x, lams[i], nus[i], m))
}
print(pmfcdf, row.names = FALSE, right = TRUE)

# The sample: the over-dispersed case, whose tail is the longest.
seed <- 2026L
n <- 10000L
pick <- 1L
set.seed(seed)
draws <- rcomp(n, lams[pick], nus[pick], m)
shown <- 0:14
observed <- tabulate(draws + 1L, nbins = length(shown))   # counts above 14 left out
probs <- dcomp(shown, lams[pick], nus[pick], m)

cat(sprintf("\n3. %s draws of rcomp(n, lam = %.6g, nu = %g) after set.seed(%d)\n\n",
            format(n, big.mark = ","), lams[pick], nus[pick], seed))
drawn <- data.frame(
  x = c(as.character(shown), paste0(">", max(shown))),
  observed = c(observed, sum(draws > max(shown))),
  frequency = sprintf("%.4f", c(observed, sum(draws > max(shown))) / n),
  dcomp = sprintf("%.4f", c(probs, pcomp(max(shown), lams[pick], nus[pick], m,
                                         lower.tail = FALSE)))
)
print(drawn, row.names = FALSE, right = TRUE)
cat(sprintf("   (the last row's probability is pcomp(%d, lam, nu, lower.tail = FALSE))\n", max(shown)))
cat(sprintf("\n   sample mean %.3f, variance %.3f; the distribution's %.3f and %.3f\n\n",
            mean(draws), stats::var(draws), moments[pick, "mean"], moments[pick, "var"]))

# Without maxTerm every function gives the untruncated distribution (the
# log-space method); mu = takes the mean instead of the rate.
cat("4. The defaults: no truncation index, the distribution itself\n\n")
cat(sprintf("   lamcomp(%g, nu), the rates of the mean %g: %s (uniroot above: %s)\n",
            target, target, paste(sprintf("%.6g", lamcomp(target, nus)), collapse = ", "),
            paste(sprintf("%.6g", lams), collapse = ", ")))
cat(sprintf("   qcomp(0.99, 95, 1) = %g, as qpois(0.99, 95) = %g\n", qcomp(0.99, 95, 1),
            qpois(0.99, 95)))
set.seed(seed)
cat("   rcomp(9, mu = 4, nu = c(0.5, 1, 2)), a pair per draw:",
    rcomp(9, mu = target, nu = nus), "\n\n")

# The figure, 800 x 500 pixels: the three mass functions on the left, the
# sample's relative frequencies with the masses over them on the right.
file <- "tevarin-demo.png"
if (capabilities("cairo")) {
  grDevices::png(file, width = 800, height = 500, type = "cairo", pointsize = 14)
} else {
  grDevices::png(file, width = 800, height = 500, pointsize = 14)
}
op <- graphics::par(mfrow = c(1, 2), mar = c(4, 4.6, 3, 0.6), mgp = c(2.4, 0.7, 0),
                    las = 1)

cols <- c("#D55E00", "#000000", "#0072B2")
marks <- c(15, 16, 17)
masses <- vapply(seq_along(nus), function(i) dcomp(shown, lams[i], nus[i], m),
                 numeric(length(shown)))
graphics::matplot(shown, masses, type = "b", lty = 1, lwd = 2, pch = marks, col = cols,
                  ylim = c(0, max(masses) * 1.15), xlab = "count x", ylab = "",
                  main = sprintf("Mass functions with mean %g", target))
graphics::title(ylab = "P(X = x)", line = 3.3)
graphics::legend("topright", bty = "n", col = cols, lwd = 2, pch = marks,
                 legend = sprintf("nu = %g, lam = %.3f", nus, lams))

freq <- observed / n
mids <- graphics::barplot(freq, names.arg = shown, col = "grey80", border = "grey50",
                          ylim = c(0, max(freq, probs) * 1.35), xlab = "count x",
                          main = sprintf("%s draws from rcomp()", format(n, big.mark = ",")))
graphics::title(ylab = "relative frequency", line = 3.3)
graphics::points(mids, probs, type = "b", pch = marks[pick], col = cols[pick], lwd = 2)
graphics::legend("topright", bty = "n",
                 legend = c("observed frequency",
                            sprintf("dcomp(), nu = %g, lam = %.3f", nus[pick], lams[pick])),
                 fill = c("grey80", NA), border = c("grey50", NA),
                 col = c(NA, cols[pick]), pch = c(NA, marks[pick]), lwd = c(NA, 2))

graphics::par(op)
invisible(grDevices::dev.off())
cat("Figure written to", normalizePath(file), "\n")
