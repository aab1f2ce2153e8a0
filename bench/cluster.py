"""Benchmark: the upscaling job on a local Ray cluster against the local run.

    python bench/cluster.py [--images N] [--threads T] [--repeat R] [--quick]

Every configuration gets the same total number of PyTorch threads T: the
local run of the command (one process, T threads, reading and writing
overlapped with the upscaling) and Ray actor pools of 1, 2 and 4 CPU
workers with T/workers threads each, on a local Ray started once with T
processors.  The runs are interleaved (local, 1, 2, 4, local, ...) over R
repetitions; each row is the median over the repetitions of the run's images
per second divided by the local run's of the same repetition, so machine load
cancels out.  The timing covers the whole job as a user sees it: for the
cluster that includes starting the actors and loading the model in each.
The steady column leaves that start out: the images of the second half of
the job over its time, when every worker is warm; "first" is the time to the
first result.

Ray starts its workers at niceness 15; here they get this process's
niceness unless ``--ray-niceness`` says otherwise, so that both sides compete
for the processors alike on a shared machine.

The CuPy stand-in (``standins/``) is used on machines without CUDA.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def _need_standins() -> bool:
    try:
        import cupy

        return cupy.cuda.runtime.getDeviceCount() <= 0
    except Exception:
        return True


USE_STANDINS = _need_standins()
if USE_STANDINS:
    for _name in [m for m in sys.modules if m == "cupy" or m.startswith("cupy.")]:
        del sys.modules[_name]
    sys.path.insert(0, str(ROOT / "standins"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from lumera.batch import Job, Worker  # noqa: E402
from lumera.upscale.reference import random_checkpoint  # noqa: E402

WORKERS = (1, 2, 4)
OPTIONS = {"device": "cpu", "tile": "auto", "precision": "fp32", "model_name": "bench"}


class Timing:
    """Arrival times of one job's results."""

    def __init__(self, images: int) -> None:
        self.images = images
        self.start = time.perf_counter()
        self.arrivals: list[float] = []

    def seen(self, result: object) -> None:
        if getattr(result, "status", None) != "done":
            raise RuntimeError(f"benchmark image failed: {result}")
        self.arrivals.append(time.perf_counter())

    @property
    def rate(self) -> float:
        """Images per second over the whole job."""
        return self.images / (self.arrivals[-1] - self.start)

    @property
    def first(self) -> float:
        """Seconds until the first result."""
        return self.arrivals[0] - self.start

    @property
    def steady(self) -> float:
        """Images per second over the second half of the job, every worker warm."""
        half = len(self.arrivals) // 2
        return (len(self.arrivals) - half) / max(self.arrivals[-1] - self.arrivals[half - 1], 1e-9)


def make_inputs(folder: Path, count: int, side: int) -> list[Path]:
    rng = np.random.default_rng(0)
    paths = []
    for i in range(count):
        path = folder / f"img{i:03d}.png"
        cv2.imwrite(str(path), rng.integers(0, 256, (side, side, 3), dtype=np.uint8))
        paths.append(path)
    return paths


def jobs_for(inputs: list[Path], out: Path) -> list[Job]:
    out.mkdir(parents=True, exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    return [Job(source=str(p), target=str(out / p.name), bit_depth=None) for p in inputs]


def run_local(model: bytes, jobs: list[Job]) -> Timing:
    """The local run as the command makes it: one worker, reads and writes overlapped."""
    from lumera.image.pipeline import run_jobs

    timing = Timing(len(jobs))
    run_jobs(jobs, Worker(model, **OPTIONS), overlap=True, on_result=timing.seen)
    return timing


def run_cluster(model: bytes, jobs: list[Job], workers: int, threads: int) -> Timing:
    from lumera.batch.cluster import run_on_cluster

    timing = Timing(len(jobs))
    run_on_cluster(jobs, model, OPTIONS, "local", timing.seen,
                   workers=workers, cpus_per_worker=threads // workers)
    return timing


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=64)
    parser.add_argument("--side", type=int, default=160)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--ray-niceness", type=int, default=os.nice(0),
                        help="niceness of the Ray workers (default: this process's; "
                             "Ray's own default is 15)")
    parser.add_argument("--quick", action="store_true", help="8 images, 1 repetition")
    args = parser.parse_args(argv)
    if args.quick:
        args.images, args.repeat = 8, 1
    if any(args.threads % w for w in WORKERS):
        parser.error(f"--threads must be a multiple of {max(WORKERS)}")

    import ray
    import torch

    torch.set_num_threads(args.threads)
    # A compact network of realistic width; random weights cost what trained ones do.
    model = random_checkpoint(scale=2, num_feat=48, num_conv=12, seed=1)

    # The workers import what this process imports, stand-in included.
    paths = [str(ROOT / "standins"), str(HERE)] if USE_STANDINS else [str(HERE)]
    paths += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    # Ray runs its workers at niceness 15 unless told otherwise: on a shared
    # machine that alone decides the comparison.
    os.environ["RAY_worker_niceness"] = str(args.ray_niceness)
    ray.init(num_cpus=args.threads, include_dashboard=False, logging_level="warning",
             runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(paths)}})

    runs: dict[str, Callable[[list[Job]], Timing]] = {"local": lambda jobs: run_local(model, jobs)}
    for w in WORKERS:
        runs[f"ray x{w}"] = lambda jobs, w=w: run_cluster(model, jobs, w, args.threads)

    rates: dict[str, list[float]] = {name: [] for name in runs}
    steady: dict[str, list[float]] = {name: [] for name in runs}
    first: dict[str, list[float]] = {name: [] for name in runs}
    ratios: dict[str, list[float]] = {name: [] for name in runs}
    with tempfile.TemporaryDirectory() as tmp:
        inputs = make_inputs(Path(tmp), args.images, args.side)
        for rep in range(args.repeat):
            this = {}
            for name, run in runs.items():
                timing = run(jobs_for(inputs, Path(tmp) / "out"))
                this[name] = timing.rate
                rates[name].append(timing.rate)
                steady[name].append(timing.steady)
                first[name].append(timing.first)
                print(f"  rep {rep + 1} {name:8s} {timing.rate:6.2f} images/s", file=sys.stderr)
            for name in runs:
                ratios[name].append(this[name] / this["local"])
    ray.shutdown()

    print(f"{args.images} images of {args.side}x{args.side}, x2 compact net (48 features, "
          f"12 convolutions), {args.threads} threads in total, {args.repeat} repetitions, "
          f"Ray workers at niceness {args.ray_niceness}")
    print("| run | workers x threads | first result (s) | images/s | steady images/s "
          "| vs local (median) |")
    print("|---|---|---|---|---|---|")
    for name in runs:
        layout = (f"1 x {args.threads}" if name == "local"
                  else f"{int(name[5:])} x {args.threads // int(name[5:])}")
        print(f"| {name} | {layout} | {statistics.median(first[name]):.1f} | "
              f"{statistics.median(rates[name]):.2f} | "
              f"{statistics.median(steady[name]):.2f} | "
              f"{statistics.median(ratios[name]):.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
