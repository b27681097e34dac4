#!/usr/bin/env bash
# Builds the Windows platform layer and its tests with mingw-w64 and runs
# them under Wine in a throw-away prefix. The dependency sysroot comes from
# scripts/build-windows-deps.sh (built once, then reused).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SYSROOT="$(bash scripts/build-windows-deps.sh core | tail -n1)"

cmake --preset windows -DDOVRELINTH_MINGW_SYSROOT="$SYSROOT" >/dev/null
cmake --build --preset windows --target test_windows_platform

WINEPREFIX="$(mktemp -d /tmp/dv-wine.XXXXXX)"
export WINEPREFIX
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
ctest --preset windows
