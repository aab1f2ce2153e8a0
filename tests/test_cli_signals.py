"""Ctrl-C and a dying driver: exit 130 with "interrupted", no Ray left behind.

Child processes, since signals and deaths are the subject.
"""

import os
import select
import signal
import subprocess
import sys

import cv2
import numpy as np

from conftest import ROOT, subprocess_env
from stopping import signal_and_continue, stopping_command, wait_stopped


def test_two_interrupts_still_end_with_130_and_interrupted(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    pixels = np.random.default_rng(3).integers(0, 256, (96, 96, 3), dtype=np.uint8)
    for i in range(300):
        cv2.imwrite(str(src / f"{i:03}.png"), pixels)
    proc = subprocess.Popen(stopping_command(["line", "interrupt"], "upscale", str(src), "-m",
                                             "builtin:nearest-x2", "-o", str(tmp_path / "out")),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=subprocess_env(XDG_CACHE_HOME=str(tmp_path / "cache")),
                            cwd=str(ROOT))
    assert " -> " in proc.stdout.readline()  # under way
    wait_stopped(proc)
    signal_and_continue(proc, signal.SIGINT)
    # The second comes once the first is taken, as the run begins to stop.
    assert "interrupt taken\n" in iter(proc.stdout.readline, "")  # (image lines before it)
    wait_stopped(proc)
    signal_and_continue(proc, signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, err
    assert err.count("interrupted") == 1, err


# The watcher takes one byte from its pipe per look and looks after each:
# two bytes written and both gone from the pipe mean that it has finished a
# look begun after the write. Its own event, not a moment in time.
LOOKED = r"""
import fcntl, os, struct, termios, time

def looked(watcher):
    fd = watcher._process.stdin.fileno()
    os.write(fd, b"ab")
    deadline = time.monotonic() + 60  # against a hang only
    while struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]:
        assert time.monotonic() < deadline, "the watcher stopped looking"
        time.sleep(0.01)
"""

DRIVER = LOOKED + r"""
import subprocess, sys
from lumera.batch.reaper import watch
watcher = watch()
looked(watcher)  # before the helper starts: it is found on a later look
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
looked(watcher)  # the watcher has seen the helper
print(helper.pid, flush=True)
time.sleep(120)  # killed by the test
"""


def _wait_gone(pid, seconds):
    """True once process ``pid`` (not a child of ours) has ended, False after ``seconds``."""
    try:
        handle = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        ready, _, _ = select.select([handle], [], [], seconds)
        return bool(ready)
    finally:
        os.close(handle)


def test_the_helpers_of_a_killed_driver_are_stopped(tmp_path):
    driver = subprocess.Popen([sys.executable, "-c", DRIVER], stdout=subprocess.PIPE, text=True,
                              env=subprocess_env())
    helper = int(driver.stdout.readline())
    driver.kill()
    driver.wait(timeout=30)
    if not _wait_gone(helper, 60):
        os.kill(helper, signal.SIGKILL)
        raise AssertionError("the helper outlived its driver")


def test_a_released_watcher_kills_nothing(tmp_path):
    code = LOOKED + (
        "import subprocess, sys\n"
        "from lumera.batch.reaper import watch\n"
        "w = watch()\n"
        "h = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'],\n"
        "                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
        "looked(w)  # the watcher has seen the helper\n"
        "w.release(); print(h.pid, w._process.pid, flush=True)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=subprocess_env(), timeout=120)
    helper, watcher = map(int, out.stdout.split())
    try:
        # Once the released watcher has ended, nothing is left that could
        # kill the helper: it must still be there.
        assert _wait_gone(watcher, 60), "the released watcher kept running"
        os.kill(helper, 0)
    finally:
        os.kill(helper, signal.SIGKILL)
