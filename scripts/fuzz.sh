#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan + UBSan) in build/fuzz
# and runs each for a while from its kept corpus in the source tree:
#   scripts/fuzz.sh [seconds] [target ...]     (default: 30 s, every target)
# New inputs go to build/fuzz/<target>-corpus; the kept seeds stay as they
# are (add a find worth keeping with -merge=1 into the kept folder by hand).
# A crash, leak or time-out is saved as build/fuzz/<target>-crash-... (or
# -leak-, -timeout-) and makes the exit status 1.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_TO_RUN="${1:-30}"
shift || true
OUT="$ROOT/build/fuzz"

# target, its binary under build/fuzz, its kept corpus under fuzz/
TARGETS=(
  "fuzz_proxy proxy/fuzz_proxy proxy/corpus"
  "fuzz_wireguard_receive wireguard/fuzz_wireguard_receive wireguard/corpus/receive"
  "fuzz_wireguard_uapi wireguard/fuzz_wireguard_uapi wireguard/corpus/uapi"
  "fuzz_browser_rules browser/fuzz_browser_rules browser/corpus"
)
want=("$@")
selected=()
for t in "${TARGETS[@]}"; do
  read -r name _ _ <<<"$t"
  if [ "${#want[@]}" -eq 0 ] || printf '%s\n' "${want[@]}" | grep -qx "$name"; then
    selected+=("$t")
  fi
done
[ "${#selected[@]}" -gt 0 ] || { echo "fuzz: no such target: ${want[*]}" >&2; exit 2; }

if [ ! -f "$OUT/build.ninja" ]; then
  cmake -S "$ROOT/fuzz" -B "$OUT" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null || exit 1
fi
names=()
for t in "${selected[@]}"; do read -r name _ _ <<<"$t"; names+=("$name"); done
cmake --build "$OUT" --target "${names[@]}" >/dev/null || { echo "fuzz: build failed" >&2; exit 1; }

status=0
for t in "${selected[@]}"; do
  read -r name bin corpus <<<"$t"
  mkdir -p "$OUT/$name-corpus"
  echo "fuzz: $name for ${SECONDS_TO_RUN}s from fuzz/$corpus" >&2
  "$OUT/$bin" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix="$OUT/$name-" "$OUT/$name-corpus" "$ROOT/fuzz/$corpus" >"$OUT/$name.log" 2>&1
  rc=$?
  tail -n 2 "$OUT/$name.log" >&2
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $name FAILED (exit $rc); see $OUT/$name.log" >&2
    status=1
  fi
done
exit $status
