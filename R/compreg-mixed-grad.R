# Exact gradients of the marginal log-likelihood of one scalar grouping
# factor, by (beta, gamma, log sigma) (gamma the coefficients of log nu).
#
# At the modes, with h_j = sigma^2 S_j + 1 (S_j the sum of the group's
# W = w Var Y) and g_j = sigma sum_i s_i - u_j the score of u_j, the modes
# move with a parameter psi by du_j = (d g_j / d psi) / ho_j (ho_j the
# observed curvature of f in u_j: h_j itself in the rate form), and
#   dh_j = sigma^2 sum_i (D_i deta_i + E_i dnu_i)  (+ 2 sigma^2 S_j for log sigma),
# deta_i the total change of the row's log rate (the modes' move
# included), D = dW / deta = w times the third central moment of Y and
# E = dW / dnu (in the mean form W = w mu^2 / Var Y, at fixed mu).  Those
# come from central differences of the variance in log lam (log mu) and in
# nu: all of the third order that the moments give, with an error of order
# delta^2, far below the fit's tolerances.
#
# The Laplace approximation f(u*) - sum_j log(h_j) / 2 then has the
# gradient of f at fixed u (u* being its maximum) less sum_j dh_j / (2 h_j).
# The quadrature sum, log L_j = -log(h_j) / 2 + log sum_k exp(c_jk) with
# c_jk = log w_k + x_k^2 / 2 + F_j(z_jk) at the nodes z_jk = u_j + x_k / sqrt(h_j),
# adds for each node, in the weights pi_jk = softmax_k(c_jk), the change of
# F_j at fixed z and F_j'(z) dz, dz = du_j - x_k h_j^(-3/2) dh_j / 2.

# The moves of the modes and curvatures (nl x P matrices DU and DH) and the
# rows' D and E at the modes `m`; NULL where the variances cannot be summed.
modeDerivatives <- function(d, m, theta, delta = 1e-5) {
  g <- d$re$group
  nl <- d$re$nl[[1L]]
  sig <- theta[[1L]]
  rows <- m$rows
  nu <- m$nu
  w <- d$w
  V <- rows$var
  if (d$param == "rate") {
    lam <- exp(rows$loglam)
    varRate <- function(l, v) tryCatch(cmpMoments(l, v, d$maxTerm)$var, error = function(e) NULL)
    vr <- list(varRate(lam * exp(delta), nu), varRate(lam * exp(-delta), nu),
               varRate(lam, nu * (1 + delta)), varRate(lam, nu * (1 - delta)))
    if (any(vapply(vr, is.null, NA))) return(NULL)
    D <- w * (vr[[1L]] - vr[[2L]]) / (2 * delta)
    E <- ifelse(nu > 0, w * (vr[[3L]] - vr[[4L]]) / (2 * nu * delta), 0)
    O <- rows$W
    Q <- w * rows$mom$covLogFact
  } else {
    # the variance at the same mean and nearby means or dispersions, the
    # rates solved from the mode's
    mu <- exp(rows$eta)
    varMean <- function(e, v) {
      sol <- rateForMean(exp(e), v, d$maxTerm, rows$loglam + rows$he * (e - rows$eta))
      if (is.null(sol)) NULL else sol$mom$var
    }
    vr <- list(varMean(rows$eta + delta, nu), varMean(rows$eta - delta, nu),
               varMean(rows$eta, nu * (1 + delta)), varMean(rows$eta, nu * (1 - delta)))
    if (any(vapply(vr, is.null, NA))) return(NULL)
    Ve <- (vr[[1L]] - vr[[2L]]) / (2 * delta)
    Vn <- ifelse(nu > 0, (vr[[3L]] - vr[[4L]]) / (2 * nu * delta), 0)
    r <- d$y - mu
    # W = w mu^2 / V, and the observed derivatives of the score
    # s = w (y - mu) mu / V by eta and by nu
    D <- w * (2 * mu * mu / V - mu * mu * Ve / (V * V))
    E <- -w * mu * mu * Vn / (V * V)
    O <- w * (mu * mu / V - r * (mu / V - mu * Ve / (V * V)))
    Q <- -w * r * mu * Vn / (V * V)
  }
  u <- m$u
  s2 <- sig * sig
  sumCols <- function(M) vapply(seq_len(ncol(M)), function(k) groupSums(M[, k], g, nl),
                                numeric(nl))
  S <- groupSums(rows$W, g, nl)
  Oj <- groupSums(O, g, nl)
  # the observed curvature of f in u_j, which moves the modes
  ho <- s2 * Oj + 1
  Dj <- groupSums(D, g, nl)
  sj <- groupSums(rows$s, g, nl)
  X <- d$X
  G <- d$G
  duB <- -sig * sumCols(O * X) / ho
  dhB <- s2 * sumCols(D * X) + s2 * sig * Dj * duB
  duG <- sig * sumCols(Q * nu * G) / ho
  dhG <- s2 * sumCols(E * nu * G) + s2 * sig * Dj * duG
  duS <- (sig * sj - s2 * Oj * u) / ho
  dhS <- 2 * s2 * S + s2 * sig * Dj * (u + duS)
  list(DU = cbind(matrix(duB, nl), matrix(duG, nl), duS),
       DH = cbind(matrix(dhB, nl), matrix(dhG, nl), dhS))
}

