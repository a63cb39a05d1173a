#!/usr/bin/env bash
# `make valgrind`: the whole test suite, the long tests included (NOT_CRAN),
# in R under valgrind's memcheck, then a slice of the fuzz driver whose child
# R processes run under valgrind too.  Any memcheck error fails the target.
#
# The tests that need a child R process (interrupts, memory limits, the
# protection test and the suite's fuzz slice) start it without valgrind:
# memcheck follows the parent only.  The children's native code is checked
# by the fuzz slice below, whose children do run under memcheck.
set -euo pipefail
here=$(pwd)
work=${VALGRIND_DIR:-$here/.robustness/valgrind}
lib=$work/lib
calls=${VALGRIND_FUZZ_CALLS:-300}
jobs=${FUZZ_JOBS:-2}
rm -rf "$work"
mkdir -p "$lib" "$work/build"

(cd "$work/build" && R CMD build --no-build-vignettes --no-manual "$here" >build.log 2>&1) ||
  { cat "$work/build/build.log"; exit 1; }
R CMD INSTALL -l "$lib" "$work"/build/Tevarin_*.tar.gz >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

# Valgrind computes long double arithmetic in double precision, and R's
# parser reads decimal literals in long double: under valgrind, 0.4 or
# 2.7182818284590455 in a test file would be read a bit off and an exact
# comparison would fail for the wrong reason.  The test files are therefore
# parsed here, outside valgrind, and written back with every number as an
# exact hexadecimal literal, which both ways of reading give bit for bit.
mkdir -p "$work/tests"
cp -r tests/fuzz tests/testthat "$work/tests/"
Rscript -e '
  control <- c("keepInteger", "hexNumeric", "keepNA", "niceNames", "showAttributes")
  args <- commandArgs(TRUE)
  for (f in list.files(args[1], "[.]R$", full.names = TRUE)) {
    code <- lapply(parse(f, keep.source = FALSE), deparse, control = control, width.cutoff = 500L)
    writeLines(unlist(code), file.path(args[2], basename(f)))
  }' tests/testthat "$work/tests/testthat"

memcheck="valgrind --tool=memcheck --error-exitcode=1"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
cat >"$work/tests.R" <<'RCODE'
testthat::set_max_fails(Inf)
testthat::test_dir(file.path(Sys.getenv("VALGRIND_TESTS"), "testthat"), package = "Tevarin", load_package = "installed",
                   stop_on_failure = TRUE)
RCODE
# TEVARIN_UNDER_VALGRIND tells the cluster tests that this process, unlike
# its workers, rounds R's long double sums to double.
TEVARIN_UNDER_VALGRIND=true NOT_CRAN=true VALGRIND_TESTS="$work/tests" R -d "$memcheck" --vanilla --slave -f "$work/tests.R" 2>&1 | tee "$work/tests.log"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ] || grep -q "ERROR SUMMARY: [1-9]" "$work/tests.log"; then
  echo "valgrind: the test suite failed or memcheck reported errors (see $work/tests.log)" >&2
  exit 1
fi

Rscript tests/fuzz/run.R --calls="$calls" --batch=$(( (calls + jobs - 1) / jobs )) --jobs="$jobs" \
  --seed=20261222 --r-args="-d '$memcheck'" || {
  echo "valgrind: the fuzz slice failed or memcheck reported errors" >&2
  exit 1
}
echo "valgrind: no memcheck error"
