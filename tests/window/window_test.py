"""flashplay --window, driven as a person would: a virtual X server of the test's own, the
mouse and keys through xdotool, the screen read back with ImageMagick's import and the cursor
through XFixes. Every case runs a real service with the stand-in control."""
import os
import shutil
import subprocess
import tempfile
import threading
import time
import json
import sys
import unittest

from Xlib import display as xdisplay
from Xlib.ext import xfixes  # noqa: F401  (registers the extension's methods)

SOURCE = os.environ["FLASHHOST_SOURCE"]
BUILD = os.environ["FLASHHOST_BUILD_DIR"]
WINE_RUN = os.path.join(SOURCE, "scripts", "wine-run")
FLASHPLAY = os.path.join(BUILD, "bin", "flashplay.exe")
X11_PREFIX = os.environ["FLASHHOST_X11_PREFIX"]
NULL_PREFIX = os.environ["FLASHHOST_NULL_PREFIX"]
SAMPLES = os.path.join(SOURCE, "samples")
SHOTS = os.environ.get("FLASHHOST_WINDOW_SHOTS", "")

CHECKER_LIGHT, CHECKER_DARK, CHECKER_SQUARE = 0xCC, 0x99, 8
EXIT_OK, EXIT_LOST, EXIT_NO_DISPLAY = 0, 3, 11
CURSOR_ARROW, CURSOR_HAND = 32512, 32649


def movie_file(folder, name, body, stage="160 120", background="#204080"):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("flashmovie 1\nstage %s\nfps 20\nbackground %s\nframes 1\nautoplay no\n"
                "loop no\n%s\n" % (stage, background, body))
    return path


def run_headless(args, timeout=120):
    env = dict(os.environ, FLASHHOST_PREFIX=NULL_PREFIX)
    env.pop("DISPLAY", None)
    return subprocess.run([WINE_RUN, FLASHPLAY] + args, env=env, capture_output=True,
                          timeout=timeout)


def last_raw_frame(path, width, height):
    size = width * height * 4
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) >= size and len(data) % size == 0, (len(data), size)
    return data[-size:]


