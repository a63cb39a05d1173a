#' Conway-Maxwell-Poisson regression
#'
#' Fits a regression for counts whose conditional distribution is CMP with
#' rate \eqn{\lambda_i}{lam_i} and dispersion \eqn{\nu_i}{nu_i}. In the rate
#' form (`param = "rate"`, the default) the formula models the rate,
#' \deqn{\log\lambda_i = x_i^\top\beta + o_i;}{log lam_i = x_i'beta + o_i;}
#' in the mean form (`param = "mean"`) it models the mean,
#' \deqn{\log\mu_i = \log E[Y_i] = x_i^\top\beta + o_i,}{log mu_i = log E[Y_i] = x_i'beta + o_i,}
#' the rate of each row being the one whose distribution has that mean. In
#' both, \eqn{\log\nu_i = g_i^\top\gamma}{log nu_i = g_i'gamma}, with `x_i`
#' and `o_i` from `formula` (and `offset`) and `g_i` from `formulaNu`. The
#' default `formulaNu = ~ 1` is one dispersion for all observations;
#' `nu = 1` is the Poisson regression, `nu < 1` over-dispersion and
#' `nu > 1` under-dispersion. [fitted()] and `predict(type = "response")`
#' give the means in both forms.
#'
#' @section The likelihood and its derivatives:
#' The fit maximises the weighted log-likelihood
#' \deqn{\ell = \sum_i w_i \left[y_i \log\lambda_i - \nu_i \log(y_i!) -
#'   \log Z(\lambda_i, \nu_i)\right].}{l = sum_i w_i [y_i log lam_i - nu_i log(y_i!) - log Z(lam_i, nu_i)].}
#' Write \eqn{m_i, V_i}{m, V} for the mean and variance of \eqn{Y_i}{Y},
#' \eqn{L_i, V^L_i}{L, VL} for the mean and variance of
#' \eqn{\log Y_i!}{log Y!} and \eqn{C_i = \mathrm{Cov}(Y_i, \log Y_i!)}{C = Cov(Y, log Y!)}.
#'
#' *Rate form.* The model is an exponential family in
#' \eqn{(\log\lambda, -\nu)}{(log lam, -nu)}: the score is
#' \eqn{\sum w_i (y_i - m_i) x_i}{sum w (y - m) x} for \eqn{\beta}{beta} and
#' \eqn{\sum w_i (L_i - \log y_i!)}{sum w (L - log y!)} for \eqn{\nu}{nu},
#' and minus the Hessian is the weighted covariance of the sufficient
#' statistics, with blocks \eqn{X^\top\mathrm{diag}(w V) X}{X' diag(w V) X},
#' \eqn{-X^\top w C}{-X' w C} and \eqn{\sum w V^L}{sum w VL}. With one
#' dispersion the log-likelihood is therefore jointly concave in
#' \eqn{(\beta, \nu)}{(beta, nu)}, and Newton's method in those
#' coordinates, with step halving and the bound \eqn{\nu \ge 0}{nu >= 0},
#' reaches the global maximum from any start. With dispersion covariates,
#' the derivatives by \eqn{\gamma}{gamma} gain the factor \eqn{\nu_i}{nu_i}
#' of the chain rule, and the observed information of the
#' \eqn{\gamma}{gamma} block is
#' \eqn{G^\top\mathrm{diag}(w \nu^2 V^L) G - G^\top\mathrm{diag}(w \nu (L - \log y!)) G}{G' diag(w nu^2 VL) G - G' diag(w nu (L - log y!)) G};
#' the fit then starts from the single-dispersion maximum and takes Newton
#' steps with that observed information, damped (Levenberg-Marquardt)
#' where it is not positive definite.
#'
#' *Mean form.* The rate is an implicit function of \eqn{(\mu, \nu)}{(mu, nu)}
#' with \eqn{\partial\log\lambda/\partial\log\mu = \mu/V}{d log lam / d log mu = mu / V}
#' and \eqn{\partial\log\lambda/\partial\nu = C/V}{d log lam / d nu = C / V}
#' (from \eqn{\partial m/\partial\log\lambda = V}{dm / d log lam = V} and
#' \eqn{\partial m/\partial\nu = -C}{dm / d nu = -C}). So the score is
#' \eqn{\sum w_i (y_i - \mu_i)(\mu_i/V_i) x_i}{sum w (y - mu)(mu / V) x}
#' for \eqn{\beta}{beta} and
#' \eqn{\sum w_i [(y_i - \mu_i) C_i/V_i + L_i - \log y_i!]}{sum w [(y - mu) C / V + L - log y!]}
#' for \eqn{\nu}{nu}, and the expected information is block diagonal,
#' \eqn{X^\top\mathrm{diag}(w \mu^2/V) X}{X' diag(w mu^2 / V) X} and
#' \eqn{\sum w (V^L - C^2/V)}{sum w (VL - C^2 / V)}: the mean and the
#' dispersion are orthogonal. The fit is Fisher scoring with step halving
#' (and the bound \eqn{\nu \ge 0}{nu >= 0}). The rate of each row is found
#' by Newton's method on \eqn{\log m(\lambda) = \log\mu}{log m(lam) = log mu},
#' whose slope is \eqn{V/m}{V / m}.
#'
#' @section Convergence, the boundary and starting values:
#' The fit starts from the Poisson regression at \eqn{\nu = 1}{nu = 1}
#' or, where more than 32768 rows of positive weight share one dispersion,
#' from the maximum of a sample of 8192 to 10240 of them (every \eqn{k}{k}-th
#' row of each block of rows); or from `start`. It has converged when the
#' score test statistic \eqn{s^\top A^{-1} s}{s' A^-1 s} (\eqn{A}{A} the
#' matrix of the Newton
#' step) is below `epsilon`; that last step is still taken. A step that
#' cannot increase the log-likelihood before that is a failure, reported
#' with `converged = FALSE` and a warning.
#'
#' Data more over-dispersed than the geometric distribution push
#' \eqn{\nu}{nu} to 0, where the model is the geometric regression (in the
#' rate form \eqn{P(y) = (1 - \lambda)\lambda^y}{P(y) = (1 - lam) lam^y},
#' needing \eqn{\lambda < 1}{lam < 1} in every row; in the mean form the
#' geometric distribution with mean \eqn{\mu}{mu}). The fit reaches that
#' limit and reports it with `converged = TRUE` and a warning: the
#' coefficient of \eqn{\log\nu}{log nu} is `-Inf`, its standard error `NA`,
#' `predict(type = "nu")` gives 0 and the log-likelihood is that of the
#' limit. With dispersion covariates the supremum can lie at
#' \eqn{\nu = 0}{nu = 0} for some rows only (a level of a factor, say).
#' The fit then holds the direction of the coefficients of
#' \eqn{\log\nu}{log nu} that takes those rows' \eqn{\nu}{nu} to 0 and goes
#' on with Newton's method in the other directions until their score test
#' is met; it reports `converged = TRUE` only then, with a warning naming
#' the coefficients that diverge (their standard errors are `NA`).
#'
#' Two degenerate kinds of data have no maximum at a point, and are told
#' with a warning and `degenerate`: counts that are all 0 (`"zeros"`) are
#' most likely as \eqn{\lambda \to 0}{lam -> 0} in every row, where
#' \eqn{\nu}{nu} is not identified; counts that the rows can fit exactly,
#' all equal, say (`"certain"`), are most likely as
#' \eqn{\nu \to \infty}{nu -> Inf}, where each row's count is certain. The
#' fit stops near that limit, the coefficients that diverge named, with
#' standard errors `NA`.
#'
#' In the mean form, a start that cannot be evaluated (means whose rates
#' overflow) or a fit that ends short of a maximum is followed by the fit
#' of the rate form and the mean form again from the log means of that fit.
#'
#' All series are summed on the log scale, so rates far beyond the range
#' where \eqn{\lambda^j}{lam^j} is a finite double are no obstacle. Where
#' many rows (4096 or more in a block) share one dispersion, their moments
#' are interpolated from those summed at the points of a fixed grid of the
#' linear predictor, of spacing \eqn{2^{-9}}{2^-9}, with the derivatives
#' that the moments themselves give (Hermite interpolation; \eqn{\log Z}{log Z}
#' in the rate form to order \eqn{h^6}{h^6}). A block takes the grid only
#' where the midpoints of the intervals that hold its rows, summed as well,
#' show the interpolants within
#' \eqn{10^{-12}}{1e-12} (\eqn{\log Z}{log Z}, \eqn{\log\lambda}{log lam}) to
#' \eqn{10^{-9}}{1e-9} (second moments) of the sums, relative to one plus the
#' value; otherwise every row of the block is summed. That depends on the
#' block's own rows only, so a fit on a cluster makes the same choices. A fit on blocks of fewer rows
#' (`control = list(blockRows = 4000)`) sums every row.
#'
#' @section Offsets and exposures:
#' An offset (an [offset()] term of `formula`, or the `offset` argument)
#' enters the linear predictor of `formula`: \eqn{\log\lambda}{log lam} in
#' the rate form, \eqn{\log\mu}{log mu} in the mean form. Only in the mean
#' form does it act on the mean as an exposure does in a Poisson
#' regression: `offset(log(t))` makes the mean proportional to `t`. In the
#' rate form the mean is near \eqn{\lambda^{1/\nu}}{lam^(1/nu)}, so
#' doubling the exposure multiplies the mean by about
#' \eqn{2^{1/\nu}}{2^(1/nu)}, not by 2: more than 2 for over-dispersed
#' counts (\eqn{\nu < 1}{nu < 1}), less for under-dispersed ones (about
#' 1.13 for [freight], where \eqn{\nu}{nu} is 5.8). For counts over
#' exposures (times, areas, populations at risk) fit `param = "mean"`.
#'
#' @section Random effects:
#' Terms written as lme4 writes them, `(1 | g)`, `(1 + x | g)` (correlated),
#' `(1 | g) + (0 + x | g)` (uncorrelated), `(1 | a/b)` (nested) or several
#' crossed factors, add Gaussian random effects \eqn{b \sim N(0, \Sigma)}{b ~ N(0, Sigma)}
#' to \eqn{\log\lambda}{log lam} (rate form) or \eqn{\log\mu}{log mu}
#' (mean form); a numeric grouping variable is taken as a factor. The
#' terms are parsed by \pkg{reformulas}, which also gives the sparse
#' design. The fit maximises the marginal likelihood, with \eqn{b}{b}
#' integrated out: by the Laplace approximation (`nAGQ = 1`), or, for one
#' grouping factor with a scalar effect, by adaptive Gauss-Hermite
#' quadrature with `nAGQ` nodes about each group's conditional mode, scaled
#' by its curvature. The conditional modes come from Newton's method on
#' each group's effects (a sparse Cholesky factorisation where groups
#' cross); the curvature is the sum of the rows' \eqn{w_i \mathrm{Var}\,Y_i}{w Var Y}
#' in the rate form and their expected information
#' \eqn{w_i\mu_i^2/\mathrm{Var}\,Y_i}{w mu^2 / Var Y} in the mean form. The outer
#' problem runs over the fixed effects, the coefficients of
#' \eqn{\log\nu}{log nu} and the Cholesky factors of the covariance
#' matrices (their diagonal on the log scale, the standard deviations for
#' scalar terms), with exact gradients for one scalar grouping factor; the
#' standard errors come from differences of the gradient (or of the
#' log-likelihood) at the maximum. A standard deviation that heads to 0 is
#' set there, with a warning: the maximum lies on that boundary and, with
#' every term there, the fit is the fixed-effect fit. On `MASS::epil`,
#' `y ~ trt + lbase + lage + V4 + (1 | subject)` in the rate form, the
#' log-likelihood by the number of nodes:
#'
#' | `nAGQ` | 1 | 2 | 3 | 5 | 9 | 15 | 25 |
#' | --- | --- | --- | --- | --- | --- | --- | --- |
#' | logLik | -630.39327 | -630.50687 | -630.58539 | -630.43989 | -630.43989 | -630.43987 | -630.43987 |
#'
#' With `formulaZero`, the random effects enter the count part of the
#' zero-inflated model, and the zero part keeps fixed effects only. A zero
#' then has the probability \eqn{\pi + (1 - \pi) f(0 \mid b)}{zprob + (1 - zprob) f(0 | b)},
#' whose curvature in the linear predictor,
#' \eqn{q W - q (1 - q) s^2}{q W - q (1 - q) s^2} with \eqn{W}{W} and
#' \eqn{s}{s} the count part's curvature and score and \eqn{q}{q} the
#' probability that the zero came from the count part, enters the Laplace
#' approximation (in the rate form it is the exact second derivative). The
#' outer problem then uses differences of the log-likelihood for its
#' gradient. Where the zero part runs to \eqn{\pi = 0}{zprob = 0} in every
#' row (no excess of zeros, or no zeros at all), the fit is the mixed
#' model without it, with a warning and the zero intercept `-Inf`.
#'
#' The fit is of class `c("compregMixed", "compreg")`, with the fields of a
#' fixed fit (`linear.predictors` and `fitted.values` conditional on the
#' modes) and `theta`, `Sigma`, `ranefModes`, `condVar`, `reTrms` and
#' `nAGQ`; `logLik()` counts the covariance parameters in its df. Mixed fits
#' run in one process (`cluster` is an error); hurdle and zero-truncated
#' fits take no random effects.
#'
#' @param formula A two-sided formula for \eqn{\log\lambda}{log lam} (rate
#'   form) or \eqn{\log\mu}{log mu} (mean form); it may contain [offset()]
#'   terms and random-effect terms such as `(1 | g)`.
#' @param formulaNu A one-sided formula for \eqn{\log\nu}{log nu}, without
#'   offsets.
#' @param formulaZero `NULL` (the default) for the CMP regression, or a
#'   one-sided formula for \eqn{\mathrm{logit}\,\pi}{logit zprob}, the log-odds
#'   of a structural zero, without offsets: the zero-inflated regression of
#'   [compreg-zero].
#' @param zero The model of the zeros. `"inflated"` (the default): with
#'   `formulaZero`, the zero-inflated regression of [compreg-zero], and
#'   without it the CMP regression. `"hurdle"`: `formulaZero` (default
#'   `~ 1`) models logit P(Y = 0) and the positive counts follow the
#'   zero-truncated CMP regression. `"truncated"`: the zero-truncated
#'   regression, for responses that cannot be 0 (a 0 is an error naming
#'   its row). See [compreg-hurdle].
#' @param data,subset,weights,offset,na.action As in [glm()]: a data frame,
#'   a subset of its rows, non-negative prior (case) weights, an offset
#'   added to the linear predictor of `formula` (to log lam in the rate
#'   form: see "Offsets and exposures" for why exposures belong in the mean
#'   form, `param = "mean"`), and what to do with rows
#'   holding missing values (default `getOption("na.action")`; under
#'   [na.exclude()] fitted values, residuals and predictions are padded
#'   with `NA` to the rows of the data).
#' @param start Starting values: all coefficients in the order of [coef()],
#'   the rate (or mean) coefficients, then those of \eqn{\log\nu}{log nu}
#'   (and, with `formulaZero`, those of logit zprob).
#' @param param `"rate"` or `"mean"`: what `formula` models.
#' @param maxTerm `Inf` (the default) for the CMP distribution itself, each
#'   observation's series summed as far as its own parameters need; a whole
#'   number for the distribution truncated after that count (then no count
#'   may exceed it).
#' @param nAGQ The number of quadrature nodes per group of a model with
#'   random effects: 1 (the default) for the Laplace approximation, a larger
#'   whole number for adaptive Gauss-Hermite quadrature (one grouping
#'   factor with a scalar random effect only).
#' @param control A list of `epsilon` (the bound on the score test
#'   statistic, default `1e-8`), `maxit` (the most Newton steps, default
#'   100), `maxHalf` (the most halvings of one step, default 30), `trace`
#'   (print the log-likelihood at every step) and `blockRows` (the rows of
#'   one block of the sums over the rows, default 65536, and on a cluster
#'   the unit in which rows are dealt to the workers).
#' @return An object of class `"compreg"`: a list with `coefficients`
#'   (\eqn{\beta}{beta}, then \eqn{\gamma}{gamma} with names prefixed
#'   `"nu:"`), `vcov` (the inverse of the observed information in the rate
#'   form, of the expected one in the mean form, on the
#'   \eqn{\log\nu}{log nu} scale), `loglik`, `score`, `converged`, `iter`,
#'   `boundary` (`TRUE` when nu reached 0), `diverging` (the names of
#'   diverging coefficients), `degenerate` (`"none"`, `"zeros"` or
#'   `"certain"`, above), `fitted.values` (the means), `variance`,
#'   `lambda`, `nu`, `linear.predictors` (\eqn{\log\lambda}{log lam} or
#'   \eqn{\log\mu}{log mu}), `y`, `prior.weights`, `offset`, `df.residual`,
#'   `nobs`, `param`, `model` (the model frame) and what the methods need:
#'   `terms`, `xlevels`, `contrasts`, `na.action`, `call`, `maxTerm`.
#'   Methods: `print`, [summary()], [coef()], [vcov()], [logLik()] (so
#'   [AIC()] and [BIC()] work), [extractAIC()] (so [drop1()], [add1()]
#'   and [step()] work), [terms()], [fitted()], [residuals()], [deviance()],
#'   [df.residual()], [weights()], [predict()], [nobs()], [anova()],
#'   [confint()], [simulate()], [hatvalues()], [cooks.distance()],
#'   [model.matrix()], [model.frame()], [plot()], and, with those packages,
#'   `tidy()`, `glance()` and `augment()` of \pkg{generics} and the support
#'   that \pkg{emmeans} needs.
#'
#' @section Errors:
#' The fit is refused for a response that is not a vector of non-negative
#' whole numbers, counts above a finite `maxTerm`, non-finite covariates,
#' offsets or weights, negative weights, a model matrix of less than full
#' rank (the aliased columns are named) and a malformed `start`.
#'
#' @references Huang, A. (2017). Mean-parametrized Conway-Maxwell-Poisson
#'   regression models for dispersed counts. *Statistical Modelling* 17,
#'   359-380.
#' @seealso [compreg-zero] for zero inflation, [compreg-hurdle] for hurdle
#'   and zero-truncated regressions, [predict.compreg()],
#'   [anova.compreg()], [residuals.compreg()], [plot.compreg()], [freight]
#'   for the example data.
#' @examples
#' fit <- compreg(broken ~ transfers, data = freight)
#' summary(fit)
#' anova(fit)           # the likelihood-ratio test of nu = 1
#' predict(fit, data.frame(transfers = 0:3), type = "response", se.fit = TRUE)
#' # the mean form: the coefficients act on log E[Y]
#' coef(compreg(broken ~ transfers, data = freight, param = "mean"))
#' # an exposure: in the mean form twice the exposure is twice the mean,
#' # in the rate form about 2^(1/nu) times it
#' ff <- freight
#' ff$hours <- 1
#' nd <- data.frame(transfers = 1, hours = c(1, 2))
#' byMean <- compreg(broken ~ transfers + offset(log(hours)), data = ff, param = "mean")
#' predict(byMean, nd, type = "response")       # doubled
#' byRate <- compreg(broken ~ transfers + offset(log(hours)), data = ff)
#' predict(byRate, nd, type = "response")       # times about 2^(1 / 5.8)
#' @importFrom stats .checkMFClasses .getXlevels AIC anova coef delete.response
#'   dpois logLik model.frame model.matrix model.offset
#'   model.response model.weights na.pass nobs pchisq pnorm predict
#'   printCoefmat residuals setNames terms vcov napredict naresid qnorm qchisq
#'   runif uniroot fitted deviance df.residual weights simulate confint
#'   hatvalues cooks.distance extractAIC terms
#' @importFrom utils modifyList
#' @export
compreg <- function(formula, formulaNu = ~ 1, formulaZero = NULL, data, subset, weights,
                    offset, na.action, start = NULL, param = c("rate", "mean"),
                    maxTerm = Inf, control = list(), cluster = NULL, shards = NULL,
                    zero = c("inflated", "hurdle", "truncated"), nAGQ = 1L) {
  call <- match.call()
  param <- match.arg(param)
  zero <- match.arg(zero)
  if (zero == "hurdle" && is.null(formulaZero)) formulaZero <- ~ 1
  if (zero == "truncated" && !is.null(formulaZero))
    stop("a zero-truncated fit has no zero part: leave 'formulaZero' NULL", call. = FALSE)
  ctrl <- compregControl(control)
  maxTerm <- logspaceMaxTerm(maxTerm)
  if (maxTerm < 0 || maxTerm != trunc(maxTerm))
    stop("'maxTerm' must be Inf or a non-negative whole number", call. = FALSE)
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula, such as counts ~ x", call. = FALSE)
  if (!inherits(formulaNu, "formula") || length(formulaNu) != 2L)
    stop("'formulaNu' must be a one-sided formula, such as ~ 1 or ~ z", call. = FALSE)
  zeroPart <- !is.null(formulaZero)
  if (zeroPart && (!inherits(formulaZero, "formula") || length(formulaZero) != 2L))
    stop("'formulaZero' must be NULL or a one-sided formula, such as ~ 1 or ~ z",
         call. = FALSE)
  # random-effect terms such as (1 | g): the mixed model of compreg-mixed.R
  if (zero != "inflated" && length(barTerms(formula)))
    stop("random effects with a hurdle or zero-truncated fit ('zero = \"", zero,
         "\"') are not supported yet", call. = FALSE)
  mixed <- checkMixedCall(formula, formulaNu, formulaZero, nAGQ, cluster, shards)
  fixedFormula <- if (mixed) reformulas::nobars(formula) else formula

  if ((zeroPart || zero != "inflated") && (!is.null(cluster) || !is.null(shards)))
    stop("a zero-inflated, hurdle or zero-truncated fit cannot run on a cluster",
         call. = FALSE)
  if (!is.null(shards)) {
    # data that the workers read themselves (compreg-cluster-shards.R)
    if (!missing(data) && !is.null(data))
      stop("with 'shards' the workers read the data: 'data' must be NULL", call. = FALSE)
    return(compregSharded(call, formula, formulaNu, cluster, shards, parent.frame(),
                          param, maxTerm, ctrl, start))
  }

  # One model frame for the variables of all formulas, so that subset and
  # na.action drop the same rows from every part.
  both <- formula
  # (the grouping variables enter the frame as bar terms made sums)
  if (mixed) both <- reformulas::subbars(formula)
  both[[3L]] <- call("+", both[[3L]], formulaNu[[2L]])
  if (zeroPart) both[[3L]] <- call("+", both[[3L]], formulaZero[[2L]])
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("data", "subset", "weights", "offset", "na.action"), names(mf), 0L))]
  mf$formula <- both
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- modelFrame(mf, parent.frame(), if (!missing(data)) data)
  mt <- attr(mf, "terms")
  termsX <- partTerms(fixedFormula, mt, if (missing(data)) NULL else data)
  termsG <- partTerms(formulaNu, mt, if (missing(data)) NULL else data)
  if (!is.null(attr(termsG, "offset")))
    stop("'formulaNu' must not contain offset terms", call. = FALSE)
  termsZ <- if (zeroPart) partTerms(formulaZero, mt, if (missing(data)) NULL else data)
  if (zeroPart && !is.null(attr(termsZ, "offset")))
    stop("'formulaZero' must not contain offset terms", call. = FALSE)

  y <- model.response(mf)
  X <- model.matrix(termsX, mf)
  G <- model.matrix(termsG, mf)
  n <- NROW(y)
  w <- model.weights(mf)
  if (is.null(w)) w <- rep(1, n)
  off <- model.offset(mf)
  if (is.null(off)) off <- rep(0, n)
  # on a cluster the workers' factors of their rows give the rank (clusterShards())
  checkCompregData(y, X, G, w, off, maxTerm, rank = is.null(cluster))
  Z <- if (zeroPart) model.matrix(termsZ, mf)
  if (zeroPart) checkZeroMatrix(Z, w)
  y <- bareDoubles(y)
  off <- bareDoubles(off)
  w <- bareDoubles(w)

  p <- ncol(X)
  q <- ncol(G)
  model <- list(param = param, p = p, q = q, maxTerm = maxTerm,
                constNu = q == 1L && all(G == 1))
  keep <- w > 0
  if (mixed) {
    res <- mixedRegression(y, X, G, w, off, mf, formula, model, ctrl, start, nAGQ, Z)
  } else if (zero != "inflated") {
    res <- countRegression(zero, y, X, G, Z, w, off, model, ctrl, start, rownames(X))
  } else if (zeroPart) {
    res <- zeroRegression(y, X, G, Z, w, off, model, ctrl, start)
  } else {
    size <- ctrl$blockRows
    shards <- if (!is.null(cluster)) clusterShards(cluster, X, G, y, w, off, keep, size)
              else if (all(keep)) makeShards(X, G, y, w, off, size)
              else makeShards(X[keep, , drop = FALSE], G[keep, , drop = FALSE], y[keep],
                              w[keep], off[keep], size)
    if (!is.null(cluster)) on.exit(clusterRelease(shards), add = TRUE)
    fit <- compregFitAll(shards, model, ctrl, start)
    if (!is.null(cluster)) fit <- clusterFetchStates(shards, fit, model$param)
    res <- compregResult(fit, model, X, G, y, w, off, keep, shards)
  }
  obsNames <- rownames(X)
  res$fitted.values <- setNames(res$fitted.values, obsNames)
  res$linear.predictors <- setNames(res$linear.predictors, obsNames)
  out <- c(res, list(
    y = setNames(y, obsNames), prior.weights = setNames(w, obsNames), offset = off,
    df.residual = sum(keep) - sum(!is.na(diag(res$vcov))), nobs = sum(keep),
    rank = c(lambda = p, nu = q), param = param, model = mf,
    terms = list(lambda = termsX, nu = termsG, full = mt),
    xlevels = list(lambda = .getXlevels(termsX, mf), nu = .getXlevels(termsG, mf)),
    contrasts = list(lambda = attr(X, "contrasts"), nu = attr(G, "contrasts")),
    na.action = attr(mf, "na.action"),
    call = call, formula = formula, formulaNu = formulaNu,
    maxTerm = maxTerm, control = ctrl))
  if (zeroPart) {
    out$rank <- c(out$rank, zero = ncol(Z))
    out$terms$zero <- termsZ
    out$xlevels$zero <- .getXlevels(termsZ, mf)
    out$contrasts$zero <- attr(Z, "contrasts")
    out$formulaZero <- formulaZero
  }
  if (zero != "inflated") out$zero <- zero
  if (mixed) {
    out$df.residual <- out$df.residual - sum(!is.na(diag(res$vcovAll))) + sum(!is.na(diag(res$vcov)))
    return(structure(out, class = c("compregMixed", "compreg")))
  }
  structure(out, class = c(if (zero != "inflated") "compregHurdle", "compreg"))
}

