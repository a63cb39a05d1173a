# Every host object the entry points make is protected: under gctorture()
# R collects garbage at every allocation, so an object left unprotected
# between its allocation and its last use would be freed and reused, and the
# results would differ from those of an ordinary run.

test_that("the main cases give the same results with a collection at every allocation", {
  skip_on_cran()
  cases <- list(
    quote(entry("Tevarin_Z", c(0.5, 2), 1L, 30L)),            # nu coerced
    quote(entry("Tevarin_Y", 1:3, c(1, 1.5), 20)),             # compact lam, nu recycled
    quote(entry("Tevarin_W", c(a = 2, b = 3), TRUE, 10L)),
    quote(entry("Tevarin_dcomp", c(0.5, 3.7), 2, c(1, 2, 0.5), 20L, TRUE)),  # recycled, logs
    quote(entry("Tevarin_pcomp", 0:3, 1L, 1, 2L, FALSE, TRUE)),
    quote(entry("Tevarin_rcomp", 20L, 3, 1.2, 30L)),
    quote(entry("Tevarin_rcomp", 5.9, TRUE, 1L, 2.5)),          # every scalar coerced
    quote(zcomp(1:3, c(1, 2), 100)),
    quote(dcomp(c(1, NA, 2.5, Inf), 2, 1, 30)),                  # answered partly in R
    quote(pcomp(c(-Inf, 2, 7.5), 1, c(1, 2), 20, lower.tail = FALSE)),
    quote(rcomp(c(9, 9, 9), 2, 1, 30)),
    quote(entry("Tevarin_qcomp", c(0.1, 0.5, 0.9, 2), c(2, 3), 1L, 40L, TRUE, FALSE)),
    quote(entry("Tevarin_vcomp", 1:3, c(1, 0.5), 30)),
    quote(entry("Tevarin_tailcomp", c(2, 10), 1, 20L)),
    quote(qcomp(log(c(0.2, 0.7)), 2, 1.5, 40, lower.tail = FALSE, log.p = TRUE)),
    quote(ecomp(c(2, 3), 1, 100)),
    quote(elogfact(2, c(1, 2), 100)),
    # error paths: the condition objects are built under torture too
    quote(entry("Tevarin_dcomp", 1L, c(1, -1), 1, 5L, FALSE)),
    quote(entry("Tevarin_Z", "a", 1, 5L)),
    quote(entry("Tevarin_rcomp", -1L, 1, 1, 5L)),
    quote(entry("Tevarin_pcomp", 1:2, 1, 1, 5L, c(TRUE, FALSE), TRUE))
  )
  run <- function() lapply(cases, function(case) {
    set.seed(5)
    value <- tryCatch(suppressWarnings(eval(case)), error = conditionMessage)
    list(value, .Random.seed)
  })
  expected <- run()
  on.exit(gctorture(FALSE))
  gctorture(TRUE)
  got <- run()
  gctorture(FALSE)
  for (i in seq_along(cases))
    expect_identical(got[[i]], expected[[i]], label = deparse(cases[[i]]))
})
