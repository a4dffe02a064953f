#!/bin/sh
# Registers the stand-in Flash control beside this script in a Wine prefix: the one named by
# WINEPREFIX (set it; nothing is registered in ~/.wine by accident).
set -eu
if [ -z "${WINEPREFIX:-}" ]; then
  echo "register-standin.sh: set WINEPREFIX to the prefix to register in" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  --unregister) exec wine regsvr32 /s /u "$(winepath -w "$here/Flash.ocx")" ;;
  *) exec wine regsvr32 /s "$(winepath -w "$here/Flash.ocx")" ;;
esac
