#!/usr/bin/env bash
# A capture with its status line on a terminal keeps every frame, as the same capture with
# standard error to a file does. The terminal is a pseudo-terminal (as a terminal window or
# tmux gives one), which Wine makes a console: each redraw of the status line costs about a
# kilobyte of escapes, and a tool that drew it from the thread that takes the pictures took
# frames late and lost movie frames. Both runs must exit 0 (a late or skipped frame at a
# fixed rate would fail them) and hold every frame they were asked for, each the picture of
# its repaint, in order (read back from the raw frames); the terminal run's status line is
# really drawn, and its last redraw shows the final count.
# Usage: terminal_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
test_name="terminal test"
. "$(dirname "$0")/running_capture.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 640x360 at 50 frames a second for 8 s; the bar at x = 2 * frame.
cat > counter.movie <<'MOVIE'
flashmovie 1
stage 640 360
fps 50
background #000000
frames 300
autoplay yes
loop no
rect bar 0 0 2 360 #FFFFFF 255
move bar 299 598 0
MOVIE
capture="'$src/scripts/wine-run' '$build/bin/flashplay.exe' counter.movie --size 640x360 --transparent --fps 60 --seconds 3"

# A first run starts Wine's server and loads the service's files, which makes its first
# frames late: one frame of it, before the runs that count.
"$src/scripts/wine-run" "$build/bin/flashplay.exe" counter.movie --size 64x36 --frames 1 \
  --no-frames --quiet > /dev/null 2>&1 || true
# The same capture to a file first, then on the terminal. When even the one to a file loses
# frames (exit code 9) the machine is too busy for the comparison to say anything: the pair
# is tried again, up to three times, and the test is skipped (77) when no run to a file kept
# up. A terminal run that loses frames beside one to a file that did not fails the test.
kept_up=no
for attempt in 1 2 3; do
  status=0
  eval "$capture --raw file.raw --events" > file.jsonl 2> file-err.txt || status=$?
  if [ "$status" -eq 9 ]; then
    echo "terminal test: attempt $attempt: the machine is too busy: $(cat file-err.txt)"
    continue
  fi
  [ "$status" -eq 0 ] || fail "to a file: exit code $status: $(cat file-err.txt)"
  kept_up=yes
  status=0
  script -qefc "$capture --raw tty.raw --events > tty.jsonl" /dev/null > terminal.txt 2>&1 \
    < /dev/null || status=$?
  [ "$status" -eq 0 ] && break
  fail "on a terminal: exit code $status where the run to a file kept up: $(tr '\r' '\n' < terminal.txt)"
done
if [ "$kept_up" = no ]; then
  echo "terminal test: skipped: no capture to a file kept up"
  exit 77
fi

# Drawn in place, and last with the final count.
grep -q $'\rframe=' terminal.txt || fail "no status line was drawn: $(cat terminal.txt)"
last=$(tr '\r' '\n' < terminal.txt | grep 'frame=' | tail -n 1)
case $last in
  "frame=  180/180 "*) ;;
  *) fail "the last redraw is not the final count: '$last'" ;;
esac
grep -q $'\r' file-err.txt && fail "a status line to a file was redrawn"

# FIELD of every EVENT on standard input, one a line.
event_field() {
  python3 -c '
import json, sys
for line in sys.stdin:
    event = json.loads(line)
    if event.get("event") == sys.argv[1]:
        print(event[sys.argv[2]])' "$1" "$2"
}

for run in tty file; do
  "$src/tests/flashplay/frames_shown.py" "$run.raw" 640 360 > "$run.shown"
  event_field captured paint < "$run.jsonl" > "$run.paints"
  frames=$(wc -l < "$run.shown")
  [ "$frames" -eq 180 ] || fail "$run: $frames frames, not 180"
  [ "$(wc -l < "$run.paints")" -eq 180 ] || fail "$run: not 180 captured events"
  for count in late skipped; do
    n=$(event_field capture_end "$count" < "$run.jsonl")
    [ "$n" = 0 ] || fail "$run: $n frames $count"
  done
  # Each frame shows the movie frame of the repaint its event names: the same repaint the
  # same picture, a later one a later picture. With exit code 0 no frame was late or skipped:
  # each is the newest repaint at its time, within a frame.
  paste "$run.shown" "$run.paints" | awk -v run="$run" '
    $1 < 0 { print run ": frame " NR " shows no whole picture"; bad = 1; exit }
    NR > 1 && $2 == paint && $1 != shown { print run ": frame " NR " is not the picture of its repaint"; bad = 1; exit }
    NR > 1 && $2 > paint && $1 <= shown { print run ": frame " NR " is not newer than the one before"; bad = 1; exit }
    NR > 1 && $2 < paint { print run ": frame " NR " is an older repaint than the one before"; bad = 1; exit }
    { shown = $1; paint = $2 }
    END { exit bad }' || fail "$run: the frames do not show the movie as it played"
done
echo "terminal test: passed"
