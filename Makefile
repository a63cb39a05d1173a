# Tevarin's commands.  `make demo` and `make check` set up a fresh machine
# themselves (Rcpp and testthat from CRAN, or Debian's packages as root).

R ?= R
RSCRIPT ?= Rscript

.PHONY: demo check setup install bench document clean fuzz sanitize valgrind

# The tour installs Tevarin into .demo-lib under the checkout, unless
# INSTALL_FLAGS (as for install) or R_LIBS_USER names another library.
demo: setup
	@R="$(R)" RSCRIPT="$(RSCRIPT)" INSTALL_FLAGS="$(INSTALL_FLAGS)" tools/demo.sh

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
	$(RSCRIPT) bench/compreg-zero.R
	$(RSCRIPT) bench/compreg-hurdle.R
	$(RSCRIPT) bench/compreg-centred.R
	$(RSCRIPT) bench/cluster.R
	OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 $(RSCRIPT) bench/compreg-mixed.R

# Regenerates man/ and NAMESPACE from the roxygen comments (needs roxygen2;
# the generated files are committed, so users never need it).
document:
	$(R) CMD INSTALL $(INSTALL_FLAGS) .
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "installed")'

# Robustness checks.  Each builds the package into a library of its own
# under .robustness/, so no other library is touched.
#   make fuzz        FUZZ_CALLS hostile calls (default 20000) in child R processes
#   make sanitize    the tests and a fuzz slice under ASan and UBSan
#   make valgrind    the tests and a fuzz slice under valgrind's memcheck
FUZZ_CALLS ?= 20000
FUZZ_SEED ?= 1
FUZZ_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_LIB = $(CURDIR)/.robustness/fuzz-lib
export FUZZ_JOBS

fuzz: setup
	mkdir -p $(FUZZ_LIB)
	$(R) CMD INSTALL --preclean -l $(FUZZ_LIB) . >$(FUZZ_LIB)/../fuzz-install.log 2>&1 || \
	  { cat $(FUZZ_LIB)/../fuzz-install.log; exit 1; }
	R_LIBS="$(FUZZ_LIB)$${R_LIBS:+:$$R_LIBS}" $(RSCRIPT) tests/fuzz/run.R \
	  --calls=$(FUZZ_CALLS) --seed=$(FUZZ_SEED) --jobs=$(FUZZ_JOBS)

sanitize: setup
	@[ -e "$$(gcc -print-file-name=libasan.so)" ] && [ -e "$$(gcc -print-file-name=libubsan.so)" ] || \
	  tools/debian.sh libgcc-$$(gcc -dumpversion | cut -d. -f1)-dev
	tools/sanitize.sh

valgrind: setup
	@command -v valgrind >/dev/null || tools/debian.sh valgrind
	tools/valgrind.sh

clean:
	rm -rf src/*.o src/*.so src/*.dll Tevarin.Rcheck Tevarin_*.tar.gz .robustness .demo-lib
