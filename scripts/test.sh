#!/usr/bin/env bash
# Runs every test of an already built preset: the C++ suites (unit,
# integration and the network-namespace end-to-end tests) and, once the
# front-end exists, its own test runner.
set -uo pipefail
PRESET="${1:-release}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
status=0
ctest --preset "$PRESET" || status=1
if [ -f frontend/package.json ]; then
  (cd frontend && npm test --silent) || status=1
fi
exit $status
