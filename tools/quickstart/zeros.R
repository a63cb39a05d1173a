# ship damage incidents by type and period, the 26 cells with incidents
data(ships, package = "MASS")
pos <- subset(ships, incidents > 0)
pos$year <- factor(pos$year)
# counts that are never 0: the zero-truncated model, service months as exposure
trunc <- compreg(incidents ~ type + year + offset(log(service)), data = pos,
                 zero = "truncated", param = "mean")
coef(trunc)
# likelihood-ratio test of nu = 1, the zero-truncated Poisson model
anova(trunc)
