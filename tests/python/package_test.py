"""The package as users get it: installed with pip from the installed folder into a fresh
virtual environment, imported in place from that folder, and the Wine prefix and player it
picks by itself.

CTest runs it with the package installed from the source tree in a virtual environment and
gives FLASHHOST_BUILD_DIR (the build to install), FLASHHOST_PYTHON3 (Debian's python3),
FLASHHOST_PREFIX (the project's prefix) and WINE (the project's wine-run).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import flashplay

BUILD = os.environ["FLASHHOST_BUILD_DIR"]
PYTHON3 = os.environ["FLASHHOST_PYTHON3"]

# Run by a python of the folder under test, from /: prints what the package found and what a
# session in it said.
SESSION = r"""
import json, flashplay
with flashplay.Flashplay() as fp:
    fp.create(64, 48)
    frame = fp.wait_for(flashplay.FrameEvent)
    print(json.dumps({"module": flashplay.__file__, "exe": fp.exe, "prefix": fp.prefix,
                      "frame": [frame.width, frame.height]}))
"""


def listing(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder)
                  for d, _, files in os.walk(folder) for f in files)


class InstalledFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="flashplay-package-")
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.root], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def user_env(self, **more):
        """The environment of a user of the folder: no player named, no build around."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("FLASHPLAY_EXE", "PYTHONPATH", "FLASHHOST_SAMPLES")}
        env.update(more)
        return env

    def run_session(self, python, env):
        done = subprocess.run([python, "-c", SESSION], cwd="/", env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout.strip().splitlines()[-1])

    def test_the_folder_ships_the_package_and_nothing_the_build_made(self):
        files = listing(os.path.join(self.root, "python"))
        for wanted in ("pyproject.toml", "_build/flashplay_build.py", "README.md", "flashplay/__init__.py",
                       "flashplay/session.py", "flashplay/events.py",
                       "flashplay/pytest_plugin.py", "flashplay/py.typed"):
            self.assertIn(wanted, files)
        self.assertEqual([f for f in files if "__pycache__" in f or "_origin" in f
                          or ".egg-info" in f], [], files)

    def test_imported_in_place_it_runs_the_folders_player(self):
        env = self.user_env(PYTHONPATH=os.path.join(self.root, "python"))
        said = self.run_session(PYTHON3, env)
        self.assertEqual(said["module"], os.path.join(self.root, "python", "flashplay",
                                                      "__init__.py"))
        self.assertEqual(said["exe"], os.path.join(self.root, "bin", "flashplay.exe"))
        self.assertEqual(said["frame"], [64, 48])

    def test_pip_installs_it_from_the_folder_into_a_fresh_environment(self):
        venv = os.path.join(self.work, "venv")
        subprocess.run([PYTHON3, "-m", "venv", "--system-site-packages", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        before = listing(os.path.join(self.root, "python"))
        subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                        "--no-index", "--disable-pip-version-check",
                        os.path.join(self.root, "python")], check=True, cwd=self.work)
        self.assertEqual(listing(os.path.join(self.root, "python")), before,
                         "the install wrote into the folder")
        env = self.user_env()
        said = self.run_session(python, env)
        self.assertTrue(said["module"].startswith(venv + os.sep), said)
        # The package remembers the folder it came from and runs that folder's player.
        self.assertEqual(said["exe"], os.path.join(self.root, "bin", "flashplay.exe"))
        self.assertEqual(said["frame"], [64, 48])
        probe = subprocess.run(
            [python, "-c", "import importlib.metadata as m, importlib.resources as r, json;"
             "print(json.dumps({'plugins': [e.value for e in m.entry_points(group='pytest11')"
             " if e.name == 'flashplay'], 'requires': m.requires('flashplay'),"
             " 'typed': r.files('flashplay').joinpath('py.typed').is_file()}))"],
            cwd="/", env=env, stdout=subprocess.PIPE, check=True, text=True)
        self.assertEqual(json.loads(probe.stdout),
                         {"plugins": ["flashplay.pytest_plugin"], "requires": None,
                          "typed": True})
        # With no prefix in the environment and none of the project's beside the folder, it
        # refuses rather than falling back to Wine's default one.
        env.pop("FLASHHOST_PREFIX", None)
        env.pop("WINEPREFIX", None)
        done = subprocess.run([python, "-c", SESSION], cwd="/", env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("flashplay.session.NoWinePrefix: no Wine prefix", done.stderr)


class Prefix(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flashplay-prefix-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.project = os.environ["FLASHHOST_PREFIX"]

    def fake_prefix(self, name):
        folder = os.path.join(self.dir, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "system.reg"), "w") as f:
            f.write("WINE REGISTRY Version 2\n")
        return folder

    def test_the_prefix_is_the_one_given_or_the_projects_never_wines_default(self):
        home = self.dir
        self.fake_prefix(".wine")  # Wine's default prefix, which must never be taken
        given = self.fake_prefix("given")
        from_env = self.fake_prefix("from-env")
        no_build = os.path.join(self.dir, "no-build")
        project_build = os.path.join(self.dir, "build")
        shutil.copytree(given, os.path.join(project_build, "wineprefix"))
        # (name, prefix=, the environment, the prefix taken or the error's words)
        cases = [
            ("the argument first", given, {"WINEPREFIX": from_env}, given),
            ("then WINEPREFIX", None, {"WINEPREFIX": from_env, "FLASHHOST_PREFIX": given},
             from_env),
            ("then FLASHHOST_PREFIX", None, {"FLASHHOST_PREFIX": from_env}, from_env),
            ("then the project build's prefix", None, {"FLASHHOST_BUILD": project_build},
             os.path.join(project_build, "wineprefix")),
            ("none at all", None, {"FLASHHOST_BUILD": no_build},
             NoPrefix("no Wine prefix: pass prefix= or set WINEPREFIX")),
            ("an empty WINEPREFIX is none", None, {"WINEPREFIX": "", "FLASHHOST_BUILD": no_build},
             NoPrefix("no Wine prefix")),
            ("a folder that is no prefix", self.dir + "/nothing", {},
             NoPrefix("nothing (from prefix=) is no Wine prefix")),
            ("a WINEPREFIX that is no prefix", None, {"WINEPREFIX": no_build},
             NoPrefix("no-build (from WINEPREFIX) is no Wine prefix")),
        ]
        for name, prefix, env, expected in cases:
            with self.subTest(name):
                env = dict(env, HOME=home, PATH=os.environ["PATH"])
                if isinstance(expected, NoPrefix):
                    with self.assertRaises(flashplay.NoWinePrefix) as caught:
                        flashplay.wine_prefix(prefix, env)
                    self.assertIn(expected.words, str(caught.exception), name)
                    # A session with the same settings refuses before it starts anything.
                    with self.assertRaises(flashplay.NoWinePrefix):
                        flashplay.Flashplay(exe=os.environ["FLASHPLAY_EXE"], prefix=prefix,
                                            env=env)
                else:
                    self.assertEqual(flashplay.wine_prefix(prefix, env), expected, name)

    def test_a_session_runs_its_programs_in_the_prefix_it_was_given(self):
        # Plain Wine, which would take ~/.wine if it were not told: only the package names
        # the project's prefix, through the argument.
        env = {k: v for k, v in os.environ.items()
               if k not in ("WINEPREFIX", "FLASHHOST_PREFIX", "WINE")}
        env["HOME"] = self.dir
        with flashplay.Flashplay(prefix=self.project, env=env, wine="wine") as fp:
            fp.create(64, 48)
            fp.wait_for(flashplay.FRAME)  # the control is registered in that prefix alone
            pids = [pid for pid, name in fp.processes()]
            self.assertEqual(len(pids), 2, fp.processes())
            for pid in pids:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    environ = f.read().split(b"\0")
                self.assertIn(("WINEPREFIX=%s" % self.project).encode(), environ)
            self.assertEqual(fp.prefix, self.project)
        self.assertEqual(fp.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, ".wine")), "no default prefix made")

    def test_a_missing_player_names_every_place_looked_at(self):
        env = {k: v for k, v in os.environ.items() if k != "FLASHPLAY_EXE"}
        env["FLASHHOST_BUILD"] = os.path.join(self.dir, "no-build")
        with mock.patch.dict(os.environ, env, clear=True):
            with self.assertRaises(flashplay.FlashplayNotFound) as caught:
                flashplay.Flashplay(env=env)
        self.assertIn(os.path.join(self.dir, "no-build", "bin", "flashplay.exe"),
                      str(caught.exception))


class NoPrefix:
    """A row's expected NoWinePrefix, by the words its message holds."""

    def __init__(self, words):
        self.words = words


if __name__ == "__main__":
    unittest.main()
