#!/usr/bin/env bash
# Installs Debian packages that a make target needs, when it runs as root on
# a machine with apt-get; otherwise says what is missing and fails.
#   tools/debian.sh PACKAGE...
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing Debian packages: $*"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
else
  echo "Please install these Debian packages (or their equivalents): $*" >&2
  exit 1
fi
