"""lumera.batch in process: planning, the worker and the overlapped run."""

import os
import threading

import cv2
import numpy as np
import pytest

from lumera.batch import Job, PlanError, Worker, load_model, plan
from lumera.image.pipeline import run_jobs
from lumera.image.worker import output_depth


def touch_image(path, dtype=np.uint8, shape=(4, 5, 3), seed=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    pixels = np.random.default_rng(seed).integers(0, np.iinfo(dtype).max, shape, dtype=dtype)
    assert cv2.imwrite(str(path), pixels)
    return pixels


# --- planning --------------------------------------------------------------

def test_plan_skips_hidden_files_non_images_and_the_output_folder_inside_the_input(tmp_path):
    src = tmp_path / "src"
    for name in ("a.png", "sub/b.TIF", ".hidden.png", ".git/c.png", "out/a_x2.png"):
        touch_image(src / name)
    (src / "readme.txt").write_text("x")
    work = plan([src], src / "out", suffix="_x2", recursive=True)
    assert [(os.path.relpath(j.source, src), os.path.relpath(j.target, src))
            for j in work.jobs] == [("sub/b.TIF", "out/sub/b_x2.TIF")]
    assert [r.status for r in work.skipped] == ["skipped"]  # out/a_x2.png exists
    assert work.skipped[0].source == str(src / "a.png")


@pytest.mark.parametrize("fmt,bit_depth,source,target,depth", [
    ("same", None, "a.png", "a_x.png", None),
    ("same", None, "a.bmp", "a_x.png", None),  # cannot write BMP: PNG
    ("exr", None, "a.png", "a_x.exr", None),
    ("tif", 16, "a.jpg", "a_x.tif", 16),
])
def test_plan_names_targets_by_format(tmp_path, fmt, bit_depth, source, target, depth):
    touch_image(tmp_path / source)
    [job] = plan([tmp_path / source], tmp_path / "o", fmt=fmt, bit_depth=bit_depth,
                 suffix="_x").jobs
    assert job == Job(str(tmp_path / source), str(tmp_path / "o" / target), depth)


@pytest.mark.parametrize("args,kwargs,match", [
    (["one/a.png", "two/a.png"], {"suffix": "_x"}, "would both be written"),
    (["one/a.png"], {"out": None}, "overwrite the input"),
    (["one/a.png"], {"fmt": "jpg", "bit_depth": 16}, "JPEG cannot hold 16-bit"),
    (["one/a.png"], {"fmt": "gif"}, "unknown format"),
])
def test_plans_that_cannot_be_made(tmp_path, args, kwargs, match):
    for name in ("one/a.png", "two/a.png", "one/a.jpg"):
        touch_image(tmp_path / name)
    out = kwargs.pop("out", tmp_path / "o")
    with pytest.raises(PlanError, match=match):
        plan([tmp_path / a for a in args], out, **kwargs)


def test_inputs_naming_nothing_are_failed_results(tmp_path):
    (tmp_path / "empty").mkdir()
    work = plan([tmp_path / "absent.png", tmp_path / "empty", str(tmp_path / "*.jpg")],
                tmp_path / "o")
    assert work.jobs == []
    assert [(r.status, r.error) for r in work.failed] == [
        ("failed", "no such file or folder"),
        ("failed", "no image files found (-r looks in subfolders)"),
        ("failed", "no files match"),
    ]


@pytest.mark.parametrize("target,bit_depth,dtype,depth", [
    ("x.png", None, "uint16", 16),
    ("x.png", None, "float32", 16),   # float TIFF or EXR into PNG: the deeper integer
    ("x.jpg", None, "uint16", 8),
    ("x.exr", None, "uint8", 16),     # half
    ("x.exr", None, "float32", 32),
    ("x.tif", None, "float32", 32),
    ("x.tif", 8, "uint16", 8),
])
def test_output_depth(target, bit_depth, dtype, depth):
    assert output_depth(Job("s", target, bit_depth), dtype) == depth


# --- worker and pipeline ---------------------------------------------------

@pytest.fixture(scope="module")
def worker():
    return Worker(load_model("builtin:nearest-x2").data, device="cpu", tile=0)


@pytest.fixture
def batch(tmp_path):
    jobs, expected = [], {}
    for i in range(6):
        source = tmp_path / "in" / f"{i}.png"
        if i == 2:
            source.parent.mkdir(parents=True, exist_ok=True)
            source.write_bytes(b"not a png")
        else:
            expected[str(source)] = touch_image(source, np.uint16 if i % 2 else np.uint8,
                                                seed=i)
        jobs.append(Job(str(source), str(tmp_path / "out" / f"{i}_x2.png")))
    return jobs, expected


@pytest.mark.parametrize("overlap,writers", [(True, 1), (False, 1), (True, 2)])
def test_run_gives_every_result_in_order_and_goes_on_past_a_failure(worker, batch, overlap,
                                                                    writers):
    jobs, expected = batch
    seen, threads, inside = [], set(), []

    def on_result(result):
        inside.append(1)
        assert len(inside) == 1  # one thread at a time
        seen.append(result)
        threads.add(threading.current_thread().name)
        inside.pop()

    results = run_jobs(jobs, worker, overlap=overlap, on_result=on_result, writers=writers)
    assert results == seen
    assert [r.source for r in results] == [j.source for j in jobs]
    assert [r.status for r in results] == ["done", "done", "failed", "done", "done", "done"]
    assert results[2].error == "not an image file the reader can decode"
    for result in results:
        if result.status == "done":
            pixels = expected[result.source]
            out = cv2.imread(result.target, cv2.IMREAD_UNCHANGED)
            assert out.dtype == pixels.dtype and np.array_equal(out, np.repeat(
                np.repeat(pixels, 2, 0), 2, 1))
    assert len(threads) == 1 or writers > 1
    assert not os.path.exists(jobs[2].target)


class HeldFirstWrite:
    """A worker whose first image is written only after the second one is."""

    def __init__(self, inner, jobs):
        self.inner, self.jobs = inner, jobs
        self.second_written = threading.Event()
        self.order = []

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def write(self, job, image, dtype):
        if job is self.jobs[0]:
            assert self.second_written.wait(60), "the second writer never wrote"
        written = self.inner.write(job, image, dtype)
        self.order.append(job.source)
        if job is self.jobs[1]:
            self.second_written.set()
        return written


def test_two_writers_report_in_job_order_whatever_finishes_first(worker, batch):
    jobs, _ = batch
    held = HeldFirstWrite(worker, jobs)
    seen = []
    results = run_jobs(jobs, held, on_result=seen.append, writers=2)
    # written out of order (the other writer may go on to later images meanwhile)
    assert held.order.index(jobs[1].source) < held.order.index(jobs[0].source)
    assert [r.source for r in results] == [r.source for r in seen] == [j.source for j in jobs]
    assert [r.status for r in results] == ["done", "done", "failed", "done", "done", "done"]


@pytest.mark.parametrize("writers", [0, -1, True, 1.0])
def test_refuses_a_writer_count_that_is_not_a_positive_int(worker, writers):
    with pytest.raises(ValueError, match="writers must be a positive int"):
        run_jobs([], worker, writers=writers)


def test_interrupt_stops_the_threads_and_leaves_whole_files(worker, batch):
    jobs, _ = batch
    before = threading.active_count()

    def on_start(job):
        if job is jobs[3]:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run_jobs(jobs, worker, on_start=on_start)
    assert threading.active_count() == before
    out = os.path.dirname(jobs[0].target)
    assert all(name.endswith("_x2.png") for name in os.listdir(out))
    assert not os.path.exists(jobs[4].target)


def test_worker_is_built_from_plain_data_and_reports_failures(tmp_path):
    import pickle

    args = (load_model("builtin:random-x2").data,)
    kwargs = {"device": "cpu", "tile": 0, "precision": "auto", "model_name": "m"}
    worker = Worker(*pickle.loads(pickle.dumps(args)), **pickle.loads(pickle.dumps(kwargs)))
    pixels = touch_image(tmp_path / "a.png")
    done = worker(Job(str(tmp_path / "a.png"), str(tmp_path / "deep" / "a.exr"), 32))
    assert done.status == "done" and done.error is None
    from lumera.io.picload import picload

    out = picload(done.target).get()
    assert out.dtype == np.float32 and out.shape == (8, 10, 3)
    # A random residual moves the result off nearest-neighbour, but not far.
    assert np.abs(out - np.repeat(np.repeat(pixels / 255, 2, 0), 2, 1)).max() < 0.5
    (tmp_path / "text.png").write_text("not an image")
    failed = worker(Job(str(tmp_path / "text.png"), str(tmp_path / "b.png")))
    assert failed.status == "failed" and "not an image" in failed.error
    assert not os.path.exists(tmp_path / "b.png")
    # A depth the format cannot hold is written at the nearest it holds.
    lower = worker(Job(str(tmp_path / "a.png"), str(tmp_path / "a.jpg"), 16))
    assert lower.status == "done" and cv2.imread(lower.target).dtype == np.uint8
