# Tevarin's commands.  `make demo` and `make check` set up a fresh machine
# themselves (Rcpp and testthat from CRAN, or Debian's packages as root).

R ?= R
RSCRIPT ?= Rscript

.PHONY: demo check setup install bench document clean

demo: install
	$(RSCRIPT) demo/tevarin.R

check: setup
	tools/check.sh

setup:
	$(RSCRIPT) tools/setup.R

# INSTALL_FLAGS="-l DIR" installs into a library of your own.
install: setup
	$(R) CMD INSTALL $(INSTALL_FLAGS) --preclean .

# Timings against the literal algorithm, R's own functions and the direct
# method, with the package just installed (INSTALL_FLAGS="-l DIR" and
# R_LIBS=DIR for a library of your own).
bench: install
	$(RSCRIPT) bench/bench.R
	$(RSCRIPT) bench/qcomp.R
	$(RSCRIPT) bench/logspace.R
	$(RSCRIPT) bench/compreg.R

# Regenerates man/ and NAMESPACE from the roxygen comments (needs roxygen2;
# the generated files are committed, so users never need it).
document:
	$(R) CMD INSTALL $(INSTALL_FLAGS) .
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "installed")'

clean:
	rm -rf src/*.o src/*.so src/*.dll Tevarin.Rcheck Tevarin_*.tar.gz
