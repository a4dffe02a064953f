"""The package against the flashplay that writes raw snapshots, compares frames with golden
PNGs and names the line of every event a line causes: frames in memory, the golden
assertion of the pytest plugin, and events tied to their lines.
"""

import os
import tempfile

import pytest

import flashplay
from flashplay_test import SAMPLES, read_png, region

pytest_plugins = ["pytester"]

# buttons.movie stops at its last frame, labelled "done", which draws nothing but its
# heading's text ($status) in this box from one moment to the next: a picture that stays.
BUTTONS = os.path.join(SAMPLES, "buttons.movie")
HEADING_BOX = (10, 8, 310, 32)
SIZE = (320, 200)


@pytest.fixture
def fp():
    with flashplay.Flashplay() as session:
        session.create(*SIZE)
        session.movie(BUTTONS)
        session.goto_label("/", "done")
        yield session


def test_a_picture_in_memory_holds_the_pixels_of_the_png_snapshot(fp, tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    width, height, rows = read_png(fp.snapshot(str(tmp_path / "frame.png")))
    for fmt, order in ((flashplay.RGBA, (0, 1, 2, 3)), (flashplay.BGRA, (2, 1, 0, 3))):
        picture = fp.picture(format=fmt)
        assert (picture.width, picture.height, picture.format) == (width, height, fmt)
        assert len(picture.data) == width * height * 4
        for y in range(height):
            expected = bytearray(width * 4)
            for i in range(4):
                expected[i::4] = rows[y][order[i]::4]
            assert picture.data[y * picture.stride:(y + 1) * picture.stride] == expected, \
                "%s row %d" % (fmt, y)
    assert list(scratch.iterdir()) == [], "the pictures' files are gone"


def test_the_events_a_line_causes_name_it(fp, tmp_path):
    line = fp.lines_sent + 1
    fp.snapshot(str(tmp_path / "a.png"))
    snapshot = [e for e in fp.events(timeout=0) if e.kind == flashplay.SNAPSHOT][-1]
    assert snapshot.line == line
    wait = fp.send({"cmd": "wait", "for": "flashcall", "timeout": 50}, check=False)
    sync = fp.lines_sent + 1
    fp.sync()
    seen = list(fp.events(timeout=0))
    timeouts = [e for e in seen if e.kind == flashplay.WAIT_TIMEOUT]
    assert [e.line for e in timeouts] == [wait]
    assert isinstance(timeouts[0], flashplay.WaitTimeoutEvent)
    assert timeouts[0].for_kind == "flashcall"
    assert sync in [e.line for e in seen if e.kind == flashplay.SYNCED]


def test_compare_tells_a_matching_frame_from_a_changed_one(fp, tmp_path):
    golden = str(tmp_path / "golden.png")
    fp.snapshot(golden)
    same = fp.compare(golden)
    assert isinstance(same, flashplay.CompareEvent)
    assert (same.ok, same.differing, same.pixels) == (True, 0, SIZE[0] * SIZE[1])
    assert same.written is None
    fp.set_variable("status", "changed")
    box = region(read_png(fp.snapshot(str(tmp_path / "now.png")))[2], HEADING_BOX)
    assert box != region(read_png(golden)[2], HEADING_BOX), "the heading changed the frame"
    out = str(tmp_path / "out" / "heading")
    changed = fp.compare(golden, out=out)
    assert not changed.ok
    assert 0 < changed.differing <= (HEADING_BOX[2] - HEADING_BOX[0]) * (
        HEADING_BOX[3] - HEADING_BOX[1]), "only the heading's pixels differ"
    assert changed.max_channel_difference > 0
    assert sorted(changed.written) == ["actual", "diff", "golden"]
    for kind, path in changed.written.items():
        assert path == "%s.%s.png" % (out, kind)
        assert read_png(path)[:2] == SIZE, kind
    allowed = fp.compare(golden, max_pixels=changed.differing)
    assert allowed.ok and allowed.limit == changed.differing
    assert fp.compare(golden, tolerance=255).ok


def test_a_missing_golden_is_refused_at_the_call(fp, tmp_path):
    line = fp.lines_sent + 1
    missing = str(tmp_path / "none.png")
    with pytest.raises(flashplay.ScriptError) as caught:
        fp.compare(missing)
    assert caught.value.line == line
    assert caught.value.call == "compare(golden=%r)" % missing
    assert "none.png" in caught.value.message, "the refusal names the golden it misses"


def test_the_golden_assertion_passes_on_its_golden_and_fails_with_the_pictures(pytester):
    test_file = """
import flashplay

def test_buttons(flashplay_session, flashplay_golden):
    fp = flashplay_session
    fp.create(320, 200)
    fp.movie(%r)
    fp.goto_label("/", "done")
    fp.set_variable("status", STATUS)
    flashplay_golden(fp)
"""
    pytester.makepyfile(test_golden="STATUS = 'one'\n" + test_file % BUTTONS)
    pytester.runpytest_subprocess("-p", "no:cacheprovider", "--update-golden") \
        .assert_outcomes(passed=1)
    pytester.runpytest_subprocess("-p", "no:cacheprovider").assert_outcomes(passed=1)
    pytester.makepyfile(test_golden="STATUS = 'two'\n" + test_file % BUTTONS)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        "*the frame does not match */golden/test_buttons.png: * of 64000 pixels differ by "
        "more than 0 (at most 0 may), by up to *",
        "*actual: *test_buttons.actual.png", "*diff: *test_buttons.diff.png",
        "*golden: *test_buttons.golden.png"])
    for line in result.stdout.lines:
        if line.strip().startswith(("actual: ", "diff: ", "golden: ")):
            assert os.path.isfile(line.split(": ", 1)[1].strip()), line
