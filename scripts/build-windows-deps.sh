#!/usr/bin/env bash
# Builds the libraries the Windows build links (GoogleTest, curl, libsodium,
# OpenSSL) for x86_64-w64-mingw32 from Debian's source packages, into a
# sysroot outside the repository that is keyed by their versions and reused
# when present. Header-only libraries (Boost, nlohmann/json, fmt) come from
# Debian's headers through links in the sysroot. Each library is stamped when
# installed, so an interrupted build resumes where it stopped.
#
#   scripts/build-windows-deps.sh        # everything; prints the sysroot path
#   scripts/build-windows-deps.sh core   # only what the platform tests link
#                                        # (GoogleTest, curl)
#
# curl uses Windows' own TLS (Schannel) and so the system's certificate
# store; OpenSSL serves the program's own hashing and crypto.
# DOVRELINTH_MINGW_CACHE changes the cache folder (default
# /var/cache/dovrelinth). The stable link "<cache>/mingw-sysroot" always
# points at the sysroot last built, which the windows preset uses.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${DOVRELINTH_MINGW_CACHE:-/var/cache/dovrelinth}"
HOST=x86_64-w64-mingw32
JOBS="${JOBS:-$(nproc)}"
# Bump when the recipe below changes in a way that needs a rebuild.
RECIPE=2

srcver() { apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2; exit}'; }

if ! command -v "$HOST-g++-posix" >/dev/null || ! command -v wine >/dev/null; then
  DOVRELINTH_WINDOWS=1 bash "$ROOT/scripts/setup.sh"
fi

V_SODIUM="$(srcver libsodium)"
V_SSL="$(srcver openssl)"
V_CURL="$(srcver curl)"
V_GTEST="$(dpkg-query -W -f='${Version}' googletest)"
for v in V_SODIUM V_SSL V_CURL V_GTEST; do
  [ -n "${!v}" ] || { echo "build-windows-deps: no version for $v (deb-src entry missing?)" >&2; exit 1; }
done
KEY="r${RECIPE}-sodium-${V_SODIUM}-openssl-${V_SSL}-curl-${V_CURL}-gtest-${V_GTEST}"
KEY="${KEY//[:~+]/_}"
SYSROOT="$CACHE/mingw-sysroot-$KEY"

WANT="${1:-all}"
mkdir -p "$SYSROOT/include" "$SYSROOT/lib" "$SYSROOT/include-host"
ln -sfn "$SYSROOT" "$CACHE/mingw-sysroot"
# Header-only libraries from Debian's own headers.
for h in boost nlohmann fmt; do ln -sfn "/usr/include/$h" "$SYSROOT/include-host/$h"; done

WORK="$(mktemp -d "$CACHE/build.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
log() { echo "build-windows-deps: $*" >&2; }
t0=$(date +%s)
done_() { [ -f "$SYSROOT/.done-$1" ]; }
stamp() { touch "$SYSROOT/.done-$1"; log "$1 done after $(($(date +%s) - t0)) s"; }

# Unpacks one Debian source package (Debian's patches applied) into $WORK
# and prints its folder.
fetch() {
  local pkg="$1" ver="$2" dir
  mkdir -p "$WORK/src-$pkg"
  (cd "$WORK/src-$pkg" && { apt-get source -qq --only-source "$pkg=$ver" >/dev/null 2>&1 ||
    apt-get source -qq --only-source "$pkg" >/dev/null; })
  dir="$(find "$WORK/src-$pkg" -maxdepth 1 -mindepth 1 -type d | head -n1)"
  [ -n "$dir" ] || { log "$pkg: source not unpacked"; exit 1; }
  echo "$dir"
}

export CC="$HOST-gcc-posix" CXX="$HOST-g++-posix" AR="$HOST-gcc-ar-posix" RANLIB="$HOST-gcc-ranlib-posix"

if ! done_ gtest; then
  log "googletest $V_GTEST"
  cmake -S /usr/src/googletest -B "$WORK/gtest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DDOVRELINTH_MINGW_SYSROOT="$SYSROOT" -DCMAKE_INSTALL_PREFIX="$SYSROOT" >/dev/null
  cmake --build "$WORK/gtest" -j "$JOBS" >/dev/null
  cmake --install "$WORK/gtest" >/dev/null
  stamp gtest
fi

if ! done_ curl; then
  log "curl $V_CURL"
  d="$(fetch curl "$V_CURL")"
  (cd "$d" && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; } &&
    ./configure -q --host=$HOST --prefix="$SYSROOT" --disable-shared --enable-static \
      --with-schannel --without-openssl --without-libpsl --without-zlib --without-brotli \
      --without-zstd --without-libidn2 --without-nghttp2 --without-libssh2 --without-librtmp \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
      --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb \
      --disable-manual --disable-docs --disable-dependency-tracking >/dev/null &&
    make -s -j"$JOBS" -C lib >/dev/null && make -s -C lib install >/dev/null &&
    make -s -C include install >/dev/null)
  stamp curl
fi

[ "$WANT" = core ] && { echo "$SYSROOT"; exit 0; }

if ! done_ sodium; then
  log "libsodium $V_SODIUM"
  d="$(fetch libsodium "$V_SODIUM")"
  (cd "$d" && ./autogen.sh -s >/dev/null 2>&1 &&
    ./configure -q --host=$HOST --prefix="$SYSROOT" --disable-shared --enable-static \
      --disable-dependency-tracking >/dev/null &&
    make -s -j"$JOBS" >/dev/null && make -s install >/dev/null)
  stamp sodium
fi

if ! done_ openssl; then
  log "openssl $V_SSL"
  d="$(fetch openssl "$V_SSL")"
  (cd "$d" && unset CC CXX AR RANLIB &&
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$HOST- \
      --prefix="$SYSROOT" --libdir=lib --openssldir=C:/dovrelinth-ssl >/dev/null &&
    make -s -j"$JOBS" build_libs >/dev/null 2>&1 && make -s install_dev >/dev/null)
  stamp openssl
fi

echo "$KEY" >"$SYSROOT/.complete"
log "sysroot complete: $SYSROOT"
echo "$SYSROOT"
