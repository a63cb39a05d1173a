# The rows of a CMP fit whose log-likelihood terms are too large for
# doubles to difference.  At counts near 1e9 and nu near 1e5 the row's
# y log lam - nu log y! - log Z is a difference of numbers near 2e15 (an
# ulp of 0.25), the score for nu, E[log Y!] - log y!, one of numbers near
# 2e10 whose signal is a few ulps, and the information for nu,
# Var(log Y!) - Cov(Y, log Y!)^2 / Var Y, cancels entirely.  Such rows are
# summed again about a centre c near their mean, in terms of
#
#   h(k) = log k! - log c! - (k - c) log c,
#
# the part of log k! that is not linear in k: about (k - c)^2 / (2 c), small
# wherever the mass is.  With A = log lam - nu log c the terms of Z are
# t_k = t_c exp((k - c) A - nu h(k)), so that
#
#   log P(y) = (y - c) A - nu h(y) - (log Z - log t_c),
#
# and the moments of Y - c and h(Y) give the scores and informations with no
# large term in them.

# Rows whose plain terms are beyond this are summed about their centre: an
# ulp there is 2^-12, where the comparisons of the fitter need far less.
centredLimit <- 2^40

# The widest half window of counts summed about a centre.  The sums cost
# the window's length for every distinct (log lam, nu) pair; rows whose
# window would be wider (standard deviations beyond about 1000) keep the
# plain sums, whose information for nu then keeps a few digits: its part
# not linear in Y, Var h, is about Var(Y)^2 / (2 c^2), relatively large.
centredHalf <- 2^14

# log n! - (n log n - n + log(2 pi n) / 2), Stirling's remainder, for
# counts n >= 1: its asymptotic series from n = 15 on (the first omitted
# term below 1e-17 there), lgamma() below, where n! is small enough for the
# difference to keep its digits.
stirlingRemainder <- function(n) {
  out <- numeric(length(n))
  big <- n >= 15
  if (any(big)) {
    x <- n[big]
    u <- 1 / (x * x)
    out[big] <- (1 / 12 - u * (1 / 360 - u * (1 / 1260 - u * (1 / 1680 - u / 1188)))) / x
  }
  if (any(!big)) {
    x <- n[!big]
    out[!big] <- lgamma(x + 1) - (x * log(x) - x + log(2 * pi * x) / 2)
  }
  out
}

# y log(y / c) + c - y for counts y >= 0 and c > 0, without its
# cancellation near y = c: with d = y - c and v = d / (y + c),
# log(y / c) = 2 atanh(v), so the value is d v + 2 y (atanh(v) - v), the
# odd series v^3 / 3 + v^5 / 5 + ... standing for atanh(v) - v where
# |v| < 1/8 (30 terms leave less than 1e-28 of it).
deviancePart <- function(y, c) {
  d <- y - c
  v <- d / (y + c)
  out <- y * log(y / c) + c - y
  out[y == 0] <- c[y == 0]
  small <- abs(v) < 0.125
  if (any(small)) {
    vs <- v[small]
    v2 <- vs * vs
    term <- vs * v2
    s <- term / 3
    for (j in 2:30) {
      term <- term * v2
      s <- s + term / (2 * j + 1)
    }
    out[small] <- d[small] * vs + 2 * y[small] * s
  }
  out
}

# h(y) = log y! - log c! - (y - c) log c for counts y >= 0 and centres
# c >= 1 (vectors recycled), from Stirling's form of both factorials:
# y log(y / c) - (y - c) + log(y / c) / 2 plus the difference of the
# remainders.  At y = 0 it is c log c - log c!, large where c is, and
# formed as it stands.
centredLogFact <- function(y, c) {
  n <- max(length(y), length(c))
  y <- rep_len(as.double(y), n)
  c <- rep_len(as.double(c), n)
  out <- deviancePart(y, c) + log1p((y - c) / c) / 2 + stirlingRemainder(y) -
    stirlingRemainder(c)
  zero <- y == 0
  if (any(zero)) out[zero] <- c[zero] * log(c[zero]) - lgamma(c[zero] + 1)
  out
}

# Which rows of a block need the centred sums: those whose nu log y! or
# log Z is beyond centredLimit, with a finite rate and nu > 0 and no
# truncation (the centred window is the untruncated series).
needsCentring <- function(lfy, nu, mom, maxTerm) {
  if (is.finite(maxTerm)) return(rep(FALSE, length(lfy)))
  big <- nu * lfy > centredLimit | abs(mom$logZ) > centredLimit
  big & is.finite(big) & nu > 0 & is.finite(mom$mean) & mom$mean >= 1 &
    is.finite(mom$var)
}

# The centred sums of one (log lam, nu) pair whose mean and variance are
# about `mean` and `var`: the terms t_k / t_c over a window of counts about
# the centre c = round(mean), widened until both ends lie 80 below the
# largest term (e^-80 of it), or NULL past centredHalf counts either side.
# Returns c, A, log Z - log t_c (`lz`) and the moments of D = Y - c and
# h(Y): E D, Var Y, E h, Var h and Cov(Y, h), each summed about its own mean.
centredPair <- function(loglam, nu, mean, var) {
  c <- max(round(mean), 1)
  A <- loglam - nu * log(c)
  half <- ceiling(14 * sqrt(var)) + 30
  repeat {
    if (half > centredHalf) return(NULL)
    lo <- max(0, c - half)
    k <- as.double(seq(lo, c + half))
    # h over the window as running sums of log(i / c) = log1p((i - c) / c)
    # outward from the centre, each term exact to an ulp
    hk <- c(-rev(cumsum(log1p(-(seq_len(c - lo) - 1) / c))), 0,
            cumsum(log1p(seq_len(half) / c)))
    lt <- (k - c) * A - nu * hk
    top <- max(lt)
    n <- length(lt)
    if (is.finite(top) && (k[1L] == 0 || lt[1L] < top - 80) && lt[n] < top - 80) break
    half <- 2 * half
  }
  e <- exp(lt - top)
  s <- sum(e)
  p <- e / s
  d <- k - c
  m1 <- sum(p * d)
  dd <- d - m1
  eh <- sum(p * hk)
  hh <- hk - eh
  c(c = c, A = A, lz = top + log(s), m1 = m1, var = sum(p * dd * dd), eh = eh,
    varh = sum(p * hh * hh), cov = sum(p * dd * hh))
}

