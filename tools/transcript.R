# Runs R code files as a console session would and prints the transcript:
# each top-level expression with the "> " and "+ " prompts, with the comment
# lines before it and on its last line, then its printed value, warnings and
# messages.  The README's quick start is pasted from
#   Rscript tools/transcript.R tools/quickstart/*.R
# run with the package installed (R_LIBS=... for a library of your own).
# One expression per line: two on one line would be echoed twice.
options(width = 80, warn = 1, useFancyQuotes = FALSE)
grDevices::pdf(NULL)   # plots are drawn, not kept
run <- function(file) {
  text <- readLines(file)
  exprs <- parse(text = text, keep.source = TRUE)
  env <- new.env(parent = globalenv())
  done <- 0L
  for (i in seq_along(exprs)) {
    last <- utils::getSrcLocation(exprs[i], "line", first = FALSE)
    shown <- text[(done + 1L):last]
    shown <- shown[cumsum(nzchar(trimws(shown))) > 0L]   # no blank lines before it
    first <- TRUE
    for (line in shown) {
      if (!nzchar(trimws(line))) next
      cat(if (first || grepl("^#", line)) "> " else "+ ", line, "\n", sep = "")
      first <- grepl("^#", line)
    }
    done <- last
    withCallingHandlers({
      out <- withVisible(eval(exprs[[i]], env))
      if (out$visible) print(out$value)
    }, warning = function(w) {
      cat("Warning message:\n", conditionMessage(w), "\n", sep = "")
      invokeRestart("muffleWarning")
    }, message = function(m) {
      cat(conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  }
}
files <- commandArgs(trailingOnly = TRUE)
for (f in files) {
  if (length(files) > 1L) cat("```r\n")
  run(f)
  if (length(files) > 1L) cat("```\n\n")
}