# The derivative of a row's log-likelihood by nu at fixed eta: the mean of
# log Y! less log y! in the rate form, and in the mean form that plus
# (y - mu) Cov(Y, log Y!) / Var Y, the rate moving with nu to keep the mean.
nuScore <- function(d, y, mu, mom) {
  out <- mom$meanLogFact - d$lfy
  if (d$param == "mean") out <- out + (y - mu) * mom$covLogFact / mom$var
  d$w * out
}

# The partial derivatives of sum_i l_i - u^2 / 2 at fixed effects z per
# group (a vector of nl), from the rows' scores `s` by eta and `ln` by nu.
fixedPartials <- function(d, sig, z, s, ln, nu) {
  g <- d$re$group
  c(drop(crossprod(d$X, s)), drop(crossprod(d$G, ln * nu)), sig * sum(s * z[g]))
}

# The gradient of the Laplace approximation.
laplaceGradient <- function(d, m, theta) {
  md <- modeDerivatives(d, m, theta)
  if (is.null(md)) return(NULL)
  rows <- m$rows
  fixedPartials(d, theta[[1L]], m$u, rows$s, nuScore(d, d$y, rows$mean, rows$mom), m$nu) -
    colSums(md$DH / m$H$h) / 2
}

# The gradient of the quadrature sum; `nodes` holds what mixedLoglik()
# formed at the nodes (their c_jk, effects z_jk and the rows' moments).
quadratureGradient <- function(d, m, theta, rule, nodes) {
  md <- modeDerivatives(d, m, theta)
  if (is.null(md) || is.null(nodes)) return(NULL)
  g <- d$re$group
  n <- length(g)
  nl <- d$re$nl[[1L]]
  K <- length(rule$x)
  sig <- theta[[1L]]
  h <- m$H$h
  cjk <- nodes$terms
  pi <- exp(cjk - apply(cjk, 1L, max))
  pi <- pi / rowSums(pi)
  Z <- nodes$U
  # per row and node: the score and E[log Y!]; weighted by pi of its group
  mom <- nodes$mom
  y <- rep(d$y, K)
  r <- y - mom$mean
  S <- matrix(rep(d$w, K) * if (d$param == "rate") r else r * mom$mean / mom$var, n, K)
  dd <- modifyList(d, list(w = rep(d$w, K), lfy = rep(d$lfy, K)))
  Ln <- matrix(nuScore(dd, y, mom$mean, mom), n, K)
  P <- pi[g, , drop = FALSE]
  sBar <- rowSums(P * S)
  LBar <- rowSums(P * Ln)
  szBar <- rowSums(P * S * Z[g, , drop = FALSE])
  partial <- c(drop(crossprod(d$X, sBar)), drop(crossprod(d$G, LBar * m$nu)),
               sig * sum(szBar))
  # F_j'(z) at every node: sigma times the group's score, less z
  Fp <- sig * matrix(groupSums(as.vector(S), rep(g, K) + nl * rep(seq_len(K) - 1L, each = n),
                               nl * K), nl, K) - Z
  a <- rowSums(pi * Fp)
  b <- drop((pi * Fp) %*% rule$x)
  partial + colSums(a * md$DU) - colSums((b * h^-1.5 / 2) * md$DH) - colSums(md$DH / h) / 2
}
