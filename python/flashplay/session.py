"""A session of the flashhost service, driven through ``flashplay --script -``.

flashplay reads one JSON command per line on standard input and writes every event of the
service as a JSON line on standard output (docs/scripting.md). This module starts it (under
Wine on Linux, in the Wine prefix it is given or the project's own), turns the commands into
methods and the events into typed objects, and ties a refused line back to the call that
sent it, raised by that call. Standard library only.
"""

from __future__ import annotations

import collections
import itertools
import json
import numbers
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, replace
from typing import (AbstractSet, Any, Callable, Deque, Dict, FrozenSet, Iterator, List, Mapping,
                    MutableMapping, Optional, Sequence, Tuple, Type, TypeVar, Union, overload)

from . import events as _events
from .events import (COMPARE, SCRIPT_ERROR, SERVICE_FAILED, SERVICE_LOST, SNAPSHOT, SYNCED,
                     VIEW_CLOSED, VIEW_OPENED, WAIT_TIMEOUT, CompareEvent, Event,
                     ServiceFailedEvent, ServiceLostEvent, SnapshotEvent, event_from_json)

PathLike = Union[str, "os.PathLike[str]"]
E = TypeVar("E", bound=Event)

RGBA = "rgba"
BGRA = "bgra"


# The fields each command may carry (docs/scripting.md): flashplay refuses a line with any
# other before it carries anything out.
_FIELDS: Dict[str, FrozenSet[str]] = {
    name: frozenset(fields) for name, fields in {
        "open_view": ("view", "window"), "close_view": ("view",),
        "create": ("width", "height", "transparent", "view"), "movie": ("url", "view"),
        "play": ("view",), "stop": ("view",), "load_movie": ("layer", "url", "view"),
        "goto_label": ("target", "label", "view"), "play_target": ("target", "view"),
        "set_variable": ("name", "value", "view"), "call_function": ("request", "view"),
        "scale": ("scale", "view"), "align": ("align", "view"), "transparent": ("on", "view"),
        "render": ("on", "view"), "script_access": ("access", "view"),
        "networking": ("networking", "view"),
        "window_message": ("msg", "wparam", "lparam", "view"),
        "resize": ("width", "height", "view"), "raw": ("id", "values", "view"),
        "wait": ("ms", "for", "timeout", "view"), "sync": ("timeout", "tag"),
        "snapshot": ("file", "view", "opaque", "format"),
        "compare": ("golden", "tolerance", "max_pixels", "max_share", "out", "view"),
        "quit": (),
    }.items()
}


class FlashplayError(Exception):
    """Base of every error this module raises."""


class FlashplayNotFound(FlashplayError):
    """flashplay.exe, the Wine that should run it, or the Wine prefix is not there."""


class NoWinePrefix(FlashplayNotFound):
    """No Wine prefix was given and the project has none, or the one named is no prefix."""


class ProcessEnded(FlashplayError):
    """flashplay ended (or could not start its service) while a call needed it."""

    def __init__(self, message: str, returncode: Optional[int] = None,
                 event: Optional[ServiceFailedEvent] = None) -> None:
        super().__init__(message)
        self.returncode = returncode
        self.event = event  # the service_failed event, when that is why


class ServiceLost(FlashplayError):
    """The service went away during the session (a service_lost event).

    ``reason`` is "ended_unexpectedly" when it ended without closing its connection (a crash
    or a kill) and "service_closed" when it closed it in order (docs/flashplay.md lists the
    others); ``exit_code`` is its process's exit code when it had ended, a detail only.
    """

    def __init__(self, event: ServiceLostEvent) -> None:
        super().__init__("the service was lost (%s): %s" % (event.reason, event.message))
        self.event = event
        self.reason = event.reason
        self.exit_code = event.exit_code


class ScriptError(FlashplayError):
    """flashplay refused a line: ``line`` is its number, ``call`` the method call that sent it."""

    def __init__(self, line: Optional[int], call: str, message: str, event: Event) -> None:
        super().__init__("line %s, %s: %s" % (line, call, message))
        self.line = line
        self.call = call
        self.message = message
        self.event = event


class WaitTimeout(FlashplayError):
    """A wait saw no event of its kind within its timeout (seconds)."""

    def __init__(self, kind: str, timeout: float, view: Optional[int]) -> None:
        where = "" if view is None else " of view %d" % view
        super().__init__("no %r event%s within %g s" % (kind, where, timeout))
        self.kind = kind
        self.timeout = timeout
        self.view = view


@dataclass(frozen=True)
class Picture:
    """A view's frame in memory: ``height`` rows top-down of ``width`` pixels, 4 bytes each,
    straight (not premultiplied) alpha, channels in the order ``format`` names ("rgba" or
    "bgra")."""

    width: int
    height: int
    format: str
    data: bytes

    @property
    def stride(self) -> int:
        """Bytes per row."""
        return self.width * 4

    def pixel(self, x: int, y: int) -> Tuple[int, int, int, int]:
        """The 4 channels at x, y in the picture's own order."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError("pixel %d, %d is outside %d x %d" % (x, y, self.width, self.height))
        at = y * self.stride + x * 4
        return (self.data[at], self.data[at + 1], self.data[at + 2], self.data[at + 3])


def point(x: int, y: int) -> int:
    """The lparam of a mouse message at x, y, packed as Windows does."""
    return ((int(y) & 0xFFFF) << 16) | (int(x) & 0xFFFF)


def _wine_command(wine: Union[None, str, Sequence[str]], env: Mapping[str, str]) -> List[str]:
    command = wine if wine is not None else env.get("WINE", "wine")
    words = shlex.split(command) if isinstance(command, str) else list(command)
    if not words or shutil.which(words[0], path=env.get("PATH")) is None:
        raise FlashplayNotFound(
            "cannot run Wine: %r not found (set WINE or pass wine=)" % (words[:1] or [""])[0])
    return words


def _home() -> str:
    """The folder the package belongs to: the one it was installed from (recorded when it was
    built), or the one it sits in (python/flashplay/ of the source tree or the installed
    folder)."""
    try:
        from ._origin import FOLDER  # type: ignore[import]  # written by the package build
        return str(FOLDER)
    except ImportError:
        return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _project_build(env: Mapping[str, str]) -> str:
    """The source tree's build folder, as scripts/test names it."""
    return env.get("FLASHHOST_BUILD") or os.path.join(_home(), "build")