# The estimates, their covariance and the per-row values of a finished
# Newton fit, with the warnings that its end calls for.
compregResult <- function(fit, model, X, G, y, w, off, keep, shards) {
  p <- model$p
  q <- model$q
  k <- p + q
  theta <- fit$theta
  at <- fit$at
  cf <- theta
  names(cf) <- c(colnames(X), if (q) sprintf("nu:%s", colnames(G)))
  usable <- rep(TRUE, k)
  boundary <- FALSE
  score <- at$score
  jac <- rep(1, k)
  if (fit$scale == "nu") {
    nu0 <- theta[[p + 1L]]
    boundary <- nu0 == 0 && fit$status == "converged"
    cf[[p + 1L]] <- log(nu0)
    jac[p + 1L] <- nu0           # d nu / d log nu
    score[p + 1L] <- nu0 * score[p + 1L]
    if (boundary) usable[p + 1L] <- FALSE
  }
  usable[fit$diverging] <- FALSE
  # Two degenerate data sets whose supremum is not a point.  Counts that
  # are all 0 are most likely as lam -> 0 in every row, whatever nu: the
  # fit stops near there, and nu, not identified, is whatever it reached
  # (0 where the fit took the geometric limit).  Counts that the rows can
  # fit exactly (all equal, say) are most likely as nu -> Inf, where each
  # row's distribution is one certain count: the fit stops where every
  # row's variance is negligible, the coefficients of log nu (and in the
  # rate form those of log lam with them, lam being about the count to the
  # power nu) diverging.
  degenerate <- if (is.null(fit$degenerate)) "none" else fit$degenerate
  if (degenerate == "zeros") {
    boundary <- FALSE
    usable[] <- FALSE
  } else if (degenerate == "certain") {
    fit$diverging <- if (model$param == "rate") seq_len(k) else p + seq_len(q)
    usable[fit$diverging] <- FALSE
  }
  V <- matrix(NA_real_, k, k, dimnames = list(names(cf), names(cf)))
  # an information that no double inverts (its curvature along the ridge of
  # log lam and nu lost to rounding) leaves no claim of a maximum
  singular <- FALSE
  if (any(usable)) {
    A <- at$neg[usable, usable, drop = FALSE]
    Vu <- if (!is.null(at$T) && all(usable)) {
      # rows summed about their centres: inverted in the coordinates whose
      # information keeps its digits, then mapped back
      Vp <- tryCatch(chol2inv(chol(at$negPhi)), error = function(e) NULL)
      if (!is.null(Vp)) at$T %*% Vp %*% t(at$T)
    } else tryCatch(chol2inv(chol(A)), error = function(e) tryCatch(solve(A), error = function(e) NULL))
    singular <- is.null(Vu)
    if (!singular) V[usable, usable] <- Vu / outer(jac[usable], jac[usable])
  }
  if (singular && fit$status == "converged") fit$status <- "singular"
  names(score) <- names(cf)
  if (fit$status == "maxit")
    warning("compreg: no convergence in ", fit$iter, " steps; ",
            "the fit is returned with converged = FALSE", call. = FALSE)
  if (fit$status == "stuck")
    warning("compreg: no step could increase the log-likelihood while the score test ",
            "was not yet passed; the fit is returned with converged = FALSE", call. = FALSE)
  if (singular)
    warning("compreg: the information is singular to the precision of doubles at the last step; ",
            "the standard errors are NA",
            if (fit$status == "singular") " and the fit is returned with converged = FALSE",
            call. = FALSE)
  if (boundary)
    warning("compreg: the maximum lies at the boundary nu = 0, the geometric ",
            if (model$param == "rate") "regression P(y) = (1 - lam) lam^y (lam < 1 in every row)"
            else "distribution with mean mu",
            "; the coefficient of log nu is -Inf and its standard error NA", call. = FALSE)
  if (degenerate == "zeros")
    warning("compreg: every count is 0: the log-likelihood approaches its supremum 0 only as ",
            "lam -> 0 (the mean -> 0) in every row, where nu is not identified; the fit stops ",
            "near that limit, its nu is arbitrary and its standard errors NA", call. = FALSE)
  if (degenerate == "certain")
    warning("compreg: the rows' counts are fitted exactly: the log-likelihood approaches its ",
            "supremum 0 as nu -> Inf, where each row's count is certain (all the mass of its ",
            "distribution on one count); the fit stops where every row's variance is below ",
            "1e-6, and the coefficients ", paste(names(cf)[fit$diverging], collapse = ", "),
            " diverge (standard errors NA)", call. = FALSE)
  else if (length(fit$diverging))
    warning("compreg: the log-likelihood approaches its supremum only as nu -> 0 in some rows; ",
            "the coefficients ", paste(names(cf)[fit$diverging], collapse = ", "),
            " diverge (standard errors NA), and the fit stops close to that supremum",
            call. = FALSE)
  beta <- theta[seq_len(p)]
  eta <- off + drop(X %*% beta)
  nu <- if (!q) rep(1, length(y)) else if (fit$scale == "nu") rep(theta[[p + 1L]], length(y))
        else exp(drop(G %*% theta[-seq_len(p)]))
  states <- at$states
  if (!all(keep)) {
    # the rows of weight 0 are outside the fit: their moments are formed here
    rows <- rowMoments(eta, nu, model$param, model$maxTerm)
  } else {
    cat1 <- function(name) unlist(lapply(states, `[[`, name), use.names = FALSE)
    # in the rate form log lam is the linear predictor itself
    lam <- exp(if (model$param == "rate") eta else cat1("loglam"))
    names(lam) <- NULL
    rows <- list(lam = lam, mean = cat1("mean"), var = cat1("var"))
  }
  list(coefficients = cf, vcov = V, loglik = at$ll, score = score,
       converged = fit$status == "converged", iter = fit$iter, boundary = boundary,
       diverging = names(cf)[fit$diverging], degenerate = degenerate,
       fitted.values = if (model$param == "mean") exp(eta) else rows$mean, variance = rows$var, lambda = rows$lam, nu = nu,
       linear.predictors = eta)
}

