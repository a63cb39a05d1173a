# The plain algorithm of the seven routines (reference/literal.cpp), compiled
# on first use with R's own compiler flags.  The package's routines must
# reproduce its results bit for bit.
literal <- local({
  routines <- NULL
  function() {
    if (is.null(routines)) {
      routines <<- new.env()
      Rcpp::sourceCpp(testthat::test_path("reference", "literal.cpp"), env = routines,
                      cacheDir = file.path(tempdir(), "tevarin-literal"))
    }
    routines
  }
})

# identical() that also tells -0 from +0 and NaN payloads (NA from NaN) apart.
sameBits <- function(a, b) identical(a, b, num.eq = FALSE, single.NA = FALSE)
