"""The package's pytest plugin as a user's test suite meets it: pytest runs a test file in a
folder of its own (pytester), with the plugin loaded by its entry point from the installed
package, against the real flashplay under Wine.
"""

import json
import os
import subprocess
import time

import pytest

from flashplay_test import OVERLAY, read_png

pytest_plugins = ["pytester"]

# A test file's common part: the movie, and a note of the session's processes so that the
# outer test can tell whether they were ended.
HEADER = """
import os
import flashplay

OVERLAY = %r

def note(fp):
    with open(os.path.join(os.path.dirname(__file__), "pids.txt"), "a") as f:
        f.write("".join("%%d\\n" %% pid for pid, _ in fp.processes()))
""" % OVERLAY


def running(pytester):
    """The noted processes that still run (zombies do not count)."""
    path = pytester.path / "pids.txt"
    pids = [int(p) for p in path.read_text().split()] if path.exists() else []
    alive = []
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    alive.append(pid)
        except OSError:
            pass
    return pids, alive


def test_the_session_fixture_opens_a_session_and_ends_it_however_the_test_ends(pytester):
    pytester.makepyfile(test_sessions=HEADER + """
def test_passes(flashplay_session):
    fp = flashplay_session
    fp.create(64, 48)
    assert fp.wait_for(flashplay.FrameEvent).width == 64
    note(fp)

def test_fails_by_its_own_assertion(flashplay_session):
    flashplay_session.create(64, 48)
    note(flashplay_session)
    assert 1 + 1 == 3, "the user's own failure"

def test_a_refused_command_fails_at_its_line(flashplay_session):
    flashplay_session.create(64, 48)
    note(flashplay_session)
    flashplay_session.play(view=8)
    raise AssertionError("not reached")
""")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, failed=2)
    output = result.stdout.str()
    assert "the user's own failure" in output
    # The refusal is raised by the call, in the test's body: pytest shows that line.
    result.stdout.fnmatch_lines(["*flashplay_session.play(view=8)*",
                                 "*ScriptError: line *, play(view=8): no open view 8*"])
    assert "not reached" not in output
    assert "error at teardown" not in output.lower(), output
    pids, alive = running(pytester)
    assert len(pids) == 6, "three sessions of flashplay and a service each: %r" % pids
    assert alive == [], "the fixture ended every session"


def test_update_golden_writes_the_test_frames_beside_the_test(pytester):
    pytester.makepyfile(test_frames=HEADER + """
import pytest

@pytest.mark.parametrize("width,height", [(200, 150), (120, 90)])
def test_overlay(flashplay_session, flashplay_golden, width, height):
    fp = flashplay_session
    fp.create(width, height, transparent=True)
    fp.movie(OVERLAY)
    fp.wait_for(flashplay.FRAME, match=lambda e: e.paint >= 2)
    flashplay_golden(fp)
    fp.click(180, 67)
    flashplay_golden(fp, "clicked")
""")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--update-golden")
    result.assert_outcomes(passed=2)
    result.stdout.fnmatch_lines(["*flashplay: 4 golden frames written*"])
    golden = pytester.path / "golden"
    names = sorted(p.name for p in golden.iterdir())
    # Named by the test and its parameters, then by the name given.
    assert names == ["test_overlay_120-90-clicked.png", "test_overlay_120-90.png",
                     "test_overlay_200-150-clicked.png", "test_overlay_200-150.png"], names
    for name in names:
        width, height, rows = read_png(str(golden / name))
        expected = (120, 90) if "120-90" in name else (200, 150)
        assert (width, height) == expected, name
        assert any(any(row[3::4]) for row in rows), "%s: the overlay's shapes are there" % name
        assert not all(all(row[3::4]) for row in rows), "%s: and its transparent parts" % name


def test_without_update_golden_a_missing_golden_fails_and_says_how_to_write_it(pytester):
    pytester.makepyfile(test_missing=HEADER + """
def test_overlay(flashplay_session, flashplay_golden):
    flashplay_session.create(64, 48)
    flashplay_session.movie(OVERLAY)
    flashplay_session.wait_for(flashplay.FRAME)
    flashplay_golden(flashplay_session)
""")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        "*no golden frame */golden/test_overlay.png: run pytest with --update-golden to "
        "write it*"])
    assert not (pytester.path / "golden").exists(), "nothing written without the option"


def test_a_missing_golden_says_so_on_the_short_summary_line(pytester):
    pytester.makepyfile(test_missing=HEADER + """
def test_overlay(flashplay_session, flashplay_golden):
    flashplay_session.create(64, 48)
    flashplay_session.wait_for(flashplay.FRAME)
    flashplay_golden(flashplay_session)
""")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-rf")
    result.assert_outcomes(failed=1)
    # (The line is cut at the terminal's width.)
    result.stdout.fnmatch_lines(["FAILED test_missing.py::test_overlay - Failed: no golden *"])