def _default_exe(env: Mapping[str, str]) -> Tuple[str, List[str]]:
    """FLASHPLAY_EXE, else bin/flashplay.exe of the installed folder, else the source tree's
    build: the first that exists, and every place looked at."""
    if env.get("FLASHPLAY_EXE"):
        return env["FLASHPLAY_EXE"], [env["FLASHPLAY_EXE"]]
    places = [os.path.join(_home(), "bin", "flashplay.exe"),
              os.path.join(_project_build(env), "bin", "flashplay.exe")]
    return next((p for p in places if os.path.isfile(p)), places[0]), places


def wine_prefix(prefix: Optional[PathLike] = None,
                env: Optional[Mapping[str, str]] = None) -> str:
    """The Wine prefix a session runs in: ``prefix``, else WINEPREFIX of ``env`` (default
    this process's environment), else FLASHHOST_PREFIX, else the project's own prefix
    (build/wineprefix of the source tree) when it exists. Never Wine's default ~/.wine:
    raises NoWinePrefix when there is none, or when the folder named holds no prefix."""
    __tracebackhide__ = True
    env = os.environ if env is None else env
    if prefix is not None:
        chosen, source = os.fspath(prefix), "prefix="
    elif env.get("WINEPREFIX"):
        chosen, source = env["WINEPREFIX"], "WINEPREFIX"
    elif env.get("FLASHHOST_PREFIX"):
        chosen, source = env["FLASHHOST_PREFIX"], "FLASHHOST_PREFIX"
    else:
        chosen, source = os.path.join(_project_build(env), "wineprefix"), "the project's prefix"
        if not os.path.isdir(chosen):
            raise NoWinePrefix(
                "no Wine prefix: pass prefix= or set WINEPREFIX in the environment (the "
                "project's own prefix %s does not exist; scripts/setup makes it)" % chosen)
    if not os.path.isfile(os.path.join(chosen, "system.reg")):
        raise NoWinePrefix("%s (from %s) is no Wine prefix: it holds no system.reg"
                           % (chosen, source))
    return os.path.abspath(chosen)


def _wine_env(env: Mapping[str, str], prefix: str) -> Dict[str, str]:
    """The environment of the session's Wine programs: its prefix named both ways (the
    project's wine-run reads FLASHHOST_PREFIX), and no debug channels or install prompts
    unless asked for."""
    result = dict(env)
    result["WINEPREFIX"] = prefix
    result["FLASHHOST_PREFIX"] = prefix
    result.setdefault("WINEDEBUG", "-all")
    result.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d")
    return result


_WINDOWS_PATH = re.compile(r"^(?:[A-Za-z]:[\\/]|\\\\)")
_URL_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]+:")


