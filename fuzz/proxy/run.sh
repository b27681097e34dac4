#!/usr/bin/env bash
# Builds the local proxy's fuzz target (the clang/libFuzzer project in fuzz/)
# and runs it for a while: run.sh [seconds]. Exit status is the fuzzer's.
set -euo pipefail
SECONDS_TO_RUN="${1:-30}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
OUT="$ROOT/build/fuzz"
if [ ! -f "$OUT/build.ninja" ]; then
  cmake -S "$ROOT/fuzz" -B "$OUT" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    >/dev/null
fi
cmake --build "$OUT" --target fuzz_proxy >/dev/null
mkdir -p "$OUT/proxy-corpus"
# New inputs go to the build folder; the seeds in the source tree stay as they are.
"$OUT/proxy/fuzz_proxy" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$OUT/proxy-" "$OUT/proxy-corpus" "$HERE/corpus" 2>&1 | tail -n 3
exit "${PIPESTATUS[0]}"
