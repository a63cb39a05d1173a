# The hurdle CMP regression and the methods of the hurdle and zero-truncated
# fits (class "compregHurdle", which inherits the methods of "compreg").
#
# Row i is 0 with probability pi_i, logit pi_i = z_i' delta, and otherwise
# a zero-truncated CMP count (compreg-truncated.R).  Its log-likelihood
#   y_i = 0:  log pi_i,        y_i > 0:  log(1 - pi_i) + log f_T(y_i)
# is the sum of a logistic log-likelihood of the indicators (y > 0), in
# delta alone, and of the truncated log-likelihood of the positive rows, in
# (beta, gamma) alone.  The two parts are fitted apart, by glm.fit() and by
# the truncated fit, and the information is block diagonal, as is the
# covariance.

#' Hurdle and zero-truncated CMP regressions
#'
#' `compreg(formula, formulaNu, formulaZero, zero = "hurdle")` fits counts
#' whose zeros come from their own process: a logistic regression decides
#' between 0 and a positive count, and the positive counts follow the
#' zero-truncated CMP distribution of [dztcomp()],
#' \deqn{P(Y_i = 0) = \pi_i, \qquad P(Y_i = y) = (1 - \pi_i)
#'   \frac{f_i(y)}{1 - f_i(0)} \quad (y > 0),}{P(Y = 0) = zprob,
#'   P(Y = y) = (1 - zprob) f(y) / (1 - f(0)) (y > 0),}
#' with \eqn{\mathrm{logit}\,\pi_i = z_i^\top\delta}{logit zprob_i = z_i'delta}
#' (`formulaZero`, default `~ 1`) and \eqn{f_i}{f} the CMP mass with the
#' rate (or mean) and dispersion of [compreg()]. `zero = "truncated"` is
#' the zero-truncated regression alone, for counts that cannot be 0 (a 0
#' in the response is an error). In the mean form \eqn{\mu_i}{mu_i} is the
#' mean of the untruncated CMP count, as in `dztcomp(mu = )`; the mean of
#' the positive counts is \eqn{\mu_i / (1 - f_i(0))}{mu / (1 - f(0))}.
#'
#' @section The likelihood:
#' The hurdle log-likelihood is the sum of the logistic log-likelihood of
#' the indicators \eqn{y_i > 0}{y > 0} on \eqn{z_i}{z}, a function of
#' \eqn{\delta}{delta} alone, and the zero-truncated log-likelihood of the
#' positive rows,
#' \deqn{\sum_{y_i > 0} w_i \left[y_i \log\lambda_i - \nu_i \log y_i! -
#'   \log(Z_i - 1)\right],}{sum_{y > 0} w [y log lam - nu log y! - log(Z - 1)],}
#' a function of \eqn{(\beta, \gamma)}{(beta, gamma)} alone. So the two are
#' fitted apart, the first by [glm.fit()] with the binomial family, the
#' second by Fisher scoring, and their covariances form the block-diagonal
#' covariance of the fit. The truncated law is an exponential family in
#' \eqn{(\log\lambda, -\nu)}{(log lam, -nu)} with the log normaliser
#' \eqn{\log(Z - 1)}{log(Z - 1)}: the score is
#' \eqn{y_i - E_T[Y]}{y - E_T[Y]} for \eqn{\log\lambda}{log lam} and
#' \eqn{E_T[\log Y!] - \log y_i!}{E_T[log Y!] - log y!} for \eqn{\nu}{nu},
#' the information the covariance of \eqn{(Y, \log Y!)}{(Y, log Y!)}
#' under the truncated law, whose moments are those of the untruncated
#' law times \eqn{1 / (1 - f(0))}{1 / (1 - f(0))}, less the square of the
#' truncated mean. With one dispersion the truncated log-likelihood is
#' therefore concave in \eqn{(\beta, \nu)}{(beta, nu)}. In the mean form
#' the rate moves with the mean as in [compreg()], and the information is
#' transformed by that Jacobian. \eqn{\log(Z - 1)}{log(Z - 1)} is formed
#' as \eqn{\log Z + \log(-\mathrm{expm1}(-\log Z))}{log Z + log(-expm1(-log Z))},
#' which keeps its digits for tiny rates.
#'
#' @section Methods:
#' Every method of [compreg()] fits applies. `predict()` has the types
#' `"response"` (the mean of \eqn{Y}{Y}, \eqn{(1 - \pi) E[X] / (1 - f(0))}{(1 - zprob) E[X] / (1 - f(0))}),
#' `"count"` (the mean of the positive counts, \eqn{E[X] / (1 - f(0))}{E[X] / (1 - f(0))}),
#' `"zero"` (\eqn{\pi = P(Y = 0)}{zprob = P(Y = 0)}), `"link"`,
#' `"lambda"` and `"nu"`, with standard errors by the delta method
#' (on the log of each positive value, on logit \eqn{\pi}{zprob} for
#' `"zero"`); [fitted()] is the `"response"`. The residuals use the mean
#' and variance of \eqn{Y}{Y}, the deviance the saturated model whose
#' zero probability is 1 for a zero and 0 otherwise and whose truncated
#' mean is \eqn{y_i}{y}, the quantile residuals [phcomp()] (or
#' [pztcomp()]); [simulate()] draws with [rhcomp()] (or [rztcomp()]);
#' `anova()` of one fit is the likelihood-ratio test of \eqn{\nu = 1}{nu = 1}
#' in the count part (the zero-truncated Poisson model), and
#' `anova(fit0, fit)` compares nested fits of the same kind. [confint()]
#' gives Wald intervals.
#'
#' @return A fit of class `c("compregHurdle", "compreg")` with the fields of
#'   [compreg()] fits, `zero` (`"hurdle"` or `"truncated"`) and, for the
#'   hurdle, `zprob` (P(Y = 0) of every row), `zero.predictors` and
#'   `partLoglik` (the log-likelihoods of the zero and the count part).
#'   Coefficients of the hurdle's zero part are named `"zero:"`.
#' @seealso [compreg()], [compreg-zero] for zero inflation, [dztcomp()] and
#'   [dhcomp()].
#' @examples
#' # damage incidents of cargo ships (MASS::ships): the positive counts,
#' # with the months of service as exposure
#' data(ships, package = "MASS")
#' pos <- subset(ships, incidents > 0)
#' pos$type <- factor(pos$type)
#' pos$year <- factor(pos$year)
#' fit <- compreg(incidents ~ type + year, data = pos, offset = log(service),
#'                zero = "truncated")
#' summary(fit)
#' anova(fit)                        # nu = 1, the zero-truncated Poisson model
#'
#' # a hurdle: zeros from their own logistic regression
#' set.seed(1)
#' n <- 400
#' d <- data.frame(x = rnorm(n), z = rnorm(n))
#' d$y <- rhcomp(n, lam = exp(0.5 + 0.4 * d$x), nu = 1.5, zprob = plogis(-0.5 + d$z))
#' hfit <- compreg(y ~ x, formulaZero = ~ z, data = d, zero = "hurdle")
#' summary(hfit)
#' head(predict(hfit, type = "zero"))
#' # the two parts are separate fits
#' logLik(glm(y > 0 ~ z, family = binomial, data = d))
#' @name compreg-hurdle
NULL