def _winepath(flag: str, path: str, wine: Union[None, str, Sequence[str]],
              env: Optional[Mapping[str, str]], prefix: Optional[PathLike]) -> str:
    base = os.environ if env is None else env
    run_env = _wine_env(base, wine_prefix(prefix, base))
    try:
        done = subprocess.run(
            _wine_command(wine, base) + ["winepath.exe", flag, path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=run_env, timeout=60)
    except subprocess.TimeoutExpired:
        raise FlashplayError("winepath did not answer for %s" % path) from None
    answer = done.stdout.decode("utf-8", "replace").strip().replace("\r", "")
    if done.returncode != 0 or not answer:
        raise FlashplayError("winepath cannot convert %s: %s"
                             % (path, done.stderr.decode("utf-8", "replace").strip()))
    return answer


def windows_path(path: PathLike, wine: Union[None, str, Sequence[str]] = None,
                 env: Optional[Mapping[str, str]] = None,
                 prefix: Optional[PathLike] = None) -> str:
    """The Windows form of a local path, as the service (under Wine) must be given it.

    On Windows it is the absolute path. Elsewhere ``winepath -w`` of the absolute path, run
    in the Wine prefix a session of the same arguments would use (see wine_prefix()).
    """
    local = os.path.abspath(os.fspath(path))
    if os.name == "nt":
        return local
    return _winepath("-w", local, wine, env, prefix)


def linux_path(path: str, wine: Union[None, str, Sequence[str]] = None,
               env: Optional[Mapping[str, str]] = None,
               prefix: Optional[PathLike] = None) -> str:
    """The local path of a Windows path under Wine (``winepath -u``); on Windows, the path."""
    if os.name == "nt":
        return path
    return _winepath("-u", path, wine, env, prefix)


def _call_text(name: str, args: Mapping[str, Any]) -> str:
    return "%s(%s)" % (name, ", ".join("%s=%r" % item for item in args.items()))


def _integer(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %r" % (name, value))
    return value


def _seconds(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number of seconds, not %r" % (name, value))
    if value < 0:
        raise ValueError("%s must not be negative, not %r" % (name, value))
    return float(value)


def _ms(seconds: float) -> int:
    return int(round(seconds * 1000))


def _text(name: str, value: Any) -> Optional[str]:
    # None is the null string on the channel, distinct from "".
    if value is not None and not isinstance(value, str):
        raise TypeError("%s must be a str or None, not %r" % (name, value))
    return value


# The helpers between a command method and the error it raises set __tracebackhide__, so
# that pytest's report ends at the user's call.
_END = Event(kind="")  # the end of flashplay's output, on the events() queue
# A line refused because the service is gone: its loss is the error to raise.
_LOST_PREFIX = "the service was lost"


class Flashplay:
    """One ``flashplay --script -`` process and its session.

    Every command method returns once flashplay has carried out its line and the service the
    command (a barrier after it), so a line that flashplay refuses raises a ScriptError from
    the call that sent it; open_view, close_view, sync, wait, wait_for, snapshot, picture,
    compare and quit wait for their own answers. Only send(check=False) leaves a refusal to
    the next call that waits. Times are seconds everywhere.
    """

    def __init__(self, exe: Optional[PathLike] = None, service: Optional[PathLike] = None,
                 wine: Union[None, str, Sequence[str]] = None,
                 env: Optional[Mapping[str, str]] = None, prefix: Optional[PathLike] = None,
                 args: Sequence[str] = (), cwd: Optional[PathLike] = None,
                 quit_timeout: float = 10.0, keep_events: int = 100000,
                 command_timeout: float = 30.0) -> None:
        """Starts flashplay.

        exe: flashplay.exe (default FLASHPLAY_EXE, else bin/flashplay.exe of the folder the
        package belongs to, else the source tree's build). service: the flashsvc.exe to start
        instead of the one beside flashplay. wine: the command that runs Windows programs
        (default WINE, else ``wine``; not used on Windows). env: the environment (default
        this process's). prefix: the Wine prefix (default WINEPREFIX of env, else the
        project's own; see wine_prefix()). args: more flashplay options. cwd: flashplay's
        working folder (paths given to the methods are still taken relative to this
        process's own). quit_timeout: how long the context manager lets flashplay end before
        it kills it. keep_events: how many events are kept for events() and for waits; past
        that the oldest go and are counted in ``dropped_events``. ``errors`` and
        ``stray_output`` keep as many, counted in ``dropped_errors`` and
        ``dropped_stray_output``; so do the errors waiting to be raised. command_timeout:
        how long a command may take to be carried out before its call raises WaitTimeout.
        """
        self.quit_timeout = quit_timeout
        self.command_timeout = _seconds("command_timeout", command_timeout)
        base = dict(os.environ if env is None else env)
        if exe is not None:
            chosen, places = os.fspath(exe), [os.fspath(exe)]
        else:
            chosen, places = _default_exe(base)
        # Absolute: flashplay may run in another folder (cwd) than the one the path is from.
        self._exe = os.path.abspath(chosen)
        if not os.path.isfile(self._exe):
            raise FlashplayNotFound(
                "flashplay.exe not found at %s (pass exe= or set FLASHPLAY_EXE)"
                % " or ".join(places))
        if os.name == "nt":
            self._wine: Optional[List[str]] = None
            self._prefix: Optional[str] = None
            self._env = base
        else:
            self._wine = _wine_command(wine, base)
            self._prefix = wine_prefix(prefix, base)
            self._env = _wine_env(base, self._prefix)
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
        self._window: Deque[Event] = collections.deque(maxlen=keep_events)
        self._queue: Deque[Event] = collections.deque(maxlen=keep_events)  # for events()
        self.dropped_events = 0  # events that events() never yielded because of keep_events
        # line number -> the call that sent it
        self._calls: "collections.OrderedDict[int, str]" = collections.OrderedDict()
        self._keep_events = keep_events
        self._sync_tags = itertools.count(1)  # tell one sync's answer from another's
        # The views flashplay has open once it has carried out what was sent, in the order
        # they were opened: open_view and close_view name their view from it.
        self._views: List[int] = []
        self._opened_any = False  # a view was opened: no later command opens one by itself
        self._line = 0
        self._pending: Deque[ScriptError] = collections.deque(maxlen=keep_events)  # not raised
        self._errors: Deque[ScriptError] = collections.deque(maxlen=keep_events)
        self.dropped_errors = 0  # ScriptErrors that went from ``errors`` because of keep_events
        self._lost: Optional[ServiceLostEvent] = None
        self._failed: Optional[ServiceFailedEvent] = None
        self._eof = False
        self._exited_at: Optional[float] = None  # when poll() first saw the process gone
        self._closed = False
        self.killed = False
        self._stderr: Deque[str] = collections.deque(maxlen=40)
        self._stray: Deque[str] = collections.deque(maxlen=keep_events)  # output not JSON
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
    def __enter__(self) -> "Flashplay":
        return self

    def __exit__(self, kind: Optional[type], value: Optional[BaseException],
                 trace: Any) -> None:
        if kind is None:
            self.quit(self.quit_timeout)
        else:
            self.close(self.quit_timeout)

    @property
    def returncode(self) -> Optional[int]:
        """flashplay's exit code once it has ended, else None."""
        return self._proc.poll()

    @property
    def pid(self) -> int:
        """flashplay's process id (under Wine, of the process that runs it)."""
        return self._proc.pid

    @property
    def exe(self) -> str:
        """The flashplay.exe the session runs."""
        return self._exe

    @property
    def prefix(self) -> Optional[str]:
        """The Wine prefix the session runs in (None on Windows)."""
        return self._prefix

    @property
    def errors(self) -> List[ScriptError]:
        """The ScriptErrors of the session, oldest first: the newest ``keep_events`` of them
        (``dropped_errors`` counts the older ones). A list of their own, taken now."""
        with self._cond:
            return list(self._errors)

    @property
    def stray_output(self) -> List[str]:
        """The lines of flashplay's standard output that were not JSON events, oldest first:
        the newest ``keep_events`` of them (``dropped_stray_output`` counts the older ones)."""
        with self._cond:
            return list(self._stray)

    @property
    def lines_sent(self) -> int:
        """How many lines were sent: the number of the last one."""
        return self._line

    def windows_path(self, path: PathLike) -> str:
        """The path as the service sees it (winepath -w in this session's Wine prefix)."""
        return windows_path(path, wine=self._wine, env=self._env, prefix=self._prefix)

    def linux_path(self, path: str) -> str:
        """The local path of a Windows path of the service (winepath -u in the prefix)."""
        return linux_path(path, wine=self._wine, env=self._env, prefix=self._prefix)

    def processes(self) -> List[Tuple[int, str]]:
        """The session's programs that still run, as (pid, program name), e.g.
        (4711, "flashsvc.exe"): flashplay and the service it started, wherever Wine put
        them (Linux only)."""
        return _marked_programs(self._mark, self._programs)

    # ---- reading -----------------------------------------------------------------------

    def _read_events(self) -> None:
        assert self._proc.stdout is not None
        for raw in self._proc.stdout:
            text = raw.decode("utf-8", "replace").strip()
            if not text:
                continue
            try:
                parsed = json.loads(text)
            except ValueError:
                parsed = None
            if not isinstance(parsed, dict) or not isinstance(parsed.get("event"), str):
                with self._cond:
                    if len(self._stray) == self._stray.maxlen:
                        self.dropped_stray_output += 1
                    self._stray.append(text)
                continue
            event = event_from_json(parsed)
            with self._cond:
                if isinstance(event, _events.ScriptErrorEvent):
                    error = ScriptError(event.line, self._calls.get(event.line or 0, "?"),
                                        event.message, event)
                    if len(self._errors) == self._errors.maxlen:
                        self.dropped_errors += 1
                    self._errors.append(error)
                    self._pending.append(error)
                elif isinstance(event, ServiceLostEvent):
                    self._lost = event
                elif isinstance(event, ServiceFailedEvent):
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

    def _read_stderr(self) -> None:
        assert self._proc.stderr is not None
        for raw in self._proc.stderr:
            self._stderr.append(raw.decode("utf-8", "replace").rstrip())
        self._proc.stderr.close()

    def _ended(self) -> bool:
        """True when no more events can come (caller holds the lock)."""
        if self._eof:
            return True
        if self._proc.poll() is None:
            return False
        # A child that inherited standard output can hold it open after flashplay ends.
        if self._exited_at is None:
            self._exited_at = time.monotonic()
        return time.monotonic() - self._exited_at > 2.0

    def _ended_error(self) -> ProcessEnded:
        code = self._proc.poll()
        if self._failed is not None:
            return ProcessEnded(
                "the service did not start: %s" % self._failed.message, code, self._failed)
        why = "; ".join(line for line in self._stderr if line)
        return ProcessEnded(
            "flashplay ended (exit code %s)%s" % (code, ": " + why if why else ""), code)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Yields every event in the order flashplay wrote them.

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

    def send(self, command: Union[Mapping[str, Any], str], call: Optional[str] = None,
             check: bool = True) -> int:
        """Sends one script line and returns its line number: a dict with "cmd", or the
        line's text as it is to be written (one line, no line break).

        With ``check`` (the default) the call returns once flashplay has carried the line
        out, and raises its ScriptError if it refused it. With ``check=False`` it only
        writes the line; a refusal is then raised by the next call that waits. The methods
        below all come here; use it for a command they do not cover.
        """
        __tracebackhide__ = True
        if isinstance(command, str):
            if "\n" in command or "\r" in command:
                raise ValueError("a line holds no line break: %r" % command[:80])
            text = command
            try:
                parsed = json.loads(text)
            except ValueError:
                parsed = None
            fields: Mapping[str, Any] = parsed if isinstance(parsed, dict) else {}
        else:
            fields = command
            text = json.dumps(command)
        line = self._write(fields, call, text)
        if check and fields.get("cmd") not in ("quit", "sync"):
            self._barrier(line, _blocking_seconds(fields))
        return line

    def _write(self, command: Mapping[str, Any], call: Optional[str] = None,
               text: Optional[str] = None) -> int:
        """Writes one line (``text``, else the command as JSON) without waiting; returns its
        number."""
        __tracebackhide__ = True
        if self._lost is not None and command.get("cmd") not in ("quit", "wait"):
            raise ServiceLost(self._lost)
        data = ((json.dumps(command) if text is None else text) + "\n").encode("utf-8")
        with self._send_lock:
            with self._cond:
                if self._closed:
                    raise FlashplayError("the session is closed")
                self._line += 1
                line = self._line
                self._calls[line] = call or _call_text(str(command.get("cmd", "?")), {
                    k: v for k, v in command.items() if k != "cmd"})
                if len(self._calls) > self._keep_events:
                    self._calls.popitem(last=False)
                self._follow_views(command)
                # What comes after this line is what the next wait looks at; a timed wait
                # and a sync move no mark, as in the script.
                if command.get("cmd") not in ("wait", "sync"):
                    self._window.clear()
            try:
                assert self._proc.stdin is not None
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

    def _barrier(self, line: int, extra: float = 0.0, first: Optional[int] = None) -> None:
        """Returns once flashplay has carried out ``line`` and the service every command
        before it: a sync right after it, sent under the same call's name, so that a
        refusal of the line is raised here, by the call that sent it. A call of several
        lines (from ``first`` on) raises its first refusal; the others stay in ``errors``."""
        __tracebackhide__ = True
        tag = "py-%d" % next(self._sync_tags)
        timeout = self.command_timeout
        sync = self._write({"cmd": "sync", "tag": tag, "timeout": _ms(timeout)},
                           self._calls.get(line))
        try:
            found = self._await(lambda: self._synced(tag), timeout + extra + 10.0, sync)
        except ScriptError as refused:
            ours = range(first if first is not None else line, sync + 1)
            if refused.line in ours:
                with self._cond:
                    for error in [e for e in self._pending if e.line in ours]:
                        self._pending.remove(error)
            raise
        if found is None or found.kind != SYNCED:
            raise WaitTimeout(SYNCED, timeout, None)

    def _synced(self, tag: str) -> Optional[Event]:
        # Looked at, not taken: the events before it stay there for the next wait.
        for event in self._window:
            if event.kind in (SYNCED, WAIT_TIMEOUT) and event.data.get("tag") == tag:
                return event
        return None

    def _follow_views(self, command: Mapping[str, Any]) -> None:
        """Follows the views flashplay opens and closes as it carries out ``command``, by its
        rules: the first command of the session that concerns a view opens view 1 when none is
        open (close_view never does), and a command without "view" concerns the one opened
        last (lock held)."""
        cmd = command.get("cmd")
        # A line with no command (blank, or no JSON object) opens nothing, and neither does
        # one that flashplay refuses for its command or its fields before it carries it out.
        if not isinstance(cmd, str) or cmd in ("quit", "wait", "sync"):
            return
        known = _FIELDS.get(cmd)
        if known is None or any(field != "cmd" and field not in known for field in command):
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

    def _next_view(self) -> int:
        """The number flashplay gives the next view opened without one (lock held)."""
        return max(self._views) + 1 if self._views else 1

    def _wait_end_briefly(self) -> None:
        deadline = time.monotonic() + 5.0
        while not self._ended() and time.monotonic() < deadline:
            self._cond.wait(0.1)

    def _command(self, name: str, fields: Mapping[str, Any], view: Optional[int] = None,
                 check: bool = True, **shown: Any) -> int:
        __tracebackhide__ = True
        command: Dict[str, Any] = {"cmd": name}
        command.update(fields)
        if view is not None:
            command["view"] = _integer("view", view)
        args = dict(shown) if shown else dict(fields)
        if view is not None:
            args["view"] = view
        return self.send(command, _call_text(name, args), check=check)

    def _raise_pending(self) -> None:
        """Raises the oldest ScriptError not raised yet (caller holds the lock); a line
        refused because the service is gone raises the loss."""
        __tracebackhide__ = True
        if self._pending:
            error = self._pending.popleft()
            if self._lost is not None and error.message.startswith(_LOST_PREFIX):
                raise ServiceLost(self._lost) from error
            raise error

    def _await(self, find: Callable[[], Optional[Event]], timeout: Optional[float],
               line: Optional[int] = None, lost_ok: bool = False) -> Optional[Event]:
        """Waits until find() returns an event, raising what stops it first.

        With ``line``, the wait lasts until that line's own answer (found, or its
        script_error): flashplay carries lines out in order, so by then every earlier line's
        error has come too, and the oldest unraised one is raised first.
        """
        __tracebackhide__ = True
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

    def _take(self, test: Callable[[Event], bool]) -> Optional[Event]:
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

    @overload
    def wait_for(self, kind: Type[E], timeout: float = ..., view: Optional[int] = ...,
                 match: Optional[Callable[[E], bool]] = ...) -> E: ...

    @overload
    def wait_for(self, kind: str, timeout: float = ..., view: Optional[int] = ...,
                 match: Optional[Callable[[Event], bool]] = ...) -> Event: ...

    def wait_for(self, kind: Union[str, Type[Event]], timeout: float = 5.0,
                 view: Optional[int] = None, match: Optional[Callable[[Any], bool]] = None
                 ) -> Event:
        """Waits for an event of ``kind`` (a kind such as flashplay.FRAME, or an event class
        such as flashplay.FrameEvent) and returns it.

        Like the script's own wait it counts events that came after the last command sent or
        after the event the last wait_for returned, so an answer that arrived before the call
        is not missed. ``view`` narrows to one view's events, ``match`` (a function of the
        event) to the ones it accepts. Raises WaitTimeout when none comes in ``timeout``
        seconds, ScriptError when a line sent before failed, ServiceLost, or ProcessEnded.
        """
        name = kind if isinstance(kind, str) else kind.KIND
        timeout = _seconds("timeout", timeout)

        def test(event: Event) -> bool:
            return (event.kind == name and (view is None or event.view == view)
                    and (match is None or bool(match(event))))
        # Waiting for the loss is the one wait the loss must not end with an error.
        found = self._await(lambda: self._take(test), timeout, lost_ok=name == SERVICE_LOST)
        if found is None:
            raise WaitTimeout(name, timeout, view)
        return found

    def sync(self, timeout: float = 30.0) -> None:
        """Returns once the service has carried out every command sent before, of every view
        (closes included), and the events they caused have arrived; a wait_for() after it
        still sees those events. Every command method already ends with one: call it after
        send(check=False).

        Raises WaitTimeout when flashplay saw no answer within ``timeout`` seconds.
        """
        timeout = _seconds("timeout", timeout)
        tag = "py-%d" % next(self._sync_tags)
        line = self._write({"cmd": "sync", "tag": tag, "timeout": _ms(timeout)},
                           _call_text("sync", {"timeout": timeout}))
        # flashplay's own timeout ends the wait first; this one covers a flashplay that hangs.
        found = self._await(lambda: self._synced(tag), timeout + 10.0, line)
        if found is None or found.kind != SYNCED:
            raise WaitTimeout(SYNCED, timeout, None)

    def wait(self, seconds: float) -> None:
        """Lets the session run ``seconds``: flashplay carries out no later command before
        that, and the call returns after it (events keep arriving meanwhile)."""
        seconds = _seconds("seconds", seconds)
        self._write({"cmd": "wait", "ms": _ms(seconds)}, _call_text("wait", {"seconds": seconds}))
        until = time.monotonic() + seconds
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

    def open_view(self, view: Optional[int] = None, timeout: float = 30.0,
                  window: bool = False) -> int:
        """Opens a view (the next free number unless given) and returns its number. With
        ``window`` the view is also shown live in a window of its own, whose mouse, keys and
        size reach it (docs/window.md); it needs a display."""
        if view is None:
            with self._cond:
                view = self._next_view()
        number = _integer("view", view)
        command: Dict[str, Any] = {"cmd": "open_view", "view": number}
        if window:
            command["window"] = True
        shown: Dict[str, Any] = {"view": view, "window": True} if window else {"view": view}
        line = self._write(command, _call_text("open_view", shown))
        # Its own view_opened: the one of a view that an earlier line opened by itself can
        # still arrive after this line was sent.
        found = self._await(
            lambda: self._take(lambda e: e.kind == VIEW_OPENED and e.view == number),
            timeout, line)
        if found is None:
            raise WaitTimeout(VIEW_OPENED, timeout, view)
        return number

    def close_view(self, view: Optional[int] = None, timeout: float = 30.0) -> None:
        """Closes a view (the one opened last unless given; the control is destroyed) and
        waits until it is closed: by then every event of the view has arrived."""
        if view is None:
            with self._cond:
                if self._views:
                    view = self._views[-1]
        command: Dict[str, Any] = {"cmd": "close_view"}
        if view is not None:
            command["view"] = _integer("view", view)
        line = self._write(command, _call_text("close_view", {} if view is None
                                               else {"view": view}))
        found = self._await(
            lambda: self._take(
                lambda e: e.kind == VIEW_CLOSED and (view is None or e.view == view)),
            timeout, line)
        if found is None:
            raise WaitTimeout(VIEW_CLOSED, timeout, view)

    def create(self, width: int, height: int, transparent: bool = False,
               view: Optional[int] = None) -> None:
        """Creates the control at that size; ``transparent``: its background lets the
        surface's alpha through. A ``surface`` event follows, then the first frames."""
        self._command("create", {"width": _integer("width", width),
                                 "height": _integer("height", height),
                                 "transparent": bool(transparent)}, view)

    def _movie_url(self, url: Optional[PathLike]) -> Optional[str]:
        """A local path becomes the Windows path the service can open; URLs, Windows paths
        and names that are no local file pass unchanged."""
        if url is None:
            return url
        if os.name == "nt":
            # flashplay may run in another folder: a local file goes as its absolute path.
            text = os.fspath(url)
            return os.path.abspath(text) if os.path.exists(text) else text
        if isinstance(url, os.PathLike):
            return self.windows_path(url)
        _text("url", url)
        if url.startswith("/"):
            return self.windows_path(url)
        if _WINDOWS_PATH.match(url) or _URL_SCHEME.match(url) or not os.path.exists(url):
            return url
        return self.windows_path(url)

    def _target(self, path: PathLike) -> str:
        """A file flashplay writes, as the service's Windows path."""
        text = os.fspath(path)
        if _WINDOWS_PATH.match(text):
            return text
        if os.name == "nt":
            return os.path.abspath(text)
        return self.windows_path(text)

    def movie(self, url: Optional[PathLike], view: Optional[int] = None) -> None:
        """Sets the movie: a URL, or a local path (turned into the service's Windows path)."""
        self._command("movie", {"url": self._movie_url(url)}, view, url=url)

    def play(self, view: Optional[int] = None) -> None:
        """Plays the movie from where it stands."""
        self._command("play", {}, view)

    def stop(self, view: Optional[int] = None) -> None:
        """Stops the movie at its frame; it still repaints when asked to."""
        self._command("stop", {}, view)

    def load_movie(self, layer: int, url: Optional[PathLike],
                   view: Optional[int] = None) -> None:
        """Loads a movie into ``layer`` (a local path is converted like movie()'s)."""
        self._command("load_movie", {"layer": _integer("layer", layer),
                                     "url": self._movie_url(url)}, view, layer=layer, url=url)

    def goto_label(self, target: Optional[str], label: Optional[str],
                   view: Optional[int] = None) -> None:
        """Moves the timeline ``target`` ("/" is the main one) to the frame labelled
        ``label``; the call returns once its repaint has come."""
        self._command("goto_label", {"target": _text("target", target),
                                     "label": _text("label", label)}, view)

    def play_target(self, target: Optional[str], view: Optional[int] = None) -> None:
        """Plays the timeline ``target``."""
        self._command("play_target", {"target": _text("target", target)}, view)

    def set_variable(self, name: Optional[str], value: Optional[str],
                     view: Optional[int] = None) -> None:
        """Sets the movie's variable ``name`` to ``value`` (None: the null string)."""
        self._command("set_variable", {"name": _text("name", name),
                                       "value": _text("value", value)}, view)

    def call_function(self, request: Optional[str], view: Optional[int] = None) -> None:
        """An external-interface call; the service does not return its answer."""
        self._command("call_function", {"request": _text("request", request)}, view)

    def scale(self, scale: Optional[str], view: Optional[int] = None) -> None:
        """``showall``, ``noborder``, ``exactfit`` or ``noscale``."""
        self._command("scale", {"scale": _text("scale", scale)}, view)

    def align(self, align: Optional[str], view: Optional[int] = None) -> None:
        """``""``, ``L``, ``R``, ``T``, ``B``, ``TL``, ``TR``, ``BL`` or ``BR``."""
        self._command("align", {"align": _text("align", align)}, view)

    def transparent(self, on: bool, view: Optional[int] = None) -> None:
        """Switches the control's transparency."""
        self._command("transparent", {"on": bool(on)}, view)

    def render(self, on: bool, view: Optional[int] = None) -> None:
        """Switches rendering: off, the view keeps its last frame and paints no new one."""
        self._command("render", {"on": bool(on)}, view)

    def script_access(self, access: Optional[str], view: Optional[int] = None) -> None:
        """``always``, ``sameDomain`` or ``never``: what the movie's scripts may call."""
        self._command("script_access", {"access": _text("access", access)}, view)

    def networking(self, networking: Optional[str], view: Optional[int] = None) -> None:
        """``all``, ``internal`` or ``none``: what the movie may reach."""
        self._command("networking", {"networking": _text("networking", networking)}, view)

    def window_message(self, msg: Union[int, str], wparam: int = 0, lparam: int = 0,
                       view: Optional[int] = None) -> None:
        """A mouse or keyboard message: ``msg`` is an id or a name such as "WM_MOUSEMOVE";
        mouse coordinates go in ``lparam`` (see point())."""
        self._message(msg, wparam, lparam, view, check=True)

    def _message(self, msg: Union[int, str], wparam: int, lparam: int, view: Optional[int],
                 check: bool) -> int:
        __tracebackhide__ = True
        if isinstance(msg, bool) or not isinstance(msg, (int, str)):
            raise TypeError("msg must be a message id or name, not %r" % (msg,))
        return self._command("window_message", {"msg": msg, "wparam": _integer("wparam", wparam),
                                                "lparam": _integer("lparam", lparam)},
                             view, check=check)

    def click(self, x: int, y: int, view: Optional[int] = None) -> None:
        """A left click at x, y in surface pixels: the mouse moves there, goes down, goes up."""
        at = point(x, y)
        # One barrier for the three lines: it raises the first one refused.
        first = self._message("WM_MOUSEMOVE", 0, at, view, check=False)
        self._message("WM_LBUTTONDOWN", 1, at, view, check=False)  # MK_LBUTTON held
        self._barrier(self._message("WM_LBUTTONUP", 0, at, view, check=False), first=first)

    def resize(self, width: int, height: int, view: Optional[int] = None) -> None:
        """A new surface size; a ``surface`` event follows."""
        self._command("resize", {"width": _integer("width", width),
                                 "height": _integer("height", height)}, view)

    def raw(self, id: int, values: Sequence[Mapping[str, Any]] = (),
            view: Optional[int] = None) -> None:
        """Sends a command as given: ``values`` like [{"int": 2}, {"str": "x"},
        {"null_str": True}, {"size": [w, h]}] (docs/scripting.md lists the kinds)."""
        self._command("raw", {"id": _integer("id", id), "values": list(values)}, view)

    def _written(self, fields: Dict[str, Any], kind: str, view: Optional[int], call: str,
                 timeout: float, same: Callable[[Event], bool]) -> Event:
        """Sends a command that writes a file and waits for its event: the one that names
        the line, or (from a flashplay whose events name no line) the one ``same`` accepts."""
        __tracebackhide__ = True
        command: Dict[str, Any] = {"cmd": kind}
        command.update(fields)
        if view is not None:
            command["view"] = _integer("view", view)
        with self._cond:
            self._raise_pending()
        line = self._write(command, call)
        found = self._await(
            lambda: self._take(lambda e: e.kind == kind and (
                e.line == line if e.line is not None else same(e))),
            timeout, line)
        if found is None:
            raise WaitTimeout(kind, timeout, view)
        return found

    def snapshot(self, path: PathLike, view: Optional[int] = None, opaque: bool = False,
                 timeout: float = 30.0) -> str:
        """Writes the view's current frame to a PNG (straight alpha) at ``path`` and returns
        ``path``. The frame shows every command sent before, since each one returns only once
        the service carried it out.

        Raises ScriptError when flashplay refuses (no frame yet, a path it cannot write). A
        local path is handed over as its Windows path.
        """
        text = os.fspath(path)
        target = self._target(text)
        fields: Dict[str, Any] = {"file": target}
        if opaque:
            fields["opaque"] = True
        shown: Dict[str, Any] = {"path": text}
        if view is not None:
            shown["view"] = view
        self._written(fields, SNAPSHOT, view, _call_text("snapshot", shown), timeout,
                      lambda e: e.data.get("file") == target)
        return text

    def picture(self, view: Optional[int] = None, format: str = RGBA, opaque: bool = False,
                timeout: float = 30.0) -> Picture:
        """The view's current frame in memory, as snapshot() would write it: width, height
        and width * height * 4 bytes, rows top-down, straight alpha, in the channel order
        ``format`` names (flashplay.RGBA or flashplay.BGRA). No file is left behind."""
        if format not in (RGBA, BGRA):
            raise ValueError("format must be %r or %r, not %r" % (RGBA, BGRA, format))
        folder = tempfile.mkdtemp(prefix="flashplay-picture-")
        try:
            local = os.path.join(folder, "frame." + format)
            target = self._target(local)
            fields: Dict[str, Any] = {"file": target, "format": format}
            if opaque:
                fields["opaque"] = True
            shown: Dict[str, Any] = {"format": format}
            if view is not None:
                shown["view"] = view
            event = self._written(fields, SNAPSHOT, view, _call_text("picture", shown),
                                  timeout, lambda e: e.data.get("file") == target)
            assert isinstance(event, SnapshotEvent)
            with open(local, "rb") as f:
                data = f.read()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        if len(data) != event.width * event.height * 4:
            raise FlashplayError("the %d x %d picture came as %d bytes, not %d"
                                 % (event.width, event.height, len(data),
                                    event.width * event.height * 4))
        return Picture(event.width, event.height, format, data)

    def compare(self, golden: PathLike, tolerance: int = 0, max_pixels: Optional[int] = None,
                max_share: Optional[float] = None, out: Optional[PathLike] = None,
                view: Optional[int] = None, timeout: float = 30.0) -> CompareEvent:
        """Compares the view's current frame with a golden PNG and returns the result.

        A pixel differs when one of its channels (straight alpha) differs by more than
        ``tolerance``; the frame matches (``ok``) when at most ``max_pixels`` pixels, or at
        most the share ``max_share`` (0 to 1) of them, differ (one of the two, or neither:
        then no pixel may differ; both raise ValueError). When it does not and ``out``
        is given, flashplay writes OUT.actual.png, OUT.golden.png and OUT.diff.png, and
        ``written`` names them as local paths. A missing or unreadable golden raises
        ScriptError. Raises nothing when the frame differs: see ``ok``.
        """
        text = os.fspath(golden)
        if max_pixels is not None and max_share is not None:
            raise ValueError("compare: give max_pixels or max_share, not both")
        fields: Dict[str, Any] = {"golden": self._target(text),
                                  "tolerance": _integer("tolerance", tolerance)}
        if max_pixels is not None:
            fields["max_pixels"] = _integer("max_pixels", max_pixels)
        if max_share is not None:
            fields["max_share"] = float(max_share)
        shown: Dict[str, Any] = {"golden": text}
        local_out = None
        if out is not None:
            local_out = os.path.abspath(os.fspath(out))
            fields["out"] = self._target(local_out)
            shown["out"] = os.fspath(out)
        if view is not None:
            shown["view"] = view
        event = self._written(fields, COMPARE, view, _call_text("compare", shown), timeout,
                              lambda e: bool(e.data.get("golden") == fields["golden"]))
        assert isinstance(event, CompareEvent)
        if event.written and local_out is not None:
            # flashplay names them as it was given them; the caller wants its own paths.
            event = replace(event, written={
                name: "%s.%s.png" % (local_out, name) for name in event.written})
        return event

    # ---- the end -----------------------------------------------------------------------

    def quit(self, timeout: float = 10.0) -> Optional[int]:
        """Ends the session and returns flashplay's exit code.

        Kills flashplay (and what it started) when it does not end within ``timeout``
        seconds, and then raises. Raises the oldest ScriptError no call has raised yet (only
        lines sent with send(check=False) leave one; the others stay in ``errors``).
        """
        self.close(timeout)
        if self.killed:
            raise FlashplayError("flashplay did not end within %g s and was killed" % timeout)
        with self._cond:
            self._raise_pending()
        return self._proc.returncode

    def close(self, timeout: float = 10.0) -> None:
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

    def _send_quit(self) -> None:
        assert self._proc.stdin is not None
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

    def _end_stragglers(self) -> None:
        """The service ends shortly after flashplay; one that stays is killed."""
        if os.name == "nt" or not os.path.isdir("/proc"):
            return
        deadline = time.monotonic() + 5.0
        while _live_members(self._proc.pid) or self._marked():
            if time.monotonic() >= deadline:
                self._kill_members()
                return
            time.sleep(0.05)

    def _marked(self) -> List[int]:
        """The session's programs that still run, wherever Wine put them."""
        return [pid for pid, _ in _marked_programs(self._mark, self._programs)]

    def _kill_members(self) -> None:
        try:
            os.killpg(self._proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for pid in self._marked():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def _kill_tree(self) -> None:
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


def _marked_programs(mark: str, programs: AbstractSet[str]) -> List[Tuple[int, str]]:
    """The running processes whose environment holds the session's mark and whose program
    (the first word of the command line, a Windows path under Wine) is one of ``programs``."""
    wanted = ("%s=%s" % (_MARK_VARIABLE, mark)).encode()
    found: List[Tuple[int, str]] = []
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
            found.append((int(entry), name))
    return found


def _live_members(group: int) -> List[int]:
    """The processes of a process group that still run (zombies, which wait for init to reap
    them, do not count)."""
    found: List[int] = []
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


def _blocking_seconds(command: Mapping[str, Any]) -> float:
    """How long flashplay may take over a line before it reads the next: its wait."""
    if command.get("cmd") != "wait":
        return 0.0
    value = command.get("ms", command.get("timeout", 5000 if "for" in command else 0))
    return float(value) / 1000.0 if isinstance(value, (int, float)) else 0.0