# The rate, mean and variance of each row, from its linear predictor
# (log lam or log mu, by `param`) and its dispersion; NA where a parameter
# is NA.  Rows that cannot be summed give NaN.
rowMoments <- function(eta, nu, param, maxTerm) {
  n <- length(eta)
  out <- list(lam = rep(NA_real_, n), mean = rep(NA_real_, n), var = rep(NA_real_, n))
  ok <- !is.na(eta) & !is.na(nu)
  if (!any(ok)) return(out)
  if (param == "rate") {
    lam <- exp(eta[ok])
    m <- tryCatch(cmpMoments(lam, nu[ok], maxTerm), error = function(e) NULL)
  } else {
    sol <- rateForMean(exp(eta[ok]), nu[ok], maxTerm)
    m <- sol$mom
    lam <- exp(sol$loglam)
  }
  if (is.null(m)) {
    out$lam[ok] <- out$mean[ok] <- out$var[ok] <- NaN
    return(out)
  }
  out$lam[ok] <- lam
  out$mean[ok] <- if (param == "mean") exp(eta[ok]) else m$mean
  out$var[ok] <- m$var
  out$covLogFact <- rep(NA_real_, n)
  out$covLogFact[ok] <- m$covLogFact
  out
}

compregControl <- function(control) {
  if (!is.list(control)) stop("'control' must be a list", call. = FALSE)
  ctrl <- list(epsilon = 1e-8, maxit = 100L, maxHalf = 30L, trace = FALSE,
               blockRows = shardRows)
  unknown <- setdiff(names(control), names(ctrl))
  if (length(unknown))
    stop("unknown 'control' entries: ", paste(unknown, collapse = ", "), call. = FALSE)
  ctrl[names(control)] <- control
  positive <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x) && x > 0
  if (!positive(ctrl$epsilon)) stop("'control$epsilon' must be a positive number", call. = FALSE)
  if (!positive(ctrl$maxit + 1)) stop("'control$maxit' must be a non-negative number", call. = FALSE)
  if (!positive(ctrl$maxHalf + 1)) stop("'control$maxHalf' must be a non-negative number", call. = FALSE)
  if (!positive(ctrl$blockRows) || ctrl$blockRows != trunc(ctrl$blockRows))
    stop("'control$blockRows' must be a positive whole number", call. = FALSE)
  ctrl$trace <- isTRUE(ctrl$trace)
  ctrl
}

