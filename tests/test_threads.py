"""The thread counts the command gives PyTorch and OpenCV."""

import threading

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


class Pools:
    """The two setters a :class:`Balance` is given, recording what they were set to."""

    def __init__(self):
        self.calls = []

    def network(self, count):
        self.calls.append(("network", count, threading.current_thread().name))

    def encoder(self, count):
        self.calls.append(("encoder", count, threading.current_thread().name))


# (cores, count, writers, images as (network s, writing processor s), network threads after each)
@pytest.mark.parametrize("cores,count,writers,images,after", [
    # a small network whose outputs take longer to write than to compute: two cores for
    # the writers, the encoder gets what the network leaves
    (9, 9, 2, [(0.2, 0.38)], [6]),
    # a large one: the writers are idle, every core but one stays with the network
    (9, 9, 2, [(5.0, 0.3)], [8]),
    # one writer keeps at most one core
    (9, 9, 1, [(0.1, 0.6)], [7]),
    # back up once the writing is cheap again (another size, another format)
    (9, 9, 2, [(0.2, 0.38), (0.2, 0.02)], [6, 8]),
    # within the hysteresis: no move on one image's spread
    (9, 9, 2, [(0.2, 0.1)], [8]),
    # never below half the count
    (4, 4, 2, [(0.01, 2.0)], [2]),
    # the pools and the writers fit the cores anyway: nothing moves
    (13, 4, 2, [(0.2, 0.38)], [4]),
    (8, 2, 1, [(0.01, 2.0)], [2]),
])
def test_balance_moves_threads_to_busy_writers(monkeypatch, cores, count, writers, images, after):
    monkeypatch.setattr(threads, "available_cores", lambda: cores)
    plan = thread_plan("cpu", count)
    pools = Pools()
    balance = threads.Balance(plan, writers, pools.network, pools.encoder, count=count)
    seen = []
    for image in images:
        balance.wrote(*image)
        balance.settle()
        seen.append(balance.network)
    assert seen == after
    # the pools were set exactly when the count moved, the encoder to what the network leaves
    moves = [n for n, m in zip(seen, [plan.torch, *seen]) if n != m]
    assert [c for kind, c, _ in pools.calls if kind == "network"] == moves
    assert [c for kind, c, _ in pools.calls if kind == "encoder"] == [
        min(count, max(2, cores - n)) for n in moves]


def test_a_run_balances_on_the_networks_thread(tmp_path, monkeypatch):
    """The image pipeline tells the balance each image's times and settles on the thread
    that runs the network (where PyTorch's count applies) before the next image."""
    import numpy as np

    from lumera.image.pipeline import run_jobs
    from lumera.image.worker import Worker
    from lumera.units import Job
    from lumera.upscale.reference import nearest_checkpoint

    monkeypatch.setattr(threads, "available_cores", lambda: 3)
    jobs = []
    for i in range(4):
        cv2.imwrite(str(tmp_path / f"{i}.png"), np.full((16, 16, 3), i, np.uint8))
        jobs.append(Job(str(tmp_path / f"{i}.png"), str(tmp_path / "out" / f"{i}.png"), 8))
    worker = Worker(nearest_checkpoint(2), device="cpu", tile=0, precision="auto", model_name="m")
    told = []
    balance = threads.Balance(ThreadPlan(2, 1, 2), 2, lambda n: told.append(
        ("network", n, threading.current_thread().name)), lambda n: None, count=3)
    real, written = balance.wrote, threading.Event()
    monkeypatch.setattr(balance, "wrote", lambda *times: (told.append(("wrote", *times)),
                                                          real(0.001, 2.0), written.set()))
    # Tiny images upscale faster than they are written: from the second on, the
    # network waits for a write to be reported, as it does with real photos.
    upscale, started = worker.upscale, []

    def upscale_after_a_write(image, progress=None):
        if started:
            assert written.wait(30)
        started.append(1)
        return upscale(image, progress)
    monkeypatch.setattr(worker, "upscale", upscale_after_a_write)
    results = run_jobs(jobs, worker, writers=2, balance=balance)
    assert [r.status for r in results] == ["done"] * 4
    wrote = [t for t in told if t[0] == "wrote"]
    assert len(wrote) == 4 and all(t[1] > 0 and t[2] > 0 for t in wrote)
    moved = [t for t in told if t[0] == "network"]
    assert moved and all(name == threading.main_thread().name for _, _, name in moved)
    assert balance.network == 1
    balance.restore()  # the images done: the plan again, for what follows
    assert (balance.network, told[-1][:2]) == (2, ("network", 2))


def test_png_counts_the_processor_time_its_pool_spends_for_each_caller():
    """What a writer's own ``thread_time`` misses when its bands run on the pool."""
    import numpy as np

    rows = np.random.default_rng(1).integers(0, 256, (1024, 1024, 3), np.uint8)  # 3 bands
    png.set_threads(3)
    try:
        before = png.pool_seconds()
        png.encode(rows)
        spent = png.pool_seconds() - before
        assert spent > 0
        other = []
        worker = threading.Thread(target=lambda: other.append(png.pool_seconds()))
        worker.start()
        worker.join()
        assert other == [0.0]  # another thread's encodes are its own
        png.set_threads(1)  # inline: the caller's own thread time, nothing pooled
        png.encode(rows)
        assert png.pool_seconds() - before == spent
    finally:
        png.set_threads(None)
