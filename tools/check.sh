#!/usr/bin/env bash
# Builds the package tarball, runs R CMD check on it, and fails when the check
# reports an ERROR or a WARNING.  Prints the test summary as a closing line.
set -euo pipefail
out=${CHECK_DIR:-$(mktemp -d)}
here=$(pwd)
cd "$out"
R CMD build --no-build-vignettes --no-manual "$here" >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls -t Tevarin_*.tar.gz | head -n 1)
status=0
# _R_SHLIB_STRIP_ strips the debugging information from the installed shared
# library (R's own strip step; the code is compiled as usual): with R's
# default -g it is nine tenths of the library's size and would trip the
# installed-size note.  Only the debugging sections go (R's default,
# --strip-unneeded, also drops the symbol table, which blinds the check of
# the compiled code to calls such as abort() or printf()).
R_STRIP_SHARED_LIB='strip --strip-debug' _R_SHLIB_STRIP_=true _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false \
  _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=false NOT_CRAN=true \
  R CMD check --no-manual --as-cran "$tarball" || status=$?
log=Tevarin.Rcheck/00check.log
rout=Tevarin.Rcheck/tests/testthat.Rout
[ -f "$rout" ] || rout=Tevarin.Rcheck/tests/testthat.Rout.fail
if [ -f "$rout" ]; then
  summary=$(grep -E '^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$rout" | tail -n 1 || true)
  if [ -n "$summary" ]; then
    fail=$(sed -E 's/.*FAIL ([0-9]+).*/\1/' <<<"$summary")
    pass=$(sed -E 's/.*PASS ([0-9]+).*/\1/' <<<"$summary")
    skip=$(sed -E 's/.*SKIP ([0-9]+).*/\1/' <<<"$summary")
    echo "testthat: $pass passed, $fail failed, $skip skipped"
  fi
  [ "$status" -eq 0 ] || tail -n 40 "$rout"
fi
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  echo "R CMD check reported an ERROR or WARNING (see $out/$log)" >&2
  exit 1
fi
