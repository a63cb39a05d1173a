# A seeded slice of the fuzz driver (tests/fuzz): hostile R objects in every
# argument position of the entry points and the R functions, in child R
# processes.  `make fuzz` runs the long version.

test_that("hostile arguments give a result or a known error, never a crash", {
  skip_on_cran()
  skip_on_os("windows")
  driver <- test_path("..", "fuzz", "fuzz.R")
  skip_if_not(file.exists(driver), "the fuzz driver is not in this copy of the tests")
  fz <- new.env()
  source(driver, local = fz)
  out <- fz$fuzz(calls = 1000L, seed = 20261222L, batch = 250L, verbose = FALSE)
  # the summary line, so that the figures show in the test log
  cat("\n", sprintf("fuzz slice: %.0f calls, %d kinds of objects, %d distinct outcomes\n",
                    out$calls, length(out$kinds), length(out$outcomes)))
  expect_identical(out$problems, character(0))
  expect_identical(out$calls, 1000)
})
