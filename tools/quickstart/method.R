# the mass above 60 is negligible: truncating there changes nothing
pcomp(60, lam = 2, nu = 0.5, lower.tail = FALSE)
all.equal(dcomp(0:10, 2, 0.5, maxTerm = 60), dcomp(0:10, 2, 0.5))
# lam = 10, nu = 0.5 has its mean near 100: maxTerm = 100 cuts the bulk off
pcomp(100, lam = 10, nu = 0.5, lower.tail = FALSE)
c(truncated = ecomp(10, 0.5, maxTerm = 100), untruncated = ecomp(10, 0.5))
