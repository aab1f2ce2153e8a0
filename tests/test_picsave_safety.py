"""picsave's atomic write under killing, long names and odd arguments."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import subprocess_env
from lumera.batch.planner import Job
from lumera.engine.worker import one_line, reason
from lumera.io import picsave as picsave_module
from lumera.io.picsave import picsave, remove_stale_parts

PYTHON = sys.executable
IMAGE = np.zeros((2, 3, 3), np.uint8)

# A writer that stops inside its write, so that it can be killed there.
_STUCK = textwrap.dedent("""
    import signal, sys
    import numpy as np
    from lumera.io import picsave as m
    def stuck(tmp, data):
        open(tmp, "wb").write(b"half")
        print("writing", flush=True)
        while True:  # until the test kills it, however long that takes
            signal.pause()
    m._write_bytes = stuck
    m.picsave(sys.argv[1], np.zeros((2, 3, 3), np.uint8))
""")


def _stuck_writer(target):
    child = subprocess.Popen([PYTHON, "-c", _STUCK, str(target)], stdout=subprocess.PIPE,
                             text=True, env=subprocess_env())
    assert child.stdout.readline() == "writing\n"
    return child


def _parts(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".part"))


def _age(folder, seconds=60):
    for name in _parts(folder):
        path = os.path.join(folder, name)
        os.utime(path, (time.time() - seconds,) * 2)


@pytest.mark.parametrize("killed,removed", [(True, 1), (False, 0)])
def test_stale_temporary_files_are_removed_but_never_a_live_write(tmp_path, killed, removed):
    target = tmp_path / "a.png"
    child = _stuck_writer(target)
    try:
        if killed:
            child.send_signal(signal.SIGKILL)
            child.wait(30)
        [part] = _parts(tmp_path)
        _age(tmp_path)
        (tmp_path / ".other.png.abcdefgh.part").write_bytes(b"not ours")  # another target's
        _age(tmp_path)
        assert remove_stale_parts([target]) == removed
        assert (part in _parts(tmp_path)) == (not killed)
        assert ".other.png.abcdefgh.part" in _parts(tmp_path)
    finally:
        child.kill()
        child.wait(30)


def test_a_fresh_unlocked_part_is_left_alone(tmp_path):
    (tmp_path / ".a.png.abcdefgh.part").write_bytes(b"just created, lock not yet taken")
    assert remove_stale_parts([tmp_path / "a.png"]) == 0


@pytest.mark.parametrize("name", ["n" * 248 + ".png", "é" * 123 + ".png", "x" * 251 + ".exr"])
def test_every_legal_name_can_be_written(tmp_path, name):
    assert len(os.fsencode(name)) <= 255
    picsave(tmp_path / name, IMAGE)
    assert os.listdir(tmp_path) == [name]


def test_an_exr_name_that_is_not_utf8_is_written(tmp_path):
    name = os.fsdecode(b"bad\xff.exr")
    picsave(os.path.join(tmp_path, name), IMAGE)
    assert os.listdir(os.fsencode(tmp_path)) == [b"bad\xff.exr"]


@pytest.mark.parametrize("ext", [".exr", ".png"])
def test_an_empty_image_is_refused_naming_the_target(tmp_path, ext):
    with pytest.raises(ValueError, match="empty") as info:
        picsave(tmp_path / f"a{ext}", np.zeros((0, 3, 3), np.float32))
    assert ".part" not in str(info.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kwargs,ok", [
    ({"bit_depth": 16.0}, False),
    ({"bit_depth": True}, False),
    ({"bit_depth": np.int64(16)}, True),
    ({"quality": np.int64(50)}, True),
    ({"quality": 50.0}, False),
    ({"quality": np.bool_(True)}, False),
])
def test_integer_arguments_take_any_integer_and_nothing_else(tmp_path, kwargs, ok):
    target = tmp_path / ("a.jpg" if "quality" in kwargs else "a.png")
    if ok:
        picsave(target, IMAGE, **kwargs)
        assert target.exists()
    else:
        with pytest.raises(ValueError):
            picsave(target, IMAGE, **kwargs)


def test_reasons_keep_notes_and_name_missing_exr_channels():
    error = UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")
    error.add_note("in the name of an EXR header attribute")
    assert one_line(error).endswith("(in the name of an EXR header attribute)")
    assert "without a channel 'R'" in reason(KeyError("R"), Job("a.exr", "b.exr"))


def test_part_names_stay_within_the_limit():
    for name in ("a" * 300, "é" * 200, os.fsdecode(b"\xff" * 260)):
        prefix = picsave_module._part_prefix(name)
        assert len(os.fsencode(prefix)) + 8 + len(".part") <= 255


def test_a_rerun_removes_the_stale_temporary_files_of_its_outputs(tmp_path):
    import cv2

    from lumera.batch import upscale_files

    cv2.imwrite(str(tmp_path / "a.png"), IMAGE)
    cv2.imwrite(str(tmp_path / "b.png"), IMAGE)
    (tmp_path / "a_x2.png").write_bytes(b"whole, from the killed run")
    for name in (".a_x2.png.k1l1ed00.part", ".b_x2.png.k1l1ed00.part"):
        (tmp_path / name).write_bytes(b"half")
    _age(tmp_path)
    summary = upscale_files([tmp_path / "a.png", tmp_path / "b.png"], None,
                            "builtin:nearest-x2", device="cpu")
    assert (summary.done, summary.skipped) == (1, 1)
    assert _parts(tmp_path) == []
