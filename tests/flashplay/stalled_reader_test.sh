#!/usr/bin/env bash
# A capture whose raw frames go to a reader that stops reading (and ignores Ctrl-C): the write
# into its pipe waits inside the system. A capture that decides to end (its outputs fell
# behind) or is interrupted still ends, with its own exit code and message, and the service it
# started goes with it, however long the reader sleeps.
# Usage: stalled_reader_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
test_name="stalled reader test"
. "$(dirname "$0")/running_capture.sh"
work=$(mktemp -d)
group=
cleanup() {
  [ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# name | flashplay's options | signal sent once the capture runs (- for none) | exit code |
# what its message says
cases=(
  "fell behind|--size 1920x1080 --fps 25 --seconds 60|-|9|the outputs fell behind real time"
  "interrupted|--size 640x480 --fps 25 --seconds 60|INT|130|interrupted by Ctrl-C after"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name options signal code says <<<"$row"
  rm -f status.txt messages.txt
  # The reader sleeps far longer than the test waits for flashplay: only a capture that ends
  # whatever its reader does passes. Its pid goes to reader.txt, flashplay's status to
  # status.txt.
  # shellcheck disable=SC2086
  setsid bash -c '
    { "$1/scripts/wine-run" "$2/bin/flashplay.exe" "$1/samples/bounce.movie" '"$options"' \
        --raw - --no-frames 2>messages.txt; echo $? >status.txt; } |
      (trap "" INT; exec sleep 600)' _ "$src" "$build" &
  runner=$!
  disown "$runner"
  group=$(ps -o pgid= -p "$runner" | tr -d ' ')
  # Until the service runs and the reader's pipe has filled (flashplay writes in pieces of
  # 1 MiB: a frame of 640x480 is more than one).
  for _ in $(seq 200); do
    pgrep -g "$group" -f flashsvc.exe >/dev/null && break
    sleep 0.05
  done
  pgrep -g "$group" -f flashsvc.exe >/dev/null || fail "$name: the service never started"
  sleep 2
  [ "$signal" = - ] || kill "-$signal" -- "-$group"
  for _ in $(seq 600); do
    [ -s status.txt ] && break
    sleep 0.1
  done
  [ -s status.txt ] || fail "$name: flashplay did not end while its reader slept: $(cat messages.txt)"
  status=$(cat status.txt)
  [ "$status" -eq "$code" ] || fail "$name: exit code $status, not $code: $(cat messages.txt)"
  grep -q "$says" messages.txt || fail "$name: the message does not say \"$says\": $(cat messages.txt)"
  grep -q 'did not return within' messages.txt ||
    fail "$name: the message does not name the output whose write did not return: $(cat messages.txt)"
  for _ in $(seq 100); do
    pgrep -g "$group" -f flashsvc.exe >/dev/null || break
    sleep 0.05
  done
  pgrep -g "$group" -f flashsvc.exe >/dev/null && fail "$name: the service outlived the capture"
  kill -KILL -- "-$group" 2>/dev/null || true
  group=
done
echo "stalled reader test: passed"
