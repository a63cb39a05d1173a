# Tevarin's commands.  `make demo` and `make check` set up a fresh machine
# themselves (Rcpp and testthat from CRAN, or Debian's packages as root).

R ?= R
RSCRIPT ?= Rscript

.PHONY: demo check setup install document clean

demo: install
	$(RSCRIPT) demo/tevarin.R

check: setup
	tools/check.sh

setup:
	$(RSCRIPT) tools/setup.R

install: setup
	$(R) CMD INSTALL --preclean .

# Regenerates man/ and NAMESPACE from the roxygen comments (needs roxygen2;
# the generated files are committed, so users never need it).
document:
	$(R) CMD INSTALL .
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "installed")'

clean:
	rm -rf src/*.o src/*.so src/*.dll Tevarin.Rcheck Tevarin_*.tar.gz
