"""A stand-in for flashplay.exe and for Wine, for the tests of what the package writes.

As Wine (``stub_flashplay.py winepath.exe -w|-u PATH``) it maps paths to a Z: drive and back;
run as ``stub_flashplay.py PROGRAM --script -`` it plays flashplay: every line it reads goes,
as read, to the file STUB_LOG names, and it answers as flashplay's contract says (a view
opened or closed, a sync, a snapshot in the formats asked for, a comparison). Pixels of a
raw snapshot are x, y, x ^ y, 255 (in the order asked for) at x, y.
"""

import json
import os
import sys


def to_windows(path):
    return "Z:" + path.replace("/", "\\")


def to_linux(path):
    return path[2:].replace("\\", "/") if path.startswith("Z:") else path


def emit(**event):
    print(json.dumps(event), flush=True)


def serve():
    width, height = 4, 3
    with open(os.environ["STUB_LOG"], "a") as log:
        for number, text in enumerate(sys.stdin, 1):
            log.write(text)
            log.flush()
            command = json.loads(text)
            cmd = command.get("cmd")
            if cmd == "quit":
                return
            if cmd == "open_view":
                emit(event="view_opened", view=command["view"], t=1)
            elif cmd == "close_view":
                emit(event="view_closed", view=command.get("view", 1), t=1)
            elif cmd == "sync":
                emit(event="synced", tag=command.get("tag"), line=number, t=2)
            elif cmd == "snapshot":
                fmt = command.get("format", "png")
                rows = []
                for y in range(height):
                    for x in range(width):
                        rgba = (x, y, x ^ y, 255)
                        rows.append(bytes(rgba if fmt != "bgra" else
                                          (rgba[2], rgba[1], rgba[0], rgba[3])))
                # STUB_SHORT: a raw file cut short, which the package must not hand on.
                data = b"".join(rows)[:-1 if os.environ.get("STUB_SHORT") else None]
                with open(to_linux(command["file"]), "wb") as f:
                    f.write(data if fmt != "png" else b"\x89PNG stand-in")
                emit(event="snapshot", file=command["file"], width=width, height=height,
                     format=fmt, line=number, view=1, t=3)
            elif cmd == "compare":
                out = command.get("out")
                emit(event="compare", line=number, view=1, golden=command["golden"], ok=False,
                     width=width, height=height, pixels=12, differing=2, limit=1,
                     max_channel_difference=9,
                     written={k: "%s.%s.png" % (out, k) for k in ("actual", "golden", "diff")},
                     t=4)


if __name__ == "__main__":
    if sys.argv[1] == "winepath.exe":
        print((to_windows if sys.argv[2] == "-w" else to_linux)(sys.argv[3]))
    else:
        serve()
