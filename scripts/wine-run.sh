#!/usr/bin/env bash
# Runs a Windows program under Wine, headless. With WINEPREFIX set (as
# `make test-windows` does for a whole run) that prefix is used; otherwise a
# throw-away prefix is made for this one program and removed afterwards.
set -uo pipefail
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
own_prefix=0
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(mktemp -d /tmp/dv-wine.XXXXXX)"
  export WINEPREFIX
  own_prefix=1
fi
wine_bin="$(command -v wine64 || command -v wine)"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # A headless prefix: no graphics driver, so windows exist without a display.
  "$wine_bin" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  # Let the new prefix settle (and the setting be saved) before the program starts.
  wineserver -w 2>/dev/null
fi
"$wine_bin" "$@"
rc=$?
if [ "$own_prefix" = 1 ]; then
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null
  WINEPREFIX="$WINEPREFIX" wineserver -w 2>/dev/null
  rm -rf "$WINEPREFIX"
fi
exit $rc