def composed(straight_bgra, width, height, background=None):
    """The view's straight BGRA over the checkerboard (or a colour), as RGB rows: what the
    window must show, up to rounding."""
    out = bytearray(width * height * 3)
    for y in range(height):
        for x in range(width):
            i = (y * width + x) * 4
            b, g, r, a = straight_bgra[i:i + 4]
            if background is None:
                light = ((x // CHECKER_SQUARE) + (y // CHECKER_SQUARE)) % 2 == 0
                bg = (CHECKER_LIGHT,) * 3 if light else (CHECKER_DARK,) * 3
            else:
                bg = background
            o = (y * width + x) * 3
            for c, (v, back) in enumerate(zip((r, g, b), bg)):
                out[o + c] = min(255, round(v * a / 255) + round(back * (255 - a) / 255))
    return bytes(out)


class Screen:
    """A virtual X server of its own, on a display number it picks itself."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "2048x1280x24", "-br",
             "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        self.name = ":" + number
        self.env = dict(os.environ, DISPLAY=self.name, FLASHHOST_PREFIX=X11_PREFIX)
        self.x = xdisplay.Display(self.name)
        self.x.xfixes_query_version()

    def close(self):
        self.x.close()
        subprocess.run(["wineserver", "-k"], env=dict(self.env, WINEPREFIX=X11_PREFIX),
                       stderr=subprocess.DEVNULL)
        self.server.terminate()
        self.server.wait(timeout=10)

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env,
                              capture_output=True, text=True, timeout=30).stdout

    def grab(self, x, y, width, height):
        """The screen's RGB rows in that rectangle."""
        return subprocess.run(
            ["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
             "-depth", "8", "rgb:-"], env=self.env, capture_output=True, check=True,
            timeout=30).stdout

    def save(self, name, x, y, width, height):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            subprocess.run(["import", "-window", "root", "-crop",
                            "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                            os.path.join(SHOTS, name)], env=self.env, check=True, timeout=30)

    def cursor_image(self):
        image = self.x.xfixes_get_cursor_image(self.x.screen().root)
        return (image.width, image.height, image.xhot, image.yhot, tuple(image.cursor_image))


class Run:
    """flashplay with a window, its events read as they come."""

    def __init__(self, screen, args, cwd=None):
        self.screen = screen
        # The window's title names the movie: each case's movie has a name of its own.
        self.title = os.path.basename(args[0])
        self.process = subprocess.Popen([WINE_RUN, FLASHPLAY] + args + ["--events", "--quiet"],
                                        env=screen.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd=cwd)
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.window = None

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)

    def wait_event(self, test, timeout=20, after=0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                for event in self.events[after:]:
                    if test(event):
                        return event
            if self.process.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.05)
        return None

    def count(self):
        with self.lock:
            return len(self.events)

    def find_window(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            # Visible ones only: Wine may replace a window's X window as it sets it up (a
            # layered one, for one).
            ids = self.screen.xdotool("search", "--onlyvisible", "--name",
                                      "^flashplay - " + self.title.replace(".", "[.]")).split()
            if ids:
                self.window = ids[0]
                return self.window
            time.sleep(0.1)
        raise AssertionError("no window appeared")

    def geometry(self):
        for _ in range(50):
            out = self.screen.xdotool("getwindowgeometry", "--shell", self.window)
            values = dict(line.split("=", 1) for line in out.split() if "=" in line)
            if "X" in values:
                return (int(values["X"]), int(values["Y"]), int(values["WIDTH"]),
                        int(values["HEIGHT"]))
            time.sleep(0.1)
            self.find_window()
        raise AssertionError("the window has no geometry")

    def grab(self):
        x, y, w, h = self.geometry()
        return self.screen.grab(x, y, w, h), w, h

    def close(self):
        self.screen.xdotool("windowfocus", "--sync", self.window)
        self.screen.xdotool("key", "--window", self.window, "alt+F4")
        return self.finish()

    def finish(self, timeout=60):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        self.reader.join(timeout=10)
        self.stderr = self.process.stderr.read().decode(errors="replace")
        return self.process.returncode


def settle(seconds=0.7):
    time.sleep(seconds)


def differs(a, b, tolerance):
    """Indexes of the bytes that differ by more than the tolerance, at most a few."""
    bad = [i for i in range(min(len(a), len(b))) if abs(a[i] - b[i]) > tolerance]
    return bad[:5], len(bad)


def service_processes(prefix):
    """Linux ids of the flashsvc.exe Wine processes of this prefix."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if b"flashsvc.exe" in cmd and ("WINEPREFIX=" + prefix).encode() in environ:
            found.append(int(pid))
    return found


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.screen = Screen()
        cls.folder = tempfile.mkdtemp(prefix="flashplay-window-")

    @classmethod
    def tearDownClass(cls):
        cls.screen.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def sample(self, name):
        """A copy of a sample under a name of this test's own, for the window's title."""
        self.copies = getattr(self, "copies", 0) + 1
        path = os.path.join(self.folder, "%s_%d_%s" % (self.id().split(".")[-1], self.copies,
                                                        name))
        shutil.copy(os.path.join(SAMPLES, name), path)
        return path

    def start(self, args):
        run = Run(self.screen, args, cwd=self.folder)
        self.addCleanup(lambda: run.process.poll() is None and run.process.kill())
        run.find_window()
        return run

    # --- presentation ------------------------------------------------------------------

    def test_pixels_are_the_views_frame_over_the_backdrop(self):
        black = (0, 0, 0)
        cases = [
            # name, movie body, transparent, --background, --overlay
            ("opaque", "rect a 10 10 60 40 #FF0000 255\nrect b 80 50 60 60 #00C040 255", False,
             None, False),
            ("transparent", "rect a 10 10 60 40 #FF8000 255\nellipse b 70 40 80 70 #2040FF 255",
             True, None, False),
            ("partial_alpha", "rect a 0 0 160 60 #FF0000 128\nrect b 40 30 100 80 #00FF00 64\n"
             "rect c 100 80 50 30 #FFFFFF 200", True, None, False),
            ("partial_alpha_over_colour", "rect a 0 0 160 60 #FF0000 128\n"
             "rect b 40 30 100 80 #0000FF 64", True, (0x30, 0x60, 0x90), False),
            # A layered window over the X server's black root: without a compositor the
            # screen shows its premultiplied pixels, which is the picture over black.
            ("overlay", "rect a 0 0 160 60 #FF0000 128\nellipse b 40 30 100 80 #00FF00 255",
             True, None, True),
        ]
        for name, body, transparent, background, overlay in cases:
            with self.subTest(name):
                movie = movie_file(self.folder, name + ".movie", body)
                raw = os.path.join(self.folder, name + ".raw")
                args = [movie, "--size", "160x120", "--window", "--raw", raw]
                if transparent:
                    args.append("--transparent")
                if background:
                    args += ["--background", "#%02X%02X%02X" % background]
                if overlay:
                    args.append("--overlay")
                    background = black
                run = self.start(args)
                self.assertIsNotNone(run.wait_event(lambda e: e["event"] == "captured"), name)
                settle()
                screen, w, h = run.grab()
                self.screen.save("window_%s.png" % name, *run.geometry())
                self.assertEqual((w, h), (160, 120), name)
                self.assertEqual(run.close(), EXIT_OK, name + ": " + run.stderr)
                frame = last_raw_frame(raw, 160, 120)
                if not transparent:
                    frame = bytes(v if i % 4 != 3 else 255 for i, v in enumerate(frame))
                expected = composed(frame, 160, 120, background)
                bad, count = differs(screen, expected, 3)
                self.assertEqual(count, 0, "%s: %d bytes differ, first at %s" % (name, count, bad))

    # --- input and cursor ----------------------------------------------------------------

    def test_click_reaches_the_movie_and_the_cursor_follows_the_control(self):
        run = self.start([self.sample("buttons.movie"), "--size", "320x200",
                          "--window"])
        self.assertIsNotNone(run.wait_event(lambda e: e.get("command") == "finished"))
        # Stage and view are both 320x200: view coordinates are the stage's.
        places = [("plain", 160, 20, CURSOR_ARROW), ("button", 80, 80, CURSOR_HAND),
                  ("plain again", 160, 110, CURSOR_ARROW), ("other button", 240, 80, CURSOR_HAND)]
        images = {}
        for name, x, y, cursor in places:
            mark = run.count()
            self.screen.xdotool("mousemove", "--window", run.window, x, y)
            event = run.wait_event(lambda e: e["event"] == "cursor" and e["cursor"] == cursor,
                                   after=mark)
            self.assertIsNotNone(event, "%s: the control reported no cursor %d" % (name, cursor))
            settle(0.3)
            images.setdefault(cursor, set()).add(self.screen.cursor_image())
        self.assertEqual(len(images[CURSOR_ARROW]), 1, "the arrow showed differently")
        self.assertEqual(len(images[CURSOR_HAND]), 1, "the hand showed differently")
        self.assertNotEqual(images[CURSOR_ARROW], images[CURSOR_HAND],
                            "the window's cursor did not change over the button")
        mark = run.count()
        self.screen.xdotool("mousemove", "--window", run.window, 80, 80, "click", 1)
        call = run.wait_event(lambda e: e["event"] == "flashcall", after=mark)
        self.assertIsNotNone(call, "the click did not reach the movie")
        self.assertIn('name="ok"', call["request"])
        self.assertEqual(run.close(), EXIT_OK, run.stderr)

    def test_typed_text_reaches_the_movie(self):
        raw = os.path.join(self.folder, "typed.raw")
        run = self.start([self.sample("buttons.movie"), "--size", "320x200",
                          "--window", "--raw", raw])
        self.assertIsNotNone(run.wait_event(lambda e: e.get("command") == "finished"))
        self.screen.xdotool("mousemove", "--window", run.window, 150, 150, "click", 1)
        settle(0.3)
        mark = run.count()
        self.screen.xdotool("type", "--window", run.window, "--delay", "50", " hi 42")
        self.assertIsNotNone(run.wait_event(lambda e: e["event"] == "captured", after=mark))
        settle(1.0)
        screen, w, h = run.grab()
        self.screen.save("window_typed.png", *run.geometry())
        # The snapshot key writes the view's picture, and the key is not the movie's.
        mark = run.count()
        self.screen.xdotool("key", "--window", run.window, "F2")
        shot = run.wait_event(lambda e: e["event"] == "window_snapshot", after=mark)
        self.assertIsNotNone(shot, "F2 wrote no snapshot")
        self.assertTrue(shot["ok"], shot)
        # The frame counter's box covers the top left while it is shown.
        self.screen.xdotool("key", "--window", run.window, "F3")
        settle(0.5)
        counted, _, _ = run.grab()
        self.assertEqual(run.close(), EXIT_OK, run.stderr)
        typed = last_raw_frame(raw, 320, 200)
        snapshot = os.path.join(self.folder, os.path.basename(shot["file"].replace("\\", "/")))
        self.assertTrue(os.path.exists(snapshot), shot["file"])
        rgba = subprocess.run(["convert", snapshot, "-depth", "8", "rgba:-"], capture_output=True,
                              check=True).stdout
        bgra = bytearray(rgba)
        bgra[0::4], bgra[2::4] = rgba[2::4], rgba[0::4]
        bgra[3::4] = typed[3::4]  # an opaque view's alpha bytes mean nothing
        self.assertEqual(bytes(bgra), typed, "the snapshot is not the view's picture")
        self.assertIn(b"\x00\x00\x00", counted[:320 * 3 * 4], "no frame counter shown")
        self.assertNotIn(b"\x00\x00\x00", screen[:320 * 3 * 4], "black at the top before F3")
        # The movie itself, told the text without a window, shows the same picture.
        reference = os.path.join(self.folder, "typed_reference.raw")
        done = run_headless([os.path.join(SAMPLES, "buttons.movie"), "--size", "320x200",
                             "--set", "notes=type here hi 42", "--raw", reference, "--quiet",
                             "--idle", "1"])
        self.assertIn(done.returncode, (0, 6), done.stderr)
        self.assertEqual(typed, last_raw_frame(reference, 320, 200),
                         "the movie does not show the typed text")
        bad, count = differs(screen, composed(bytes(
            v if i % 4 != 3 else 255 for i, v in enumerate(typed)), 320, 200), 3)
        self.assertEqual(count, 0, "the screen is not the movie's picture: %s" % bad)

    # --- size ------------------------------------------------------------------------------

    def test_resizes_end_with_the_last_size(self):
        cases = [("one", [(400, 300)]),
                 ("burst", [(330, 210), (360, 260), (410, 230), (380, 290), (420, 310)])]
        for name, sizes in cases:
            with self.subTest(name):
                run = self.start([self.sample("buttons.movie"), "--size", "320x200",
                                  "--window"])
                self.assertIsNotNone(run.wait_event(lambda e: e.get("command") == "finished"))
                mark = run.count()
                for w, h in sizes:
                    self.screen.xdotool("windowsize", run.window, w, h)
                last = sizes[-1]
                surface = run.wait_event(
                    lambda e: e["event"] == "surface" and (e["width"], e["height"]) == last,
                    after=mark)
                self.assertIsNotNone(surface, "%s: no surface of %s" % (name, last))
                self.assertIsNotNone(run.wait_event(
                    lambda e: e["event"] == "frame" and (e["width"], e["height"]) == last,
                    after=mark), name)
                settle(1.0)
                with run.lock:
                    later = [(e["width"], e["height"]) for e in run.events[mark:]
                             if e["event"] == "surface"]
                self.assertEqual(later[-1], last, "%s: the last surface is not the last size" %
                                 name)
                screen, w, h = run.grab()
                self.screen.save("window_resized_%s.png" % name, *run.geometry())
                self.assertEqual((w, h), last, name)
                self.assertEqual(run.close(), EXIT_OK, run.stderr)
                reference = os.path.join(self.folder, "resized_%s.raw" % name)
                done = run_headless([os.path.join(SAMPLES, "buttons.movie"), "--size",
                                     "%dx%d" % last, "--raw", reference, "--quiet", "--idle",
                                     "1"])
                self.assertIn(done.returncode, (0, 6), done.stderr)
                frame = last_raw_frame(reference, *last)
                frame = bytes(v if i % 4 != 3 else 255 for i, v in enumerate(frame))
                bad, count = differs(screen, composed(frame, *last), 3)
                self.assertEqual(count, 0, "%s: the screen is not the %s picture: %s" %
                                 (name, last, bad))

    # --- scripts ------------------------------------------------------------------------

    def test_a_scripts_view_in_a_window_takes_a_click_while_the_script_waits(self):
        sys.path.insert(0, os.path.join(SOURCE, "python"))
        import flashplay
        movie = self.sample("buttons.movie")
        with flashplay.Flashplay(exe=FLASHPLAY, wine=WINE_RUN, env=self.screen.env,
                                 prefix=X11_PREFIX) as fp:
            view = fp.open_view(window=True)
            fp.create(320, 200)
            fp.movie(movie)
            fp.wait_for(flashplay.FSCommandEvent, timeout=20,
                        match=lambda e: e.command == "finished")
            run = Run.__new__(Run)
            run.screen, run.title, run.window = self.screen, "view ", None
            run.find_window()
            # The window took the size the script's create gave the view.
            self.assertEqual(run.geometry()[2:], (320, 200))
            self.screen.xdotool("mousemove", "--window", run.window, 80, 80, "click", 1)
            call = fp.wait_for(flashplay.FlashCallEvent, timeout=20, view=view)
            self.assertIn('name="ok"', call.request)
            self.screen.xdotool("windowfocus", "--sync", run.window)
            self.screen.xdotool("key", "--window", run.window, "alt+F4")
            fp.wait_for(flashplay.WindowClosedEvent, timeout=20, view=view)
            self.assertEqual(fp.quit(), 0)

    # --- ends ------------------------------------------------------------------------------

    def test_closing_ends_with_exit_0_and_nothing_left(self):
        run = self.start([self.sample("overlay.movie"), "--window", "--transparent"])
        self.assertIsNotNone(run.wait_event(lambda e: e["event"] == "frame"))
        self.screen.save("window_overlay_movie.png", *run.geometry())
        self.assertEqual(run.close(), EXIT_OK, run.stderr)
        self.assertIsNotNone(run.wait_event(lambda e: e["event"] == "capture_end" and
                                            e["ended"] == "window_closed"))
        time.sleep(1)
        self.assertEqual(service_processes(X11_PREFIX), [], "a service process was left")

    def test_a_killed_service_shows_the_loss_and_ends_with_its_code(self):
        run = self.start([self.sample("buttons.movie"), "--size", "320x200",
                          "--window"])
        self.assertIsNotNone(run.wait_event(lambda e: e.get("command") == "finished"))
        services = service_processes(X11_PREFIX)
        self.assertEqual(len(services), 1, services)
        os.kill(services[0], 9)
        self.assertIsNotNone(run.wait_event(lambda e: e["event"] == "service_lost"))
        settle(1.0)
        screen, w, h = run.grab()
        self.screen.save("window_service_lost.png", *run.geometry())
        bottom = screen[(h - 2) * w * 3:(h - 1) * w * 3]
        reds = sum(1 for i in range(0, len(bottom), 3) if bottom[i:i + 3] == b"\xa0\x00\x00")
        self.assertGreater(reds, w // 2, "the window does not show the loss")
        self.assertIn("service lost", self.screen.xdotool("getwindowname", run.window))
        self.assertEqual(run.close(), EXIT_LOST, run.stderr)
        self.assertIn("the service was lost", run.stderr)

    def test_no_display_is_refused_with_its_code(self):
        movie = os.path.join(SAMPLES, "buttons.movie")
        cases = [("null driver", NULL_PREFIX, self.screen.name),
                 ("no DISPLAY", X11_PREFIX, None)]
        for name, prefix, shown in cases:
            with self.subTest(name):
                env = dict(os.environ, FLASHHOST_PREFIX=prefix)
                env.pop("DISPLAY", None)
                if shown:
                    env["DISPLAY"] = shown
                done = subprocess.run([WINE_RUN, FLASHPLAY, movie, "--window"], env=env,
                                      capture_output=True, timeout=120)
                self.assertEqual(done.returncode, EXIT_NO_DISPLAY, name)
                self.assertIn(b"no window can be shown", done.stderr, name)


if __name__ == "__main__":
    unittest.main()
