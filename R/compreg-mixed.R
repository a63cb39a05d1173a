# Random effects in compreg(): the terms of `formula` written as lme4 writes
# them, (1 | g), (1 + x | g), (1 | a/b) and the like.  They are parsed with
# the reformulas package (findbars(), nobars(), subbars(), mkReTrms()),
# which gives the sparse transposed design Zt (one row per random effect,
# one column per observation), the template of the relative covariance
# factor Lambdat with its map Lind from the parameters theta, and the
# grouping factors.  The random effects are b = Lambda u with u ~ N(0, I),
# so that Sigma = Lambda Lambda' and theta holds, term by term, the lower
# Cholesky factor of each covariance matrix column by column.

# (nlme's generics are the ones that the methods of mixed fits extend, as
# lme4's do)
#' @importFrom nlme fixef ranef VarCorr
NULL

# The bar terms of a formula (NULL when there are none).
barTerms <- function(f) reformulas::findbars(f)

# The checks on the formulas and nAGQ that come before the model frame:
# bar terms only in `formula`, nAGQ a whole number of at least 1 that is
# not above 1 without random effects.
checkMixedCall <- function(formula, formulaNu, formulaZero, nAGQ, cluster, shards) {
  if (length(barTerms(formulaNu)))
    stop("'formulaNu' must not contain random-effect terms such as (1 | g): ",
         "the dispersion takes fixed effects only", call. = FALSE)
  if (!is.null(formulaZero) && length(barTerms(formulaZero)))
    stop("'formulaZero' must not contain random-effect terms such as (1 | g): ",
         "the zero part takes fixed effects only", call. = FALSE)
  if (!is.numeric(nAGQ) || length(nAGQ) != 1L || is.na(nAGQ) || !is.finite(nAGQ) ||
      nAGQ < 1 || nAGQ != trunc(nAGQ))
    stop("'nAGQ' must be one whole number of at least 1 (1, the default, is the Laplace ",
         "approximation)", call. = FALSE)
  mixed <- length(barTerms(formula)) > 0L
  if (!mixed && nAGQ != 1)
    stop("'nAGQ' applies to models with random-effect terms such as (1 | g) in 'formula'",
         call. = FALSE)
  if (mixed && (!is.null(cluster) || !is.null(shards)))
    stop("a model with random effects cannot run on a cluster ('cluster' or 'shards'): ",
         "fit it in one process", call. = FALSE)
  mixed
}

# The random-effect structure of the model frame `mf`, with the checks that
# need the data: every grouping factor with at least two levels, and
# nAGQ > 1 only for one grouping factor with a scalar random effect.
mixedTerms <- function(formula, mf, nAGQ) {
  bars <- barTerms(formula)
  re <- tryCatch(reformulas::mkReTrms(bars, mf), error = function(e)
    stop("the random-effect terms cannot be set up: ", conditionMessage(e), call. = FALSE))
  few <- re$nl < 2L
  if (any(few))
    stop("the grouping factor ", paste0("'", names(re$nl)[few], "'", collapse = ", "),
         " has only one level: a variance between groups needs at least two groups",
         call. = FALSE)
  nc <- lengths(re$cnms)
  if (nAGQ > 1 && (length(re$cnms) != 1L || nc[[1L]] != 1L))
    stop("'nAGQ' > 1 (adaptive Gauss-Hermite quadrature) needs one grouping factor with a ",
         "scalar random effect, such as (1 | g); this model has ", length(re$cnms),
         " random-effect term(s) with ", paste(nc, collapse = ", "), " effect(s) per level; ",
         "use nAGQ = 1 (the Laplace approximation)", call. = FALSE)
  # diagonal entries of the Cholesky factors: those that must stay >= 0,
  # and which are optimised on the log scale
  re$diagonal <- re$lower == 0
  re$single <- length(re$cnms) == 1L && nc[[1L]] == 1L
  re$group <- as.integer(re$flist[[1L]])
  re
}

# The covariance matrices of the terms at theta, named by grouping factor,
# with the names of the effects as dimnames.
mixedSigma <- function(re, theta) {
  Lt <- re$Lambdat
  Lt@x <- theta[re$Lind]
  out <- vector("list", length(re$cnms))
  for (k in seq_along(re$cnms)) {
    nc <- length(re$cnms[[k]])
    i <- re$Gp[[k]] + seq_len(nc)
    Lk <- as.matrix(Lt[i, i, drop = FALSE])
    S <- crossprod(Lk)
    dimnames(S) <- list(re$cnms[[k]], re$cnms[[k]])
    out[[k]] <- S
  }
  names(out) <- names(re$cnms)
  out
}

# The Gauss-Hermite rule for the standard normal density with k nodes, by
# the Golub-Welsch eigenvalue problem of the Hermite recurrence:
# sum(w * f(x)) approximates E f(Z), Z ~ N(0, 1), exactly for polynomials
# of degree below 2 k.
hermiteRule <- function(k) {
  if (k == 1L) return(list(x = 0, w = 1))
  J <- matrix(0, k, k)
  off <- sqrt(seq_len(k - 1L))
  J[cbind(seq_len(k - 1L), 2:k)] <- off
  J[cbind(2:k, seq_len(k - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = (e$vectors[1L, o])^2)
}

#' @export
logLik.compregMixed <- function(object, ...) {
  # every covariance parameter counts, a standard deviation at 0 as well
  structure(object$loglik, df = length(object$coefficients) + length(object$theta),
            nobs = object$nobs, class = "logLik")
}
