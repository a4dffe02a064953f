#!/usr/bin/env bash
# Makes a fresh virtual environment and installs the package into it from the source tree,
# as a user does: Debian's setuptools as the build backend (no index is reached).
# Usage: make_venv.sh PYTHON VENV SOURCE_DIR
set -euo pipefail
python=$1
venv=$2
src=$3
rm -rf "$venv"
left() { git -C "$src" status --porcelain --ignored --untracked-files=all -- python; }
before=$(left)
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index \
  --disable-pip-version-check "$src/python"
# The package that tests import is the installed one, not the source tree's.
where=$(cd / && "$venv/bin/python" -c 'import flashplay; print(flashplay.__file__)')
case "$where" in
  "$venv"/*) ;;
  *) echo "make_venv: flashplay imported from $where, not from $venv" >&2; exit 1 ;;
esac
after=$(left)
if [ "$before" != "$after" ]; then
  echo "make_venv: the install left files in the source tree:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
