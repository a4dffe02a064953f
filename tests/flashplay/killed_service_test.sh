#!/usr/bin/env bash
# The service of a running capture killed from Linux (kill -9), which Wine reports to the
# client as exit code 0, like a clean exit: flashplay still says the service ended
# unexpectedly, gives the code only as a detail, exits with 3 and leaves no output behind.
# Usage: killed_service_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
test_name="killed service test"
. "$(dirname "$0")/running_capture.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$work"
# The service this capture starts is found in its process group.
start_capture "$src/samples/bounce.movie" --fps 25 --seconds 30 --out frames --video v.png \
  --events --quiet
await_captured 5
service=$(pgrep -g "$group" -f flashsvc.exe || true)
[ -n "$service" ] || fail "no service in the capture's process group"
kill -9 $service
status=0
wait "$runner" || status=$?

[ "$status" -eq 3 ] || fail "exit code $status, not 3: $(cat messages.txt)"
grep -q '^flashplay: the service was lost: the service ended unexpectedly, without closing its connection (its process reports exit code [0-9]*)' \
  messages.txt || fail "the message does not say the service ended unexpectedly: $(cat messages.txt)"
grep '"event":"service_lost"' events.txt | grep -q '"reason":"ended_unexpectedly"' ||
  fail "service_lost does not say ended_unexpectedly: $(grep service_lost events.txt || true)"
grep -q '"ended":"service_lost"' events.txt || fail "capture_end does not say service_lost"
for f in frames v.png v.png.partial; do
  [ ! -e "$f" ] || fail "$f was left behind"
done
echo "killed service test: passed"
