"""The thread counts the command gives PyTorch and OpenCV."""

import cv2
import pytest
import torch

from lumera.io import png
from lumera.utils import threads
from lumera.utils.threads import (ThreadPlan, apply, requested_threads, thread_plan,
                                  writer_threads)


@pytest.mark.parametrize("device,asked,env,cores,expected", [
    ("cpu", None, None, 8, ThreadPlan(7, 1, 2)),  # every core: one left for decoding and encoding
    ("cpu", 4, None, 8, ThreadPlan(4, 1, 4)),  # PNG bands on the cores the network leaves
    ("cpu", None, "4", 8, ThreadPlan(4, 1, 4)),
    ("cpu", 2, "4", 8, ThreadPlan(2, 1, 2)),  # the option wins over the environment
    ("cpu", None, "0", 8, ThreadPlan(7, 1, 2)),  # nonsense in the environment: the cores
    ("cpu", None, "many", 8, ThreadPlan(7, 1, 2)),
    ("cpu", 1, None, 1, ThreadPlan(1, 1, 1)),
    ("cpu", 2, None, 2, ThreadPlan(2, 1, 2)),
    ("cpu", 6, None, 8, ThreadPlan(6, 1, 2)),
    ("cpu", 16, None, 8, ThreadPlan(15, 1, 2)),
    ("cuda", None, None, 8, ThreadPlan(8, 8, 8)),
    ("cuda:1", 3, None, 8, ThreadPlan(3, 3, 3)),
])
def test_thread_plan(monkeypatch, device, asked, env, cores, expected):
    monkeypatch.setattr(threads, "available_cores", lambda: cores)
    if env is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", env)
    assert thread_plan(device, asked) == expected


@pytest.mark.parametrize("device,asked,expected", [
    ("cpu", 1, 1), ("cpu", 3, 1), ("cpu", 4, 2), ("cpu", 15, 2),
    ("cuda", 8, 1),  # one output at a time leaves the device
])
def test_writer_threads(device, asked, expected):
    assert writer_threads(device, asked) == expected


@pytest.mark.parametrize("bad", [0, -1, True, 2.0, "4"])
def test_refuses_a_count_that_is_not_a_positive_int(bad):
    with pytest.raises(ValueError, match="threads must be a positive int"):
        requested_threads(bad)


def test_apply_sets_both_pools():
    before = torch.get_num_threads(), cv2.getNumThreads()
    try:
        apply(ThreadPlan(torch=3, opencv=2))
        assert (torch.get_num_threads(), cv2.getNumThreads()) == (3, 2)
    finally:
        torch.set_num_threads(before[0])
        cv2.setNumThreads(before[1])


@pytest.mark.parametrize("asked,expected", [(3, 3), (None, 2)])
def test_a_run_sets_the_pools_before_the_network_runs(tmp_path, monkeypatch, asked, expected):
    import numpy as np

    from lumera.batch.run import upscale_files

    from lumera.upscale.reference import nearest_checkpoint

    cv2.imwrite(str(tmp_path / "a.png"), np.full((8, 8, 3), 7, np.uint8))
    (tmp_path / "net.pth").write_bytes(nearest_checkpoint(2))  # a network, run by PyTorch
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    # a machine of 8 cores, whatever this one has (3 asked of 2 would leave one
    # to reading and writing)
    monkeypatch.setattr(threads, "available_cores", lambda: 8)
    before = torch.get_num_threads(), cv2.getNumThreads()
    try:
        summary = upscale_files([str(tmp_path / "a.png")], str(tmp_path / "out"),
                                str(tmp_path / "net.pth"), device="cpu", threads=asked)
        assert summary.ok
        assert (torch.get_num_threads(), cv2.getNumThreads()) == (expected, 1)
        assert png.threads() == min(expected, 8 - expected)  # the cores the network leaves
    finally:
        png.set_threads(None)
        torch.set_num_threads(before[0])
        cv2.setNumThreads(before[1])


@pytest.mark.parametrize("text", ["0", "-2", "two"])
def test_the_command_refuses_a_bad_thread_count(text):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-m", "lumera", "upscale", "x.png", "-m",
                           "builtin:nearest-x2", "--threads", text], capture_output=True, text=True)
    assert done.returncode == 2
    assert "--threads: must be a positive number of threads" in done.stderr
