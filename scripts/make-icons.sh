#!/usr/bin/env bash
# Renders the program's icon files in packaging/ from the page's logo
# (frontend/src/assets/logo.svg) with Debian's chromium: dovrelinth.svg,
# dovrelinth.png (256 px, the Linux desktop icon) and dovrelinth.ico (16, 32,
# 48 and 256 px, PNG-compressed entries, the Windows executable's icon).
# Run by hand when the logo changes; the results are committed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/packaging"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
cp "$ROOT/frontend/src/assets/logo.svg" "$TMP/logo.svg"
cp "$TMP/logo.svg" "$OUT/dovrelinth.svg"
for s in 16 32 48 256; do
  printf '<html><body style="margin:0;background:transparent"><img src="logo.svg" width="%s" height="%s"></body></html>' \
    "$s" "$s" >"$TMP/p$s.html"
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --default-background-color=00000000 --hide-scrollbars --window-size="$s,$s" \
    --screenshot="$TMP/icon$s.png" "file://$TMP/p$s.html" >/dev/null 2>&1
done
cp "$TMP/icon256.png" "$OUT/dovrelinth.png"
python3 - "$TMP" "$OUT/dovrelinth.ico" <<'PY'
import struct, sys
tmp, out = sys.argv[1], sys.argv[2]
sizes = (16, 32, 48, 256)
images = [open(f"{tmp}/icon{s}.png", "rb").read() for s in sizes]
head = struct.pack("<HHH", 0, 1, len(sizes))
offset = 6 + 16 * len(sizes)
for s, png in zip(sizes, images):
    # width/height 0 stands for 256; 32 bits per pixel.
    head += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(png), offset)
    offset += len(png)
with open(out, "wb") as f:
    f.write(head + b"".join(images))
PY
echo "icons written to $OUT"