# The fit of compreg(zero = "hurdle"): the logistic regression of the
# zeros and the truncated regression of the positive rows, combined.
hurdleRegression <- function(y, X, G, Z, w, off, model, ctrl, start) {
  p <- ncol(X)
  q <- ncol(G)
  r <- ncol(Z)
  if (!is.null(start) && (!is.numeric(start) || length(start) != p + q + r))
    stop("'start' must hold ", p + q + r, " finite numbers: the rate (or mean) ",
         "coefficients, then those of log nu, then those of logit P(Y = 0)", call. = FALSE)
  keep <- w > 0
  zeroFit <- logisticZero(y, Z, w, keep, ctrl, if (!is.null(start)) start[p + q + seq_len(r)])
  count <- countPart(y, X, G, w, off, model, ctrl, if (!is.null(start)) start[seq_len(p + q)])
  nm <- c(names(count$coefficients), sprintf("zero:%s", colnames(Z)))
  k <- p + q + r
  V <- matrix(0, k, k, dimnames = list(nm, nm))
  V[seq_len(p + q), seq_len(p + q)] <- count$vcov
  V[p + q + seq_len(r), p + q + seq_len(r)] <- zeroFit$vcov
  eta <- off + drop(X %*% count$coefficients[seq_len(p)])
  res <- truncatedResult(count, eta)
  pi <- zeroFit$pi
  mT <- res$fitted.values
  vT <- res$variance
  res$coefficients <- setNames(c(count$coefficients, zeroFit$coefficients), nm)
  res$vcov <- V
  res$loglik <- count$loglik + zeroFit$loglik
  res$score <- setNames(c(count$score, zeroFit$score), nm)
  res$converged <- count$converged && zeroFit$converged
  res$iter <- count$iter + zeroFit$iter
  res$fitted.values <- (1 - pi) * mT
  res$variance <- (1 - pi) * (vT + pi * mT * mT)
  res$workingWeights <- (1 - pi) * res$workingWeights
  res$zprob <- pi
  res$zero.predictors <- zeroFit$eta
  res$partLoglik <- c(zero = zeroFit$loglik, count = count$loglik)
  res
}

