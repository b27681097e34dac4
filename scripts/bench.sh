#!/usr/bin/env bash
# Runs the benchmarks of a built preset and prints their figures.
set -euo pipefail
PRESET="${1:-release}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shopt -s nullglob
for b in "$ROOT"/build/"$PRESET"/bench/bench_*; do
  [ -x "$b" ] && "$b"
done
for s in "$ROOT"/bench/*.sh; do
  bash "$s" "$PRESET"
done
