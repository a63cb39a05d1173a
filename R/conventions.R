# R's conventions for the arguments and results of the R functions: the
# types they refuse, and the attributes their results keep.

# A count, rate, mean or dispersion as a number: a factor, a character
# vector or a complex number with an imaginary part stops with an error
# that names the argument (R's coercion would silently use a factor's codes
# or turn text into NA); a complex number without one is its real part.
# Everything else goes on as it is, to be converted or refused by the
# native code.
numberArgument <- function(x, name) {
  if (is.factor(x)) stop(sprintf("'%s' must be numeric, not a factor", name), call. = FALSE)
  if (is.character(x)) stop(sprintf("'%s' must be numeric, not character", name), call. = FALSE)
  if (is.complex(x)) {
    if (any(Im(x) != 0, na.rm = TRUE))
      stop(sprintf("'%s' must be real: it has a non-zero imaginary part", name), call. = FALSE)
    x <- Re(x)
  }
  x
}

# An argument that R code reads as numbers itself (rather than handing it to
# the native code): after numberArgument(), the types the native code
# converts, as doubles; anything else is refused as the native code refuses
# it.
asNumbers <- function(x, name) {
  x <- numberArgument(x, name)
  if (!typeof(x) %in% c("logical", "integer", "double", "raw"))
    stop("not compatible with requested type", call. = FALSE)
  if (is.raw(x)) as.double(as.integer(x)) else as.double(x)
}

# The result keeps the names, dim and dimnames of `like` (the first argument
# whose length it has, as in dpois), when it has that length.
keepAttributes <- function(result, like) {
  if (length(result) != length(like)) return(result)
  nm <- names(like)
  d <- dim(like)
  if (!is.null(d)) {
    dim(result) <- d
    dimnames(result) <- dimnames(like)
  } else if (!is.null(nm)) {
    names(result) <- nm
  }
  result
}
