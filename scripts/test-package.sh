#!/usr/bin/env bash
# Checks the release that `make package` left in dist/ (tests/package): the
# Debian package installed on this machine and removed again (needs root;
# nothing of it stays), an earlier build that updates itself to the packaged
# program over HTTPS with a test CA, and the win64 zip, executable and
# update manifest against each other; under Wine, the published executable
# with a non-ASCII certificate path, and an earlier Windows build updating
# itself to it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
[ -f dist/dovrelinth-latest.json ] || { echo "test-package: no release in dist/ (make package)" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release --target test_package
# The earlier release for the Windows update, where the Windows build is.
if [ -f build/windows/build.ninja ]; then
  cmake --build --preset windows --target dovrelinth_prev
  export DOVRELINTH_WINDOWS_PREV_EXE="$ROOT/build/windows/tests/package/dovrelinth_prev.exe"
fi
DOVRELINTH_DIST="$ROOT/dist" ctest --preset release -R '^(PackageTest|WineReleaseTest)\.'
