#!/usr/bin/env bash
# Builds dovrelinth.exe and the Windows platform layer's tests with
# mingw-w64 and runs them under Wine in a throw-away prefix: the layer's
# tests, the other modules' portable tests, the whole program started as a
# user would, then the whole program in the simulated WARP service (a Linux
# test that runs the .exe under Wine) and the HTTP client with a CA file in
# a non-ASCII folder (likewise). The dependency sysroot comes from
# scripts/build-windows-deps.sh (built once, then reused).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SYSROOT="$(bash scripts/build-windows-deps.sh | tail -n1)"

# The front-end is embedded as in the Linux build.
if [ -f frontend/package.json ]; then (cd frontend && npm run --silent build); fi
cmake --preset windows -DDOVRELINTH_MINGW_SYSROOT="$SYSROOT" >/dev/null
# dv_windows_tests: the other modules' test binaries that run under Wine.
cmake --build --preset windows --target test_windows_platform dovrelinth dv_windows_tests dv_https_probe

WINEPREFIX="$(mktemp -d /tmp/dv-wine.XXXXXX)"
export WINEPREFIX
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
status=0
ctest --preset windows || status=1

# The simulated WARP service lives in network namespaces on the Linux side:
# its test is built with the release preset (as `make test` builds it) and
# given the .exe; it makes a Wine prefix of its own. So does the HTTP
# client's test against a local HTTPS server with a non-ASCII CA path.
cmake --preset release >/dev/null
cmake --build --preset release --target test_windows_program_e2e test_wine_tls
DOVRELINTH_WINDOWS_EXE="$ROOT/build/windows/dovrelinth.exe" \
  DOVRELINTH_WINDOWS_HTTPS_PROBE="$ROOT/build/windows/tests/windows/dv_https_probe.exe" \
  ctest --preset release -R '^(WindowsProgramE2E|WineCAFile)\.' --no-tests=ignore || status=1
exit $status
