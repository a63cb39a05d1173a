# Installs what building, checking and running Tevarin needs: Rcpp and
# testthat, and the suggested packages whose methods and tests the check
# runs (generics, emmeans; MASS for data in the tests; Rmpfr for the 200-bit
# references of the tests).  CRAN first; if that cannot be reached and we are root, Debian's
# prebuilt r-cran-* packages.  A user who cannot write to the first library
# gets a personal library (R_LIBS_USER), which R puts on .libPaths() itself
# once the directory exists: the dependencies go there, and so does Tevarin
# when `make install` runs R CMD INSTALL afterwards.
needed <- c("Rcpp", "testthat", "Matrix", "nlme", "reformulas")
# suggested only: their tests skip without them, so failing to get them is
# reported but does not stop the build
optional <- c("generics", "emmeans", "MASS", "Rmpfr", "lme4")
absent <- function(pkgs) pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
missing <- function() absent(c(needed, optional))

lib <- .libPaths()[1L]
if (file.access(lib, 2L) != 0L) {
  lib <- Sys.getenv("R_LIBS_USER")
  if (!dir.exists(lib)) message("Creating the personal library ", lib)
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
}

# Rmpfr builds from CRAN only where the MPFR and GMP C libraries are
# installed; Debian's r-cran-rmpfr brings them along, so as root it comes
# from Debian first.
asRoot <- Sys.info()[["effective_user"]] == "root" && nzchar(Sys.which("apt-get"))
fromDebian <- function(pkgs) {
  debs <- paste0("r-cran-", tolower(pkgs))
  message("Installing Debian packages: ", paste(debs, collapse = " "))
  system2("apt-get", c("update", "-qq"))
  system2("apt-get", c("install", "-y", "-qq", debs), env = "DEBIAN_FRONTEND=noninteractive")
}
if (asRoot && length(absent("Rmpfr"))) fromDebian("Rmpfr")

if (length(missing())) {
  message("Installing from CRAN: ", paste(missing(), collapse = ", "))
  try(utils::install.packages(missing(), lib = lib, repos = "https://cloud.r-project.org",
                              Ncpus = max(1L, parallel::detectCores() - 1L)))
}

if (length(missing()) && asRoot) {
  message("CRAN unreachable")
  fromDebian(missing())
}

if (length(absent(optional)))
  message("could not install the suggested ", paste(absent(optional), collapse = ", "),
          ": their tests will be skipped")
if (length(absent(needed)))
  stop("could not install: ", paste(absent(needed), collapse = ", "), call. = FALSE)
