"""Drives a session of the flashhost service from Python through ``flashplay --script -``.

flashplay reads one JSON command per line on standard input and writes every event of the
service as a JSON line on standard output (docs/scripting.md). This module starts it (under
Wine on Linux), turns the commands into methods and the events into dicts, and ties a
failing line back to the call that sent it. Standard library only.

    with flashplay.Flashplay() as fp:
        fp.create(400, 300, transparent=True)
        fp.movie("samples/overlay.movie")
        fp.wait_for("frame")
        fp.click(360, 135)
        print(fp.wait_for("fscommand"))
        fp.sync()  # the click's paints are in: the snapshot shows them
        fp.snapshot("frame.png")

See docs/python.md for the whole interface.
"""

import collections
import itertools
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import threading
import time

__all__ = [
    "Flashplay",
    "FlashplayError",
    "FlashplayNotFound",
    "ProcessEnded",
    "ServiceLost",
    "ScriptError",
    "WaitTimeout",
    "windows_path",
    "point",
]


class FlashplayError(Exception):
    """Base of every error this module raises."""


class FlashplayNotFound(FlashplayError):
    """flashplay.exe, or the Wine that should run it, is not there."""


class ProcessEnded(FlashplayError):
    """flashplay ended (or could not start its service) while a call needed it."""

    def __init__(self, message, returncode=None, event=None):
        super().__init__(message)
        self.returncode = returncode
        self.event = event  # the service_failed event, when that is why


class ServiceLost(FlashplayError):
    """The service went away during the session (a service_lost event).

    ``reason`` is "ended_unexpectedly" when it ended without closing its connection (a crash
    or a kill) and "service_closed" when it closed it in order (docs/flashplay.md lists the
    others); ``exit_code`` is its process's exit code when it had ended, a detail only.
    """

    def __init__(self, event):
        super().__init__(
            "the service was lost (%s): %s" % (event.get("reason"), event.get("message"))
        )
        self.event = event
        self.reason = event.get("reason")
        self.exit_code = event.get("exit_code")


class ScriptError(FlashplayError):
    """flashplay refused a line: ``line`` is its number, ``call`` the method call that sent it."""

    def __init__(self, line, call, message, event):
        super().__init__("line %s, %s: %s" % (line, call, message))
        self.line = line
        self.call = call
        self.message = message
        self.event = event


class WaitTimeout(FlashplayError):
    """wait_for() saw no event of that kind within its timeout."""

    def __init__(self, kind, timeout, view):
        where = "" if view is None else " of view %d" % view
        super().__init__("no %r event%s within %g s" % (kind, where, timeout))
        self.kind = kind
        self.timeout = timeout
        self.view = view


def point(x, y):
    """The lparam of a mouse message at x, y, packed as Windows does."""
    return ((int(y) & 0xFFFF) << 16) | (int(x) & 0xFFFF)


def _wine_command(wine=None):
    command = wine if wine is not None else os.environ.get("WINE", "wine")
    if isinstance(command, str):
        command = shlex.split(command)
    command = list(command)
    if not command or shutil.which(command[0]) is None:
        raise FlashplayNotFound(
            "cannot run Wine: %r not found (set WINE or pass wine=)" % (command[:1] or [""])[0]
        )
    return command


_WINDOWS_PATH = re.compile(r"^(?:[A-Za-z]:[\\/]|\\\\)")
_URL_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]+:")


def windows_path(path, wine=None, env=None):
    """The Windows form of a local path, as the service (under Wine) must be given it.

    On Windows it is the absolute path. Elsewhere ``winepath -w`` of the absolute path,
    run in the same Wine prefix as flashplay (WINEPREFIX of ``env`` or of this process).
    """
    path = os.path.abspath(os.fspath(path))
    if os.name == "nt":
        return path
    try:
        done = subprocess.run(
            _wine_command(wine) + ["winepath.exe", "-w", path],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            timeout=60,
        )
    except subprocess.TimeoutExpired:
        raise FlashplayError("winepath did not answer for %s" % path) from None
    answer = done.stdout.decode("utf-8", "replace").strip()
    if done.returncode != 0 or not answer:
        raise FlashplayError(
            "winepath cannot convert %s: %s" % (path, done.stderr.decode("utf-8", "replace").strip())
        )
    return answer


