#!/usr/bin/env bash
# flashplay's captures as ffmpeg's users read them, with Debian's ffprobe: an animated PNG at
# a fixed rate reads as that rate (ffmpeg counts its delays in 1/100000 s), and the input
# options a raw capture's summary gives read the raw frames back, from a file (one whose
# name needs quoting too) and from standard output.
# Usage: ffmpeg_reads_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  printf 'ffmpeg reads test: %s\n' "$*" >&2
  exit 1
}
# The rates and options are the subject here, not whether a busy machine took a frame late.
flashplay() { "$src/scripts/wine-run" "$build/bin/flashplay.exe" "$@" --allow-late; }
movie=$src/samples/bounce.movie

# --fps N, and the rate ffprobe reads (the frame rate and the average one, as N/D).
while read -r fps rate; do
  flashplay "$movie" -s 64x48 -r "$fps" -t 1 --video "v$fps.png" -q 2>err.txt ||
    fail "--fps $fps: exit code $?: $(cat err.txt)"
  read_rates=$(ffprobe -v error -select_streams v -show_entries stream=r_frame_rate,avg_frame_rate \
    -of csv=p=0 "v$fps.png")
  [ "$read_rates" = "$rate,$rate" ] || fail "--fps $fps reads as $read_rates, not $rate"
done <<'RATES'
30 30/1
60 60/1
25 25/1
29.97 30000/1001
12.5 25/2
RATES

# The summary's options, given to ffprobe as they stand, read the frames the capture wrote.
check_raw() {  # NAME SUMMARY [< RAW]: the options of SUMMARY read 25 frames of 64x48 at 25/1
  local name=$1 summary=$2 options
  options=$(sed -n 's/.*; ffmpeg reads [a-z ]* with \(.*\)$/\1/p' <<<"$summary")
  [ -n "$options" ] || fail "$name: no ffmpeg options in the summary: $summary"
  read_back=$(eval "ffprobe -v error $options -count_frames -select_streams v \
    -show_entries stream=width,height,r_frame_rate,nb_read_frames -of csv=p=0")
  [ "$read_back" = "64,48,25/1,25" ] || fail "$name: '$options' reads '$read_back'"
}
flashplay "$movie" -s 64x48 -r 25 -t 1 --raw r.raw 2>err.txt || fail "raw file: $(cat err.txt)"
check_raw "a raw file" "$(tr -d '\r' <err.txt)"
flashplay "$movie" -s 64x48 -r 25 -t 1 --raw "my raw's.raw" 2>err.txt || fail "quoted: $(cat err.txt)"
check_raw "a name that needs quoting" "$(tr -d '\r' <err.txt)"
flashplay "$movie" -s 64x48 -r 25 -t 1 --raw - >piped.raw 2>err.txt || fail "piped: $(cat err.txt)"
check_raw "standard output" "$(tr -d '\r' <err.txt)" <piped.raw
echo "ffmpeg reads test: passed"
