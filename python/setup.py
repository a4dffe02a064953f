"""The package build: pyproject.toml holds the metadata; this adds what it cannot say.

The installed package remembers the folder it was built from (the source tree or the
installed folder), so that it finds that folder's flashplay.exe and the project's Wine
prefix as the package does when imported in place. The build's scratch files go to a
temporary folder, since the installed folder may be read-only and the source tree is no
place for them.
"""

import atexit
import os
import shutil
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py

HOME = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class BuildWithOrigin(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "flashplay", "_origin.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write('"""Written by the package build."""\n\nFOLDER = %r\n' % HOME)


scratch = tempfile.mkdtemp(prefix="flashplay-build-")
atexit.register(shutil.rmtree, scratch, True)
setup(cmdclass={"build_py": BuildWithOrigin},
      options={"build": {"build_base": os.path.join(scratch, "build")},
               "egg_info": {"egg_base": scratch}})
