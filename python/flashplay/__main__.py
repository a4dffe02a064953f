"""``python -m flashplay``: what a session started here would use, and the versions.

Prints the package's version and where it was imported from, the flashplay.exe a session
would run and how it was found, the Wine prefix and where it comes from, and the versions
flashplay.exe reports (its own, the service's, the libraries' and the registered control's).
Exits 1 when a session could not start here (no player, no prefix, no Wine), saying why.
"""

import os
import subprocess
import sys

from . import __version__
from .session import FlashplayError, _default_exe, _wine_command, _wine_env, wine_prefix


def main() -> int:
    env = os.environ
    print("flashplay %s (the package, %s)" % (__version__, os.path.dirname(__file__)))
    exe, places = _default_exe(env)
    if env.get("FLASHPLAY_EXE"):
        how = "FLASHPLAY_EXE"
    elif exe == places[0]:
        how = "beside the package's folder"
    else:
        how = "the source tree's build"
    if not os.path.isfile(exe):
        print("player: none; looked at %s" % ", ".join(places))
        return 1
    print("player: %s (%s)" % (exe, how))
    try:
        prefix = wine_prefix(env=env)
        source = ("WINEPREFIX" if env.get("WINEPREFIX") else
                  "FLASHHOST_PREFIX" if env.get("FLASHHOST_PREFIX") else "the project's prefix")
        print("prefix: %s (%s)" % (prefix, source))
        wine = _wine_command(None, env)
    except FlashplayError as e:
        print("cannot start a session here: %s" % e)
        return 1
    done = subprocess.run(wine + [exe, "--version"], env=_wine_env(env, prefix),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    for line in done.stdout.splitlines():
        print("  " + line.rstrip("\r"))
    if done.returncode != 0:
        print("flashplay.exe --version failed (exit code %d): %s"
              % (done.returncode, done.stderr.strip()))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
