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
  # The built page in Debian's chromium, where the setup installed it.
  if [ -x /usr/bin/chromium ] && grep -q '"test:browser"' frontend/package.json; then
    # DOVRELINTH_EXE: the program, for the tests that run it against the browser.
    # DOVRELINTH_WEBUI_HOST: the web UI server over a Controller on
    # substitutes, where the build made it.
    host="$ROOT/build/$PRESET/tests/webui_host/webui_host"
    [ -x "$host" ] && export DOVRELINTH_WEBUI_HOST="$host"
    (cd frontend && npm run --silent build &&
      DOVRELINTH_EXE="$ROOT/build/$PRESET/dovrelinth" npm run --silent test:browser) || status=1
  fi
fi
exit $status
