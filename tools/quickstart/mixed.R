# seizure counts of 59 epileptics at four visits: a random intercept per patient
data(epil, package = "MASS")
fit <- compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = epil)
summary(fit)
# conditional modes of the first patients, on the log lam scale
head(ranef(fit)$subject, 3)
# the same model by adaptive Gauss-Hermite quadrature with 25 nodes
logLik(compreg(y ~ trt + lbase + lage + V4 + (1 | subject), data = epil, nAGQ = 25))
# the patients' variance against the fit without it
anova(compreg(y ~ trt + lbase + lage + V4, data = epil), fit)
