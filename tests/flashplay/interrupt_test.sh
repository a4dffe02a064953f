#!/usr/bin/env bash
# Ctrl-C on a running capture, as a terminal sends it: SIGINT to the whole process group,
# which Wine turns into the console's Ctrl-C for every process in it. The capture ends with
# its own exit code and message, the service it started goes with it, and no output is left
# behind, neither under its own name nor half-written.
# Usage: interrupt_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
test_name="interrupt test"
. "$(dirname "$0")/running_capture.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$work"
mkdir old
printf 'older frame' > old/frame_0001.png
start_capture "$src/samples/bounce.movie" \
  --fps 25 --seconds 30 --out old --video v.png --raw v.raw --sheet s.png --events
# Until it has taken some frames (the outputs are writing then).
await_captured 10
kill -INT -- "-$group"
status=0
wait "$runner" || status=$?

[ "$status" -eq 130 ] || fail "exit code $status, not 130: $(cat messages.txt)"
grep -q 'interrupted by Ctrl-C after [0-9]* frames: the capture stopped and its outputs were removed' \
  messages.txt || fail "no interruption message: $(cat messages.txt)"
grep -q '"ended":"interrupted"' events.txt || fail "capture_end does not say interrupted"
grep -q '"event":"service_lost"' events.txt && fail "the service was lost before the capture ended it"
for f in v.png v.png.partial v.raw v.raw.partial s.png; do
  [ ! -e "$f" ] || fail "$f was left behind"
done
[ "$(ls -A old)" = "frame_0001.png" ] || fail "the frame folder changed: $(ls -A old)"
[ "$(cat old/frame_0001.png)" = "older frame" ] || fail "the older frame was overwritten"
# The service ends once its client has gone.
for _ in $(seq 100); do
  pgrep -g "$group" -f flashsvc.exe >/dev/null || break
  sleep 0.05
done
pgrep -g "$group" -f flashsvc.exe >/dev/null && fail "the service outlived the capture"
echo "interrupt test: passed"
