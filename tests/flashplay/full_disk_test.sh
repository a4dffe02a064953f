#!/usr/bin/env bash
# Outputs onto a full disk, a read-only one and devices, as a user meets them: a failure names
# its reason in the system's words and leaves nothing behind (no empty file, no folder it
# made); a device is written directly (there is nothing to replace, nor to keep with -n), and
# one that takes no bytes fails before the capture.
# The disks are small filesystems the test mounts (tmpfs, filled up; tmpfs mounted read-only),
# so it needs root: without, it is skipped (exit 77).
# Usage: full_disk_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
test_name="full disk test"
fail() {
  printf '%s: %s\n' "$test_name" "$*" >&2
  exit 1
}
work=$(mktemp -d)
cleanup() {
  umount "$work/full" 2>/dev/null || true
  umount "$work/ro" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir full ro
if ! mount -t tmpfs -o size=256k tmpfs full 2>/dev/null ||
  ! mount -t tmpfs -o ro,size=64k tmpfs ro 2>/dev/null; then
  echo "$test_name: skipped: cannot mount a small filesystem (needs root)"
  exit 77
fi
# Full but for one page before each row: a file can be made there and takes a few bytes, then
# the disk is full (a write is cut short, the next one fails).
nearly_full() {
  rm -rf full/*
  dd if=/dev/zero of=full/fill bs=4k count=63 2>/dev/null || true
  [ "$(df --output=avail full | tail -1 | tr -d ' ')" -eq 4 ] || fail "the small disk is not nearly full"
}

run() { "$src/scripts/wine-run" "$build/bin/flashplay.exe" "$@"; }
win() { printf 'Z:%s' "${1//\//\\}"; }
movie=$(win "$src/samples/overlay.movie")
# Golden frames of another movie: every frame of overlay.movie differs from them.
run "$src/samples/bounce.movie" --frames 3 --out gold --quiet
golden=$(win "$work/gold/frame_0001.png")
json() { printf '%s' "$1" | sed 's/\\/\\\\/g'; }
script() {
  printf '{"cmd":"create","width":200,"height":100}\n{"cmd":"movie","url":"%s"}\n' "$(json "$movie")"
  printf '{"cmd":"wait","for":"frame","timeout":10000}\n%s\n' "$1"
}
script '{"cmd":"snapshot","file":"'"$(json "$(win "$work/full/snap.rgba")")"'","format":"rgba"}' >snapshot.jsonl
script '{"cmd":"compare","golden":"'"$(json "$golden")"'","out":"'"$(json "$(win "$work/full/fails/f")")"'"}' >compare.jsonl

# Wine's words for a full disk, or Windows'.
full_words='(Disk full|There is not enough space on the disk)'
# name # flashplay's arguments (split at spaces) # exit code # what standard error or the
# events say (an extended regular expression) # paths that must not be there afterwards
cases=(
  "--diffs onto a full disk#src/samples/overlay.movie --frames 3 --compare gold --diffs full/diffs --no-frames#1#cannot (write|copy) .*frame_0001\.[a-z]+\.png: $full_words#full/diffs"
  "--sheet onto a full disk#src/samples/bounce.movie --frames 12 --size 800x600 --sheet full/s.png --no-frames#1#cannot write [^ ]*s.png: $full_words#full/s.png"
  "a snapshot as rgba onto a full disk#--script snapshot.jsonl#1#cannot write [^ ]*snap.rgba: $full_words#full/snap.rgba"
  "a compare's files onto a full disk#--script compare.jsonl#1#could not be written: cannot (write|copy) .*f\.[a-z]+\.png: $full_words#full/fails"
  "--diffs in a read-only folder#src/samples/overlay.movie --frames 3 --compare gold --diffs ro/diffs --no-frames#1#cannot create the folder [^ ]*diffs: [A-Z][a-z]#ro/diffs"
  "--raw onto a full device#src/samples/overlay.movie --frames 3 --raw Z:\\dev\\full --no-frames --events#1#cannot write to Z:.dev.full: $full_words.*#/dev/full.partial"
  "--raw onto the null device#src/samples/overlay.movie --frames 3 --raw Z:\\dev\\null --no-frames#0#3 frames, raw Z:.dev.null#/dev/null.partial /dev/null.previous"
  "--raw onto NUL#src/samples/overlay.movie --frames 3 --raw NUL --no-frames#0#3 frames, raw NUL#NUL.partial"
  "--raw onto NUL, outputs kept (-n)#src/samples/overlay.movie --frames 3 --raw NUL --no-frames -n#0#3 frames, raw NUL#NUL.partial"
)
# Every row is tried; the failing ones are listed together.
failed=0
bad() {
  printf '%s: %s\n' "$test_name" "$*" >&2
  failed=1
}
for row in "${cases[@]}"; do
  IFS='#' read -r name args code says absent <<<"$row"
  nearly_full
  status=0
  # shellcheck disable=SC2086
  run ${args//src\//$src/} >out.txt 2>err.txt || status=$?
  [ "$status" -eq "$code" ] || bad "$name: exit code $status, not $code: $(cat err.txt)"
  cat out.txt err.txt | grep -Eq "$says" || bad "$name: nothing says /$says/: $(cat err.txt out.txt)"
  if cat out.txt err.txt | grep -q ': Success'; then
    bad "$name: a message gives no reason: $(cat err.txt out.txt)"
  fi
  for path in $absent; do
    [ ! -e "$path" ] || bad "$name: $path was left behind"
  done
done
# A device that takes no bytes fails before anything is captured.
run "$src/samples/overlay.movie" --frames 3 --raw 'Z:\dev\full' --no-frames --events >out.txt 2>&1 || true
grep '"event":"capture_end"' out.txt | grep -q '"frames":0' ||
  bad "a full device was found out only after frames were captured: $(cat out.txt)"
[ "$failed" -eq 0 ] || exit 1
echo "$test_name: passed"
