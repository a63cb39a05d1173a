# A short tour of Tevarin.  The distribution: the series Z, Y and W, the mass
# and distribution functions of an over-, an equi- and an under-dispersed
# case with the same mean, and a sample from rcomp() beside the masses it was
# drawn from.  The regression: a CMP fit to the over-dispersed school
# absences of MASS::quine beside the Poisson and negative binomial fits.
# Writes the figures tevarin-demo.png and tevarin-fit.png into the working
# directory.  Last, a mixed model with a random intercept per patient on the
# seizure counts of MASS::epil.
library(Tevarin)

cat("Tevarin", format(utils::packageVersion("Tevarin")), "from",
    dirname(find.package("Tevarin")), "\n\n")

# Both figures are 800 x 500 pixels.
openPng <- function(file) {
  if (capabilities("cairo")) {
    grDevices::png(file, width = 800, height = 500, type = "cairo", pointsize = 14)
  } else {
    grDevices::png(file, width = 800, height = 500, pointsize = 14)
  }
}

target <- 4         # the mean shared by the three cases
nus <- c(0.5, 1, 2)

# Every call below has the defaults: the untruncated distribution.  The
# rates whose mean is 4: lamcomp() solves ecomp(lam, nu) = 4 for lam.
lams <- lamcomp(target, nus)
means <- ecomp(lams, nus)
variances <- vcomp(lams, nus)

cat("1. The series Z, Y and W at the rates lamcomp(", target, ", nu) whose mean\n",
    "   Y/Z is ", target, ", and the variance vcomp()\n\n", sep = "")
series <- data.frame(
  nu = nus,
  lam = signif(lams, 7),
  Z = signif(zcomp(lams, nus), 7),
  Y = signif(ycomp(lams, nus), 7),
  W = signif(wcomp(lams, nus), 7),
  "mean Y/Z" = signif(means, 7),
  variance = signif(variances, 5),
  check.names = FALSE
)
print(series, row.names = FALSE)
ratios <- sprintf("%.3f at nu = %g", variances / means, nus)
cat("\n   variance/mean: ", paste(ratios, collapse = ", "), ";\n",
    "   above 1 is over-dispersed, 1 is Poisson, below 1 is under-dispersed.\n\n",
    sep = "")

cat("2. Mass function dcomp() and distribution function pcomp() at those rates\n\n")
x <- 0:12
pmfcdf <- data.frame(x = x)
for (i in seq_along(nus)) {
  pmfcdf[[sprintf("d(nu=%g)", nus[i])]] <- sprintf("%.5f", dcomp(x, lams[i], nus[i]))
  pmfcdf[[sprintf("p(nu=%g)", nus[i])]] <- sprintf("%.5f", pcomp(x, lams[i], nus[i]))
}
print(pmfcdf, row.names = FALSE, right = TRUE)

# The sample: the over-dispersed case, whose tail is the longest.
seed <- 2026L
n <- 10000L
pick <- 1L
set.seed(seed)
draws <- rcomp(n, lams[pick], nus[pick])
shown <- 0:14
observed <- tabulate(draws + 1L, nbins = length(shown))   # counts above 14 left out
probs <- dcomp(shown, lams[pick], nus[pick])

cat(sprintf("\n3. %s draws of rcomp(n, lam = %.6g, nu = %g) after set.seed(%d)\n\n",
            format(n, big.mark = ","), lams[pick], nus[pick], seed))
drawn <- data.frame(
  x = c(as.character(shown), paste0(">", max(shown))),
  observed = c(observed, sum(draws > max(shown))),
  frequency = sprintf("%.4f", c(observed, sum(draws > max(shown))) / n),
  dcomp = sprintf("%.4f", c(probs, pcomp(max(shown), lams[pick], nus[pick],
                                         lower.tail = FALSE)))
)
print(drawn, row.names = FALSE, right = TRUE)
cat(sprintf("   (the last row's probability is pcomp(%d, lam, nu, lower.tail = FALSE))\n", max(shown)))
cat(sprintf("\n   sample mean %.3f, variance %.3f; the distribution's %.3f and %.3f\n\n",
            mean(draws), stats::var(draws), means[pick], variances[pick]))

# mu = takes the mean in place of the rate, and rcomp() recycles its
# parameters as rpois() does: here one draw at each of the three dispersions
# in turn, all with mean 4.
set.seed(seed)
cat("   rcomp(12, mu = 4, nu = c(0.5, 1, 2)), a pair per draw:\n  ",
    rcomp(12, mu = target, nu = nus), "\n\n")

# The first figure: the three mass functions on the left, the sample's
# relative frequencies with the masses over them on the right.
file <- "tevarin-demo.png"
openPng(file)
op <- graphics::par(mfrow = c(1, 2), mar = c(4, 4.6, 3, 0.6), mgp = c(2.4, 0.7, 0),
                    las = 1)

