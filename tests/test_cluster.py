"""The upscaling job on a Ray cluster: a local two-worker cluster started here."""

import functools
import os
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest
import ray

from conftest import run_python, subprocess_env
from lumera.batch import Job, Worker, upscale_files
from lumera.batch import cluster
from lumera.batch.cluster import ClusterError, Pool, plan_pool, run_on_cluster
from lumera.upscale.reference import random_checkpoint

pytestmark = [pytest.mark.serial, pytest.mark.usefixtures("ray_without_memory_monitor")]

TESTS = Path(__file__).resolve().parent
OPTIONS = {"device": "cpu", "tile": "auto", "precision": "auto", "model_name": "random-x2"}


@pytest.fixture(scope="module")
def ray_cluster(ray_without_memory_monitor):
    """A local Ray with two processors; its workers see the stand-ins and these tests."""
    paths = [str(TESTS), subprocess_env()["PYTHONPATH"]]
    ray.init(num_cpus=2, include_dashboard=False, logging_level="warning",
             runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(paths)}})
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def model():
    return random_checkpoint(scale=2, seed=3)


def _write_inputs(folder):
    """A handful of images of different kinds; returns their paths."""
    rng = np.random.default_rng(7)
    images = {
        "colour.png": rng.integers(0, 256, (24, 20, 3), dtype=np.uint8),
        "deep.png": rng.integers(0, 65536, (16, 18, 3), dtype=np.uint16),
        "grey.png": rng.integers(0, 256, (10, 14), dtype=np.uint8),
        "wide.tif": rng.integers(0, 256, (8, 40, 3), dtype=np.uint8),
        "small.png": rng.integers(0, 256, (3, 5, 3), dtype=np.uint8),
    }
    folder.mkdir()
    for name, pixels in images.items():
        assert cv2.imwrite(str(folder / name), pixels)
    return sorted(folder / name for name in images)


@pytest.fixture
def inputs(tmp_path):
    return _write_inputs(tmp_path / "in")


def _jobs(sources, out_dir):
    return [Job(source=str(s), target=str(out_dir / s.name), bit_depth=None) for s in sources]


def _run(jobs, model, **kwargs):
    seen = []
    results = run_on_cluster(jobs, model, OPTIONS, "local", seen.append,
                             cpus_per_worker=1, **kwargs)
    return results, seen


def _local(jobs, model):
    worker = Worker(model, **OPTIONS)
    return [worker(job) for job in jobs]


def _contents(folder):
    """Every file under ``folder`` (temporary ones included), by relative name."""
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("device, small, expected", [
    ("cpu", 10**9, [True, True]),
    ("cpu", 0, [False, False]),  # larger than the limit: glibc's defaults
    ("cuda", 10**9, []),  # the network's memory is the GPU's
])
def test_a_cpu_actor_keeps_freed_blocks_for_small_images(monkeypatch, model, inputs, tmp_path,
                                                         device, small, expected):
    from lumera.utils import heap

    asked = []
    monkeypatch.setattr(heap, "reuse_freed_memory", lambda on: asked.append(on) or on)
    monkeypatch.setattr(heap, "SMALL_INPUT", small)
    monkeypatch.setitem(heap._state, "own", False)

    class Recorder:
        """A worker whose network is given a 4x4 image per job, as the tiler tells
        the allocator."""

        def __init__(self, model_bytes, **options):
            pass

        def __call__(self, job):
            heap.input_coming(4, 4)

    actor = cluster._UpscaleActor(model, dict(OPTIONS, device=device), 0, Recorder)
    for job in _jobs(inputs[:2], tmp_path):
        actor._one(job)
    assert asked == expected


class TestRun:
    def test_outputs_match_the_local_run_byte_for_byte(self, ray_cluster, model, inputs,
                                                       tmp_path):
        local = _local(_jobs(inputs, tmp_path / "local"), model)
        jobs = _jobs(inputs, tmp_path / "cluster")
        results, seen = _run(jobs, model)

        assert [r.status for r in local] == ["done"] * len(inputs)
        assert [(r.source, r.target, r.status, r.error) for r in results] == \
            [(j.source, j.target, "done", None) for j in jobs]
        # Reported one by one as they came, each exactly once.
        assert sorted(r.source for r in seen) == sorted(j.source for j in jobs)
        assert _contents(tmp_path / "cluster") == _contents(tmp_path / "local")
        # The caller's Ray is used and left running.
        assert ray.is_initialized()

    def test_relative_paths_are_this_process_s(self, ray_cluster, model, inputs, tmp_path,
                                               monkeypatch):
        # The workers run in other working directories.
        monkeypatch.chdir(tmp_path)
        jobs = _jobs([s.relative_to(tmp_path) for s in inputs], Path("out"))
        results, _ = _run(jobs, model)

        assert [(r.source, r.target, r.status) for r in results] == \
            [(j.source, j.target, "done") for j in jobs]
        assert sorted(_contents(tmp_path / "out")) == sorted(s.name for s in inputs)

    def test_nearest_neighbour_actors_load_no_network_package(self, ray_cluster, inputs,
                                                              tmp_path):
        from cluster_support import ModulesWorker

        from lumera.upscale.nearest import checkpoint

        jobs = _jobs(inputs, tmp_path / "out")
        results, _ = _run(jobs, checkpoint(2), worker_factory=ModulesWorker)
        assert [r.status for r in results] == ["done"] * len(jobs)
        assert all("loaded: neither" in r.notes for r in results), [r.notes for r in results]
        local = _local(_jobs(inputs, tmp_path / "local"), checkpoint(2))
        for remote, here in zip(results, local):
            assert Path(remote.target).read_bytes() == Path(here.target).read_bytes()

    def test_no_jobs_need_no_cluster(self, model):
        def fail(result):
            raise AssertionError("reported a result")

        assert run_on_cluster([], model, OPTIONS, "unreachable:1", fail) == []