# The centred sums of the rows `rows` of a block (log rates `loglam`, nu,
# the plain moments `mom`), one pair's sums for all the rows that share it.
# Returns a matrix of centredPair()'s columns, one row per row of `rows`
# (NA where the pair's window is too wide).
centredRows <- function(loglam, nu, mom, rows) {
  # (the pairs told apart by their exact bits)
  key <- paste(sprintf("%a", loglam[rows]), sprintf("%a", nu[rows]))
  keys <- unique(key)
  one <- rows[match(keys, key)]
  pairs <- lapply(one, function(i) {
    v <- centredPair(loglam[i], nu[i], mom$mean[i], mom$var[i])
    if (is.null(v)) rep(NA_real_, 8L) else v
  })
  do.call(rbind, pairs)[match(key, keys), , drop = FALSE]
}

# The per-row pieces of compregShard() for the rows `big`, from their
# centred sums: the row's log-likelihood, the scores for the linear
# predictor and nu and minus the second derivatives (rate form) or the
# expected information (mean form), the moments for the state and, in the
# rate form with a pivot b0, the nu score and information in the
# coordinates (eta - nu b0, nu) (see compregShard()).  With
# g = log c - b0, Cov(Y, log Y!) = Cov(Y, h) + (g + b0) Var Y, and so on:
# the large multiples of Var Y are added only in the plain coordinates,
# which the fitter no longer has to solve in.
centredPieces <- function(y, loglam, nu, mom, big, param, mu = NULL, pivot = NULL) {
  rows <- which(big)
  cs <- centredRows(loglam, nu, mom, rows)
  # rows too wide to sum about a centre keep their plain pieces
  wide <- is.na(cs[, 1L])
  if (all(wide)) return(NULL)
  rows <- rows[!wide]
  cs <- as.data.frame(cs[!wide, , drop = FALSE])
  yb <- y[rows]
  hy <- centredLogFact(yb, cs$c)
  nub <- nu[rows]
  out <- list(rows = rows,
              ll = (yb - cs$c) * cs$A - nub * hy - cs$lz,
              mean = cs$c + cs$m1, var = cs$var)
  # y - E Y, formed from the offsets of both from the centre
  res <- (yb - cs$c) - cs$m1
  lc <- log(cs$c)
  if (param == "rate") {
    out$se <- res
    out$sn <- cs$eh - hy - lc * res
    out$hee <- cs$var
    out$hen <- -(cs$cov + lc * cs$var)
    out$hnn <- cs$varh + lc * (2 * cs$cov + lc * cs$var)
    if (!is.null(pivot)) {
      g <- lc - pivot
      out$snPhi <- cs$eh - hy - g * res
      out$henPhi <- -(cs$cov + g * cs$var)
      out$hnnPhi <- cs$varh + g * (2 * cs$cov + g * cs$var)
    }
  } else {
    mub <- mu[rows]
    out$he <- mub / cs$var
    out$hn <- lc + cs$cov / cs$var
    out$se <- res * out$he
    out$sn <- res * (cs$cov / cs$var) + cs$eh - hy
    out$hee <- mub * out$he
    out$hen <- 0 * mub
    out$hnn <- pmax(cs$varh - cs$cov * (cs$cov / cs$var), 0)
  }
  out
}

# The step of theta from the step u of the coordinates (beta', nu) of
# compregShard()'s pivot, theta = T (beta', nu): beta = beta' + e b0 nu,
# where X e = 1 (a column of ones in the span of X, found on the first
# block).  NULL where no such e exists.
pivotMap <- function(X, p, pivot) {
  if (!p) return(NULL)
  e <- qr.coef(qr(X), rep(1, nrow(X)))
  e[is.na(e)] <- 0
  if (!all(is.finite(e)) || max(abs(drop(X %*% e) - 1)) > 1e-10) return(NULL)
  T <- diag(p + 1L)
  T[seq_len(p), p + 1L] <- pivot * e
  T
}

# The pivot b0 of an evaluation at theta in the rate form with one nu: log
# lam / nu of the first row of the first block (the log of its mode, near
# log c for every row of a fit without strong covariates); NULL elsewhere.
pivotOf <- function(first, theta, model) {
  p <- model$p
  if (model$param != "rate" || model$scale != "nu" || !(theta[p + 1L] > 0)) return(NULL)
  pivot <- (first$off[1L] + sum(first$X[1L, ] * theta[seq_len(p)])) / theta[[p + 1L]]
  if (is.finite(pivot)) pivot
}

# The sums of an evaluation with the map T of the pivot's coordinates,
# where some row was summed about its centre and T exists; the fitter and
# compregResult() use the pivot's parts only then.
pivotSums <- function(out, first, p, pivot) {
  if (isTRUE(out$centred)) out$T <- pivotMap(first$X, p, pivot)
  out
}
