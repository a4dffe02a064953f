#!/bin/sh
# Registers the stand-in Flash control beside this script as the Shockwave Flash class in a Wine
# prefix: the one named by WINEPREFIX (set it; nothing is registered in ~/.wine by accident).
# unregister-standin.sh beside it removes the registration again.
set -eu
me=register-standin.sh
# printf, not echo: dash's echo expands the backslashes of Windows paths.
fail() { printf '%s\n' "$me: $1" >&2; exit "${2:-1}"; }

[ -n "${WINEPREFIX:-}" ] || fail "set WINEPREFIX to the prefix to register in" 2
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  "") ;;
  --unregister) exec "$here/unregister-standin.sh" ;;
  *) fail "usage: $me [--unregister]" 2 ;;
esac
[ -f "$here/flashhost-standin.dll" ] || fail "no flashhost-standin.dll beside this script in $here"
dll=$(winepath -w "$here/flashhost-standin.dll")
key='HKCR\CLSID\{D27CDB6E-AE6D-11cf-96B8-444553540000}\InprocServer32'

wine regsvr32 /s "$dll" || fail "regsvr32 could not register $dll"
# regsvr32 /s prints nothing: read the registration back.
wine reg query "$key" /ve 2>/dev/null | tr -d '\r' | grep -qiF "$dll" \
  || fail "$dll is not the registered control (see: wine reg query '$key')"
printf '%s\n' "registered $dll in $WINEPREFIX"
