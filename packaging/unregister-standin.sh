#!/bin/sh
# Removes the stand-in Flash control's registration from the Wine prefix named by WINEPREFIX,
# if it is this copy's: a control registered from elsewhere stays registered.
set -eu
me=unregister-standin.sh
# printf, not echo: dash's echo expands the backslashes of Windows paths.
fail() { printf '%s\n' "$me: $1" >&2; exit "${2:-1}"; }

[ -n "${WINEPREFIX:-}" ] || fail "set WINEPREFIX to the prefix to unregister from" 2
[ $# -eq 0 ] || fail "usage: $me" 2
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$here/flashhost-standin.dll" ] || fail "no flashhost-standin.dll beside this script in $here"
dll=$(winepath -w "$here/flashhost-standin.dll")
key='HKCR\CLSID\{D27CDB6E-AE6D-11cf-96B8-444553540000}\InprocServer32'

registered() { wine reg query "$key" /ve 2>/dev/null | tr -d '\r' | grep -qiF "$dll"; }

if ! registered; then
  printf '%s\n' "$dll is not the registered control in $WINEPREFIX: nothing to remove"
  exit 0
fi
wine regsvr32 /s /u "$dll" || fail "regsvr32 could not unregister $dll"
! registered || fail "$dll is still registered (see: wine reg query '$key')"
printf '%s\n' "unregistered $dll from $WINEPREFIX"