def _default_exe():
    """FLASHPLAY_EXE, or bin/flashplay.exe of the installed folder this module sits in."""
    if os.environ.get("FLASHPLAY_EXE"):
        return os.environ["FLASHPLAY_EXE"]
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, os.pardir, "bin", "flashplay.exe")


def _call_text(name, args):
    return "%s(%s)" % (name, ", ".join("%s=%r" % item for item in args.items()))


def _integer(name, value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %r" % (name, value))
    return value


def _text(name, value):
    # None is the null string on the channel, distinct from "".
    if value is not None and not isinstance(value, str):
        raise TypeError("%s must be a str or None, not %r" % (name, value))
    return value


_END = object()  # the end of flashplay's output, on the events() queue


class Flashplay:
    """One ``flashplay --script -`` process and its session.

    Commands are sent at once and do not wait (flashplay carries them out in order); the
    calls that wait are open_view, close_view, sync, wait, wait_for, snapshot and quit. A line that
    flashplay refuses comes back as a script_error naming its line; the module raises it as a
    ScriptError naming the call that sent it, from the next call that waits (the call itself,
    when it is one), oldest first and each once; quit() raises the oldest still unraised. Every
    error is also kept in ``errors`` (the newest ``keep_events`` of them).
    """

    def __init__(self, exe=None, service=None, wine=None, env=None, args=(), cwd=None,
                 quit_timeout=10.0, keep_events=100000):
        """Starts flashplay.

        exe: flashplay.exe (default FLASHPLAY_EXE, else ../bin/flashplay.exe beside this
        module). service: the flashsvc.exe to start instead of the one beside flashplay.
        wine: the command that runs Windows programs (default WINE, else ``wine``; not used on
        Windows). env: the environment (default this process's; WINEPREFIX passes through).
        args: more flashplay options. cwd: flashplay's working folder (paths given to the
        methods are still taken relative to this process's own). quit_timeout: how long the
        context manager lets flashplay end before it kills it. keep_events: how many events
        are kept for events() and for waits; past that the oldest go and are counted in
        ``dropped_events``, so that a long session that no one iterates runs in bounded memory.
        ``errors`` and ``stray_output`` keep as many, the oldest going first, counted in
        ``dropped_errors`` and ``dropped_stray_output``; so do the errors waiting to be raised.
        """
        self.quit_timeout = quit_timeout
        # Absolute: flashplay may run in another folder (cwd) than the one the path is from.
        self._exe = os.path.abspath(os.fspath(exe) if exe is not None else _default_exe())
        if not os.path.isfile(self._exe):
            raise FlashplayNotFound(
                "flashplay.exe not found at %s (pass exe= or set FLASHPLAY_EXE)" % self._exe
            )
        self._env = dict(os.environ if env is None else env)
        # Every process of the session carries this mark, the service too, since Windows
        # programs inherit the environment. Under Wine the service that flashplay starts in a
        # process group of its own runs in a Unix session of its own and belongs to init: only
        # the mark ties it to this session.
        self._mark = "%d-%d-%s" % (os.getpid(), id(self), os.urandom(6).hex())
        self._env[_MARK_VARIABLE] = self._mark
        # The programs of the session, by the names Wine shows for them; nothing else that
        # carries the mark (a Wine server or a system process started for the prefix along
        # with flashplay) is ever waited for or killed.
        self._programs = {os.path.basename(self._exe).lower(),
                          os.path.basename(os.fspath(service)).lower()
                          if service is not None else "flashsvc.exe"}
        self._wine = None if os.name == "nt" else _wine_command(wine)
        command = [self._exe, "--script", "-"]
        if service is not None:
            if not os.path.isfile(os.fspath(service)):
                raise FlashplayNotFound("flashsvc.exe not found at %s" % os.fspath(service))
            command[1:1] = ["--service", self.windows_path(service)]
        command += list(args)
        if self._wine:
            command = self._wine + command

        self._cond = threading.Condition()
        self._send_lock = threading.Lock()
        # Events since the last command (or matched wait): what waits see.
        self._window = collections.deque(maxlen=keep_events)
        self._queue = collections.deque(maxlen=keep_events)  # every event, for events()
        self.dropped_events = 0  # events that events() never yielded because of keep_events
        self._calls = collections.OrderedDict()  # line number -> the call that sent it
        self._keep_events = keep_events
        self._sync_tags = itertools.count(1)  # tell one sync's answer from another's
        # The views flashplay has open once it has carried out what was sent, in the order
        # they were opened: open_view and close_view name their view from it.
        self._views = []
        self._opened_any = False  # a view was opened: no later command opens one by itself
        self._line = 0
        self._pending = collections.deque(maxlen=keep_events)  # ScriptErrors not raised yet
        self._errors = collections.deque(maxlen=keep_events)  # the newest ScriptErrors
        self.dropped_errors = 0  # ScriptErrors that went from ``errors`` because of keep_events
        self._lost = None  # the service_lost event
        self._failed = None  # the service_failed event
        self._eof = False
        self._exited_at = None  # when poll() first saw the process gone
        self._closed = False
        self.killed = False
        self._stderr = collections.deque(maxlen=40)
        self._stray = collections.deque(maxlen=keep_events)  # output lines that were not JSON
        self.dropped_stray_output = 0  # such lines that went because of keep_events

        try:
            self._proc = subprocess.Popen(
                command,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=self._env,
                cwd=cwd,
                # A session of its own: a Ctrl-C meant for the script does not reach it first,
                # and a hung flashplay is killed with everything it started (_kill_tree).
                start_new_session=os.name != "nt",
            )
        except OSError as e:
            raise FlashplayNotFound("cannot start %s: %s" % (command[0], e)) from e
        self._reader = threading.Thread(target=self._read_events, daemon=True)
        self._reader.start()
        # Wine's helper processes may keep stderr open after flashplay ends: never joined.
        threading.Thread(target=self._read_stderr, daemon=True).start()

    # The context manager quits on a clean exit; after an exception it ends the process
    # quietly so that the exception stays the one the user sees.
    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.quit(self.quit_timeout)
        else:
            self.close(self.quit_timeout)
        return False

    @property
    def returncode(self):
        """flashplay's exit code once it has ended, else None."""
        return self._proc.poll()

    @property
    def pid(self):
        """flashplay's process id (under Wine, of the process that runs it)."""
        return self._proc.pid

    @property
    def errors(self):
        """The ScriptErrors of the session, oldest first: the newest ``keep_events`` of them
        (``dropped_errors`` counts the older ones). A list of their own, taken now."""
        with self._cond:
            return list(self._errors)

    @property
    def stray_output(self):
        """The lines of flashplay's standard output that were not JSON events, oldest first:
        the newest ``keep_events`` of them (``dropped_stray_output`` counts the older ones)."""
        with self._cond:
            return list(self._stray)

    @property
    def lines_sent(self):
        """How many lines were sent: the number of the last one."""
        return self._line

    def windows_path(self, path):
        """The path as the service sees it (winepath -w in this session's Wine prefix)."""
        return windows_path(path, wine=self._wine, env=self._env)

    # ---- reading -----------------------------------------------------------------------

    def _read_events(self):
        for raw in self._proc.stdout:
            text = raw.decode("utf-8", "replace").strip()
            if not text:
                continue
            try:
                event = json.loads(text)
            except ValueError:
                event = None
            if not isinstance(event, dict):
                with self._cond:
                    if len(self._stray) == self._stray.maxlen:
                        self.dropped_stray_output += 1
                    self._stray.append(text)
                continue
            with self._cond:
                kind = event.get("event")
                if kind == "script_error":
                    line = event.get("line")
                    error = ScriptError(
                        line, self._calls.get(line, "?"), event.get("message", ""), event
                    )
                    if len(self._errors) == self._errors.maxlen:
                        self.dropped_errors += 1
                    self._errors.append(error)
                    self._pending.append(error)
                elif kind == "service_lost":
                    self._lost = event
                elif kind == "service_failed":
                    self._failed = event
                self._window.append(event)
                if len(self._queue) == self._queue.maxlen:
                    self.dropped_events += 1
                self._queue.append(event)
                self._cond.notify_all()
        self._proc.stdout.close()
        with self._cond:
            self._eof = True
            if len(self._queue) == self._queue.maxlen:
                self.dropped_events += 1
            self._queue.append(_END)
            self._cond.notify_all()

    def _read_stderr(self):
        for raw in self._proc.stderr:
            self._stderr.append(raw.decode("utf-8", "replace").rstrip())
        self._proc.stderr.close()

    def _ended(self):
        """True when no more events can come (caller holds the lock)."""
        if self._eof:
            return True
        if self._proc.poll() is None:
            return False
        # A child that inherited standard output can hold it open after flashplay ends.
        if self._exited_at is None:
            self._exited_at = time.monotonic()
        return time.monotonic() - self._exited_at > 2.0

    def _ended_error(self):
        code = self._proc.poll()
        if self._failed is not None:
            return ProcessEnded(
                "the service did not start: %s" % self._failed.get("message"), code, self._failed
            )
        why = "; ".join(line for line in self._stderr if line)
        return ProcessEnded(
            "flashplay ended (exit code %s)%s" % (code, ": " + why if why else ""), code
        )

    def events(self, timeout=None):
        """Yields every event, as a dict, in the order flashplay wrote them.

        Events are kept from the start of the session until they are yielded, so nothing is
        lost while no one iterates (up to ``keep_events`` of them; ``dropped_events`` counts
        the older ones that went); each event is yielded once (iterators share the stream).
        Ends when flashplay's output ends, or when ``timeout`` seconds pass without an event.
        """
        while True:
            with self._cond:
                deadline = None if timeout is None else time.monotonic() + timeout
                while not self._queue:
                    if self._ended():
                        return
                    left = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
                    if left <= 0:
                        return
                    self._cond.wait(left)
                event = self._queue.popleft()
                if event is _END:
                    self._queue.appendleft(_END)  # the other iterators end too
                    return
            yield event

    # ---- sending -----------------------------------------------------------------------

    def send(self, command, call=None):
        """Sends one command (a dict with "cmd") without waiting; returns its line number.

        The methods below all come here; use it for a command they do not cover.
        """
        if self._lost is not None and command.get("cmd") not in ("quit", "wait"):
            raise ServiceLost(self._lost)
        data = (json.dumps(command) + "\n").encode("utf-8")
        with self._send_lock:
            with self._cond:
                if self._closed:
                    raise FlashplayError("the session is closed")
                self._line += 1
                line = self._line
                self._calls[line] = call or _call_text(command.get("cmd", "?"), {
                    k: v for k, v in command.items() if k != "cmd"})
                if len(self._calls) > self._keep_events:
                    self._calls.popitem(last=False)
                self._follow_views(command)
                # What comes after this line is what the next wait looks at; a timed wait
                # and a sync move no mark, as in the script.
                if command.get("cmd") not in ("wait", "sync"):
                    self._window.clear()
            try:
                self._proc.stdin.write(data)
                self._proc.stdin.flush()
            except (BrokenPipeError, OSError, ValueError) as written:
                with self._cond:
                    self._wait_end_briefly()
                    # The service's loss says more than the broken pipe it leaves behind.
                    if self._lost is not None:
                        raise ServiceLost(self._lost) from written
                    raise self._ended_error() from written
        return line

    def _follow_views(self, command):
        """Follows the views flashplay opens and closes as it carries out ``command``, by its
        rules: the first command of the session that concerns a view opens view 1 when none is
        open (close_view never does), and a command without "view" concerns the one opened
        last (lock held)."""
        cmd = command.get("cmd")
        if cmd in ("quit", "wait", "sync"):
            return
        if cmd == "open_view":
            number = command.get("view", self._next_view())
            if number not in self._views:
                self._views.append(number)
            self._opened_any = True
            return
        if "view" not in command and not self._views and not self._opened_any \
                and cmd != "close_view":
            self._views.append(1)
            self._opened_any = True
        if cmd == "close_view":
            number = command.get("view", self._views[-1] if self._views else None)
            if number in self._views:
                self._views.remove(number)

    def _next_view(self):
        """The number flashplay gives the next view opened without one (lock held)."""
        return max(self._views) + 1 if self._views else 1

    def _wait_end_briefly(self):
        deadline = time.monotonic() + 5.0
        while not self._ended() and time.monotonic() < deadline:
            self._cond.wait(0.1)

    def _command(self, name, fields, view=None, **shown):
        command = {"cmd": name}
        command.update(fields)
        if view is not None:
            command["view"] = _integer("view", view)
        args = dict(shown) if shown else dict(fields)
        if view is not None:
            args["view"] = view
        return self.send(command, _call_text(name, args))

    def _raise_pending(self):
        """Raises the oldest ScriptError not raised yet (caller holds the lock)."""
        if self._pending:
            raise self._pending.popleft()

    def _await(self, find, timeout, line=None, lost_ok=False):
        """Waits until find() returns an event, raising what stops it first.

        With ``line``, the wait lasts until that line's own answer (found, or its
        script_error): flashplay carries lines out in order, so by then every earlier line's
        error has come too, and the oldest unraised one is raised first.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                if line is None:
                    self._raise_pending()
                elif any(error.line == line for error in self._pending):
                    self._raise_pending()
                found = find()
                if found is not None:
                    self._raise_pending()
                    return found
                if self._lost is not None and not lost_ok:
                    raise ServiceLost(self._lost)
                if self._ended():
                    raise self._ended_error()
                left = 0.2 if deadline is None else deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.2))

    def _take(self, test):
        """The first event since the last command that passes ``test``, and the window
        moved past it, so that the next wait looks at what came after (lock held)."""
        for i, event in enumerate(self._window):
            if test(event):
                break
        else:
            return None
        for _ in range(i + 1):
            self._window.popleft()
        return event

    # ---- waiting -----------------------------------------------------------------------

    def wait_for(self, kind, timeout=5.0, view=None, match=None):
        """Waits for an event of ``kind`` and returns it (a dict).

        Like the script's own wait it counts events that came after the last command sent or
        after the event the last wait_for returned, so an answer that arrived before the call
        is not missed. ``view`` narrows to one view's events, ``match`` (a function of the
        event) to the ones it accepts. Raises WaitTimeout when none comes in ``timeout``
        seconds, ScriptError when a line sent before failed, ServiceLost, or ProcessEnded.
        """
        def test(event):
            return (
                event.get("event") == kind
                and (view is None or event.get("view") == view)
                and (match is None or match(event))
            )
        # Waiting for the loss is the one wait the loss must not end with an error.
        found = self._await(lambda: self._take(test), timeout, lost_ok=kind == "service_lost")
        if found is None:
            raise WaitTimeout(kind, timeout, view)
        return found

    def sync(self, timeout=30.0):
        """Returns once the service has carried out every command sent before, of every view
        (closes included), and the events they caused have arrived: a snapshot() after it
        shows their paints, and a wait_for() after it still sees those events.

        Raises WaitTimeout when flashplay saw no answer within ``timeout`` seconds.
        """
        tag = "py-%d" % next(self._sync_tags)
        line = self._command("sync", {"tag": tag, "timeout": int(timeout * 1000)}, None,
                             timeout=timeout)

        def answer():
            # Looked at, not taken: the events before it stay there for the next wait.
            for event in self._window:
                if event.get("tag") == tag and event.get("event") in ("synced", "wait_timeout"):
                    return event
            return None
        # flashplay's own timeout ends the wait first; this one covers a flashplay that hangs.
        found = self._await(answer, timeout + 10.0, line)
        if found is None or found.get("event") != "synced":
            raise WaitTimeout("synced", timeout, None)

    def wait(self, ms):
        """Lets the session run ``ms`` milliseconds: flashplay carries out no later command
        before that, and the call returns after it (events keep arriving meanwhile)."""
        ms = _integer("ms", ms)
        if ms < 0:
            raise ValueError("ms must not be negative, not %d" % ms)
        self._command("wait", {"ms": ms})
        until = time.monotonic() + ms / 1000.0
        with self._cond:
            while True:
                self._raise_pending()
                if self._lost is not None:
                    raise ServiceLost(self._lost)
                if self._ended():
                    raise self._ended_error()
                left = until - time.monotonic()
                if left <= 0:
                    return
                self._cond.wait(min(left, 0.2))

    # ---- the session's commands ------------------------------------------------------

    def open_view(self, view=None, timeout=30.0):
        """Opens a view (the next free number unless given) and returns its number."""
        if view is None:
            with self._cond:
                view = self._next_view()
        number = _integer("view", view)
        line = self._command("open_view", {}, number)
        # Its own view_opened: the one of a view that an earlier line opened by itself can
        # still arrive after this line was sent.
        found = self._await(
            lambda: self._take(
                lambda e: e.get("event") == "view_opened" and e.get("view") == number),
            timeout, line)
        if found is None:
            raise WaitTimeout("view_opened", timeout, view)
        return found["view"]

    def close_view(self, view=None, timeout=30.0):
        """Closes a view (the one opened last unless given; the control is destroyed) and
        waits until it is closed."""
        if view is None:
            with self._cond:
                if self._views:
                    view = self._views[-1]
        line = self._command("close_view", {}, view)
        found = self._await(
            lambda: self._take(
                lambda e: e.get("event") == "view_closed" and (view is None or e.get("view") == view)),
            timeout, line)
        if found is None:
            raise WaitTimeout("view_closed", timeout, view)

    def create(self, width, height, transparent=False, view=None):
        self._command("create", {"width": _integer("width", width),
                                 "height": _integer("height", height),
                                 "transparent": bool(transparent)}, view)

    def _movie_url(self, url):
        """A local path becomes the Windows path the service can open; URLs, Windows paths
        and names that are no local file pass unchanged."""
        if url is None:
            return url
        if os.name == "nt":
            # flashplay may run in another folder: a local file goes as its absolute path.
            url = os.fspath(url)
            return os.path.abspath(url) if os.path.exists(url) else url
        if isinstance(url, os.PathLike):
            return self.windows_path(url)
        _text("url", url)
        if url.startswith("/"):
            return self.windows_path(url)
        if _WINDOWS_PATH.match(url) or _URL_SCHEME.match(url) or not os.path.exists(url):
            return url
        return self.windows_path(url)

    def movie(self, url, view=None):
        """Sets the movie: a URL, or a local path (turned into the service's Windows path)."""
        self._command("movie", {"url": self._movie_url(url)}, view, url=url)

    def play(self, view=None):
        self._command("play", {}, view)

    def stop(self, view=None):
        self._command("stop", {}, view)

    def load_movie(self, layer, url, view=None):
        self._command("load_movie", {"layer": _integer("layer", layer),
                                     "url": self._movie_url(url)}, view, layer=layer, url=url)

    def goto_label(self, target, label, view=None):
        self._command("goto_label", {"target": _text("target", target),
                                     "label": _text("label", label)}, view)

    def play_target(self, target, view=None):
        self._command("play_target", {"target": _text("target", target)}, view)

    def set_variable(self, name, value, view=None):
        self._command("set_variable", {"name": _text("name", name),
                                       "value": _text("value", value)}, view)

    def call_function(self, request, view=None):
        """An external-interface call; the service does not return its answer."""
        self._command("call_function", {"request": _text("request", request)}, view)

    def scale(self, scale, view=None):
        """``showall``, ``noborder``, ``exactfit`` or ``noscale``."""
        self._command("scale", {"scale": _text("scale", scale)}, view)

    def align(self, align, view=None):
        """``""``, ``L``, ``R``, ``T``, ``B``, ``TL``, ``TR``, ``BL`` or ``BR``."""
        self._command("align", {"align": _text("align", align)}, view)

    def transparent(self, on, view=None):
        self._command("transparent", {"on": bool(on)}, view)

    def render(self, on, view=None):
        self._command("render", {"on": bool(on)}, view)

    def script_access(self, access, view=None):
        self._command("script_access", {"access": _text("access", access)}, view)

    def networking(self, networking, view=None):
        self._command("networking", {"networking": _text("networking", networking)}, view)

    def window_message(self, msg, wparam=0, lparam=0, view=None):
        """A mouse or keyboard message: ``msg`` is an id or a name such as "WM_MOUSEMOVE";
        mouse coordinates go in ``lparam`` (see point())."""
        if isinstance(msg, bool) or not isinstance(msg, (int, str)):
            raise TypeError("msg must be a message id or name, not %r" % (msg,))
        self._command("window_message", {"msg": msg, "wparam": _integer("wparam", wparam),
                                         "lparam": _integer("lparam", lparam)}, view)

    def click(self, x, y, view=None):
        """A left click at x, y in surface pixels: the mouse moves there, goes down, goes up."""
        at = point(x, y)
        self.window_message("WM_MOUSEMOVE", 0, at, view)
        self.window_message("WM_LBUTTONDOWN", 1, at, view)  # MK_LBUTTON held
        self.window_message("WM_LBUTTONUP", 0, at, view)

    def resize(self, width, height, view=None):
        self._command("resize", {"width": _integer("width", width),
                                 "height": _integer("height", height)}, view)

    def raw(self, id, values=(), view=None):
        """Sends a command as given: ``values`` like [{"int": 2}, {"str": "x"},
        {"null_str": True}, {"size": [w, h]}] (docs/scripting.md lists the kinds)."""
        self._command("raw", {"id": _integer("id", id), "values": list(values)}, view)

    def snapshot(self, path, view=None, opaque=False, timeout=30.0):
        """Writes the view's current frame to a PNG at ``path`` and returns ``path``.

        The frame is the last one that had arrived when flashplay read the line: call sync()
        first to have it show the paints of every command sent before.

        Waits for flashplay's answer: raises ScriptError when it refuses (no frame yet, a
        path it cannot write). A local path is handed over as its Windows path.
        """
        path = os.fspath(path)
        with self._cond:
            self._raise_pending()
        if _WINDOWS_PATH.match(path):
            target = path
        elif os.name == "nt":
            target = os.path.abspath(path)
        else:
            target = self.windows_path(path)
        fields = {"file": target}
        if opaque:
            fields["opaque"] = True
        line = self._command("snapshot", fields, view, path=path)
        found = self._await(
            lambda: self._take(lambda e: e.get("event") == "snapshot" and e.get("file") == target),
            timeout, line)
        if found is None:
            raise WaitTimeout("snapshot", timeout, view)
        return path

    # ---- the end -----------------------------------------------------------------------

    def quit(self, timeout=10.0):
        """Ends the session and returns flashplay's exit code.

        Kills flashplay (and what it started) when it does not end within ``timeout``
        seconds, and then raises. Raises the oldest ScriptError no call has raised yet (the
        others stay in ``errors``).
        """
        self.close(timeout)
        if self.killed:
            raise FlashplayError("flashplay did not end within %g s and was killed" % timeout)
        with self._cond:
            self._raise_pending()
        return self._proc.returncode

    def close(self, timeout=10.0):
        """Ends the session like quit(), but raises nothing; a second call does nothing."""
        deadline = time.monotonic() + timeout
        # A send blocked on a full pipe (a flashplay that no longer reads) holds the send
        # lock, and the quit line itself can block the same way: neither is waited for longer
        # than the timeout, after which what hangs is killed.
        locked = self._send_lock.acquire(timeout=timeout)
        try:
            with self._cond:
                if self._closed:
                    return
                self._closed = True
            if locked:
                writer = threading.Thread(target=self._send_quit, daemon=True)
                writer.start()
                writer.join(max(0.0, deadline - time.monotonic()))
        finally:
            if locked:
                self._send_lock.release()
        try:
            self._proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.killed = True
            self._kill_tree()
        else:
            self._end_stragglers()
        self._reader.join(2.0)

    def _send_quit(self):
        try:
            if self._proc.poll() is None:
                self._proc.stdin.write(b'{"cmd":"quit"}\n')
                self._proc.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            pass
        try:
            self._proc.stdin.close()
        except (BrokenPipeError, OSError, ValueError):
            pass

    def _end_stragglers(self):
        """The service ends shortly after flashplay; one that stays is killed."""
        if os.name == "nt" or not os.path.isdir("/proc"):
            return
        deadline = time.monotonic() + 5.0
        while _live_members(self._proc.pid) or self._marked():
            if time.monotonic() >= deadline:
                self._kill_members()
                return
            time.sleep(0.05)

    def _marked(self):
        """The session's programs that still run, wherever Wine put them."""
        return _marked_programs(self._mark, self._programs)

    def _kill_members(self):
        try:
            os.killpg(self._proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for pid in self._marked():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def _kill_tree(self):
        if os.name == "nt":
            subprocess.run(["taskkill", "/F", "/T", "/PID", str(self._proc.pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            # flashplay leads a process group of its own (start_new_session), which the
            # processes it starts under Wine keep even when they are handed to init, unless
            # they are started in a group of their own (the service is): those are found by
            # the session's mark. Wine's server, shared by the whole prefix, is left alone.
            self._kill_members()
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            pass


_MARK_VARIABLE = "FLASHPLAY_PY_SESSION"


def _marked_programs(mark, programs):
    """The running processes whose environment holds the session's mark and whose program
    (the first word of the command line, a Windows path under Wine) is one of ``programs``."""
    wanted = ("%s=%s" % (_MARK_VARIABLE, mark)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                program = f.read().split(b"\0")[0].decode("utf-8", "replace")
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = re.split(r"[\\/]", program)[-1].lower()
        if name in programs and stat[stat.rfind(")") + 2:].split()[:1] != ["Z"]:
            found.append(int(entry))
    return found


def _live_members(group):
    """The processes of a process group that still run (zombies, which wait for init to reap
    them, do not count)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # After the name in parentheses (which may hold spaces): state, parent, group.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) == group:
            found.append(int(entry))
    return found
