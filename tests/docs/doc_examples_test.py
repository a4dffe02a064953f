"""The docs' shell examples, run as printed and compared with the docs' text.

A block of a document preceded by the line ``<!-- doc test -->`` (or ``<!-- doc test: ran in
FOLDER -->``, naming the folder the printed run was made in) is a shell session: each line
that starts with ``$ `` is a command (continued by lines after one ending in a backslash), and
the lines after it up to the next command are what it printed, standard output and error
together. The commands of a block run in order, in one shell, in a fresh folder holding a
link ``samples`` to the project's samples; ``wine flashplay.exe`` is the build's flashplay in
the project's prefix. What a command printed must be what the block shows, allowing for
times (``"t":N``), the folder it ran in (either form, Linux's or Wine's ``Z:``) and the order
of lines (a pipe's output may come after the tool's own messages) and ls's columns.

Usage: doc_examples_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import subprocess
import sys
import tempfile

MARK = re.compile(r"^\s*<!-- doc test(?:: ran in (\S+))? -->\s*$")


def blocks(path):
    """(line number, folder of the printed run or None, lines of the block) of each marked
    block, its indentation removed."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    for i, line in enumerate(lines):
        mark = MARK.match(line)
        if not mark:
            continue
        start = i + 1
        while start < len(lines) and not lines[start].strip():
            start += 1
        fence = lines[start]
        indent = len(fence) - len(fence.lstrip())
        if fence.strip() != "```sh":
            raise SystemExit("%s:%d: a doc test mark not followed by a sh block" % (path, i + 1))
        body = []
        for text in lines[start + 1:]:
            if text.strip() == "```":
                break
            body.append(text[indent:])
        found.append((i + 1, mark.group(1), body))
    return found


def session(body):
    """[(command, printed lines)] of a block."""
    steps = []
    command = None
    for text in body:
        if text.startswith("$ ") and (command is None or not command.endswith("\\")):
            command = text[2:]
            steps.append([command, []])
        elif command is not None and command.endswith("\\"):
            command = command + "\n" + text
            steps[-1][0] = command
        else:
            steps[-1][1].append(text)
    return steps


def windows_forms(folder):
    """A Linux folder as Wine's Z: path names it, plain and JSON-escaped."""
    plain = "Z:" + folder.replace("/", "\\")
    return [plain.replace("\\", "\\\\"), plain]


def normal(lines, folders):
    out = []
    for line in lines:
        line = line.rstrip("\r")
        for folder in folders:
            for form in windows_forms(folder) + [folder]:
                line = line.replace(form, "WORK")
        line = re.sub(r'"t":\d+', '"t":N', line)
        # ls prints columns at a terminal, a name a line otherwise.
        out.extend(re.split(r" {2,}", line.strip()) if not line.startswith("{") else [line])
    return sorted(out)


def main(src, build):
    docs = [os.path.join(src, "docs", name) for name in sorted(os.listdir(os.path.join(src, "docs")))
            if name.endswith(".md")]
    failures, ran = [], 0
    for doc in docs:
        for number, printed_in, body in blocks(doc):
            work = tempfile.mkdtemp(prefix="flashhost-doc-")
            os.symlink(os.path.join(src, "samples"), os.path.join(work, "samples"))
            steps = session(body)
            script = ['wine() { if [ "${1:-}" = flashplay.exe ]; then shift; '
                      '"$SRC/scripts/wine-run" "$BUILD/bin/flashplay.exe" "$@"; '
                      'else "$SRC/scripts/wine-run" "$@"; fi; }']
            for k, (command, _) in enumerate(steps):
                script.append("echo '@@@ %d'" % k)
                # A step's pipeline status is kept for the next step's ${PIPESTATUS[0]}: the
                # marker between them would reset it.
                command = command.replace("${PIPESTATUS[0]}", "${_status[0]}")
                script.append('{ %s\n_status=("${PIPESTATUS[@]}"); } 2>&1' % command)
            done = subprocess.run(["bash", "-c", "\n".join(script)], cwd=work,
                                  env=dict(os.environ, SRC=src, BUILD=build),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            got = {}
            current = None
            for line in done.stdout.split("\n"):
                marker = re.fullmatch(r"@@@ (\d+)", line)
                if marker:
                    current = int(marker.group(1))
                    got[current] = []
                elif current is not None:
                    got[current].append(line)
            folders = [work] + ([printed_in] if printed_in else [])
            for k, (command, shown) in enumerate(steps):
                printed = [line for line in got.get(k, []) if line.strip()]
                want = [line for line in shown if line.strip()]
                if normal(printed, folders) != normal(want, folders):
                    failures.append("%s:%d: $ %s\n  the doc shows:\n    %s\n  it printed:\n    %s"
                                    % (os.path.relpath(doc, src), number, command,
                                       "\n    ".join(want), "\n    ".join(printed)))
            ran += len(steps)
            subprocess.run(["rm", "-rf", work])
    for failure in failures:
        print(failure, file=sys.stderr)
    print("doc examples: %d commands run, %d differ from the docs" % (ran, len(failures)))
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
