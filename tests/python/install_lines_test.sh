#!/usr/bin/env bash
# Every line of the READMEs and docs that installs the Python package, run as printed in a
# fresh virtual environment and with no package index (PIP_NO_INDEX), with each python3 a
# user may have: Debian's (its venvs see none of Debian's setuptools and wheel), and another
# one on the path when there is one (pyenv's, say). Each line must be in its
# document word for word, and the package it installs must import from the venv and report
# its version and what it found (python -m flashplay).
# Usage: install_lines_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  printf 'install lines test: %s\n' "$*" >&2
  exit 1
}
cmake --install "$build" --prefix "$work/root" >/dev/null

pythons=(/usr/bin/python3)
other=$(command -v python3 || true)
if [ -n "$other" ] && [ "$(readlink -f "$other")" != "$(readlink -f /usr/bin/python3)" ]; then
  # A shim (pyenv's) names the interpreter it runs.
  pythons+=("$("$other" -c 'import sys; print(sys.executable)')")
fi

# document | the folder whose python/ the line installs | where it runs (. or python) | the
# line, as printed
lines=(
  "README.md|$src|.|python3 -m venv venv && venv/bin/pip install python/"
  "docs/python.md|$src|.|python3 -m venv venv"
  "docs/python.md|$src|.|venv/bin/pip install python/"
  "packaging/README.md|$work/root|.|python3 -m venv venv && venv/bin/pip install python/"
  "python/README.md|$work/root|python|python3 -m venv venv && venv/bin/pip install ."
)
checked=0
for python in "${pythons[@]}"; do
  # `python3` of the lines is this one.
  bin=$work/bin
  rm -rf "$bin" && mkdir -p "$bin" && ln -s "$python" "$bin/python3"
  for row in "${lines[@]}"; do
    IFS='|' read -r doc folder at line <<<"$row"
    grep -qF -- "$line" "$src/$doc" || fail "$doc no longer says: $line"
    [ "$line" = "python3 -m venv venv" ] && continue  # the next line of the same document
    [ "$line" = "venv/bin/pip install python/" ] && line="python3 -m venv venv && $line"
    # A copy of the folder's python/ (the source tree's holds no build output to copy).
    run=$work/run && rm -rf "$run" && mkdir -p "$run" && cp -a "$folder/python" "$run/"
    rm -rf "$run/python/__pycache__" "$run/python/flashplay/__pycache__"
    (cd "$run/$at" && PATH="$bin:$PATH" PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
       bash -euo pipefail -c "$line" >"$work/log" 2>&1) \
      || fail "$doc with $python: '$line' failed: $(cat "$work/log")"
    venv=$(cd "$run/$at" && pwd)/venv
    said=$(cd / && env -u FLASHPLAY_EXE -u PYTHONPATH "$venv/bin/python" -m flashplay 2>&1) || true
    grep -q "^flashplay [0-9.]* (the package, $venv/lib/python3[.0-9]*/site-packages/flashplay)$" <<<"$said" \
      || fail "$doc with $python: python -m flashplay said: $said"
    grep -q "^player: " <<<"$said" || fail "$doc with $python: no player line: $said"
    checked=$((checked + 1))
  done
done
echo "install lines test: $checked installs with ${#pythons[@]} pythons (${pythons[*]}) worked as printed"
