# The high-precision reference of the log-space method (written by
# tools/logspace-reference.R): one row per series (x is NA) with log Z,
# log Y, log W and the moments, and one row per count with the log pmf and
# both log tails.
logspaceReference <- function() {
  ref <- utils::read.csv(testthat::test_path("fixtures", "logspace-reference.csv"),
                         stringsAsFactors = FALSE)
  list(series = ref[is.na(ref$x), ], counts = ref[!is.na(ref$x), ])
}

# |got - want| / scale, 0 where both are the same infinity.
scaledError <- function(got, want, scale) {
  ifelse(!is.na(got) & got == want, 0, abs(got - want) / scale)
}