cols <- c("#D55E00", "#000000", "#0072B2")
marks <- c(15, 16, 17)
masses <- vapply(seq_along(nus), function(i) dcomp(shown, lams[i], nus[i]),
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
cat("Figure written to", normalizePath(file), "\n\n")

# The regression.  MASS is a recommended package, part of every standard R
# installation, but a minimal one may lack it.
if (!requireNamespace("MASS", quietly = TRUE)) {
  cat("4. The regression part of the tour needs the recommended package MASS,\n",
      "   which is not installed: install.packages(\"MASS\") and run the tour again.\n",
      sep = "")
} else {
  quine <- MASS::quine
  form <- Days ~ Eth + Sex + Age + Lrn
  cat("4. Days absent from school (MASS::quine, 146 children): ", deparse(form), "\n",
      "   mean ", sprintf("%.1f", mean(quine$Days)), ", variance ",
      sprintf("%.1f", stats::var(quine$Days)), ": strongly over-dispersed.\n\n", sep = "")
  fits <- list(
    CMP = compreg(form, data = quine),
    Poisson = stats::glm(form, family = stats::poisson, data = quine),
    "negative binomial" = MASS::glm.nb(form, data = quine)
  )
  cmp <- fits$CMP
  aics <- vapply(fits, stats::AIC, numeric(1))
  comparison <- data.frame(
    model = c("compreg()", "glm(family = poisson)", "MASS::glm.nb()"),
    parameters = vapply(fits, function(f) attr(stats::logLik(f), "df"), numeric(1)),
    logLik = sprintf("%.2f", vapply(fits, function(f) as.numeric(stats::logLik(f)),
                                    numeric(1))),
    AIC = sprintf("%.2f", aics),
    check.names = FALSE
  )
  print(comparison, row.names = FALSE, right = FALSE)
  nuHat <- stats::predict(cmp, newdata = quine[1L, ], type = "nu")
  nuCi <- exp(stats::confint(cmp)["nu:(Intercept)", ])
  cat(sprintf("\n   nu = %.4f (95%% Wald interval %.4f to %.4f); anova(fit) tests nu = 1:\n\n",
              nuHat, nuCi[1L], nuCi[2L]))
  print(stats::anova(cmp))

  # Expected frequencies of each count: the sum over the children of each
  # model's fitted probability of that count.
  k <- 0:max(quine$Days)
  expectedBy <- list(
    CMP = function(j) sum(dcomp(j, cmp$lambda, cmp$nu)),
    Poisson = function(j) sum(stats::dpois(j, stats::fitted(fits$Poisson))),
    "negative binomial" = function(j)
      sum(stats::dnbinom(j, size = fits[["negative binomial"]]$theta,
                         mu = stats::fitted(fits[["negative binomial"]])))
  )
  observedFreq <- tabulate(quine$Days + 1L, nbins = length(k))
  roots <- lapply(expectedBy, function(f) {
    top <- sqrt(vapply(k, f, numeric(1)))
    list(top = top, bottom = top - sqrt(observedFreq))
  })
  ylim <- range(0, unlist(roots))

  # The second figure: one hanging rootogram per model, on a common scale.
  # Each bar is the square root of an observed frequency, hung from the
  # curve of the square roots of the expected ones: a good fit leaves the
  # bars' lower ends near 0.
  file <- "tevarin-fit.png"
  openPng(file)
  op <- graphics::par(mfrow = c(1, 3), cex = 0.95, mar = c(4, 3.8, 3.4, 0.5),
                      oma = c(0, 0, 1.4, 0), mgp = c(2.3, 0.7, 0), las = 1)
  labels <- c(CMP = "CMP: compreg()", Poisson = "Poisson: glm()",
              "negative binomial" = "Neg. binomial: glm.nb()")
  for (name in names(fits)) {
    r <- roots[[name]]
    graphics::plot(range(k) + c(-0.5, 0.5), ylim, type = "n", xlab = "days absent",
                   ylab = "sqrt(frequency)")
    graphics::title(main = labels[[name]], line = 1.7, cex.main = 1)
    graphics::mtext(sprintf("AIC %.1f", aics[[name]]), side = 3, line = 0.4, cex = 0.95,
                    font = if (aics[[name]] == min(aics)) 2 else 1)
    graphics::rect(k - 0.5, r$bottom, k + 0.5, r$top, col = "grey75", border = "grey45",
                   lwd = 0.5)
    graphics::abline(h = 0, lty = 2)
    graphics::lines(k, r$top, lwd = 2, col = "#D55E00")
    if (name == "CMP")
      graphics::legend("topright", bty = "n", cex = 0.85,
                       legend = c("expected", "observed"), col = c("#D55E00", NA),
                       lwd = c(2, NA), fill = c(NA, "grey75"), border = c(NA, "grey45"))
  }
  graphics::mtext("Hanging rootograms: school absences (MASS::quine)", side = 3,
                  outer = TRUE, font = 2, line = 0.1)
  graphics::par(op)
  invisible(grDevices::dev.off())
  cat("\nFigure written to", normalizePath(file), "\n")
}

# A mixed model: the epileptic seizures of MASS::epil, four two-week counts
# for each of 59 patients, with a random intercept per patient that carries
# what the covariates leave of a patient's own level.
if (requireNamespace("MASS", quietly = TRUE)) {
  epil <- MASS::epil
  cat("\n5. Seizure counts by patient (MASS::epil): a random intercept per subject\n\n")
  time <- system.time(
    mixed <- compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = epil)
  )[["elapsed"]]
  print(summary(mixed))
  cat(sprintf("\n   fitted in %.2f s by the Laplace approximation; the likelihood-ratio\n",
              time),
      "   test of the patients' variance against the fit without it:\n\n", sep = "")
  print(anova(mixed))
}
