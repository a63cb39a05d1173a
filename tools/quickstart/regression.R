# days absent from school of 146 children: mean 16.5, variance 264
data(quine, package = "MASS")
fit <- compreg(Days ~ Eth + Sex + Age + Lrn, data = quine)
summary(fit)
# the same model by Poisson and negative binomial regression
pois <- glm(Days ~ Eth + Sex + Age + Lrn, family = poisson, data = quine)
nb <- MASS::glm.nb(Days ~ Eth + Sex + Age + Lrn, data = quine)
AIC(pois, nb, fit)
# likelihood-ratio test of nu = 1, the Poisson model
anova(fit)
# mean days absent with 95% confidence intervals
new <- data.frame(Eth = c("A", "N"), Sex = "M", Age = "F2", Lrn = "AL")
predict(fit, new, type = "response", interval = "confidence")
# the mean parameterisation: log E[Y] = X beta, coefficients as in glm.nb
fitMean <- compreg(Days ~ Eth + Sex + Age + Lrn, data = quine, param = "mean")
cbind(CMP = coef(fitMean)[1:7], NB = coef(nb))
# a hanging rootogram and a Q-Q plot of randomised quantile residuals
set.seed(1)
plot(fit)
