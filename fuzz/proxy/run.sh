#!/usr/bin/env bash
# Builds the local proxy's fuzz target and runs it for a while from its kept
# corpus: run.sh [seconds]. Exit status is the fuzzer's (scripts/fuzz.sh).
exec bash "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/fuzz.sh" "${1:-30}" fuzz_proxy
