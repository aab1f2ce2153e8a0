"""Videos on a local two-worker Ray cluster: segments over the actor pool, a killed actor."""

import functools
import os
from pathlib import Path

import cv2
import numpy as np
import pytest
import ray

from conftest import subprocess_env
from lumera.batch import Job, Worker
from lumera.upscale.reference import nearest_checkpoint
from lumera.video.kind import VideoOptions
from lumera.batch.cluster_segments import run_with_videos_on_cluster
from lumera.video.manifest import model_identity, work_folder_for
from lumera.video.resumable import upscale_engine_resumable
from video_segment_support import make_clip, packets

pytestmark = [pytest.mark.serial, pytest.mark.usefixtures("ray_without_memory_monitor")]

TESTS = Path(__file__).resolve().parent
OPTIONS = {"device": "cpu", "tile": "auto", "precision": "auto", "model_name": "nearest-x2"}
SECONDS = 0.25


@pytest.fixture(scope="module")
def ray_cluster(ray_without_memory_monitor):
    paths = [str(TESTS), subprocess_env()["PYTHONPATH"]]
    ray.init(num_cpus=2, include_dashboard=False, logging_level="warning",
             runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(paths),
                                       "OMP_NUM_THREADS": "1"}})
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def model():
    return nearest_checkpoint(2)


@pytest.fixture
def inputs(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    video = make_clip(folder / "clip.mkv", frames=48)
    images = []
    rng = np.random.default_rng(4)
    for name in ("a.png", "b.png"):
        assert cv2.imwrite(str(folder / name), rng.integers(0, 256, (12, 10, 3), np.uint8))
        images.append(folder / name)
    return video, images


def _local(video, images, model, out):
    worker = Worker(model, **OPTIONS)
    upscale_engine_resumable(video, out / "clip.mkv", worker.engine, 2, model_identity(model),
                             {"tile": "auto", "precision": "auto"}, codec="ffv1",
                             segment_seconds=SECONDS)
    for image in images:
        assert worker(Job(str(image), str(out / image.name))).status == "done"


def _cluster(video, images, model, out, **kwargs):
    seen = []
    results = run_with_videos_on_cluster(
        [Job(str(i), str(out / i.name)) for i in images],
        [Job(str(video), str(out / "clip.mkv"), video=True)], model, OPTIONS, "local",
        seen.append, video=VideoOptions(codec="ffv1"), scale=2, segment_seconds=SECONDS,
        workers=2, cpus_per_worker=1, **kwargs)
    return results, seen


def _same(out, local, images):
    # Lossless segments: the same file frame for frame and byte for byte.
    assert packets(out / "clip.mkv", "video") == packets(local / "clip.mkv", "video")
    assert packets(out / "clip.mkv", "audio") == packets(local / "clip.mkv", "audio")
    for image in images:
        assert (out / image.name).read_bytes() == (local / image.name).read_bytes()
    assert not os.path.exists(work_folder_for(out / "clip.mkv"))


def test_images_and_video_segments_share_the_pool_and_match_the_local_run(
        ray_cluster, model, inputs, tmp_path):
    video, images = inputs
    _local(video, images, model, tmp_path / "local")
    results, seen = _cluster(video, images, model, tmp_path / "cluster")

    assert sorted((Path(r.source).name, r.status) for r in results) == \
        [("a.png", "done"), ("b.png", "done"), ("clip.mkv", "done")]
    # The caller hears of each input once: the images, then the assembled video.
    assert sorted(Path(r.source).name for r in seen) == ["a.png", "b.png", "clip.mkv"]
    _same(tmp_path / "cluster", tmp_path / "local", images)


def test_a_killed_actor_has_its_segment_redone(ray_cluster, model, inputs, tmp_path):
    from video_segment_support import KillingSegmentWorker

    video, images = inputs
    marker = tmp_path / "deaths"
    factory = functools.partial(KillingSegmentWorker, kill_segment=3, marker=str(marker))
    _local(video, images, model, tmp_path / "local")
    results, _ = _cluster(video, images, model, tmp_path / "cluster", worker_factory=factory)

    assert len(marker.read_text().splitlines()) == 1  # the actor did die
    assert [r.status for r in results] == ["done"] * 3
    _same(tmp_path / "cluster", tmp_path / "local", images)


def test_a_segment_that_keeps_failing_fails_its_video_with_the_time_range(
        ray_cluster, model, inputs, tmp_path):
    from video_segment_support import FailingSegmentWorker

    video, images = inputs
    factory = functools.partial(FailingSegmentWorker, fail_segment=2)
    results, seen = _cluster(video, images, model, tmp_path / "out", worker_factory=factory)

    by_name = {Path(r.source).name: r for r in results}
    assert by_name["clip.mkv"].status == "failed"
    assert by_name["clip.mkv"].error == ("segment 3 of 8 (0:00:00.500–0:00:00.750) failed: "
                                         "the upscaler broke")
    assert by_name["a.png"].status == by_name["b.png"].status == "done"
    assert not (tmp_path / "out" / "clip.mkv").exists()
    # The other segments stay for the next run.
    folder = Path(work_folder_for(tmp_path / "out" / "clip.mkv"))
    assert len(list(folder.glob("seg-*.nut"))) == 7