@pytest.mark.parametrize("how,args,ini,folder", [
    ("the command line", ["--golden-dir", "shots/cli"], None, "shots/cli"),
    ("the ini file", [], "[pytest]\nflashplay_golden_dir = shots/ini\n", "shots/ini"),
    ("both: the command line wins", ["--golden-dir", "mine"],
     "[pytest]\nflashplay_golden_dir = theirs\n", "mine"),
])
def test_the_golden_folder_is_the_one_chosen(pytester, how, args, ini, folder):
    if ini:
        pytester.makeini(ini)
    pytester.makepyfile(test_chosen=HEADER + """
def test_frame(flashplay_session, flashplay_golden):
    flashplay_session.create(64, 48)
    flashplay_session.wait_for(flashplay.FRAME)
    flashplay_golden(flashplay_session)
""")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--update-golden", *args)
    result.assert_outcomes(passed=1)
    assert (pytester.path / folder / "test_frame.png").is_file(), how
    assert not (pytester.path / "golden").exists(), how
    # And the check reads it from there.
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", *args)
    result.assert_outcomes(passed=1)


def test_a_module_or_run_session_is_shared_by_its_tests_and_ended_after_them(pytester):
    pytester.makepyfile(test_shared=HEADER + """
import pytest

@pytest.mark.parametrize("fixture", ["flashplay_module_session", "flashplay_shared_session"])
@pytest.mark.parametrize("step", [1, 2])
def test_step(request, fixture, step):
    fp = request.getfixturevalue(fixture)
    note(fp)
    if step == 1:
        fp.create(64, 48)
    else:
        # The view the first test opened is still there.
        fp.resize(32, 24)
        assert fp.wait_for(flashplay.SurfaceEvent).width == 32
""")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-p", "no:randomly")
    result.assert_outcomes(passed=4)
    pids, alive = running(pytester)
    assert len(set(pids)) == 4, "two sessions (flashplay and a service each): %r" % pids
    assert alive == [], "each shared session was ended after its tests"


def _wineservers(prefix):
    """The Wine servers of this prefix that run."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if not f.read().startswith("wineserver"):  # Debian's is wineserver32
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("WINEPREFIX=%s" % prefix).encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def test_one_wine_server_serves_the_run_and_ends_with_it(pytester, tmp_path):
    # A prefix of its own, whose server nothing else keeps up, and Wine as a user runs it.
    prefix = str(tmp_path / "prefix")
    subprocess.run(["cp", "-a", os.environ["FLASHHOST_PREFIX"], prefix], check=True)
    env_before = {k: os.environ.get(k) for k in ("WINE", "WINEPREFIX", "FLASHHOST_PREFIX")}
    pytester.makepyfile(test_server=HEADER + """
import json, sys
sys.path.insert(0, %r)
from plugin_test import _wineservers

def test_first(flashplay_session):
    flashplay_session.create(64, 48)
    flashplay_session.wait_for(flashplay.FRAME)
    with open("servers.txt", "a") as f:
        f.write(json.dumps(_wineservers(%r)) + "\\n")

def test_second(flashplay_session):
    import time
    time.sleep(4)  # longer than a server of Wine's own outlives its last process
    flashplay_session.create(64, 48)
    flashplay_session.wait_for(flashplay.FRAME)
    with open("servers.txt", "a") as f:
        f.write(json.dumps(_wineservers(%r)) + "\\n")
""" % (os.path.dirname(__file__), prefix, prefix))
    try:
        os.environ.update(WINE="wine", WINEPREFIX=prefix, FLASHHOST_PREFIX=prefix)
        result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    finally:
        for k, v in env_before.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    result.assert_outcomes(passed=2)
    seen = [json.loads(line) for line in (pytester.path / "servers.txt").read_text().split()]
    assert len(seen) == 2 and len(seen[0]) == 1 and seen[0] == seen[1], \
        "one server, the same for both tests: %r" % seen
    for _ in range(100):
        if not _wineservers(prefix):
            break
        time.sleep(0.05)
    assert _wineservers(prefix) == [], "the run's server ended with it"


def test_the_plugin_is_loaded_by_its_entry_point(pytester):
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--help")
    result.stdout.fnmatch_lines(["*--update-golden*"])
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--fixtures")
    result.stdout.fnmatch_lines(["*fixtures defined from flashplay.pytest_plugin*"])
    for fixture in ("flashplay_golden", "flashplay_session", "flashplay_module_session",
                    "flashplay_shared_session"):
        result.stdout.fnmatch_lines([fixture + " *"])


if __name__ == "__main__":
    raise SystemExit(pytest.main([__file__]))
