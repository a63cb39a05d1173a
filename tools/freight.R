# Writes data/freight.rda, the airfreight breakage data.  Run from the
# package root: Rscript tools/freight.R
freight <- data.frame(
  broken = c(16L, 9L, 17L, 12L, 22L, 13L, 8L, 15L, 19L, 11L),
  transfers = c(1L, 0L, 2L, 0L, 3L, 1L, 0L, 1L, 2L, 0L)
)
save(freight, file = file.path("data", "freight.rda"), compress = "xz", version = 2)
