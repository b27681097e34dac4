#!/usr/bin/env python3
"""Writes the update manifest that the program's updater reads for one
published executable: "version", "url", "sha256" (of the file), and
"notes" and "page_url" when they are not empty.

  release_manifest.py --version 1.3.0 --url https://.../dovrelinth.exe \
      --file dist/dovrelinth.exe [--notes TEXT] [--page-url URL] [--out FILE]
"""
import argparse
import hashlib
import json
import sys
import os
import urllib.parse


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--url", required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--notes", default="")
    ap.add_argument("--page-url", default="")
    ap.add_argument("--out", default="-")
    a = ap.parse_args()

    # The updater refuses anything but an HTTPS download with a host; a
    # manifest it would refuse is not worth publishing.
    u = urllib.parse.urlsplit(a.url.strip())
    if u.scheme.lower() != "https" or not u.hostname:
        print(f"release_manifest: the download address must be HTTPS: {a.url!r}", file=sys.stderr)
        return 1
    if not a.version.strip():
        print("release_manifest: no version", file=sys.stderr)
        return 1

    h = hashlib.sha256()
    with open(a.file, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)

    manifest = {"version": a.version.strip(), "url": a.url.strip(), "sha256": h.hexdigest()}
    if a.notes.strip():
        manifest["notes"] = " ".join(a.notes.split())
    if a.page_url.strip():
        manifest["page_url"] = a.page_url.strip()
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
