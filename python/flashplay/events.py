"""The events of a session as small typed objects, one class per kind.

Every event flashplay writes becomes an instance of the class of its kind (an ``Event`` for a
kind this module does not know). The attributes are the event's fields; ``data`` keeps the
JSON object as flashplay wrote it, for a field added after this module was written.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, ClassVar, Dict, Mapping, Optional, Tuple, Type

# The kinds, as flashplay names them in "event".
VIEW_OPENED = "view_opened"
VIEW_CLOSED = "view_closed"
SURFACE = "surface"
FRAME = "frame"
FRAME_READY = "frame_ready"
FSCOMMAND = "fscommand"
FLASHCALL = "flashcall"
CURSOR = "cursor"
CREATE_FAILED = "create_failed"
NOT_HANDLED = "not_handled"
ERROR = "error"
SERVICE_LOST = "service_lost"
SERVICE_FAILED = "service_failed"
SNAPSHOT = "snapshot"
SYNCED = "synced"
WAIT_TIMEOUT = "wait_timeout"
SCRIPT_ERROR = "script_error"
COMPARE = "compare"
WINDOW_RESIZE = "window_resize"
WINDOW_SNAPSHOT = "window_snapshot"
WINDOW_CLOSED = "window_closed"
WINDOW_END = "window_end"


@dataclass(frozen=True, kw_only=True)
class Event:
    """An event of any kind: what every event has.

    ``t`` is in seconds since the session started; ``view`` is None for events of the
    service as a whole; ``line`` is the number of the script line that caused the event,
    when it names one.
    """

    KIND: ClassVar[str] = ""
    kind: str
    t: Optional[float] = None
    view: Optional[int] = None
    line: Optional[int] = None
    data: Mapping[str, Any] = field(default_factory=dict, repr=False, compare=False)


@dataclass(frozen=True, kw_only=True)
class ViewOpenedEvent(Event):
    """A view was opened, by open_view() or by the first command that concerns one."""

    KIND: ClassVar[str] = VIEW_OPENED


@dataclass(frozen=True, kw_only=True)
class ViewClosedEvent(Event):
    """The service confirmed the close: every other event of the view came before."""

    KIND: ClassVar[str] = VIEW_CLOSED


@dataclass(frozen=True, kw_only=True)
class SurfaceEvent(Event):
    """The surface was made, or made again, at this size: after create() and resize().

    ``width`` and ``height`` are in pixels.
    """

    KIND: ClassVar[str] = SURFACE
    width: int = 0
    height: int = 0


@dataclass(frozen=True, kw_only=True)
class FrameEvent(Event):
    """A repaint reached the shared surface.

    ``paint`` counts the view's repaints; ``rect`` is (left, top, right, bottom); ``skipped``
    counts the frames the view never presented since the previous one.
    """

    KIND: ClassVar[str] = FRAME
    bitmap: int = 0
    paint: int = 0
    rect: Tuple[int, int, int, int] = (0, 0, 0, 0)
    width: int = 0
    height: int = 0
    skipped: int = 0
    skipped_total: int = 0


@dataclass(frozen=True, kw_only=True)
class FrameReadyEvent(Event):
    """The frame-ready notification, with the surface's size."""

    KIND: ClassVar[str] = FRAME_READY
    width: int = 0
    height: int = 0


@dataclass(frozen=True, kw_only=True)
class FSCommandEvent(Event):
    """The movie's FSCommand; ``command`` is "error" with the reason when a movie failed."""

    KIND: ClassVar[str] = FSCOMMAND
    command: Optional[str] = None
    args: Optional[str] = None


@dataclass(frozen=True, kw_only=True)
class FlashCallEvent(Event):
    """The movie's FlashCall, an external-interface call out of the movie: ``request`` is
    its XML as the movie wrote it. The service does not answer it."""

    KIND: ClassVar[str] = FLASHCALL
    request: Optional[str] = None


@dataclass(frozen=True, kw_only=True)
class CursorEvent(Event):
    """The cursor the movie wants over the view, after mouse messages and movies.

    ``cursor`` is a system cursor's id: 32649 the hand, 32512 the arrow, 0 any other (or
    none set yet).
    """

    KIND: ClassVar[str] = CURSOR
    cursor: int = 0


@dataclass(frozen=True, kw_only=True)
class CreateFailedEvent(Event):
    """The control could not be created: none is registered, or it failed."""

    KIND: ClassVar[str] = CREATE_FAILED


@dataclass(frozen=True, kw_only=True)
class NotHandledEvent(Event):
    """The host did not handle a command.

    ``id`` is the command's id, one the host does not know (raw() can send any).
    """

    KIND: ClassVar[str] = NOT_HANDLED
    id: int = 0


@dataclass(frozen=True, kw_only=True)
class ServiceErrorEvent(Event):
    """The service refused something, e.g. a frame for an unknown view (kind "error"):
    ``code`` and ``message`` say what."""

    KIND: ClassVar[str] = ERROR
    code: int = 0
    message: str = ""


@dataclass(frozen=True, kw_only=True)
class ServiceLostEvent(Event):
    """The service went away; ``exit_code`` is a detail (0 under Wine after a kill)."""

    KIND: ClassVar[str] = SERVICE_LOST
    reason: str = ""
    message: str = ""
    exit_code: Optional[int] = None


