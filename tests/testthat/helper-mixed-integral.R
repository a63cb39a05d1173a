# Independent references for the random-intercept CMP model: the marginal
# log-likelihood of each group by integrate() over its random effect, and a
# Laplace approximation from optimize() and a finite-difference curvature,
# both from nothing but dcomp() (the package's mass function, tested on
# its own against Rmpfr and dpois) and dnorm().

# The log of one group's integrand at the random effects `b` (a vector).
# With `zprob`, the rows' probabilities of a structural zero, the density
# is the zero-inflated one.
groupIntegrand <- function(b, y, eta0, nu, w, sd, param, zprob = NULL) {
  vapply(b, function(bb) {
    e <- eta0 + bb
    lp <- if (!is.null(zprob)) {
            if (param == "rate") dzicomp(y, lam = exp(e), nu = nu, zprob = zprob, log = TRUE)
            else dzicomp(y, mu = exp(e), nu = nu, zprob = zprob, log = TRUE)
          } else if (param == "rate") dcomp(y, lam = exp(e), nu = nu, log = TRUE)
          else dcomp(y, mu = exp(e), nu = nu, log = TRUE)
    sum(w * lp) + dnorm(bb, 0, sd, log = TRUE)
  }, 0)
}

# The sum over the groups of `logIntegral(g, top, sd)`, g the log of the
# group's integrand and top its maximum (found by optimize()).
overGroups <- function(y, eta0, nu, w, group, sd, param, logIntegral, zprob = NULL) {
  group <- as.factor(group)
  nu <- rep_len(nu, length(y))
  total <- 0
  for (j in levels(group)) {
    i <- group == j
    if (!any(w[i] > 0)) next
    g <- function(b) groupIntegrand(b, y[i], eta0[i], nu[i], w[i], sd, param, zprob[i])
    top <- optimize(g, c(-8, 8) * max(sd, 0.1), maximum = TRUE, tol = 1e-12)
    total <- total + logIntegral(g, top, sd)
  }
  total
}

# The marginal log-likelihood of the random-intercept model with standard
# deviation `sd`: the sum over the groups of the log of the integral of
# exp(integrand), each taken about its own maximum so that the integrand is
# of order 1 there.
integralLoglik <- function(y, eta0, nu, w, group, sd, param, zprob = NULL) {
  overGroups(y, eta0, nu, w, group, sd, param, zprob = zprob, function(g, top, sd) {
    at <- top$maximum
    I <- integrate(function(b) exp(g(b) - top$objective), at - 12 * sd, at + 12 * sd,
                   rel.tol = 1e-11, subdivisions = 500L)$value
    top$objective + log(I)
  })
}

# The Laplace approximation of the same: each group's log integrand at its
# maximum plus log(sqrt(2 pi) / sqrt(curvature)), the curvature by a
# central second difference.
laplaceLoglik <- function(y, eta0, nu, w, group, sd, param, zprob = NULL) {
  overGroups(y, eta0, nu, w, group, sd, param, zprob = zprob, function(g, top, sd) {
    h <- 1e-4 * sd
    curv <- -(g(top$maximum + h) - 2 * top$objective + g(top$maximum - h)) / h^2
    top$objective + 0.5 * log(2 * pi / curv)
  })
}

# The same for a fitted random-intercept compreg model at its estimates,
# or at `shift` added to c(coefficients, log sd).
mixedReference <- function(fit, reference = integralLoglik, shift = 0) {
  p <- fit$rank[["lambda"]]
  par <- c(fit$coefficients, log(fit$theta[[1L]])) + shift
  X <- model.matrix(fit$terms$lambda, fit$model)
  G <- model.matrix(fit$terms$nu, fit$model)
  eta0 <- fit$offset + drop(X %*% par[seq_len(p)])
  nu <- exp(drop(G %*% par[p + seq_len(ncol(G))]))
  group <- fit$reTrms$flist[[1L]]
  zprob <- NULL
  if ("zero" %in% names(fit$rank)) {
    Z <- model.matrix(fit$terms$zero, fit$model)
    zprob <- plogis(drop(Z %*% par[p + ncol(G) + seq_len(ncol(Z))]))
  }
  reference(unname(fit$y), eta0, nu, unname(fit$prior.weights), group,
            exp(par[[length(par)]]), fit$param, zprob)
}
