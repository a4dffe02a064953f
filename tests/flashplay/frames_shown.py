#!/usr/bin/env python3
"""Prints, one a line, the movie frame each frame of a raw BGRA file shows: the counter
movies of the tests draw a white bar two pixels wide at x = 2 * frame (x = frame for the
1080p sample, --step 1). -1 for a frame that shows no bar.
Usage: frames_shown.py FILE WIDTH HEIGHT [--step N]"""
import sys

path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
step = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--step" else 2
frame_bytes = width * height * 4
with open(path, "rb") as raw:
    while True:
        row = raw.read(width * 4)  # the first row tells
        if len(row) < width * 4:
            break
        shown = -1
        for x in range(width):
            b, g, r, a = row[x * 4:x * 4 + 4]
            if a == 255 and g == 255:
                shown = x // step if x % step == 0 else -1
                break
        print(shown)
        raw.seek(frame_bytes - width * 4, 1)
