#!/usr/bin/env bash
# Builds dovrelinth.exe and the Windows platform layer's tests with
# mingw-w64 and runs them under Wine in a throw-away prefix: the layer's
# tests, the other modules' portable tests, then the whole program started
# as a user would. The dependency sysroot comes from
# scripts/build-windows-deps.sh (built once, then reused).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SYSROOT="$(bash scripts/build-windows-deps.sh | tail -n1)"

# The front-end is embedded as in the Linux build.
if [ -f frontend/package.json ]; then (cd frontend && npm run --silent build); fi
cmake --preset windows -DDOVRELINTH_MINGW_SYSROOT="$SYSROOT" >/dev/null
# dv_windows_tests: the other modules' test binaries that run under Wine.
cmake --build --preset windows --target test_windows_platform dovrelinth dv_windows_tests

WINEPREFIX="$(mktemp -d /tmp/dv-wine.XXXXXX)"
export WINEPREFIX
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
ctest --preset windows
