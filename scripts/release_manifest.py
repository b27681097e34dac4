#!/usr/bin/env python3
"""Writes the update manifest that the program's updater reads for one
published executable, always with its five fields: "version", "url",
"sha256" (of the file), "notes" (one line, empty when there are none) and
"page_url" (the release's web page, HTTPS).

  release_manifest.py --version 1.3.0 --url https://.../dovrelinth.exe \
      --file dist/dovrelinth.exe --page-url https://... [--notes TEXT] [--out FILE]
"""
import argparse
import hashlib
import json
import sys
import os
import urllib.parse


def is_https(url: str) -> bool:
    u = urllib.parse.urlsplit(url.strip())
    return u.scheme.lower() == "https" and bool(u.hostname)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--url", required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--notes", default="")
    ap.add_argument("--page-url", required=True)
    ap.add_argument("--out", default="-")
    a = ap.parse_args()

    # The updater refuses anything but an HTTPS download with a host; a
    # manifest it would refuse is not worth publishing.
    if not is_https(a.url):
        print(f"release_manifest: the download address must be HTTPS: {a.url!r}", file=sys.stderr)
        return 1
    # The program opens the page only when it is HTTPS.
    if not is_https(a.page_url):
        print(f"release_manifest: the release page must be HTTPS: {a.page_url!r}", file=sys.stderr)
        return 1
    if not a.version.strip():
        print("release_manifest: no version", file=sys.stderr)
        return 1

    h = hashlib.sha256()
    with open(a.file, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)

    manifest = {
        "version": a.version.strip(),
        "url": a.url.strip(),
        "sha256": h.hexdigest(),
        # The update banner shows the notes on one line.
        "notes": " ".join(a.notes.split()),
        "page_url": a.page_url.strip(),
    }
    text = json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"
    if a.out == "-":
        sys.stdout.write(text)
    else:
        with open(a.out + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(a.out + ".tmp", a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