# The logistic regression of the indicators y == 0 on Z with the weights
# w, by glm.fit().  Its covariance is that of summary.glm(), from the last
# QR decomposition of the iterations, and its log-likelihood minus half
# the deviance (the saturated log-likelihood of 0/1 data is 0).
logisticZero <- function(y, Z, w, keep, ctrl, start) {
  zero <- as.double(y[keep] == 0)
  Zk <- if (all(keep)) Z else Z[keep, , drop = FALSE]
  fit <- suppressWarnings(stats::glm.fit(Zk, zero, w[keep], start = start,
                                         family = stats::binomial()))
  delta <- fit$coefficients
  r <- ncol(Z)
  V <- matrix(NA_real_, r, r)
  if (fit$rank == r) {
    piv <- fit$qr$pivot
    V[piv, piv] <- chol2inv(fit$qr$qr[seq_len(r), seq_len(r), drop = FALSE])
  }
  zeta <- if (all(keep)) unname(fit$linear.predictors) else drop(Z %*% delta)
  pi <- if (all(keep)) unname(fit$fitted.values) else stats::plogis(zeta)
  if (!fit$converged || fit$boundary || any(abs(delta) > 30))
    warning("compreg: the logistic regression of the zeros has ",
            if (!fit$converged) "not converged" else "fitted probabilities of 0 or 1",
            "; its coefficients and standard errors are not reliable", call. = FALSE)
  list(coefficients = delta, vcov = V, loglik = -fit$deviance / 2, eta = zeta, pi = pi,
       score = drop(crossprod(Zk, w[keep] * (zero - pi[keep]))),
       converged = fit$converged, iter = fit$iter)
}

# The kind of zero part of a fit: "hurdle", "truncated", or NULL for the
# others.
countModel <- function(object) object$zero

# The mass, tails and draws of the fitted distribution of every row.

#' @exportS3Method NULL
rowMass.compregHurdle <- function(object, x, log = FALSE) {
  if (countModel(object) == "truncated")
    dztcomp(x, object$lambda, object$nu, object$maxTerm, log = log, method = "logspace")
  else dhcomp(x, object$lambda, object$nu, object$zprob, object$maxTerm, log = log,
              method = "logspace")
}


#' @exportS3Method NULL
rowTail.compregHurdle <- function(object, q) {
  if (countModel(object) == "truncated")
    pztcomp(q, object$lambda, object$nu, object$maxTerm, method = "logspace")
  else phcomp(q, object$lambda, object$nu, object$zprob, object$maxTerm, method = "logspace")
}


#' @exportS3Method NULL
rowDraws.compregHurdle <- function(object, nsim) {
  lam <- rep(object$lambda, nsim)
  nu <- rep(object$nu, nsim)
  if (countModel(object) == "truncated")
    rztcomp(length(lam), lam, nu, object$maxTerm, method = "logspace")
  else rhcomp(length(lam), lam, nu, rep(object$zprob, nsim), object$maxTerm,
              method = "logspace")
}

# The saturated log-likelihood of each row: 0 for a zero of the hurdle
# (pi = 1), and for y > 0 the truncated log-likelihood at the rate whose
# truncated mean is y (the maximum over the rate, the truncated law being
# an exponential family in log lam); for y = 1 that is its supremum 0, as
# lam -> 0.  Newton's method on log lam, whose slope of the truncated mean
# is the truncated variance, from the rate whose untruncated mean is y.

