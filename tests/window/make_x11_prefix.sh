#!/usr/bin/env bash
# The window tests' own Wine prefix: the project's, with the X11 graphics driver instead of the
# null one (which shows no window), and the stand-in control registered.
#   make_x11_prefix.sh SOURCE BUILD PREFIX
set -euo pipefail
source=$1 build=$2 prefix=$3
FLASHHOST_PREFIX=$prefix FLASHHOST_GRAPHICS=x11 "$source/scripts/setup" >/dev/null
FLASHHOST_PREFIX=$prefix "$source/scripts/register-standin" --build "$build" >/dev/null
# The registration's Wine server started without a display; a window run that joined it while
# it lingers could show no window. Wait for it to end.
WINEPREFIX=$prefix wineserver -w
