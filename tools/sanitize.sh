#!/usr/bin/env bash
# `make sanitize`: builds Tevarin with AddressSanitizer and
# UndefinedBehaviorSanitizer into a library of its own, then runs the test
# suite (gctorture and the fuzz slice included) in R started with the
# sanitizer runtimes preloaded.  R itself is not instrumented, so its own
# allocations would make leak detection noisy: leaks are not reported.
# Every sanitizer report goes to a log file; any log file fails the target.
set -euo pipefail
here=$(pwd)
work=${SANITIZE_DIR:-$here/.robustness/sanitize}
lib=$work/lib
logs=$work/logs
rm -rf "$work"
mkdir -p "$lib" "$logs" "$work/build"

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
  echo "gcc's sanitizer runtimes (libasan, libubsan) are missing" >&2
  exit 1
fi
asan=$(readlink -f "$asan")
ubsan=$(readlink -f "$ubsan")

# Built from a tarball, so that no sanitized object is left in src/ for an
# ordinary build to pick up.  The test load is skipped: the library cannot
# be loaded without the runtimes preloaded.
(cd "$work/build" && R CMD build --no-build-vignettes --no-manual "$here" >build.log 2>&1) ||
  { cat "$work/build/build.log"; exit 1; }
R_MAKEVARS_USER="$here/tools/sanitize.mk" \
  R CMD INSTALL --no-test-load -l "$lib" "$work"/build/Tevarin_*.tar.gz >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
grep -q -- "-fsanitize=address" "$work/install.log" ||
  { echo "the sanitizer flags did not reach the compiler" >&2; cat "$work/install.log"; exit 1; }

status=0
LD_PRELOAD="$asan $ubsan" \
ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan:allow_user_segv_handler=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" NOT_CRAN=true \
  Rscript -e 'testthat::test_dir("tests/testthat", package = "Tevarin", load_package = "installed",
                                 stop_on_failure = TRUE)' || status=$?

if compgen -G "$logs/*" >/dev/null; then
  echo "Sanitizer reports:" >&2
  cat "$logs"/* >&2
  exit 1
fi
[ "$status" -eq 0 ] || { echo "the test suite failed under the sanitizers" >&2; exit 1; }
echo "sanitize: no AddressSanitizer or UndefinedBehaviorSanitizer report"