#' @exportS3Method NULL
saturatedLoglik.compregHurdle <- function(object) {
  y <- object$y
  nu <- object$nu
  sat <- numeric(length(y))
  rows <- which(y > 1 & y < object$maxTerm)
  if (!length(rows)) return(sat)
  yy <- y[rows]
  nn <- nu[rows]
  sol <- rateForMean(yy, nn, object$maxTerm)
  if (is.null(sol)) stop("the saturated rates cannot be found", call. = FALSE)
  ll <- sol$loglam
  for (it in 1:100) {
    tr <- truncatedRows(yy, ll, log(nn), "rate", object$maxTerm)
    step <- (yy - tr$truncMean) / tr$truncVar
    step <- pmax(pmin(step, 2), -2)
    ll <- ll + step
    if (all(abs(step) < 1e-12 * pmax(1, abs(ll)))) break
  }
  sat[rows] <- truncatedRows(yy, ll, log(nn), "rate", object$maxTerm)$loglik
  sat
}

#' @export
summary.compregHurdle <- function(object, ...) {
  s <- NextMethod()
  s$zeroHeading <- zeroHeading(object)
  s
}

# The heading of the zero coefficients in printed summaries.
zeroHeading <- function(object) {
  if (identical(countModel(object), "hurdle")) "Hurdle coefficients (logit P(Y = 0)):"
  else "Zero-inflation coefficients (logit zprob):"
}

#' @export
confint.compregHurdle <- function(object, parm, level = 0.95, method = c("wald", "profile"),
                                  ...) {
  if (match.arg(method) == "profile")
    stop("profile intervals are not available for hurdle and zero-truncated fits; ",
         "use method = \"wald\"", call. = FALSE)
  NextMethod()
}

#' @export
anova.compregHurdle <- function(object, ...) {
  if (length(list(...))) return(NextMethod())
  p <- object$rank[["lambda"]]
  q <- object$rank[["nu"]]
  keep <- object$prior.weights > 0 & object$y > 0
  d <- list(y = unname(object$y[keep]), w = unname(object$prior.weights[keep]),
            X = model.matrix(object)[keep, , drop = FALSE],
            G = model.matrix(object, "nu")[keep, , drop = FALSE],
            offset = object$offset[keep])
  pois <- truncatedFit(d, object$param, object$maxTerm, NULL, object$control, fixedNu = TRUE)
  if (!pois$converged)
    warning("compreg: the zero-truncated Poisson fit of anova() has not converged",
            call. = FALSE)
  ll0 <- pois$loglik + (if (!is.null(object$partLoglik)) object$partLoglik[["zero"]] else 0)
  lr <- 2 * (object$loglik - ll0)
  k <- length(coef(object))
  table <- data.frame(Df = c(k - q, k), logLik = c(ll0, object$loglik),
                      `LR stat` = c(NA, lr), `Chi Df` = c(NA, q),
                      `Pr(>Chi)` = c(NA, pchisq(lr, q, lower.tail = FALSE)),
                      check.names = FALSE, row.names = c("Poisson (nu = 1)", "CMP"))
  structure(table, heading = c(paste0("Likelihood-ratio test of nu = 1 in the ",
                                      if (countModel(object) == "hurdle") "hurdle's count part"
                                      else "zero-truncated model", "\n"),
                               paste0(if (object$param == "mean") "Mean: " else "Rate: ",
                                      deparse1(object$formula), "\n",
                                      "Dispersion: ", deparse1(object$formulaNu), "\n")),
            class = c("anova", "data.frame"))
}

