"""A video run killed outright leaves a temporary file; the next run removes it, never a live one."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("av")

from conftest import subprocess_env  # noqa: E402
from lumera.io.picsave import remove_stale_parts  # noqa: E402
from lumera.video import probe  # noqa: E402
from video_support import make_clip  # noqa: E402

# Upscales five frames, then stops inside the sixth (the muxer has begun,
# the temporary file is open), so that it can be killed there.
_STUCK = textwrap.dedent("""
    import signal, sys
    from lumera.upscale.core.torch import TorchUpscaler
    from lumera.upscale.reference import nearest_checkpoint
    from lumera.video import upscale_video

    class Stuck:
        def __init__(self):
            self.inner = TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")
            self.count = 0

        def get(self, image):
            self.count += 1
            if self.count == 6:
                print("writing", flush=True)
                while True:  # until the test kills it, however long that takes
                    signal.pause()
            return self.inner.get(image)

    upscale_video(sys.argv[1], sys.argv[2], Stuck(), device="cpu", queue_size=1)
""")


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return make_clip(tmp_path_factory.mktemp("clip") / "in.mkv", frames=8, audio=False,
                     subtitles=False, attachment=False, chapters=False)


def _stuck_writer(source, target):
    child = subprocess.Popen([sys.executable, "-c", _STUCK, str(source), str(target)],
                             stdout=subprocess.PIPE, text=True,
                             env=subprocess_env(OMP_NUM_THREADS="1"))
    assert child.stdout.readline() == "writing\n"
    return child


def _hidden(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


def _age(folder, seconds=60):
    for name in _hidden(folder):
        os.utime(os.path.join(folder, name), (time.time() - seconds,) * 2)


@pytest.mark.parametrize("killed", [True, False])
def test_a_killed_video_run_is_cleaned_up_by_the_next(clip, tmp_path, killed):
    from lumera.cli.command import main

    out = tmp_path / "out"
    out.mkdir()
    target = out / "in_x2.mkv"
    child = _stuck_writer(clip, target)
    try:
        if killed:
            child.send_signal(signal.SIGKILL)
            child.wait(30)
        [part] = _hidden(out)
        assert part.startswith(".in_x2.mkv.") and part.endswith(".part.mkv")
        _age(out)
        # Another output's temporary file in the same folder is not this run's to remove.
        (out / ".other_x2.mkv.abcdefgh.part.mkv").write_bytes(b"not ours")
        _age(out)
        assert main(["upscale", str(clip), "-m", "builtin:nearest-x2", "-o", str(out),
                     "--device", "cpu", "-q"]) == 0
        assert probe(target).frames == 8
        left = [".other_x2.mkv.abcdefgh.part.mkv"] + ([] if killed else [part])
        assert _hidden(out) == sorted(left)
        if not killed:  # the live writer's file, even when asked directly
            assert remove_stale_parts([target]) == 0
            assert child.poll() is None
    finally:
        child.kill()
        child.wait(30)


def test_the_writer_holds_its_lock_to_the_end(clip, tmp_path):
    """The temporary file is locked from creation until renamed or removed."""
    import fcntl

    from lumera.video import VideoWriter
    from lumera.video.probe import VideoError

    writer = VideoWriter(tmp_path / "a.mkv", time_base=probe(clip).time_base, rate=None,
                         codec="ffv1")
    name = writer.temp
    fd = os.open(name, os.O_RDONLY)
    try:
        with pytest.raises(BlockingIOError):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(VideoError, match="no frame"):
            writer.close()
        assert not os.path.exists(name) and os.listdir(tmp_path) == []
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # let go of with the file
    finally:
        os.close(fd)
