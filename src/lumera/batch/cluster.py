"""Running an upscaling job on a Ray cluster.

The jobs become a Ray Data pipeline: each job is one row in its own block,
mapped by a fixed pool of upscaler actors.  Every actor loads the model once,
from checkpoint bytes put in the object store a single time by the driver, and
then reads, upscales and writes one image per call through
:class:`lumera.batch.Worker`, returning the job's :class:`lumera.batch.Result`.
The driver hands each result to ``on_result`` as it arrives.

On a cluster with GPUs there is one actor per GPU.  On a CPU-only cluster each
actor reserves a share of a node's processors and runs PyTorch with as many
threads.

A worker process that dies (killed, out of memory) is restarted by Ray and
its image is tried again, up to :data:`RETRIES` more times; an image that
keeps killing its worker is reported as failed and the rest of the job goes
on.  Images are written atomically by the worker, so a death leaves no
partial output.

Ray is imported only when a function of this module runs.
"""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import os
import pickle
import re
import sys
import warnings
from collections.abc import Callable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from lumera.units import Job, Result

__all__ = ["ClusterError", "Pool", "RETRIES", "plan_pool", "run_on_cluster"]

#: How many more times an image is tried after its worker process died.
RETRIES = 3

#: PyTorch threads (and Ray CPUs) given to each actor on a CPU-only cluster.
CPUS_PER_WORKER = 4

_INSTALL_HINT = "running on a Ray cluster needs Ray Data: pip install 'lumera[ray]'"


class ClusterError(RuntimeError):
    """The job cannot run on the cluster at all (not a single image's fault)."""


@dataclasses.dataclass(frozen=True)
class Pool:
    """The actor pool for one job."""

    #: Number of actors.
    size: int
    #: Ray CPUs reserved by each actor (also its PyTorch thread count on CPU).
    num_cpus: float
    #: Ray GPUs reserved by each actor: 1 or 0.
    num_gpus: int
    #: The PyTorch device each actor runs on: ``"cuda"`` or ``"cpu"``.
    device: str