# The terms of one part of the model (formula or formulaNu) with the
# prediction variables (for poly(), scale() and the like) and data classes
# that model.frame() recorded for the joint frame `mt`.
partTerms <- function(f, mt, data) {
  tt <- if (is.null(data)) terms(f) else terms(f, data = data)
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
  all <- vapply(as.list(attr(mt, "variables"))[-1L], deparse1, "")
  at <- match(vars, all)
  attr(tt, "predvars") <- as.call(c(quote(list), as.list(attr(mt, "predvars"))[-1L][at]))
  attr(tt, "dataClasses") <- attr(mt, "dataClasses")[vars]
  tt
}

# The model frame of `mf`, a call of stats::model.frame, in `env`.  R's
# usual na.action, na.omit, copies every column and checks the row names
# even when it drops no row (0.1 s for a million rows).  So the frame is
# first made with na.pass, and kept when no row has an NA and the
# na.action in force (the call's, else the one that model.frame takes from
# `data` or the options) is one of R's own, which leave such a frame as it
# is.  Otherwise the call is evaluated as it stands, with the random
# numbers that the first evaluation may have drawn (jitter(), say) drawn
# again, as a single evaluation would draw them.
modelFrame <- function(mf, env, data) {
  naa <- if ("na.action" %in% names(mf)) eval(mf$na.action, env)
         else if (!is.null(a <- attr(data, "na.action")) && mode(a) != "numeric") a
         else getOption("na.action")
  if (is.character(naa) && length(naa))
    naa <- get0(naa[[1L]], envir = asNamespace("stats"), mode = "function")
  own <- is.null(naa) || any(vapply(list(stats::na.omit, stats::na.exclude, stats::na.fail,
                                         stats::na.pass), identical, NA, naa))
  if (!own) return(eval(mf, env))
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  pass <- mf
  pass$na.action <- quote(stats::na.pass)
  frame <- eval(pass, env)
  if (!anyRowNA(frame)) return(frame)
  if (is.null(seed)) suppressWarnings(rm(".Random.seed", envir = globalenv()))
  else assign(".Random.seed", seed, envir = globalenv())
  eval(mf, env)
}