#' @export
predict.compregHurdle <- function(object, newdata,
                                  type = c("link", "response", "count", "zero", "lambda", "nu"),
                                  se.fit = FALSE, interval = c("none", "confidence"),
                                  level = 0.95, ...) {
  type <- match.arg(type)
  interval <- match.arg(interval)
  hurdle <- countModel(object) == "hurdle"
  if (type == "zero" && !hurdle)
    stop("type = \"zero\" needs a hurdle fit: a zero-truncated count is never 0",
         call. = FALSE)
  cf <- coef(object)
  param <- object$param
  fitted <- missing(newdata) || is.null(newdata)
  if (fitted) {
    X <- model.matrix(object)
    G <- model.matrix(object, "nu")
    Z <- if (hurdle) model.matrix(object, "zero")
    eta <- object$linear.predictors
    logNu <- log(object$nu)
    zeta <- if (hurdle) object$zero.predictors
  } else {
    lp <- partPredict(object, newdata, "lambda", cf[partIndex(object, "lambda")])
    gp <- partPredict(object, newdata, "nu", cf[partIndex(object, "nu")])
    zp <- if (hurdle) partPredict(object, newdata, "zero", cf[partIndex(object, "zero")])
    X <- lp$M
    G <- gp$M
    Z <- zp$M
    eta <- lp$lp
    logNu <- gp$lp
    zeta <- zp$lp
  }
  rowNames <- names(eta)
  n <- length(eta)
  pi <- if (hurdle) stats::plogis(zeta) else numeric(n)
  # the moments of every row whose predictors are known
  ok <- !is.na(eta) & !is.na(logNu)
  mom <- list(logLam = rep(NA_real_, n), truncMean = rep(NA_real_, n))
  need <- !(type %in% c("link", "nu", "zero")) || se.fit || interval != "none"
  if (need && any(ok)) {
    tr <- truncatedRows(rep(1, sum(ok)), eta[ok], logNu[ok], param, object$maxTerm)
    mom <- lapply(tr[c("logLam", "truncMean", "mean", "var", "covLogFact", "meanLogFact",
                       "q0", "nu")],
                  function(v) { out <- rep(NA_real_, n); out[ok] <- v; out })
  }
  value <- switch(type, link = eta, nu = exp(logNu), zero = pi, lambda = exp(mom$logLam),
                  count = mom$truncMean, response = (1 - pi) * mom$truncMean)
  pad <- function(v) if (fitted) napredict(object$na.action, v) else v
  if (!se.fit && interval == "none") return(pad(setNames(value, rowNames)))

  # the derivative of the value (link), of logit zprob (zero) or of the
  # log of the value (the others) by the predictors eta, log nu and zeta
  m <- mom$mean
  v <- mom$var
  nuC <- mom$nu * mom$covLogFact
  nuL <- mom$nu * mom$meanLogFact
  q0 <- mom$q0
  if (param == "rate") {
    dLam <- list(eta = 1, nu = 0)
    dCount <- list(eta = v / m - q0 * m, nu = -nuC / m + q0 * nuL)
  } else {
    dLam <- list(eta = m / v, nu = nuC / v)
    dCount <- list(eta = 1 - q0 * m * dLam$eta, nu = -q0 * (m * dLam$nu - nuL))
  }
  byPred <- switch(type,
    link = list(eta = 1, nu = 0, zero = 0), nu = list(eta = 0, nu = 1, zero = 0),
    zero = list(eta = 0, nu = 0, zero = 1), lambda = c(dLam, zero = 0),
    count = c(dCount, zero = 0), response = c(dCount, list(zero = -pi)))
  D <- cbind(byPred$eta * X, byPred$nu * G, if (hurdle) byPred$zero * Z)
  onScale <- switch(type, link = eta, zero = zeta, log(value))
  predictWithErrors(object, type, value, onScale, D, pi, rowNames, se.fit, interval, level, pad)
}

# The predictions of a fit with a zero part, with their standard errors by
# the delta method and their Wald intervals: D is the derivative of
# `onScale` (the value itself for "link", logit zprob for "zero", the log
# of the value for the others) by the coefficients, one row per prediction;
# `pad` pads to the rows of the data where the predictions are the fit's.
predictWithErrors <- function(object, type, value, onScale, D, pi, rowNames, se.fit, interval,
                              level, pad) {
  V <- vcov(object)
  V[is.na(V)] <- 0
  se <- sqrt(pmax(rowSums((D %*% V) * D), 0))
  se[is.na(onScale)] <- NA
  back <- switch(type, link = identity, zero = stats::plogis, exp)
  seOut <- setNames(switch(type, link = se, zero = pi * (1 - pi) * se, value * se), rowNames)
  out <- setNames(value, rowNames)
  if (interval == "confidence") {
    z <- qnorm((1 + level) / 2)
    out <- cbind(fit = out, lwr = back(onScale - z * se), upr = back(onScale + z * se))
    rownames(out) <- rowNames
  }
  out <- pad(out)
  if (!se.fit) return(out)
  list(fit = out, se.fit = pad(seOut), residual.scale = 1)
}

# The fit of compreg(zero = "hurdle") or compreg(zero = "truncated").
countRegression <- function(zero, y, X, G, Z, w, off, model, ctrl, start, rows) {
  if (zero == "hurdle") return(hurdleRegression(y, X, G, Z, w, off, model, ctrl, start))
  part <- truncatedRegression(y, X, G, w, off, model, ctrl, start, rows)
  truncatedResult(part, off + drop(X %*% part$coefficients[seq_len(ncol(X))]))
}
