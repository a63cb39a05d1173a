library(testthat)
library(Tevarin)

test_check("Tevarin")
