"""The pytest plugin of the package (entry point ``pytest11``): a session per test and golden
frames.

- ``flashplay_session``: a Flashplay session opened for the test and closed after it: quit()
  after a test that passed (so an error of the session fails the test), close() after one
  that failed (so the failure stays the one reported).
- ``flashplay_module_session``, ``flashplay_shared_session``: one session for every test of
  a module, or of the whole run, that asks for it, ended with quit() after the last of them.
- ``flashplay_golden``: ``flashplay_golden(fp, name=None, tolerance=0, max_pixels=None,
  max_share=None, view=None)`` asserts that the view's current frame matches the golden PNG
  ``golden/<test name>[-<name>].png`` beside the test file (or in the folder that
  ``--golden-dir`` or the ini option ``flashplay_golden_dir`` names), compared by flashplay.
  With ``pytest --update-golden`` it writes that PNG from the frame instead.

The first session of a run starts a Wine server for its prefix that stays up until the run
ends (unless one runs already, which is left alone): each session then costs what it costs
in a prefix whose server is up, not a cold start of Wine.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from typing import Any, Callable, Dict, Generator, List, Optional

import pytest

from .session import Flashplay, FlashplayError, _wine_command, _wine_env, wine_prefix

_REPORTS = pytest.StashKey[Dict[str, Any]]()
_WRITTEN = pytest.StashKey[List[str]]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("flashplay")
    group.addoption("--update-golden", action="store_true", default=False,
                    help="write the golden frames of flashplay_golden from the current frames "
                         "instead of comparing with them")
    group.addoption("--golden-dir", default=None, metavar="DIR",
                    help="the folder of flashplay_golden's frames (default: golden/ beside "
                         "each test file; a relative DIR is relative to the current folder)")
    parser.addini("flashplay_golden_dir", default="",
                  help="the folder of flashplay_golden's frames, relative to the ini file "
                       "(default: golden/ beside each test file)")


def pytest_configure(config: pytest.Config) -> None:
    written: List[str] = []
    config.stash[_WRITTEN] = written


@pytest.hookimpl(hookwrapper=True)  # type: ignore[misc]  # pytest's decorator is untyped
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[
        None, Any, None]:
    # The session fixture ends a session by how the test went: it keeps each phase's report.
    outcome = yield
    report = outcome.get_result()
    reports: Dict[str, Any] = item.stash.setdefault(_REPORTS, {})
    reports[report.when] = report


def pytest_terminal_summary(terminalreporter: Any, exitstatus: int,
                            config: pytest.Config) -> None:
    written: List[str] = config.stash.get(_WRITTEN, [])
    if written:
        terminalreporter.write_sep("-", "flashplay: %d golden frame%s written"
                                   % (len(written), "" if len(written) == 1 else "s"))
        for path in written:
            terminalreporter.write_line(path)


def _keep_wine_server() -> Optional[Callable[[], None]]:
    """Starts a persistent Wine server for the sessions' prefix, booted, and returns what
    stops it; None when one runs already (someone else's: it stays) or there is no Wine
    server program to start (the sessions' own Wine then does as it always does)."""
    env = os.environ
    try:
        prefix = wine_prefix(env=env)
        wine = _wine_command(None, env)
    except FlashplayError:
        return None  # the session reports it, with its own words
    found = shutil.which("wineserver", path=env.get("PATH"))
    if found is None:
        return None
    server: str = found
    run_env = _wine_env(env, prefix)
    quiet: Dict[str, Any] = dict(env=run_env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # -p: it stays after the last Wine process, until -k; it exits 2 when one is up.
    if subprocess.run([server, "-p"], **quiet).returncode != 0:
        return None
    # Wine's system processes start once, here, rather than with the first test.
    subprocess.run(wine + ["wineboot"], **quiet)

    def stop() -> None:
        subprocess.run([server, "-k"], **quiet)
    return stop


@pytest.fixture(scope="session")
def _flashplay_wine_server() -> Generator[None, None, None]:
    stop = _keep_wine_server()
    try:
        yield
    finally:
        if stop is not None:
            stop()


def _end_shared(fp: Flashplay) -> None:
    # quit() reports a session's error; one whose flashplay has ended already has no more.
    if fp.returncode is None:
        fp.quit(fp.quit_timeout)
    else:
        fp.close(fp.quit_timeout)


@pytest.fixture(scope="module")
def flashplay_module_session(_flashplay_wine_server: None) -> Generator[Flashplay, None, None]:
    """One session of flashplay for the tests of a module that ask for it, ended after the
    last of them. What a test leaves in it (views, movies) the next test finds."""
    fp = Flashplay()
    try:
        yield fp
    finally:
        _end_shared(fp)


@pytest.fixture(scope="session")
def flashplay_shared_session(_flashplay_wine_server: None) -> Generator[Flashplay, None, None]:
    """One session of flashplay for every test of the run that asks for it, ended at the
    end of the run."""
    fp = Flashplay()
    try:
        yield fp
    finally:
        _end_shared(fp)


@pytest.fixture
def flashplay_session(request: pytest.FixtureRequest,
                      _flashplay_wine_server: None) -> Generator[Flashplay, None, None]:
    """A session of flashplay for the test, in the environment's Wine prefix (WINEPREFIX)
    or the project's own."""
    fp = Flashplay()
    try:
        yield fp
    finally:
        reports = request.node.stash.get(_REPORTS, {})
        if reports.get("call") is not None and reports["call"].passed:
            fp.quit(fp.quit_timeout)
        else:
            fp.close(fp.quit_timeout)


def _file_name(text: str) -> str:
    """A test's name as a file name: parameters kept, but no character a file system or a
    shell trips over."""
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", text).strip("_.") or "frame"


class GoldenCheck:
    """The callable behind the flashplay_golden fixture."""

    def __init__(self, request: pytest.FixtureRequest, out: str) -> None:
        self._request = request
        self._out = out
        self.update = bool(request.config.getoption("update_golden"))

    def path(self, name: Optional[str] = None) -> str:
        """The golden PNG of this test (and of ``name`` in it)."""
        stem = _file_name(self._request.node.name)
        if name is not None:
            stem += "-" + _file_name(name)
        return os.path.join(self.folder(), stem + ".png")

    def folder(self) -> str:
        """--golden-dir, else the ini's flashplay_golden_dir, else golden/ beside the test."""
        config = self._request.config
        given = config.getoption("golden_dir")
        if given:
            return os.path.join(str(config.invocation_params.dir), given)
        ini = str(config.getini("flashplay_golden_dir") or "")
        if ini:
            base = os.path.dirname(str(config.inipath)) if config.inipath else str(config.rootpath)
            return os.path.join(base, ini)
        return os.path.join(os.path.dirname(str(self._request.path)), "golden")

    def __call__(self, fp: Flashplay, name: Optional[str] = None, tolerance: int = 0,
                 max_pixels: Optional[int] = None, max_share: Optional[float] = None,
                 view: Optional[int] = None) -> None:
        __tracebackhide__ = True
        golden = self.path(name)
        if self.update:
            os.makedirs(os.path.dirname(golden), exist_ok=True)
            fp.snapshot(golden, view=view)
            self._request.config.stash[_WRITTEN].append(golden)
            return
        if not os.path.isfile(golden):
            # A failure with a traceback (hidden down to the test's line), so that the short
            # summary line says why too.
            pytest.fail("no golden frame %s: run pytest with --update-golden to write it"
                        % golden)
        out = os.path.join(self._out, os.path.splitext(os.path.basename(golden))[0])
        result = fp.compare(golden, tolerance=tolerance, max_pixels=max_pixels,
                            max_share=max_share, out=out, view=view)
        if result.ok:
            return
        if result.message:
            why = result.message
        else:
            why = ("%d of %d pixels differ by more than %d (at most %d may), by up to %d"
                   % (result.differing, result.pixels, tolerance, result.limit,
                      result.max_channel_difference))
        lines = ["the frame does not match %s: %s" % (golden, why)]
        for kind, path in sorted((result.written or {}).items()):
            lines.append("  %s: %s" % (kind, path))
        raise AssertionError("\n".join(lines))


@pytest.fixture
def flashplay_golden(request: pytest.FixtureRequest,
                     tmp_path: Any) -> GoldenCheck:
    """Asserts that a view's frame matches the test's golden PNG (see GoldenCheck); the
    pictures of a failed comparison go to the test's tmp_path."""
    return GoldenCheck(request, str(tmp_path))
