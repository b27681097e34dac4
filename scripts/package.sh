#!/usr/bin/env bash
# make package: builds the release of both systems and leaves in dist/
#   dovrelinth_<version>_amd64.deb         the program, its desktop entry and icon
#   dovrelinth-dbgsym_<version>_amd64.deb  its debug information (not shipped with it)
#   dovrelinth-<version>-win64.zip         dovrelinth.exe, stripped
#   dovrelinth-<version>-win64.exe         the same executable, as the updater downloads it
#   dovrelinth-<version>-win64.exe.debug   its debug information (gdb finds it next to the .exe)
#   dovrelinth-latest.json                 the update manifest for that executable
# The version is the CMake project's (build/<preset>/version.txt); the
# manifest's address, notes and page come from the CMake cache settings
# DOVRELINTH_DOWNLOAD_BASE_URL, DOVRELINTH_RELEASE_NOTES (none by default)
# and DOVRELINTH_RELEASE_PAGE_URL (by default DOVRELINTH_HOME_URL). Extra
# configure arguments for both builds:
#   DOVRELINTH_CMAKE_ARGS='-DDOVRELINTH_RELEASE_NOTES=...' scripts/package.sh
# Needs the packages of scripts/setup.sh (with DOVRELINTH_WINDOWS=1) and the
# Windows dependency sysroot (scripts/build-windows-deps.sh); `make package`
# sees to both. `scripts/package.sh linux` (or `windows`) makes only that
# system's files.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
DIST="${DOVRELINTH_DIST:-$ROOT/dist}"
read -r -a EXTRA <<<"${DOVRELINTH_CMAKE_ARGS:-}"
HOST=x86_64-w64-mingw32
log() { echo "package: $*" >&2; }
WHAT="${1:-all}"
case "$WHAT" in all | linux | windows) ;; *) log "usage: package.sh [all|linux|windows]"; exit 2 ;; esac
want() { [ "$WHAT" = all ] || [ "$WHAT" = "$1" ]; }

# The front-end is embedded in both executables.
if [ -f frontend/package.json ]; then (cd frontend && npm run --silent build); fi

# The Linux build also answers for the release settings below.
log "Linux build"
cmake --preset release "${EXTRA[@]}" >/dev/null
want linux && cmake --build --preset release --target dovrelinth
VERSION="$(cat build/release/version.txt)"
if want windows; then
  log "Windows build"
  SYSROOT="$(bash scripts/build-windows-deps.sh | tail -n1)"
  cmake --preset windows -DDOVRELINTH_MINGW_SYSROOT="$SYSROOT" "${EXTRA[@]}" >/dev/null
  cmake --build --preset windows --target dovrelinth
  [ "$VERSION" = "$(cat build/windows/version.txt)" ] ||
    { log "the two builds disagree on the version"; exit 1; }
fi
setting() { cmake -N -LA build/release 2>/dev/null | sed -n "s/^$1:[A-Z]*=//p"; }
BASE_URL="$(setting DOVRELINTH_DOWNLOAD_BASE_URL)"
NOTES="$(setting DOVRELINTH_RELEASE_NOTES)"
HOME_URL="$(setting DOVRELINTH_HOME_URL)"
# A build folder configured before the page had a default keeps an empty one.
PAGE_URL="$(setting DOVRELINTH_RELEASE_PAGE_URL)"
PAGE_URL="${PAGE_URL:-$HOME_URL}"
MAINTAINER="$(setting DOVRELINTH_MAINTAINER)"

mkdir -p "$DIST"
STAGE="$(mktemp -d)"
trap 'rm -rf "$STAGE"' EXIT

# ---- Debian package ------------------------------------------------------
if want linux; then
rm -f "$DIST"/dovrelinth_*.deb "$DIST"/dovrelinth-dbgsym_*.deb
log "Debian package $VERSION"
DEB="$STAGE/deb"
DESTDIR="$DEB" cmake --install build/release --prefix /usr >/dev/null
BIN="$DEB/usr/bin/dovrelinth"
BUILD_ID="$(readelf -n "$BIN" | awk '/Build ID:/ {print $3; exit}')"
[ -n "$BUILD_ID" ] || { log "the program has no build id"; exit 1; }
# Debug information into its own package, found by the build id (gdb and
# debuginfod look under /usr/lib/debug/.build-id/).
DBG="$STAGE/dbg"
DEBUG_FILE="$DBG/usr/lib/debug/.build-id/${BUILD_ID:0:2}/${BUILD_ID:2}.debug"
mkdir -p "$(dirname "$DEBUG_FILE")"
objcopy --only-keep-debug --compress-debug-sections=zlib "$BIN" "$DEBUG_FILE"
chmod 0644 "$DEBUG_FILE"
strip --strip-unneeded --remove-section=.comment "$BIN"
find "$DEB" -type d -exec chmod 0755 {} +

