"""Runs a command with DISPLAY set to a virtual X server of its own and FLASHHOST_PREFIX to the
window tests' prefix, and stops both after it: with_display.py COMMAND ARGS..."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["FLASHHOST_SOURCE"], "tests", "window"))
import window_test  # noqa: E402

screen = window_test.Screen()
try:
    code = subprocess.run(sys.argv[1:], env=screen.env).returncode
finally:
    screen.close()
sys.exit(code)
