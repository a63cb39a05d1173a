# Recovering a known truth: Wald intervals of the fixed effects of a CMP
# random-intercept model over many simulated data sets.  Slow: runs under
# NOT_CRAN only.

test_that("95% Wald intervals of the fixed effects cover at their nominal rate", {
  skip_on_cran()
  skip_if_not(mixedAvailable(), "compreg() does not fit random-effect terms yet")
  # (the rate form: its fits are the quicker ones, and the mean form's
  # intervals come from the same Hessian code)
  truth <- list(rate = c("(Intercept)" = 0.6, x = 0.3))
  nu <- 0.6
  sigma <- 0.4
  reps <- 200L
  # the acceptance band of the binomial count at the 0.999 level, per coefficient
  band <- qbinom(c(0.0005, 0.9995), reps, 0.95)
  for (param in names(truth)) {
    beta <- truth[[param]]
    set.seed(if (param == "rate") 301 else 302)
    hits <- matrix(NA, reps, length(beta), dimnames = list(NULL, names(beta)))
    converged <- logical(reps)
    for (r in seq_len(reps)) {
      d <- data.frame(x = runif(320, -1, 1), g = factor(rep(seq_len(40), each = 8)))
      X <- model.matrix(~ x, d)
      d$y <- refSimulateMixed(X, d$g, beta, sigma, nu, param)
      fit <- compreg(y ~ x + (1 | g), data = d, param = param)
      converged[r] <- isTRUE(fit$converged)
      est <- coef(fit)[names(beta)]
      se <- sqrt(diag(vcov(fit))[names(beta)])
      hits[r, ] <- abs(est - beta) <= qnorm(0.975) * se
    }
    expect_true(all(converged), label = paste(param, "form: every replicate converged"))
    covered <- colSums(hits)
    for (k in names(beta)) {
      expect_gte(covered[[k]], band[1], label = sprintf("%s form, %s covered", param, k))
      expect_lte(covered[[k]], band[2], label = sprintf("%s form, %s covered", param, k))
    }
  }
})
