#!/usr/bin/env bash
# Installs everything that building, running and testing need on a fresh
# Debian 12 machine. Idempotent; run as root.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  nlohmann-json3-dev libfmt-dev libglib2.0-dev gsettings-desktop-schemas
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dpkg-dev iproute2 iputils-ping procps psmisc nftables
  wireguard-go wireguard-tools python3 curl ca-certificates openssl
  clang libclang-rt-14-dev
  chromium libnss3-tools
)

# The Windows build (cross-compiled with mingw-w64, tested under Wine) only
# when asked for, so that the Linux test run does not pay for it.
if [ "${DOVRELINTH_WINDOWS:-0}" = 1 ]; then
  PKGS+=(g++-mingw-w64-x86-64-posix wine wine64
    autoconf automake libtool perl)
fi

need_install=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need_install+=("$p")
done

# lwIP is compiled from Debian's source package, which needs a deb-src entry
# for the same archive as the binary packages.
SRC_LIST=/etc/apt/sources.list.d/dovrelinth-src.sources
if [ ! -f "$SRC_LIST" ]; then
  cat > "$SRC_LIST" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  APT_UPDATED=0
fi

if [ "${#need_install[@]}" -gt 0 ] || [ "${APT_UPDATED:-1}" = 0 ]; then
  apt-get update -qq
fi
if [ "${#need_install[@]}" -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${need_install[@]}"
fi

# Unpack lwIP into a cache folder git ignores. apt verifies the source
# package's signature chain (Release -> Sources -> .dsc -> tarball).
LWIP_CACHE="$ROOT/.cache/lwip"
if [ ! -f "$LWIP_CACHE/src/core/tcp.c" ]; then
  rm -rf "$ROOT/.cache/lwip-src"
  mkdir -p "$ROOT/.cache/lwip-src"
  (cd "$ROOT/.cache/lwip-src" && apt-get source -qq --only-source lwip)
  dir="$(find "$ROOT/.cache/lwip-src" -maxdepth 1 -mindepth 1 -type d -name 'lwip-*' | head -n1)"
  [ -n "$dir" ] || { echo "setup: lwip source not unpacked" >&2; exit 1; }
  rm -rf "$LWIP_CACHE"
  mv "$dir" "$LWIP_CACHE"
  rm -rf "$ROOT/.cache/lwip-src"
fi

# Front-end packages, once the front-end exists.
if [ -f "$ROOT/frontend/package.json" ]; then
  # Again whenever the lock file differs from the one last installed.
  (cd "$ROOT/frontend" && { cmp -s package-lock.json node_modules/.installed-lock.json ||
    { npm ci --no-audit --no-fund && cp package-lock.json node_modules/.installed-lock.json; }; })
fi
# The compiler cache holds the release, sanitizer, Windows and fuzz builds
# at once (about 3.5 GB); under ccache's default 5 GB a few rebuilds would
# push out one build's objects for another's and CI would compile them
# again. Raised for the user who builds, never lowered (0 is unlimited).
CCACHE_GB=12
as_user=()
[ -n "${SUDO_USER:-}" ] && as_user=(sudo -u "$SUDO_USER" -H)
cur="$("${as_user[@]}" ccache -k max_size 2>/dev/null || echo 0)"
num="${cur%%[!0-9.]*}"
unit="${cur#"$num"}"
if awk -v n="${num:-0}" -v u="${unit:0:1}" -v want="$CCACHE_GB" 'BEGIN {
  g = n / (u == "T" ? 1 / 1024 : u == "G" ? 1 : u == "M" ? 1024 : u == "K" ? 1048576 : 1073741824)
  exit !(g > 0 && g < want) }'; then
  "${as_user[@]}" ccache -M "${CCACHE_GB}G" >/dev/null
fi
echo "setup: done"