# Dependencies from the libraries the program links.
mkdir -p "$STAGE/src/debian"
printf 'Source: dovrelinth\n\nPackage: dovrelinth\nArchitecture: amd64\n' >"$STAGE/src/debian/control"
DEPENDS="$(cd "$STAGE/src" && dpkg-shlibdeps -O -e "$BIN" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$DEPENDS" ] || { log "dpkg-shlibdeps found no dependencies"; exit 1; }

mkdir -p "$DEB/DEBIAN"
cat >"$DEB/DEBIAN/control" <<CONTROL
Package: dovrelinth
Version: $VERSION
Architecture: amd64
Maintainer: $MAINTAINER
Installed-Size: $(du -sk --exclude=DEBIAN "$DEB" | cut -f1)
Depends: $DEPENDS
Recommends: chromium | google-chrome-stable | microsoft-edge-stable
Suggests: xdg-utils
Section: net
Priority: optional
Homepage: $HOME_URL
Description: Edge and Chrome through Cloudflare WARP, nothing else
 Orvantix Dovrelinth sends the web traffic of Microsoft Edge and Google
 Chrome through Cloudflare WARP and leaves every other program alone. It
 runs its own WireGuard tunnel in user space, creates no network adapter and
 changes no route, and offers the tunnel as a loopback proxy (SOCKS5, HTTP
 and a PAC script) driven from a local web page.
CONTROL
dpkg-deb --root-owner-group -Zxz --build "$DEB" "$DIST/dovrelinth_${VERSION}_amd64.deb" >/dev/null

mkdir -p "$DBG/DEBIAN"
cat >"$DBG/DEBIAN/control" <<CONTROL
Package: dovrelinth-dbgsym
Source: dovrelinth
Version: $VERSION
Architecture: amd64
Maintainer: $MAINTAINER
Installed-Size: $(du -sk --exclude=DEBIAN "$DBG" | cut -f1)
Depends: dovrelinth (= $VERSION)
Section: debug
Priority: optional
Auto-Built-Package: debug-symbols
Build-Ids: $BUILD_ID
Description: debug symbols for dovrelinth
CONTROL
find "$DBG" -type d -exec chmod 0755 {} +
# The debug sections are compressed already: a light outer compression.
dpkg-deb --root-owner-group -Zgzip -z1 --build "$DBG" "$DIST/dovrelinth-dbgsym_${VERSION}_amd64.deb" >/dev/null
fi

# ---- Windows -------------------------------------------------------------
if want windows; then
rm -f "$DIST"/dovrelinth-*-win64.* "$DIST/dovrelinth-latest.json"
log "Windows executable $VERSION"
WIN="dovrelinth-$VERSION-win64"
EXE="$DIST/$WIN.exe"
"$HOST-objcopy" --only-keep-debug build/windows/dovrelinth.exe "$DIST/$WIN.exe.debug"
"$HOST-strip" --strip-all -o "$EXE" build/windows/dovrelinth.exe
(cd "$DIST" && "$HOST-objcopy" --add-gnu-debuglink="$WIN.exe.debug" "$WIN.exe")
python3 - "$EXE" "$DIST/$WIN.zip" <<'PY'
import os, sys, time, zipfile
exe, out = sys.argv[1], sys.argv[2]
info = zipfile.ZipInfo("dovrelinth.exe", time.localtime(os.path.getmtime(exe))[:6])
info.compress_type = zipfile.ZIP_DEFLATED
info.external_attr = 0o755 << 16
with open(exe, "rb") as f, zipfile.ZipFile(out, "w") as z:
    z.writestr(info, f.read(), compresslevel=9)
PY

python3 scripts/release_manifest.py --version "$VERSION" --url "${BASE_URL%/}/$WIN.exe" \
  --file "$EXE" --notes "$NOTES" --page-url "$PAGE_URL" --out "$DIST/dovrelinth-latest.json"
fi

log "done:"
(cd "$DIST" && ls -l) >&2
