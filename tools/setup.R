# Installs what building, checking and running Tevarin needs: Rcpp and
# testthat.  CRAN first; if that cannot be reached and we are root, Debian's
# prebuilt r-cran-* packages.  A user who cannot write to the first library
# gets a personal library (R_LIBS_USER), which R puts on .libPaths() itself
# once the directory exists: the dependencies go there, and so does Tevarin
# when `make install` runs R CMD INSTALL afterwards.
needed <- c("Rcpp", "testthat")
missing <- function() needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]

lib <- .libPaths()[1L]
if (file.access(lib, 2L) != 0L) {
  lib <- Sys.getenv("R_LIBS_USER")
  if (!dir.exists(lib)) message("Creating the personal library ", lib)
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
}

if (length(missing())) {
  message("Installing from CRAN: ", paste(missing(), collapse = ", "))
  try(utils::install.packages(missing(), lib = lib, repos = "https://cloud.r-project.org",
                              Ncpus = max(1L, parallel::detectCores() - 1L)))
}

if (length(missing()) && Sys.info()[["effective_user"]] == "root" &&
    nzchar(Sys.which("apt-get"))) {
  debs <- paste0("r-cran-", tolower(missing()))
  message("CRAN unreachable; installing Debian packages: ", paste(debs, collapse = " "))
  system2("apt-get", c("update", "-qq"))
  system2("apt-get", c("install", "-y", "-qq", debs), env = "DEBIAN_FRONTEND=noninteractive")
}

if (length(missing()))
  stop("could not install: ", paste(missing(), collapse = ", "), call. = FALSE)
