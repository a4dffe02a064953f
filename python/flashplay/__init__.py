"""Drives a session of the flashhost service from Python through ``flashplay --script -``.

    import flashplay

    with flashplay.Flashplay() as fp:
        fp.create(400, 300, transparent=True)
        fp.movie("samples/overlay.movie")
        fp.wait_for(flashplay.FrameEvent)
        fp.click(360, 135)
        print(fp.wait_for(flashplay.FSCOMMAND))
        picture = fp.picture()  # the click's repaints are in: every command waits for them

The package is also a pytest plugin (the ``flashplay_session`` and ``flashplay_golden``
fixtures, the ``--update-golden`` option). See docs/python.md for the whole interface.
"""

__version__ = "0.1.0"  # the package build reads it here

from .events import (COMPARE, CREATE_FAILED, CURSOR, ERROR, FLASHCALL, FRAME, FRAME_READY,
                     FSCOMMAND, KINDS, NOT_HANDLED, SCRIPT_ERROR, SERVICE_FAILED, SERVICE_LOST,
                     SNAPSHOT, SURFACE, SYNCED, VIEW_CLOSED, VIEW_OPENED, WAIT_TIMEOUT,
                     CompareEvent, CreateFailedEvent, CursorEvent, Event, FlashCallEvent,
                     FrameEvent, FrameReadyEvent, FSCommandEvent, NotHandledEvent,
                     ScriptErrorEvent, ServiceErrorEvent, ServiceFailedEvent, ServiceLostEvent,
                     SnapshotEvent, SurfaceEvent, SyncedEvent, ViewClosedEvent,
                     ViewOpenedEvent, WaitTimeoutEvent, WINDOW_CLOSED, WINDOW_END,
                     WINDOW_RESIZE, WINDOW_SNAPSHOT, WindowClosedEvent, WindowEndEvent,
                     WindowResizeEvent, WindowSnapshotEvent, event_from_json)
from .session import (BGRA, RGBA, Flashplay, FlashplayError, FlashplayNotFound, NoWinePrefix,
                      Picture, ProcessEnded, ScriptError, ServiceLost, WaitTimeout, linux_path,
                      point, wine_prefix, windows_path)

__all__ = [
    "__version__",
    "Flashplay", "Picture", "RGBA", "BGRA",
    "FlashplayError", "FlashplayNotFound", "NoWinePrefix", "ProcessEnded", "ServiceLost",
    "ScriptError", "WaitTimeout",
    "windows_path", "linux_path", "wine_prefix", "point",
    "Event", "KINDS", "event_from_json",
    "VIEW_OPENED", "VIEW_CLOSED", "SURFACE", "FRAME", "FRAME_READY", "FSCOMMAND", "FLASHCALL",
    "CURSOR", "CREATE_FAILED", "NOT_HANDLED", "ERROR", "SERVICE_LOST", "SERVICE_FAILED",
    "SNAPSHOT", "SYNCED", "WAIT_TIMEOUT", "SCRIPT_ERROR", "COMPARE",
    "ViewOpenedEvent", "ViewClosedEvent", "SurfaceEvent", "FrameEvent", "FrameReadyEvent",
    "FSCommandEvent", "FlashCallEvent", "CursorEvent", "CreateFailedEvent", "NotHandledEvent",
    "ServiceErrorEvent", "ServiceLostEvent", "ServiceFailedEvent", "SnapshotEvent",
    "SyncedEvent", "WaitTimeoutEvent", "ScriptErrorEvent", "CompareEvent",
    "WINDOW_RESIZE", "WINDOW_SNAPSHOT", "WINDOW_CLOSED", "WINDOW_END",
    "WindowResizeEvent", "WindowSnapshotEvent", "WindowClosedEvent", "WindowEndEvent",
]
