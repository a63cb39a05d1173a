# The moments of the rows of a large block from a grid of the linear
# predictor, for the fit of a single dispersion (compregShard()).

# The moments of a large block of rows that share one dispersion nu > 0
# in the untruncated distribution, from those at the points k h of a fixed
# grid of the linear predictor eta (log lam in the rate form, log mu in
# the mean form; h = 2^-9, so that eta / h and its fraction are exact),
# each point summed by cmpMoments() (in the mean form at the rate that
# rateForMean() solves) on its own and kept in `cache` (an environment
# shared by the blocks of one evaluation), so that a row's moments depend
# neither on its block nor on the worker that holds it.  Between the two
# points around each row, E[Y], E[log Y!] and (mean form) log lam are the
# cubic Hermite interpolants with their slopes in eta: in log lam those
# are Var Y and Cov(Y, log Y!), and d log lam / d log mu = mu / Var Y.  In
# the rate form log Z is the quintic one with the slopes E[Y] and Var Y,
# in the mean form the cubic one with the slope mu^2 / Var Y.  The second
# moments, which only shape the Newton matrix and the variances, are the
# cubic through the four points around the row.  A block takes the grid
# only where the midpoints of the intervals that hold its rows, summed as
# well, show the interpolants within 1e-12 (log Z, log lam), 1e-11 (the
# means) and 1e-9 (the second moments) of the sums relative to
# 1 + |value|, and where its points cost less than a quarter of its own
# rows: NULL otherwise.  Each interval is judged by itself, once, and each
# block sums only its own points: whether a block takes the grid depends
# on its rows alone, not on the blocks before it (which a worker of a
# cluster does not hold), so the fit is the same on any number of workers.
# The rate form returns the moments as cmpMoments() does, the mean form
# the list of the log rates and the moments that rateForMean() returns.
gridRows <- 4096L

momentGrid <- function(eta, nu, maxTerm, cache, param = "rate") {
  if (length(eta) < gridRows || is.finite(maxTerm) || !(nu[[1L]] > 0) || !all(nu == nu[[1L]]))
    return(NULL)
  nu <- nu[[1L]]
  h <- 2^-9
  t <- eta / h
  k <- floor(t)
  lo <- min(k) - 1
  hi <- max(k) + 2
  if (2 * (hi - lo + 1) > length(eta) / 4) return(NULL)
  if (!identical(cache$gridNu, nu) || !identical(cache$gridParam, param)) {
    cache$gridNu <- nu
    cache$gridParam <- param
    cache$gridLo <- lo
    cache$gridMom <- NULL
    cache$gridMid <- NULL
    cache$gridOk <- NULL
  }
  # the points lo..hi that are still missing, summed (each on its own) and
  # kept; the store spans every point asked for so far, NA where a point
  # has not been needed
  at <- function(ks) ks - cache$gridLo + 1
  if (!is.null(cache$gridMom)) {
    from <- min(lo, cache$gridLo)
    to <- max(hi, cache$gridLo + nrow(cache$gridMom) - 1)
    if (from < cache$gridLo || to > cache$gridLo + nrow(cache$gridMom) - 1) {
      widen <- function(M) {
        W <- matrix(NA_real_, to - from + 1, ncol(M), dimnames = dimnames(M))
        W[seq_len(nrow(M)) + (cache$gridLo - from), ] <- M
        W
      }
      cache$gridMom <- widen(cache$gridMom)
      cache$gridMid <- widen(cache$gridMid)
      ok <- rep(NA, to - from + 1)
      ok[seq_along(cache$gridOk) + (cache$gridLo - from)] <- cache$gridOk
      cache$gridOk <- ok
      cache$gridLo <- from
    }
  }
  ks <- lo:hi
  need <- if (is.null(cache$gridMom)) ks else ks[is.na(cache$gridMom[at(ks), 1L])]
  if (length(need)) {
    pts <- gridPoints(need * h, nu, maxTerm, param)
    mid <- if (!is.null(pts)) gridPoints((need + 0.5) * h, nu, maxTerm, param)
    if (is.null(mid) || any(!is.finite(pts)) || any(!is.finite(mid))) return(NULL)
    if (is.null(cache$gridMom)) {
      cache$gridLo <- lo
      cache$gridMom <- matrix(NA_real_, hi - lo + 1, ncol(pts), dimnames = list(NULL, colnames(pts)))
      cache$gridMid <- cache$gridMom
      cache$gridOk <- rep(NA, hi - lo + 1)
    }
    cache$gridMom[at(need), ] <- pts
    cache$gridMid[at(need), ] <- mid
  }
  # the intervals that hold the rows, each judged once by its own midpoint
  iv <- at(min(k):max(k))
  judge <- iv[is.na(cache$gridOk[iv])]
  if (length(judge)) cache$gridOk[judge] <- gridAccurate(cache$gridMom, cache$gridMid, judge)
  if (!all(cache$gridOk[iv])) return(NULL)
  v <- gridInterpolate(cache$gridMom, as.integer(k - cache$gridLo + 1), t - k)
  mom <- structure(v[c("logZ", "mean", "var", "meanLogFact", "varLogFact", "covLogFact")],
                   class = "data.frame", row.names = .set_row_names(length(eta)))
  if (param == "rate") mom else list(loglam = v$loglam, mom = mom)
}

