#!/usr/bin/env bash
# `make demo`: installs Tevarin into a library and runs the tour from it.
# The library is, in this order of precedence:
#   - the one INSTALL_FLAGS names (-l DIR, --library=DIR), or R's first
#     library when INSTALL_FLAGS names none (INSTALL_FLAGS="--preclean", say);
#   - R_LIBS_USER, when it is set in the environment;
#   - .demo-lib under the checkout, so that a tour leaves every other
#     library as it was.
# The tour runs with that library first on the search path, so it loads the
# Tevarin just built, not one installed elsewhere.
set -euo pipefail
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
flags=${INSTALL_FLAGS:-}
here=$(pwd)

if [ -n "$flags" ]; then
  lib=
  set -- $flags
  while [ $# -gt 0 ]; do
    case $1 in
      -l) lib=${2:-}; shift ;;
      -l?*) lib=${1#-l} ;;
      --library=*) lib=${1#--library=} ;;
    esac
    shift
  done
  [ -n "$lib" ] || lib=$("$RSCRIPT" -e 'cat(.libPaths()[1L])')
  flags=${INSTALL_FLAGS}
elif [ -n "${R_LIBS_USER:-}" ]; then
  # R expands the %v-style specifiers; path.expand() the ~
  lib=$("$RSCRIPT" -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
  flags="-l $lib"
else
  lib=$here/.demo-lib
  flags="-l $lib"
fi
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)

echo "make demo: installing Tevarin into $lib"
# shellcheck disable=SC2086  # the flags are words on purpose
"$R" CMD INSTALL $flags --preclean .
echo "make demo: running demo/tevarin.R with Tevarin from $lib"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" "$RSCRIPT" demo/tevarin.R
