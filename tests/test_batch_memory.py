"""The command's job holds one model: the worker's, without the descriptor that
recognised the checkpoint or the checkpoint's bytes beside it."""

import gc
import sys
import weakref

import cv2
import numpy as np
import pytest

from lumera.batch import run as run_module
from lumera.batch import upscale_files


@pytest.mark.parametrize("overlap", [True, False])
def test_only_the_workers_model_is_alive_while_images_run(tmp_path, monkeypatch, overlap):
    from lumera.upscale.reference import nearest_checkpoint

    real_load = run_module.prepare_model
    seen = {}

    def load(model, **options):
        loaded = real_load(model, **options)
        seen["loaded"] = weakref.ref(loaded)
        seen["descriptor"] = weakref.ref(loaded.descriptor)
        seen["data"] = loaded.data
        return loaded

    monkeypatch.setattr(run_module, "prepare_model", load)
    model = tmp_path / "models" / "nearest.pth"  # a network: its descriptor and bytes
    model.parent.mkdir()
    model.write_bytes(nearest_checkpoint(2))
    for i in range(2):
        cv2.imwrite(str(tmp_path / f"{i}.png"), np.full((6, 7, 3), 40 * i, np.uint8))
    checks = []

    class Reporter:
        def begin(self, total, settled):
            pass

        def start(self, job):
            gc.collect()
            checks.append((seen["loaded"]() is None, seen["descriptor"]() is None,
                           sys.getrefcount(seen["data"])))

        def tile(self, job, done, total):
            pass

        def result(self, result):
            pass

    summary = upscale_files([tmp_path], tmp_path / "out", model, device="cpu",
                            progress=Reporter(), overlap=overlap)
    assert summary.done == 2
    # Neither the first descriptor nor its record survive, and the bytes are held
    # by this test alone (its dict and getrefcount's argument).
    assert checks == [(True, True, 2)] * 2


@pytest.mark.parametrize("overlap", [True, False])
def test_the_upscaled_array_is_released_once_its_pixels_are_on_the_host(tmp_path, overlap):
    from lumera.batch import Job, Worker, load_model
    from lumera.image.pipeline import run_jobs

    class Watched(Worker):
        def upscale(self, image, progress=None):
            out = super().upscale(image, progress)
            self.device_arrays.append(weakref.ref(out))
            return out

        def write(self, job, image, source_dtype):
            # only the host copy is alive while the file is encoded and written
            # (results are written in order; the next one may already exist)
            self.alive.append(self.device_arrays[len(self.alive)]() is not None)
            return super().write(job, image, source_dtype)

    worker = Watched(load_model("builtin:nearest-x2").data, device="cpu", tile=0)
    worker.device_arrays, worker.alive = [], []
    jobs = []
    for i in range(3):
        cv2.imwrite(str(tmp_path / f"{i}.png"), np.full((5, 6, 3), 30 * i, np.uint8))
        jobs.append(Job(str(tmp_path / f"{i}.png"), str(tmp_path / f"{i}_x2.png")))
    results = run_jobs(jobs, worker, overlap=overlap)
    assert [r.status for r in results] == ["done"] * 3
    assert worker.alive == [False] * 3
    assert cv2.imread(str(tmp_path / "2_x2.png")).tolist() == np.full((10, 12, 3), 60).tolist()