# TRUE when na.omit would drop a row of the data frame d: an NA in one of
# its atomic columns (found by is.na() for classed ones, as na.omit does).
anyRowNA <- function(d) {
  for (x in d)
    if (is.atomic(x) && (if (is.object(x)) any(is.na(x)) else anyNA(x))) return(TRUE)
  FALSE
}

# A vector as plain doubles without its attributes.  They are dropped
# first: as.double() of a vector whose names are still R's deferred form of
# the row numbers would first write out every name as a string (half a
# second for a million rows), only to drop them.
bareDoubles <- function(v) {
  attributes(v) <- NULL
  as.double(v)
}

# `whole = FALSE` checks one shard of the data: the checks that concern the
# data as a whole (some rows, some positive weight, full rank) are then the
# caller's; `rank = FALSE` leaves only the rank to the caller.
checkCompregData <- function(y, X, G, w, off, maxTerm, whole = TRUE, rank = whole) {
  if (whole && !NROW(y)) stop("no observations to fit", call. = FALSE)
  if (!is.numeric(y) || !is.null(dim(y)))
    stop("the response must be a numeric vector of counts", call. = FALSE)
  # each test is a scan without a copy where the data pass; the element
  # named in the error is looked for only when they do not
  if (!allFinite(y) || !all(y == trunc(y))) {
    bad <- !is.finite(y) | y != trunc(y)
    stop("the response must hold whole counts: found ", y[which(bad)[1L]], call. = FALSE)
  }
  if (length(y) && min(y) < 0)
    stop("the response must not be negative: found ", y[which(y < 0)[1L]], call. = FALSE)
  if (is.finite(maxTerm) && length(y) && max(y) > maxTerm)
    stop("the response holds counts above maxTerm = ", maxTerm, ": found ",
         y[which(y > maxTerm)[1L]], call. = FALSE)
  for (part in list(list(X, "formula"), list(G, "formulaNu"))) {
    M <- part[[1L]]
    if (allFinite(M)) next
    badCol <- which(colSums(!is.finite(M)) > 0)
    if (length(badCol))
      stop("non-finite values in the model matrix of '", part[[2L]], "', column ",
           colnames(M)[badCol[1L]], call. = FALSE)
  }
  if (!is.numeric(off) || !allFinite(off))
    stop("the offset must be finite", call. = FALSE)
  if (!is.numeric(w) || !allFinite(w) || (length(w) && min(w) < 0))
    stop("'weights' must be finite and non-negative", call. = FALSE)
  if (!whole) return(invisible())
  if (max(w) <= 0) stop("no observations with a positive weight", call. = FALSE)
  if (!rank) return(invisible())
  if (min(w) > 0) checkCompregRank(X, G)
  else checkCompregRank(X[w > 0, , drop = FALSE], G[w > 0, , drop = FALSE])
}

# TRUE when every element of a numeric vector or matrix is finite.  A
# finite sum of doubles shows it without the logical copy that is.finite()
# makes; only a sum that is not finite (an element that is not, or an
# overflow) needs the element-by-element test.
allFinite <- function(v) (is.double(v) && is.finite(sum(v))) || all(is.finite(v))

# Refuses model matrices (of the rows of positive weight, or any matrices
# with the same cross-products) of less than full rank.
checkCompregRank <- function(X, G) {
  for (part in list(list(X, "formula"), list(G, "formulaNu"))) {
    M <- part[[1L]]
    if (!ncol(M)) next
    # a single column of one nonzero number (the intercept of a single
    # dispersion) has full rank without a decomposition of all the rows
    if (ncol(M) == 1L && nrow(M) && M[[1L]] != 0 && all(M == M[[1L]])) next
    q <- qr(M)
    if (q$rank < ncol(M))
      stop("the model matrix of '", part[[2L]], "' is not of full rank: ",
           paste(colnames(M)[q$pivot[(q$rank + 1L):ncol(M)]], collapse = ", "),
           if (ncol(M) - q$rank > 1L) " are" else " is",
           " aliased with the other columns", call. = FALSE)
  }
}