def plan_pool(
    nodes: Sequence[dict[str, float]],
    jobs: int,
    device: str = "auto",
    *,
    workers: int | None = None,
    cpus_per_worker: int | None = None,
) -> Pool:
    """Size the actor pool for ``jobs`` images on nodes with these resources.

    ``nodes`` holds the resources of each live node (Ray's ``"CPU"`` and
    ``"GPU"`` counts).  ``device`` is the job's device: ``"auto"`` uses the
    GPUs when the cluster has any, ``"cuda"`` (or ``"cuda:N"``, which on a
    cluster means the same: each actor sees only its own GPU) requires them,
    ``"cpu"`` never uses them.  With GPUs there is one actor per GPU; without,
    each actor takes ``cpus_per_worker`` processors of one node (all of the
    largest node's when it has fewer).  ``workers`` caps the pool size; the
    pool never has more actors than there are jobs, nor fewer than one.
    """
    if workers is not None and workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    if cpus_per_worker is not None and cpus_per_worker < 1:
        raise ValueError(f"cpus_per_worker must be at least 1, got {cpus_per_worker}")
    if device != "auto" and device != "cpu" and device != "cuda" and not device.startswith("cuda:"):
        raise ValueError(f"device must be auto, cpu, cuda or cuda:N, got {device!r}")

    gpus = sum(int(node.get("GPU", 0)) for node in nodes)
    use_gpu = device != "cpu" and gpus > 0
    if device.startswith("cuda") and not use_gpu:
        raise ClusterError(f"device {device} was asked for but the cluster has no GPU")

    if use_gpu:
        size, num_cpus, num_gpus, run_on = gpus, 1.0, 1, "cuda"
    else:
        largest = max((int(node.get("CPU", 0)) for node in nodes), default=0)
        if largest < 1:
            raise ClusterError("the cluster has no CPU to run on")
        share = min(cpus_per_worker or CPUS_PER_WORKER, largest)
        size = sum(int(node.get("CPU", 0)) // share for node in nodes)
        num_cpus, num_gpus, run_on = float(share), 0, "cpu"
    if workers is not None:
        size = min(size, workers)
    return Pool(size=max(1, min(size, jobs)), num_cpus=num_cpus, num_gpus=num_gpus,
                device=run_on)


class _UpscaleActor:
    """One upscaler actor: the model loaded once, one image per call."""

    def __init__(self, model: Any, options: dict[str, Any], threads: int,
                 worker_factory: Callable[..., Callable[[Job], Result]] | None) -> None:
        import ray

        model_bytes = ray.get(model) if isinstance(model, ray.ObjectRef) else model
        from lumera.upscale.nearest import scale_of

        if threads and scale_of(model_bytes) is None:  # nearest-neighbour runs no network
            import torch

            torch.set_num_threads(threads)
        if worker_factory is None:
            from lumera.image.worker import Worker

            worker_factory = Worker
        self._worker = worker_factory(model_bytes, **options)
        if str(options.get("device", "")).startswith("cpu"):
            # The actor's process is lumera's own: its allocator keeps freed
            # blocks for small inputs, as the command's does (lumera.utils.heap).
            from lumera.utils import heap

            heap.own_process()

    def __call__(self, batch: dict[str, Any]) -> dict[str, list[Any]]:
        results = [pickle.dumps(self._one(pickle.loads(job))) for job in batch["job"]]
        return {"index": list(batch["index"]), "result": results}

    def _one(self, job: Job) -> Result:
        try:
            return self._worker(job)
        except Exception as exc:
            # The worker reports an image's failure itself; anything that
            # still escapes is that image's failure too, not the pipeline's.
            from lumera.units import Result

            return Result(source=job.source, target=None, status="failed",
                          seconds=0.0, error=_one_line(exc))


def run_on_cluster(
    jobs: Sequence[Job],
    model_bytes: bytes,
    worker_options: dict[str, Any],
    ray_address: str,
    on_result: Callable[[Result], None],
    *,
    workers: int | None = None,
    cpus_per_worker: int | None = None,
    worker_factory: Callable[..., Callable[[Job], Result]] | None = None,
    verbose: bool = False,
) -> list[Result]:
    """Run ``jobs`` on a Ray cluster; return their results in job order.

    ``ray_address`` is ``"local"`` to start Ray on this machine, or the
    address of a running cluster (``"auto"``, ``"ray://head:10001"``, ...);
    when Ray is already initialised in this process its cluster is used
    whatever the address, and left running.  ``worker_options`` are the
    keyword arguments of :class:`lumera.batch.Worker` besides the model
    bytes (``device`` among them, see :func:`plan_pool`).  Each result is
    passed to ``on_result`` as soon as it arrives, in completion order.

    ``workers`` and ``cpus_per_worker`` size the pool (see :func:`plan_pool`);
    ``worker_factory`` replaces :class:`lumera.batch.Worker` (it is called
    like it, on the workers, and must be importable there). Ray's own log
    lines (its Python loggers below errors, the workers' output) are shown
    only when ``verbose``. A Ray started here is stopped when the run ends,
    and also when this process dies (see :mod:`lumera.batch.reaper`).

    Every input and output must be visible under the same paths on every
    node (shared storage); relative paths are taken from this process's
    working directory, and results name them as the jobs did.  The model
    travels in the object store.

    Raises :class:`ClusterError` when the cluster cannot be started or used
    or the pipeline stops as a whole (the actors cannot start, for
    instance); results reported before that stay reported.  Raises
    :class:`ModuleNotFoundError` named ``ray`` when Ray Data is not
    installed.
    """
    try:
        import ray
        import ray.data
    except ModuleNotFoundError as exc:
        if (exc.name or "").partition(".")[0] not in ("ray", "pyarrow", "pandas"):
            raise
        # Named after Ray whatever part of it is missing: callers tell a
        # missing extra by that name.
        raise ModuleNotFoundError(f"{_INSTALL_HINT} ({exc.name} is missing)",
                                  name="ray") from exc

    jobs = list(jobs)
    if not jobs:
        return []
    with _connected(ray, ray_address, verbose):
        return _run(ray, jobs, model_bytes, worker_options, on_result,
                    workers, cpus_per_worker, worker_factory)


@contextlib.contextmanager
def _connected(ray: Any, address: str, verbose: bool = False) -> Iterator[None]:
    """Be connected to a cluster for the duration; disconnect if we connected."""
    if ray.is_initialized():
        yield
        return
    options: dict[str, Any] = {"include_dashboard": False,
                               "logging_level": "info" if verbose else "error",
                               "log_to_driver": verbose}
    watcher = None
    if address == "local":
        from lumera.batch.reaper import watch

        watcher = watch()
        # Workers on this machine import what the driver imports, from where
        # it imports it (a source tree, a stand-in on sys.path).
        options["runtime_env"] = {"env_vars": {"PYTHONPATH": _driver_path()}}
    else:
        options["address"] = address
    try:
        ray.init(**options)
    except Exception as exc:
        if watcher is not None:
            watcher.release()
        where = "start Ray on this machine" if address == "local" else f"connect to Ray at {address}"
        raise ClusterError(f"cannot {where}: {_one_line(exc)}") from exc
    try:
        yield
    finally:
        ray.shutdown()
        if watcher is not None:
            watcher.release()


def _driver_path() -> str:
    """The driver's own import path entries, as a PYTHONPATH for local workers."""
    prefixes = {os.path.realpath(p) for p in (sys.prefix, sys.base_prefix, sys.exec_prefix)}
    entries: list[str] = []
    for entry in sys.path:
        path = os.path.realpath(entry or os.getcwd())
        if not os.path.isdir(path) or path in entries:
            continue
        if any(path == prefix or path.startswith(prefix + os.sep) for prefix in prefixes):
            continue
        entries.append(path)
    entries.extend(p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                   if p and p not in entries)
    return os.pathsep.join(entries)


def _run(ray: Any, jobs: list[Job], model_bytes: bytes, worker_options: dict[str, Any],
         on_result: Callable[[Result], None], workers: int | None,
         cpus_per_worker: int | None,
         worker_factory: Callable[..., Callable[[Job], Result]] | None) -> list[Result]:
    nodes = [node["Resources"] for node in ray.nodes() if node.get("Alive")]
    options = dict(worker_options)
    pool = plan_pool(nodes, len(jobs), str(options.get("device", "auto")),
                     workers=workers, cpus_per_worker=cpus_per_worker)
    options["device"] = pool.device
    threads = int(pool.num_cpus) if pool.num_gpus == 0 else 0

    model = ray.put(model_bytes)
    results: list[Result | None] = [None] * len(jobs)
    with _data_context(ray):
        # Workers run in other working directories (and on other machines).
        items = [{"index": i, "job": pickle.dumps(_absolute(job))} for i, job in enumerate(jobs)]
        # One block per image: a worker's death costs the retry of one image.
        dataset = ray.data.from_items(items, override_num_blocks=len(items))
        with warnings.catch_warnings():
            # The retry bounds can only be given as remote arguments in this
            # Ray series (the version bounds of the extra follow it).
            warnings.filterwarnings("ignore", message=".*ray_remote_args.*deprecated")
            dataset = dataset.map_batches(
                _UpscaleActor,
                batch_size=1,
                fn_constructor_args=(model, options, threads, worker_factory),
                # An actor holds only the image it works on: the images queued
                # on an actor that dies would be charged a retry each.
                compute=ray.data.ActorPoolStrategy(size=pool.size,
                                                   max_tasks_in_flight_per_actor=1),
                num_cpus=pool.num_cpus,
                num_gpus=pool.num_gpus,
                max_restarts=-1,
                max_task_retries=RETRIES,
            )
        try:
            for row in dataset.iter_rows():
                index = int(row["index"])
                result = _as_given(pickle.loads(row["result"]), jobs[index])
                results[index] = result
                on_result(result)
        except (KeyboardInterrupt, ClusterError):
            raise
        except Exception as exc:
            raise ClusterError(f"the cluster run stopped: {_reason(ray, exc)}") from exc

    lost = [i for i, result in enumerate(results) if result is None]
    if lost:
        from lumera.units import Result

        reason = (f"its worker process died {RETRIES + 1} times while upscaling it "
                  "(out of memory?)")
        for i in lost:
            result = Result(source=jobs[i].source, target=jobs[i].target, status="failed",
                            seconds=0.0, error=reason)
            results[i] = result
            on_result(result)
    return [result for result in results if result is not None]


def _absolute(job: Job) -> Job:
    return dataclasses.replace(job, source=os.path.abspath(job.source),
                               target=os.path.abspath(job.target))


def _as_given(result: Result, job: Job) -> Result:
    """``result`` naming the job's files as the job did."""
    names = {"source": job.source}
    if result.target is not None and result.target == os.path.abspath(job.target):
        names["target"] = job.target
    return dataclasses.replace(result, **names)


@contextlib.contextmanager
def _data_context(ray: Any) -> Iterator[None]:
    """Ray Data settings for one run, put back afterwards.

    A block whose task exhausted its retries is dropped rather than stopping
    the pipeline: its image is reported as failed.  Progress is the caller's
    to show, so Ray Data keeps its bars and its chatter to itself.
    """
    context = ray.data.DataContext.get_current()
    settings = {"max_errored_blocks": -1, "enable_progress_bars": False,
                "print_on_execution_start": False}
    saved = {name: getattr(context, name) for name in settings if hasattr(context, name)}
    loggers = {name: logging.getLogger(name)
               for name in ("ray.data", "ray.data._internal.progress")}
    levels = {name: logger.level for name, logger in loggers.items()}
    for name in saved:
        setattr(context, name, settings[name])
    loggers["ray.data"].setLevel(max(levels["ray.data"], logging.WARNING))
    loggers["ray.data._internal.progress"].setLevel(logging.ERROR)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(context, name, value)
        for name, logger in loggers.items():
            logger.setLevel(levels[name])


def _reason(ray: Any, exc: BaseException) -> str:
    """What stopped the pipeline, in one line."""
    if isinstance(exc, ray.exceptions.RayActorError) and exc.actor_init_failed:
        # The message ends with the traceback of the actor's constructor,
        # whose last line names the original exception.
        lines = [line.strip() for line in _ANSI.sub("", str(exc)).splitlines()]
        last = next((line for line in reversed(lines) if line), "")
        return f"the upscaler could not start on a worker: {last or type(exc).__name__}"
    return _one_line(exc)


_ANSI = re.compile(r"\x1b\[[0-9;]*m")


def _one_line(exc: BaseException) -> str:
    text = str(exc).strip().splitlines()
    return f"{type(exc).__name__}: {text[0]}" if text else type(exc).__name__
