#!/usr/bin/env bash
# Runs the rest of the command line when BUILD-DIR holds a configured build;
# otherwise says which preset to build and exits 77 (skipped).
# Usage: scripts/needs-build.sh BUILD-DIR PRESET COMMAND...
set -euo pipefail
build=$1 preset=$2
shift 2
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "SKIPPED: no $preset build in $build; build it first: cmake --preset $preset && cmake --build --preset $preset"
  exit 77
fi
exec bash "$@"
