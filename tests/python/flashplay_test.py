"""The Python module driving the real flashplay.exe beside the real service and the stand-in
control, under Wine, as a user's script does.

CTest runs it with the package installed in a virtual environment and gives the environment:
FLASHPLAY_EXE (the built flashplay.exe), WINE (the project's wine-run), FLASHHOST_PREFIX (the
project's prefix) and FLASHHOST_SAMPLES.
"""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from unittest import mock

import flashplay

SAMPLES = os.environ.get(
    "FLASHHOST_SAMPLES",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "samples"))
OVERLAY = os.path.join(SAMPLES, "overlay.movie")
# overlay.movie draws its caption variable in this box and nothing else passes through it.
CAPTION_BOX = (20, 130, 130, 160)


def read_png(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is not a PNG" % path)
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, color = header[:4]
    if (depth, color) != (8, 6):
        raise AssertionError("%s: depth %d colour type %d, not 8-bit RGBA" % (path, depth, color))
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def region(rows, box):
    left, top, right, bottom = box
    return [row[left * 4:right * 4] for row in rows[top:bottom]]


# A red square at x = 20 * N in the frame labelled fN, on black.
STEPPING_MOVIE = (
    "flashmovie 1\nstage 100 20\nfps 20\nbackground #000000\nframes 5\nautoplay no\n"
    "loop no\nrect r 0 5 10 10 #FF0000 255\n"
    + "".join("move r %d %d 5\n" % (f, 20 * f) for f in range(1, 5))
    + "".join("label f%d %d\n" % (f, f) for f in range(5)))
# Each jump to the label fires an FSCommand; each new value of v repaints the text.
FIRING_MOVIE = (
    "flashmovie 1\nstage 200 100\nfps 20\nbackground #000000\nframes 2\nautoplay no\n"
    "loop no\ntext value 10 10 180 30 #FFFFFF 255 12 \"$v\"\nlabel fire 1\n"
    "at 1 fscommand \"fired\" \"\"\n")


class TempDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flashplay-py-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


class Sessions(TempDir):
    def elsewhere(self):
        """A working folder for flashplay on drive C: of the prefix, where a Linux path would
        name no file: only the module's conversion makes the movie load."""
        temp = flashplay.linux_path("C:\\windows\\temp")
        folder = tempfile.mkdtemp(prefix="flashplay-py-", dir=temp)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_a_complete_session_clicks_sets_a_variable_and_snapshots(self):
        with flashplay.Flashplay(cwd=self.elsewhere()) as fp:
            self.assertEqual(fp.open_view(), 1)
            fp.create(400, 300, transparent=True)
            surface = fp.wait_for(flashplay.SurfaceEvent)  # typed by the class asked for
            self.assertIsInstance(surface, flashplay.SurfaceEvent)
            self.assertEqual((surface.width, surface.height, surface.view), (400, 300, 1))
            fp.movie(OVERLAY)  # a Linux path: the module hands over its Windows form
            frame = fp.wait_for(flashplay.FRAME)  # typed by the kind it has
            self.assertIsInstance(frame, flashplay.FrameEvent)
            self.assertEqual((frame.view, frame.width, frame.height), (1, 400, 300))
            self.assertEqual(len(frame.rect), 4, frame)
            self.assertIsInstance(frame.t, float, "seconds since the start")
            self.assertEqual(frame.t, frame.data["t"] / 1000.0, frame)
            fp.click(360, 135)
            command = fp.wait_for(flashplay.FSCOMMAND)
            self.assertEqual((command.command, command.args), ("clicked", "close"))

            before = read_png(fp.snapshot(self.path("before.png")))
            fp.set_variable("caption", "h\u00e9llo")
            # The call returned once the service had carried it out and its repaint had
            # come: the very next snapshot shows the new caption.
            after = read_png(fp.snapshot(self.path("after.png")))
            self.assertNotEqual(region(after[2], CAPTION_BOX), region(before[2], CAPTION_BOX),
                                "the caption after set_variable returned")
            self.assertEqual(after[:2], (400, 300), "the PNG's size header")
            self.assertEqual(fp.quit(), 0)
        self.assertEqual(fp.returncode, 0)
        self.assertEqual(fp.errors, [])

    def test_events_yields_every_event_in_order_although_no_one_iterated(self):
        with flashplay.Flashplay(cwd=self.elsewhere()) as fp:
            fp.create(200, 150)
            fp.movie(os.path.relpath(OVERLAY))  # a relative path is a local file too
            fp.wait_for("frame")
            fp.wait_for("frame")  # two frames have come: events() must still have them all
            seen = []
            for event in fp.events(timeout=20):
                seen.append(event)
                if sum(e.kind == "frame" for e in seen) == 3:
                    break
        kinds = [e.kind for e in seen]
        refused = [e for e in seen if e.kind == "fscommand" and e.command == "error"]
        self.assertEqual(refused, [], "the movie's path reached the service as a file it opens")
        self.assertEqual(kinds[0], "view_opened", kinds)
        self.assertLess(kinds.index("surface"), kinds.index("frame"), kinds)
        frames = [e for e in seen if e.kind == "frame"]
        self.assertEqual(len(frames), 3, kinds)
        for frame in frames:
            self.assertIsInstance(frame, flashplay.FrameEvent)
            for field in ("view", "bitmap", "paint", "rect", "skipped", "skipped_total", "t"):
                self.assertIn(field, frame.data, frame)
                self.assertIsNotNone(getattr(frame, field), frame)
            self.assertEqual(len(frame.rect), 4, frame)
            self.assertEqual(list(frame.rect), frame.data["rect"], frame)
        self.assertEqual([f.paint for f in frames], [1, 2, 3], frames)
        times = [e.t for e in seen]
        self.assertEqual(times, sorted(times), "in the order flashplay wrote them")

    def test_a_session_no_one_iterates_keeps_only_the_newest_events(self):
        with flashplay.Flashplay(keep_events=5) as fp:
            fp.create(200, 150)
            fp.movie(OVERLAY)
            for _ in range(6):
                fp.wait_for("frame")  # the waits still see what came after the last one
            self.assertEqual(fp.quit(), 0)
            kept = list(fp.events(timeout=5))  # what is left once flashplay has ended
        self.assertTrue(0 < len(kept) <= 5, kept)
        self.assertGreater(fp.dropped_events, 0)
        self.assertNotIn("view_opened", [e.kind for e in kept], "the oldest went first")
        times = [e.t for e in kept]
        self.assertEqual(times, sorted(times), kept)

    def test_sync_lets_a_snapshot_show_every_command_before_it(self):
        movie = self.path("stepping.movie")
        with open(movie, "w") as f:
            f.write(STEPPING_MOVIE)
        with flashplay.Flashplay() as fp:
            fp.create(100, 20)
            fp.movie(movie)
            fp.wait_for("frame")
            for step, label in enumerate([3, 1, 4, 0, 2]):
                with self.subTest(step=step, label=label):
                    fp.goto_label("/", "f%d" % label)
                    fp.sync()
                    width, _, rows = read_png(fp.snapshot(self.path("step.png"), opaque=True))
                    self.assertEqual(width, 100)
                    red = [rows[10][(20 * at + 5) * 4] > 200 and rows[10][(20 * at + 5) * 4 + 1] < 50
                           for at in range(5)]
                    self.assertEqual(red, [at == label for at in range(5)], "where the square is")
            self.assertEqual(fp.quit(), 0)
        self.assertEqual(fp.errors, [])

    def test_close_view_returns_after_every_event_the_view_had_coming(self):
        movie = self.path("firing.movie")
        with open(movie, "w") as f:
            f.write(FIRING_MOVIE)
        with flashplay.Flashplay() as fp:
            fp.create(200, 100)
            fp.movie(movie)
            fp.raw(65559)  # answered after the paints of the movie: a mark in the events
            fp.wait_for("not_handled")
            for i in range(20):
                fp.goto_label("/", "fire")
                fp.set_variable("v", "n%d" % i)
            fp.close_view()
            seen = []
            for event in fp.events(timeout=0):  # all there once close_view has returned
                seen.append(event)
            self.assertEqual(fp.quit(), 0)
        kinds = [e.kind for e in seen]
        self.assertIn("view_closed", kinds)
        after = seen[kinds.index("not_handled"):kinds.index("view_closed")]
        self.assertEqual(sum(e.kind == "fscommand" and e.command == "fired" for e in after),
                         20, kinds)
        self.assertEqual(sum(e.kind == "frame" for e in after), 20, kinds)
        self.assertEqual(kinds[kinds.index("view_closed") + 1:], [], "nothing after view_closed")

    def test_views_are_the_ones_flashplay_opened_and_closed(self):
        with flashplay.Flashplay() as fp:
            fp.create(64, 48)  # opens view 1 by itself: its view_opened comes after this call
            self.assertEqual(fp.open_view(), 2)
            self.assertEqual(fp.open_view(5), 5)
            self.assertEqual(fp.open_view(), 6)
            fp.close_view()  # the one opened last
            self.assertEqual(fp.open_view(), 6)
            fp.close_view(view=1)
            opened = [e.view for e in fp.events(timeout=2) if e.kind == "view_opened"]
            self.assertEqual(fp.quit(), 0)
        self.assertEqual(opened, [1, 2, 5, 6, 6], opened)

    def test_the_views_follow_lines_given_as_text_and_lines_refused(self):
        with flashplay.Flashplay() as fp:
            fp.send("   ")  # a blank line, counted as flashplay counts it: it opens nothing
            fp.send('{"cmd":"open_view",  "view":3}')  # a line as text
            with self.assertRaises(flashplay.ScriptError) as caught:
                fp.send({"cmd": "fly"})  # refused, and opens no view: one is open
            self.assertEqual(fp.open_view(), 4)
            fp.create(32, 24)  # the view opened last
            self.assertEqual(fp.wait_for(flashplay.SurfaceEvent).view, 4)
        self.assertEqual(caught.exception.line, 3 + 2, "after two lines and their syncs")
        self.assertEqual(fp.errors, [caught.exception])

    def test_a_first_line_refused_for_its_command_or_fields_opens_no_view(self):
        for line in ({"cmd": "fly"}, {"cmd": "create", "width": 8, "height": 8, "trnsparent": 1}):
            with self.subTest(line), flashplay.Flashplay() as fp:
                with self.assertRaises(flashplay.ScriptError):
                    fp.send(line)
                # flashplay opened nothing, so the next view is 1 again.
                self.assertEqual(fp.open_view(), 1)
                fp.create(32, 24)
                self.assertEqual(fp.wait_for(flashplay.SurfaceEvent).view, 1)

    def test_every_command_is_a_line_flashplay_carries_out(self):
        cases = [
            ("scale", lambda fp: fp.scale("noscale")),
            ("align", lambda fp: fp.align("TL")),
            ("stop and play", lambda fp: (fp.stop(), fp.play())),
            ("goto_label", lambda fp: fp.goto_label("/", "start")),
            ("play_target", lambda fp: fp.play_target("/")),
            ("load_movie", lambda fp: fp.load_movie(1, OVERLAY)),
            ("call_function", lambda fp: fp.call_function('<invoke name="getStatus"/>')),
            ("transparent", lambda fp: fp.transparent(True)),
            ("render off and on", lambda fp: (fp.render(False), fp.render(True))),
            ("script_access", lambda fp: fp.script_access("always")),
            ("networking", lambda fp: fp.networking("none")),
            ("window_message by id", lambda fp: fp.window_message(0x200, 0, flashplay.point(5, 5))),
            ("set_variable to the null string", lambda fp: fp.set_variable("caption", None)),
            ("a timed wait", lambda fp: fp.wait(0.05)),
        ]
        with flashplay.Flashplay() as fp:
            fp.create(320, 200)
            fp.movie(os.path.join(SAMPLES, "buttons.movie"))
            fp.wait_for("frame")
            for name, action in cases:
                with self.subTest(name):
                    sent = fp.lines_sent
                    action(fp)
                    self.assertGreater(fp.lines_sent, sent, name)
                    # A call that waits: every earlier line's error has come by its answer.
                    fp.snapshot(self.path("check.png"))
            fp.raw(65559, [{"int": 2}, {"str": "x"}, {"null_str": True}])
            self.assertEqual(fp.wait_for(flashplay.NotHandledEvent).id, 65559)
        self.assertEqual(fp.errors, [])
        self.assertEqual(fp.returncode, 0)

    def test_a_timed_out_wait_raises_and_the_session_goes_on(self):
        cases = [
            ("an event that never comes", dict(kind="flashcall")),
            ("a view that has none", dict(kind="surface", view=2)),
            ("events the test refuses", dict(kind="surface", match=lambda e: e.width == 999)),
        ]
        with flashplay.Flashplay() as fp:
            fp.create(64, 48)
            fp.wait_for("surface")
            fp.resize(80, 60)
            for name, case in cases:
                with self.subTest(name), self.assertRaises(flashplay.WaitTimeout) as caught:
                    fp.wait_for(timeout=0.5, **case)
                self.assertEqual(caught.exception.kind, case["kind"], name)
                self.assertIn(repr(case["kind"]), str(caught.exception), name)
            # The resize's surface came before the waits, and is still the answer.
            surface = fp.wait_for("surface")
            self.assertEqual((surface.width, surface.height), (80, 60))
            for bad, raised in ((-1, ValueError), ("1", TypeError), (True, TypeError)):
                with self.subTest(wait=bad), self.assertRaises(raised):
                    fp.wait(bad)  # refused before it is sent, like flashplay would
        self.assertEqual(fp.returncode, 0, "a wait of the module is no failed line")

    def test_windows_path_names_the_same_file_for_the_service(self):
        with flashplay.Flashplay() as fp:
            converted = fp.windows_path(OVERLAY)
            back = fp.linux_path(converted)
        self.assertRegex(converted, r"^[A-Za-z]:\\")
        self.assertTrue(converted.endswith("\\overlay.movie"), converted)
        self.assertEqual(os.path.realpath(back), os.path.realpath(OVERLAY))
        # The functions of the module agree with the session's methods.
        self.assertEqual(flashplay.windows_path(OVERLAY), converted)
        self.assertEqual(flashplay.linux_path(converted), back)


class Errors(TempDir):
    def test_a_refused_line_is_raised_as_the_call_that_sent_it(self):
        # (name, what the session does first, the failing call, its text, the message); a
        # click is three lines, each refused, of which the first is raised
        cases = [
            ("a snapshot before any frame, raised by itself",
             lambda fp: fp.open_view(),  # no control: no frame can come
             lambda fp: fp.snapshot(self.path("none.png")),
             "snapshot(path=%r)" % self.path("none.png"), "no frame"),
            ("closing a view never opened, raised by itself",
             lambda fp: fp.open_view(),
             lambda fp: fp.close_view(view=7),
             "close_view(view=7)", "no open view 7"),
            ("opening a view twice",
             lambda fp: fp.open_view(1),
             lambda fp: fp.open_view(1),
             "open_view(view=1)", "view 1 is open"),
            ("a command that does not wait for an event, raised by itself",
             lambda fp: fp.create(64, 48),
             lambda fp: fp.movie(OVERLAY, view=9),
             "movie(url=%r, view=9)" % OVERLAY, "no open view 9"),
            ("a raw id out of range, raised by itself",
             lambda fp: (fp.create(64, 48), fp.wait_for("frame")),
             lambda fp: fp.raw(-1),
             "raw(id=-1, values=[])", "from 0 to 4294967295"),
            ("an unknown raw value kind, raised by itself",
             lambda fp: fp.open_view(),
             lambda fp: fp.raw(65559, [{"float": 1.5}]),
             "raw(id=65559, values=[{'float': 1.5}])", "unknown value kind"),
            ("a click at a view not open, raised by itself as its first message",
             lambda fp: fp.create(64, 48),
             lambda fp: fp.click(5, 5, view=4),
             "window_message(msg='WM_MOUSEMOVE', wparam=0, lparam=327685, view=4)",
             "no open view 4"),
            ("closing a view when none is open, raised by itself",
             lambda fp: None,
             lambda fp: fp.close_view(),
             "close_view()", "no open view to close"),
            ("a command once every view was closed, raised by itself",
             lambda fp: (fp.open_view(), fp.close_view()),
             lambda fp: fp.play(),
             "play()", "no open view"),
            ("a line sent unchecked, raised by the next wait",
             lambda fp: fp.create(64, 48),
             lambda fp: (fp.send({"cmd": "play", "view": 9}, check=False),
                         fp.wait_for("frame", timeout=30)),
             "play(view=9)", "no open view 9"),
            ("a line sent unchecked, raised by quit",
             lambda fp: fp.open_view(),
             lambda fp: (fp.send({"cmd": "stop", "view": 3}, check=False), fp.quit()),
             "stop(view=3)", "no open view 3"),
        ]
        for name, before, call, text, message in cases:
            with self.subTest(name):
                fp = flashplay.Flashplay()
                try:
                    before(fp)
                    failing = fp.lines_sent + 1  # the first line the call sends
                    with self.assertRaises(flashplay.ScriptError) as caught:
                        call(fp)
                    error = caught.exception
                    self.assertEqual(error.line, failing, name)
                    self.assertEqual(error.call, text, name)
                    self.assertIn(message, error.message, name)
                    self.assertIn(text, str(error), name)
                    self.assertIs(fp.errors[0], error, name)
                    refused = 3 if text.startswith("window_message") else 1
                    self.assertEqual([e.line for e in fp.errors],
                                     list(range(failing, failing + refused)), name)
                    # Raised once; the session carried on and reports the failed line.
                    self.assertEqual(fp.quit(), 1, name)
                finally:
                    fp.close()
                self.assertFalse(os.path.exists(self.path("none.png")), name)

    def test_a_refused_last_command_of_a_block_raises_in_the_block_not_at_its_end(self):
        raised = []
        with flashplay.Flashplay() as fp:
            fp.create(64, 48)
            try:
                fp.goto_label("/", "end", view=5)  # the block's last command
            except flashplay.ScriptError as e:
                raised.append(e)
        # The block's end quit without raising: the error had been raised where it happened.
        self.assertEqual([e.call for e in raised], ["goto_label(target='/', label='end', view=5)"])
        self.assertEqual(fp.errors, raised)
        self.assertEqual(fp.returncode, 1, "flashplay still reports the failed line")

    def test_a_missing_program_is_reported_before_anything_runs(self):
        cases = [
            ("flashplay.exe missing", dict(exe=self.path("none.exe")), {}, "none.exe"),
            ("FLASHPLAY_EXE names no file", {}, {"FLASHPLAY_EXE": self.path("gone.exe")},
             "gone.exe"),
            ("no such Wine", dict(wine="no-such-wine-command"), {}, "no-such-wine-command"),
            ("the service missing", dict(service=self.path("nosvc.exe")), {}, "nosvc.exe"),
        ]
        for name, kwargs, env, text in cases:
            with self.subTest(name), mock.patch.dict(os.environ, env):
                with self.assertRaises(flashplay.FlashplayNotFound) as caught:
                    flashplay.Flashplay(**kwargs)
                self.assertIn(text, str(caught.exception), name)

    def test_a_service_that_cannot_start_raises_instead_of_hanging(self):
        service = self.path("flashsvc.exe")
        with open(service, "w") as f:
            f.write("not a program\n")
        fp = flashplay.Flashplay(service=service)
        try:
            with self.assertRaises(flashplay.ProcessEnded) as caught:
                fp.open_view()
            self.assertIn("did not start", str(caught.exception))
            self.assertEqual(caught.exception.event.kind, "service_failed")
        finally:
            fp.close()
        self.assertEqual(fp.returncode, 3)

    def test_a_process_that_dies_raises_instead_of_hanging(self):
        # (name, the process to kill, what the next wait raises, flashplay's exit code)
        cases = [
            ("the service killed", "flashsvc.exe", flashplay.ServiceLost, 3),
            ("flashplay killed", "flashplay.exe", flashplay.ProcessEnded, None),
        ]
        for name, victim, raised, code in cases:
            with self.subTest(name):
                fp = flashplay.Flashplay()
                try:
                    fp.create(64, 48)
                    fp.wait_for("surface")
                    pids = [pid for pid, what in fp.processes() if what == victim]
                    self.assertEqual(len(pids), 1, fp.processes())
                    os.kill(pids[0], signal.SIGKILL)
                    # No flashcall ever comes: only the death can end this wait early.
                    with self.assertRaises(raised):
                        fp.wait_for("flashcall", timeout=60)
                    if raised is flashplay.ServiceLost:
                        with self.assertRaises(flashplay.ServiceLost):
                            fp.play()  # nothing more is sent to a lost service
                finally:
                    fp.close()
                if code is not None:
                    self.assertEqual(fp.returncode, code, name)
                self.assertEqual(fp.processes(), [], name)


class Bounded(TempDir):
    def test_errors_keep_only_the_newest_and_count_the_others(self):
        fp = flashplay.Flashplay(keep_events=5)
        try:
            for _ in range(12):
                fp.send({"cmd": "fly"}, check=False)
            # events() raises nothing: it only waits here until the last error has come.
            for event in fp.events(timeout=30):
                if event.kind == "script_error" and event.line == 12:
                    break
            self.assertEqual([e.line for e in fp.errors], [8, 9, 10, 11, 12])
            self.assertEqual(fp.dropped_errors, 7)
            # The errors waiting to be raised are bounded too: the oldest kept comes first.
            with self.assertRaises(flashplay.ScriptError) as caught:
                fp.quit()
            self.assertEqual(caught.exception.line, 8)
        finally:
            fp.close()
        self.assertEqual(fp.returncode, 1)

    def test_stray_output_keeps_only_the_newest_lines_and_counts_the_others(self):
        # A program in flashplay's place that writes lines that are no events, then one that is.
        stub = self.path("noisy.py")
        with open(stub, "w") as f:
            f.write("import sys\n"
                    "for i in range(12):\n"
                    "    print('noise %d' % i)\n"
                    "print('{\"event\":\"view_opened\",\"t\":0,\"view\":1}', flush=True)\n"
                    "sys.stdin.read()\n")
        fp = flashplay.Flashplay(exe=stub, wine=[sys.executable], keep_events=5)
        try:
            first = next(fp.events(timeout=30), None)  # the stray lines came before it
            self.assertEqual(first and first.kind, "view_opened")
            self.assertEqual(fp.stray_output, ["noise %d" % i for i in range(7, 12)])
            self.assertEqual(fp.dropped_stray_output, 7)
        finally:
            fp.close()


class Pace(TempDir):
    def test_flashplay_reads_no_further_ahead_than_it_carries_out(self):
        # Of about 1 KB each: ten times what flashplay may hold (and few enough that carrying
        # them out at the end costs the other tests of the prefix little).
        lines = 2000
        fp = flashplay.Flashplay()
        sent = []
        try:
            fp.open_view()
            # A wait that only the service's loss can end before two minutes have passed.
            fp.send({"cmd": "wait", "for": "flashcall", "timeout": 120000}, check=False)
            first = fp.lines_sent + 1

            def write():
                for _ in range(lines):
                    # Padded with JSON's own white space: a field flashplay does not know
                    # would be refused, and a plain wait is the only command it still carries
                    # out once the service is lost.
                    sent.append(fp.send('{"cmd":"wait","ms":0%s}' % (" " * 1000), check=False))

            writer = threading.Thread(target=write, daemon=True)
            writer.start()
            writer.join(5.0)
            self.assertTrue(writer.is_alive(), "flashplay read all the lines while it waited")
            # What flashplay took while it waits: the pipe, a piece being cut into lines and a
            # few lines waiting, a few hundred kilobytes; not the 2 MB it was offered.
            self.assertLess(len(sent), lines // 4)
            held = len(sent)
            # The loss ends the wait; flashplay then carries out the rest, and takes it.
            services = [pid for pid, what in fp.processes() if what == "flashsvc.exe"]
            self.assertEqual(len(services), 1, fp.processes())
            os.kill(services[0], signal.SIGKILL)
            writer.join(120.0)
            self.assertFalse(writer.is_alive())
            self.assertGreater(held, 0)
            self.assertEqual(sent[0], first)
            self.assertEqual(len(sent), lines)
        finally:
            fp.close()
        self.assertEqual(fp.returncode, 3, "the service was lost")
        self.assertEqual(fp.errors, [], "every wait line was carried out")


    def test_a_killed_service_reads_as_ended_unexpectedly(self):
        fp = flashplay.Flashplay()
        try:
            fp.create(64, 48)
            fp.wait_for("surface")
            pids = [pid for pid, what in fp.processes() if what == "flashsvc.exe"]
            self.assertEqual(len(pids), 1, fp.processes())
            os.kill(pids[0], signal.SIGKILL)
            lost = fp.wait_for("service_lost", timeout=60)
            self.assertEqual(lost.reason, "ended_unexpectedly", lost)
            self.assertIn("ended unexpectedly", lost.message, lost)
            self.assertIsInstance(lost.exit_code, int, "the code, as a detail: %r" % lost)
            with self.assertRaises(flashplay.ServiceLost) as caught:
                fp.play()
            self.assertEqual(caught.exception.reason, "ended_unexpectedly")
            self.assertIn("ended unexpectedly", str(caught.exception))
        finally:
            fp.close()
        self.assertEqual(fp.returncode, 3)


# Every field a command may carry: flashplay refuses a line with any other.
DOCUMENTED = {
    "open_view": {"view"}, "close_view": {"view"},
    "create": {"width", "height", "transparent", "view"}, "movie": {"url", "view"},
    "play": {"view"}, "stop": {"view"}, "load_movie": {"layer", "url", "view"},
    "goto_label": {"target", "label", "view"}, "play_target": {"target", "view"},
    "set_variable": {"name", "value", "view"}, "call_function": {"request", "view"},
    "scale": {"scale", "view"}, "align": {"align", "view"}, "transparent": {"on", "view"},
    "render": {"on", "view"}, "script_access": {"access", "view"},
    "networking": {"networking", "view"}, "window_message": {"msg", "wparam", "lparam", "view"},
    "resize": {"width", "height", "view"}, "raw": {"id", "values", "view"},
    "wait": {"ms", "for", "timeout", "view"}, "sync": {"timeout", "tag"},
    "snapshot": {"file", "view", "opaque", "format"},
    "compare": {"golden", "tolerance", "max_pixels", "max_share", "out", "view"}, "quit": set(),
}
STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stub_flashplay.py")


class LinesSent(TempDir):
    """What the package writes, read by a stand-in for flashplay (no Wine)."""

    def session(self, **env):
        prefix = self.path("prefix")
        os.makedirs(prefix, exist_ok=True)
        open(os.path.join(prefix, "system.reg"), "w").close()
        self.log = self.path("lines.jsonl")
        environment = dict(os.environ, STUB_LOG=self.log, **env)
        return flashplay.Flashplay(exe=STUB, wine=[sys.executable, STUB], prefix=prefix,
                                   env=environment, command_timeout=2.5)

    def lines(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_each_call_writes_its_documented_fields_and_times_in_milliseconds(self):
        out = self.path("cmp")
        # (the call, the lines it writes; a sync after a command is its barrier)
        barrier = {"cmd": "sync", "timeout": 2500}
        cases = [
            (lambda fp: fp.create(64, 48),
             [{"cmd": "create", "width": 64, "height": 48, "transparent": False}, barrier]),
            (lambda fp: fp.movie("http://host/a.movie", view=1),
             [{"cmd": "movie", "url": "http://host/a.movie", "view": 1}, barrier]),
            (lambda fp: fp.wait(0.25), [{"cmd": "wait", "ms": 250}]),
            (lambda fp: fp.sync(1.5), [{"cmd": "sync", "timeout": 1500}]),
            (lambda fp: fp.click(3, 2),
             [{"cmd": "window_message", "msg": "WM_MOUSEMOVE", "wparam": 0, "lparam": 131075},
              {"cmd": "window_message", "msg": "WM_LBUTTONDOWN", "wparam": 1, "lparam": 131075},
              {"cmd": "window_message", "msg": "WM_LBUTTONUP", "wparam": 0, "lparam": 131075},
              barrier]),
            (lambda fp: fp.snapshot(self.path("a.png")),
             [{"cmd": "snapshot", "file": "Z:" + self.path("a.png").replace("/", "\\")}]),
            (lambda fp: fp.snapshot(self.path("b.png"), opaque=True, view=1),
             [{"cmd": "snapshot", "file": "Z:" + self.path("b.png").replace("/", "\\"),
               "opaque": True, "view": 1}]),
            (lambda fp: fp.picture(format=flashplay.BGRA),
             [{"cmd": "snapshot", "format": "bgra"}]),
            (lambda fp: fp.compare(self.path("g.png"), tolerance=3, max_pixels=10, out=out),
             [{"cmd": "compare", "golden": "Z:" + self.path("g.png").replace("/", "\\"),
               "tolerance": 3, "max_pixels": 10, "out": "Z:" + out.replace("/", "\\")}]),
            (lambda fp: fp.compare(self.path("g.png"), max_share=0.01),
             [{"cmd": "compare", "golden": "Z:" + self.path("g.png").replace("/", "\\"),
               "tolerance": 0, "max_share": 0.01}]),
        ]
        with self.session() as fp:
            fp.open_view()
            for row, (call, expected) in enumerate(cases):
                before = len(self.lines())
                call(fp)
                written = self.lines()[before:]
                self.assertEqual(len(written), len(expected), "row %d: %r" % (row, written))
                for line, want in zip(written, expected):
                    # Only the fields named are compared: a tag or a temporary file's name
                    # is the package's own.
                    self.assertEqual({k: line.get(k) for k in want}, want, "row %d" % row)
        for line in self.lines():
            self.assertLessEqual(set(line) - {"cmd"}, DOCUMENTED[line["cmd"]], line)

    def test_a_picture_comes_in_memory_in_the_order_asked_for_and_leaves_no_file(self):
        with self.session() as fp:
            rgba = fp.picture()
            bgra = fp.picture(format=flashplay.BGRA)
            with self.assertRaises(ValueError):
                fp.picture(format="png")  # a file format, not pixels in memory
        self.assertEqual((rgba.width, rgba.height, rgba.format, len(rgba.data)),
                         (4, 3, "rgba", 48))
        self.assertEqual((rgba.pixel(3, 2), rgba.pixel(1, 0)), ((3, 2, 1, 255), (1, 0, 1, 255)))
        self.assertEqual(bgra.pixel(3, 2), (1, 2, 3, 255))
        with self.assertRaises(IndexError):
            rgba.pixel(4, 0)
        files = [flashplay_linux(line["file"]) for line in self.lines()
                 if line["cmd"] == "snapshot"]
        self.assertEqual(len(files), 2)
        for path in files:
            self.assertFalse(os.path.exists(path), path)
            self.assertFalse(os.path.exists(os.path.dirname(path)), path)

    def test_a_picture_cut_short_raises_instead_of_handing_on_a_wrong_frame(self):
        with self.session(STUB_SHORT="1") as fp:
            with self.assertRaises(flashplay.FlashplayError) as caught:
                fp.picture()
        self.assertIn("4 x 3 picture came as 47 bytes, not 48", str(caught.exception))

    def test_a_comparison_names_its_pictures_by_local_paths(self):
        out = self.path("diff/frame")
        with self.session() as fp:
            result = fp.compare(self.path("golden.png"), out=out)
        self.assertIsInstance(result, flashplay.CompareEvent)
        self.assertEqual((result.ok, result.differing, result.limit), (False, 2, 1))
        self.assertEqual(result.written, {k: "%s.%s.png" % (out, k)
                                          for k in ("actual", "golden", "diff")})


def flashplay_linux(path):
    return path[2:].replace("\\", "/")


class NothingLeftRunning(TempDir):
    def test_the_context_manager_ends_every_process_it_started(self):
        def clean(fp):
            pass

        def throws(fp):
            raise KeyError("the user's own error")

        def hangs(fp):
            fp.send({"cmd": "wait", "ms": 60000}, check=False)  # no quit read for a minute

        # (name, what the block does last, what leaves the block)
        cases = [
            ("a clean end", clean, None),
            ("an exception in the block", throws, KeyError),
            ("a flashplay that does not end", hangs, flashplay.FlashplayError),
        ]
        for name, last, raised in cases:
            with self.subTest(name):
                try:
                    with flashplay.Flashplay(quit_timeout=3.0) as fp:
                        fp.create(100, 80)
                        fp.movie(OVERLAY)
                        fp.wait_for("frame")
                        running = sorted(what for _, what in fp.processes())
                        self.assertEqual(running, ["flashplay.exe", "flashsvc.exe"], name)
                        last(fp)
                except Exception as e:  # noqa: BLE001 - compared with the row below
                    self.assertIsInstance(e, raised, name)
                else:
                    self.assertIsNone(raised, name)
                self.assertIsNotNone(fp.returncode, name)
                self.assertEqual(fp.killed, last is hangs, name)
                self.assertEqual(fp.processes(), [], name)


class NotReading(TempDir):
    def test_a_flashplay_that_stops_reading_is_killed_not_waited_for(self):
        # A program in flashplay's place that never reads its input: a long line fills the
        # pipe, the send blocks, and close() must still end within its timeout.
        stub = self.path("silent.py")
        with open(stub, "w") as f:
            f.write("import time\nprint('{\"event\":\"view_opened\",\"t\":0,\"view\":1}', flush=True)\n"
                    "time.sleep(120)\n")
        fp = flashplay.Flashplay(exe=stub, wine=[sys.executable])
        sender = threading.Thread(target=lambda: self.send_quietly(fp), daemon=True)
        sender.start()
        sender.join(1.0)
        self.assertTrue(sender.is_alive(), "the send should be blocked on the full pipe")
        started = time.monotonic()
        fp.close(timeout=2.0)
        self.assertLess(time.monotonic() - started, 15.0)
        self.assertTrue(fp.killed)
        self.assertIsNotNone(fp.returncode)
        sender.join(5.0)
        self.assertFalse(sender.is_alive(), "the blocked send ends once flashplay is gone")

    @staticmethod
    def send_quietly(fp):
        try:
            fp.set_variable("big", "x" * 1000000)
        except flashplay.FlashplayError:
            pass


if __name__ == "__main__":
    unittest.main()
