"""flashplay --window at 1080p60 under a virtual X server: prints "name: value" lines.

  window_1080p60_presented_per_s  repaints drawn in the window a second, from its first to its
      last, of a transparent 1920x1080 movie that repaints 60 times a second (goal >= 59);
      window_1080p60_repaints_per_s, the service's repaints a second that reached flashplay in
      the same run, is its baseline, and window_1080p60_presented_vs_repaints their ratio.
  window_1080p60_input_to_cursor_ms_p99 (and _median)  from a pointer move (XTest, as xdotool
      moves it) between a button and the stage around it to the screen's cursor changing
      (XFixes), over 100 moves, while the movie plays.
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["FLASHHOST_SOURCE"], "tests", "window"))
import window_test  # noqa: E402  (the tests' X server, runner and flashplay paths)
from Xlib import X  # noqa: E402
from Xlib.ext import xfixes, xtest  # noqa: E402

MOVIE = """flashmovie 1
stage 1920 1080
fps 60
background #000000
frames 600
autoplay yes
loop yes
button target 100 200 700 600 #3060C0 160 hand play
rect bar 0 0 8 1080 #FFFFFF 255
move bar 599 1912 0
"""


def presented(screen, movie):
    run = window_test.Run(screen, [movie, "--size", "1920x1080", "--transparent", "--window",
                                   "--seconds", "5"])
    code = run.finish(timeout=120)
    if code != 0:
        print("window_bench: flashplay exited with %d: %s" % (code, run.stderr), file=sys.stderr)
        return
    end = next((e for e in run.events if e["event"] == "window_end"), None)
    frames = [e["t"] for e in run.events if e["event"] == "frame"]
    if not end or end["presented"] < 2 or len(frames) < 2:
        print("window_bench: no window figures", file=sys.stderr)
        return
    rate = (end["presented"] - 1) / (end["last_presented"] - end["first_presented"])
    repaints = (len(frames) - 1) / ((frames[-1] - frames[0]) / 1000)
    print("window_1080p60_presented_per_s: %.1f" % rate)
    print("window_1080p60_repaints_per_s: %.1f" % repaints)
    print("window_1080p60_presented_vs_repaints: %.3f" % (rate / repaints))


def input_to_cursor(screen, movie):
    run = window_test.Run(screen, [movie, "--size", "1920x1080", "--transparent", "--window"])
    try:
        try:
            run.find_window()
        except AssertionError as e:
            # The lines after this bench's still print: this one says why it has no figure.
            print("window_bench: %s" % e, file=sys.stderr)
            print("window_1080p60_input_to_cursor_ms_p99: n/a")
            return
        time.sleep(2)
        x0, y0, _, _ = run.geometry()
        d = screen.x
        root = d.screen().root
        d.xfixes_select_cursor_input(root, xfixes.XFixesDisplayCursorNotifyMask)
        places = [(x0 + 400, y0 + 500), (x0 + 1400, y0 + 500)]
        samples = []
        for i in range(101):
            while d.pending_events():
                d.next_event()
            x, y = places[i % 2]
            start = time.perf_counter()
            xtest.fake_input(d, X.MotionNotify, x=x, y=y)
            d.sync()
            changed = None
            while changed is None and time.perf_counter() - start < 2:
                if not d.pending_events():
                    select.select([d.fileno()], [], [], 0.01)
                    continue
                event = d.next_event()
                if type(event).__name__ == "DisplayCursorNotify":
                    changed = time.perf_counter()
            if i > 0 and changed is not None:  # the first move may not change it
                samples.append((changed - start) * 1000)
            time.sleep(0.05)
        samples.sort()
        if len(samples) < 90:
            print("window_bench: the cursor changed on %d of 100 moves" % len(samples),
                  file=sys.stderr)
            print("window_1080p60_input_to_cursor_ms_p99: n/a")
            return
        print("window_1080p60_input_to_cursor_ms_median: %.1f" % samples[len(samples) // 2])
        print("window_1080p60_input_to_cursor_ms_p99: %.1f" %
              samples[min(len(samples) - 1, int(len(samples) * 0.99))])
    finally:
        if run.window:
            run.close()
        else:
            run.process.kill()


def main():
    screen = window_test.Screen()
    folder = tempfile.mkdtemp(prefix="flashplay-window-bench-")
    movie = os.path.join(folder, "bench60.movie")
    with open(movie, "w") as f:
        f.write(MOVIE)
    try:
        presented(screen, movie)
        sys.stdout.flush()
        input_to_cursor(screen, movie)
    finally:
        screen.close()
    subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