class TestCommand:
    """The cluster run as the command and ``upscale_files`` make it."""

    def test_upscale_files_gives_the_local_summary(self, ray_cluster, model, inputs,
                                                   tmp_path, monkeypatch):
        monkeypatch.setattr(cluster, "CPUS_PER_WORKER", 1)  # two workers on two processors
        (inputs[0].parent / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n")
        checkpoint = tmp_path / "model.pth"
        checkpoint.write_bytes(model)

        def run(out, **kwargs):
            summary = upscale_files([inputs[0].parent], out, checkpoint, device="cpu",
                                    **kwargs)
            return sorted((Path(r.source).name, r.status) for r in summary.results)

        local = run(tmp_path / "local")
        assert run(tmp_path / "cluster", ray_address="local") == local
        assert sorted(status for _, status in local) == ["done"] * len(inputs) + ["failed"]
        assert _contents(tmp_path / "cluster") == _contents(tmp_path / "local")
        # Resumed: everything done before is skipped on the cluster too.
        again = run(tmp_path / "cluster", ray_address="local")
        assert [status for _, status in again if status != "failed"] == \
            ["skipped"] * len(inputs)

    def test_the_command_with_ray_writes_what_it_writes_without(self, tmp_path):
        inputs = _write_inputs(tmp_path / "in")
        (inputs[0].parent / "broken.png").write_bytes(b"")

        def lumera(*args):
            return subprocess.run(
                [sys.executable, "-m", "lumera", "upscale", str(tmp_path / "in"),
                 "-m", "builtin:nearest-x2", *args],
                capture_output=True, text=True, timeout=600, cwd=str(tmp_path),
                env=subprocess_env())

        local = lumera("-o", str(tmp_path / "local"))
        on_ray = lumera("-o", str(tmp_path / "cluster"), "--ray")
        assert (local.returncode, on_ray.returncode) == (1, 1), on_ray.stderr
        assert _contents(tmp_path / "cluster") == _contents(tmp_path / "local")
        assert len(_contents(tmp_path / "local")) == len(inputs)
        for proc in (local, on_ray):
            assert f"{len(inputs)} done, 0 skipped, 1 failed" in proc.stderr
            assert "broken.png" in proc.stderr
        # Ray's own log lines (its core's notices, the workers' output) stay off the screen.
        assert all(line.startswith("lumera: ") for line in on_ray.stderr.splitlines()), \
            on_ray.stderr


class TestFailures:
    def test_bad_images_are_reported_and_the_rest_finish(self, ray_cluster, model, inputs,
                                                         tmp_path):
        bad = {"empty.png": b"", "text.png": b"not an image at all",
               "truncated.png": b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00"}
        for name, content in bad.items():
            (inputs[0].parent / name).write_bytes(content)
        sources = sorted(inputs + [inputs[0].parent / name for name in bad])
        jobs = _jobs(sources, tmp_path / "out")
        results, seen = _run(jobs, model)

        by_name = {Path(r.source).name: r for r in results}
        for name in bad:
            assert by_name[name].status == "failed"
            assert by_name[name].error and "\n" not in by_name[name].error
        assert [by_name[s.name].status for s in inputs] == ["done"] * len(inputs)
        assert len(seen) == len(jobs)
        assert sorted(_contents(tmp_path / "out")) == sorted(s.name for s in inputs)

    def test_a_killed_worker_has_its_image_retried(self, ray_cluster, model, inputs,
                                                   tmp_path):
        marker = tmp_path / "deaths"
        factory = functools.partial(_killing_worker(), kill_source="deep.png",
                                    marker=str(marker))
        local = _local(_jobs(inputs, tmp_path / "local"), model)
        jobs = _jobs(inputs, tmp_path / "cluster")
        results, seen = _run(jobs, model, worker_factory=factory)

        assert len(marker.read_text().splitlines()) == 1  # the worker did die
        assert [r.status for r in local] == ["done"] * len(inputs)
        assert [r.status for r in results] == ["done"] * len(inputs)
        assert len(seen) == len(jobs)
        assert _contents(tmp_path / "cluster") == _contents(tmp_path / "local")

    def test_an_image_that_always_kills_its_worker_fails_alone(self, ray_cluster, model,
                                                               inputs, tmp_path,
                                                               monkeypatch):
        monkeypatch.setattr(cluster, "RETRIES", 1)
        marker = tmp_path / "deaths"
        factory = functools.partial(_killing_worker(), kill_source="grey.png",
                                    marker=str(marker), times=None)
        jobs = _jobs(inputs, tmp_path / "out")
        results, seen = _run(jobs, model, worker_factory=factory)

        by_source = {Path(r.source).name: r for r in results}
        assert by_source["grey.png"].status == "failed"
        assert "died 2 times" in by_source["grey.png"].error
        assert len(marker.read_text().splitlines()) == 2
        assert [r.status for name, r in by_source.items() if name != "grey.png"] == \
            ["done"] * (len(inputs) - 1)
        assert sorted(r.source for r in seen) == sorted(j.source for j in jobs)
        assert sorted(_contents(tmp_path / "out")) == \
            sorted(s.name for s in inputs if s.name != "grey.png")

    def test_a_worker_that_cannot_start_stops_the_run(self, ray_cluster, tmp_path, inputs):
        jobs = _jobs(inputs, tmp_path / "out")
        with pytest.raises(ClusterError, match="could not start") as caught:
            run_on_cluster(jobs, b"not a checkpoint", OPTIONS, "local", lambda r: None,
                           cpus_per_worker=1)
        assert "\n" not in str(caught.value)
        assert not (tmp_path / "out").exists()


def _killing_worker():
    # Imported by name so that the Ray workers import it from the same module.
    from cluster_support import KillingWorker

    return KillingWorker


GPU_NODE = {"CPU": 16.0, "GPU": 2.0}
CPU_NODE = {"CPU": 15.0}


class TestPoolPlan:
    @pytest.mark.parametrize("nodes, jobs, device, kwargs, pool", [
        # One actor per GPU, over every node.
        ([GPU_NODE, GPU_NODE], 100, "auto", {}, Pool(4, 1.0, 1, "cuda")),
        ([GPU_NODE], 100, "cuda:1", {}, Pool(2, 1.0, 1, "cuda")),
        ([GPU_NODE], 1, "cuda", {}, Pool(1, 1.0, 1, "cuda")),
        # CPU shares: as many whole shares as fit on each node.
        ([CPU_NODE], 100, "auto", {}, Pool(3, 4.0, 0, "cpu")),
        ([CPU_NODE, {"CPU": 2.0}], 100, "cpu", {"cpus_per_worker": 2}, Pool(8, 2.0, 0, "cpu")),
        ([GPU_NODE], 100, "cpu", {"cpus_per_worker": 8}, Pool(2, 8.0, 0, "cpu")),
        # A share never exceeds the largest node; small nodes then get none.
        ([{"CPU": 2.0}, {"CPU": 1.0}], 100, "auto", {}, Pool(1, 2.0, 0, "cpu")),
        # Capped by workers and by the jobs.
        ([CPU_NODE], 100, "cpu", {"cpus_per_worker": 1, "workers": 4}, Pool(4, 1.0, 0, "cpu")),
        ([CPU_NODE], 2, "cpu", {"cpus_per_worker": 1}, Pool(2, 1.0, 0, "cpu")),
    ])
    def test_sizes(self, nodes, jobs, device, kwargs, pool):
        assert plan_pool(nodes, jobs, device, **kwargs) == pool

    @pytest.mark.parametrize("nodes, device, kwargs, error, match", [
        ([CPU_NODE], "cuda", {}, ClusterError, "no GPU"),
        ([CPU_NODE], "cuda:0", {}, ClusterError, "no GPU"),
        ([{"GPU": 1.0, "CPU": 0.0}], "cpu", {}, ClusterError, "no CPU"),
        ([], "auto", {}, ClusterError, "no CPU"),
        ([CPU_NODE], "tpu", {}, ValueError, "device"),
        ([CPU_NODE], "auto", {"workers": 0}, ValueError, "workers"),
        ([CPU_NODE], "auto", {"cpus_per_worker": 0}, ValueError, "cpus_per_worker"),
    ])
    def test_refusals(self, nodes, device, kwargs, error, match):
        with pytest.raises(error, match=match):
            plan_pool(nodes, 10, device, **kwargs)


class TestWithoutRay:
    def test_nothing_imports_ray_unless_asked(self):
        run_python(
            "import sys\n"
            "import lumera.batch, lumera.batch.cluster\n"
            "assert 'ray' not in sys.modules, sorted(m for m in sys.modules if 'ray' in m)\n")

    def test_a_missing_ray_is_a_clear_error(self):
        proc = run_python(
            "import sys\n"
            "sys.modules['ray'] = None\n"
            "from lumera.batch.cluster import run_on_cluster\n"
            "from lumera.batch import Job\n"
            "try:\n"
            "    run_on_cluster([Job('a.png', 'b.png', None)], b'', {}, 'local', print)\n"
            "except ModuleNotFoundError as exc:\n"
            "    print(exc.name, exc)\n")
        assert proc.stdout.startswith("ray ")
        assert "pip install 'lumera[ray]'" in proc.stdout