# The moments at the linear predictors x of the grid, one row each (with
# the columns mu and loglam in the mean form); NULL where they cannot be
# summed.
gridPoints <- function(x, nu, maxTerm, param) {
  nus <- rep(nu, length(x))
  if (param == "rate") {
    m <- tryCatch(cmpMoments(x, nus, maxTerm, logRate = TRUE), error = function(e) NULL)
    return(if (!is.null(m)) as.matrix(as.data.frame(m)))
  }
  sol <- rateForMean(exp(x), nus, maxTerm)
  if (is.null(sol)) return(NULL)
  cbind(mu = exp(x), loglam = sol$loglam, as.matrix(as.data.frame(sol$mom)))
}

# The interpolants at the fractions u of the intervals that start at the
# rows a of the grid's matrix M (columns as gridPoints()).
gridInterpolate <- function(M, a, u) {
  h <- 2^-9
  v <- 1 - u
  uu <- u * u
  vv <- v * v
  b0 <- (1 + 2 * u) * vv
  b1 <- h * (u * vv)
  b2 <- uu * (3 - 2 * u)
  b3 <- -h * (uu * v)
  # the Lagrange weights of the points a - 1, a, a + 1, a + 2
  up <- u + 1
  um <- u - 1
  ut <- u - 2
  w0 <- -(u * um * ut) / 6
  w1 <- (up * um * ut) / 2
  w2 <- -(up * u * ut) / 2
  w3 <- (up * u * um) / 6
  a0 <- a - 1L
  a2 <- a + 1L
  a3 <- a + 2L
  col <- function(f) M[, f]
  hermite <- function(fv, dv) b0 * fv[a] + b1 * dv[a] + b2 * fv[a2] + b3 * dv[a2]
  cubic <- function(f) {
    fv <- col(f)
    w0 * fv[a0] + w1 * fv[a] + w2 * fv[a2] + w3 * fv[a3]
  }
  logZ <- col("logZ")
  m <- col("mean")
  s2 <- col("var")
  out <- list(var = cubic("var"), varLogFact = cubic("varLogFact"),
              covLogFact = cubic("covLogFact"))
  if ("mu" %in% colnames(M)) {
    dl <- col("mu") / s2                        # d log lam / d log mu
    out$loglam <- hermite(col("loglam"), dl)
    out$logZ <- hermite(logZ, m * dl)
    out$mean <- hermite(m, col("mu"))            # d E[Y] / d log mu = mu
    out$meanLogFact <- hermite(col("meanLogFact"), col("covLogFact") * dl)
    return(out)
  }
  # log Z by the quintic Hermite interpolant, its second slope Var Y being
  # known as well: its error, of order h^6, leaves the log-likelihood's
  # sum over many rows at the rounding of the sums themselves
  u3 <- uu * u
  u4 <- u3 * u
  u5 <- u4 * u
  out$logZ <- (1 - 10 * u3 + 15 * u4 - 6 * u5) * logZ[a] +
    h * (u - 6 * u3 + 8 * u4 - 3 * u5) * m[a] +
    (h * h) * ((uu - 3 * u3 + 3 * u4 - u5) / 2) * s2[a] +
    (h * h) * ((u3 - 2 * u4 + u5) / 2) * s2[a2] +
    h * (-4 * u3 + 7 * u4 - 3 * u5) * m[a2] +
    (10 * u3 - 15 * u4 + 6 * u5) * logZ[a2]
  out$mean <- hermite(m, s2)
  out$meanLogFact <- hermite(col("meanLogFact"), col("covLogFact"))
  out
}

# Whether the interpolants at the midpoints of the grid's intervals `a`
# (rows of M, whose neighbours a - 1, a + 1 and a + 2 are there too) are
# within their tolerances of the sums there, one flag per interval.
gridAccurate <- function(M, mids, a) {
  got <- gridInterpolate(M, a, rep(0.5, length(a)))
  want <- mids[a, , drop = FALSE]
  tol <- c(logZ = 1e-12, loglam = 1e-12, mean = 1e-11, var = 1e-9, meanLogFact = 1e-11,
           varLogFact = 1e-9, covLogFact = 1e-9)
  tol <- tol[names(tol) %in% names(got)]
  ok <- rep(TRUE, length(a))
  for (f in names(tol))
    ok <- ok & abs(got[[f]] - want[, f]) <= tol[[f]] * (1 + abs(want[, f]))
  ok
}