@dataclass(frozen=True, kw_only=True)
class ServiceFailedEvent(Event):
    """The service did not start, so no command can be carried out; ``message`` says
    why. The session's calls that wait raise ProcessEnded."""

    KIND: ClassVar[str] = SERVICE_FAILED
    message: str = ""


@dataclass(frozen=True, kw_only=True)
class SnapshotEvent(Event):
    """A snapshot was written; ``file`` as it was sent (a Windows path under Wine)."""

    KIND: ClassVar[str] = SNAPSHOT
    file: str = ""
    width: int = 0
    height: int = 0
    format: Optional[str] = None


@dataclass(frozen=True, kw_only=True)
class SyncedEvent(Event):
    """A sync came back: every command before it was carried out, its events written.

    ``tag`` is the sync's own, which this package sets to tell its syncs apart.
    """

    KIND: ClassVar[str] = SYNCED
    tag: Any = None


@dataclass(frozen=True, kw_only=True)
class WaitTimeoutEvent(Event):
    """A wait or a sync of the script ran out; ``for_kind`` is its "for"."""

    KIND: ClassVar[str] = WAIT_TIMEOUT
    for_kind: Optional[str] = None
    tag: Any = None


@dataclass(frozen=True, kw_only=True)
class ScriptErrorEvent(Event):
    """flashplay refused the script line ``line`` and says why in ``message``; the session
    goes on. The call that sent the line raises it as a ScriptError."""

    KIND: ClassVar[str] = SCRIPT_ERROR
    message: str = ""


@dataclass(frozen=True, kw_only=True)
class CompareEvent(Event):
    """A view's frame compared with a golden PNG.

    ``pixels`` is the frame's pixel count, ``differing`` how many differ by more than the
    tolerance, ``limit`` how many may; ``message`` says why when the sizes differ;
    ``written`` names the actual, golden and diff pictures when the comparison failed.
    """

    KIND: ClassVar[str] = COMPARE
    golden: str = ""
    ok: bool = False
    width: int = 0
    height: int = 0
    pixels: int = 0
    differing: int = 0
    limit: int = 0
    max_channel_difference: int = 0
    message: Optional[str] = None
    written: Optional[Mapping[str, str]] = None


@dataclass(frozen=True, kw_only=True)
class WindowResizeEvent(Event):
    """The person resized a view's window (open_view(window=True)): the view is resized to
    ``width`` x ``height``; a ``surface`` event of that size follows."""

    KIND: ClassVar[str] = WINDOW_RESIZE
    width: int = 0
    height: int = 0


@dataclass(frozen=True, kw_only=True)
class WindowSnapshotEvent(Event):
    """The window's snapshot key (F2) wrote the view's picture to ``file``, or failed
    (``ok`` false, ``message`` why)."""

    KIND: ClassVar[str] = WINDOW_SNAPSHOT
    ok: bool = False
    file: Optional[str] = None
    message: Optional[str] = None


@dataclass(frozen=True, kw_only=True)
class WindowClosedEvent(Event):
    """The person closed a view's window."""

    KIND: ClassVar[str] = WINDOW_CLOSED


@dataclass(frozen=True, kw_only=True)
class WindowEndEvent(Event):
    """A view's window closed: ``presented`` repaints drawn, ``replaced`` ones a newer repaint
    replaced before the window drew them, over ``seconds``."""

    KIND: ClassVar[str] = WINDOW_END
    presented: int = 0
    replaced: int = 0
    seconds: float = 0.0
    first_presented: float = 0.0
    last_presented: float = 0.0


_CLASSES: Tuple[Type[Event], ...] = (
    ViewOpenedEvent, ViewClosedEvent, SurfaceEvent, FrameEvent, FrameReadyEvent,
                FSCommandEvent, FlashCallEvent, CursorEvent, CreateFailedEvent, NotHandledEvent,
                ServiceErrorEvent, ServiceLostEvent, ServiceFailedEvent, SnapshotEvent,
                SyncedEvent, WaitTimeoutEvent, ScriptErrorEvent, CompareEvent,
                WindowResizeEvent, WindowSnapshotEvent, WindowClosedEvent, WindowEndEvent)
KINDS: Dict[str, Type[Event]] = {cls.KIND: cls for cls in _CLASSES}

# JSON names that are no Python names.
_RENAMED = {"for": "for_kind"}
_COMMON = {"kind", "t", "view", "line", "data"}


def event_from_json(data: Mapping[str, Any]) -> Event:
    """The event object of one JSON line (a dict with "event"): its kind's class, with the
    fields of that class taken from the line, and ``t`` turned from milliseconds into
    seconds."""
    kind = str(data.get("event", ""))
    cls = KINDS.get(kind, Event)
    known = {f.name for f in dataclasses.fields(cls)} - _COMMON
    values: Dict[str, Any] = {}
    for name, value in data.items():
        name = _RENAMED.get(name, name)
        if name in known:
            values[name] = tuple(value) if name == "rect" and isinstance(value, list) else value
    t = data.get("t")
    view = data.get("view")
    line = data.get("line")
    return cls(
        kind=kind,
        t=t / 1000.0 if isinstance(t, (int, float)) and not isinstance(t, bool) else None,
        view=view if isinstance(view, int) and not isinstance(view, bool) else None,
        line=line if isinstance(line, int) and not isinstance(line, bool) else None,
        data=dict(data),
        **values,
    )
