"""Upscaling many files: plan, run (here or on a Ray cluster), summarise."""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field, replace
from typing import Protocol

from lumera.batch.planner import Job, Result, plan
from lumera.engine.models import prepare_model
from lumera.video.kind import VideoOptions, check_options
from lumera.io.picsave import FORMATS

__all__ = ["Summary", "Reporter", "upscale_files"]


class Reporter(Protocol):
    """Receives the progress of :func:`upscale_files` (every method optional in spirit)."""

    def begin(self, total: int, settled: list[Result]) -> None:
        """``total`` images are about to run; ``settled`` were skipped or unusable."""

    def start(self, job: Job) -> None:
        """The upscale of ``job`` begins."""

    def tile(self, job: Job, done: int, total: int) -> None:
        """``done`` of ``total`` tiles of ``job`` are upscaled."""

    def result(self, result: Result) -> None:
        """A job has finished, well or not."""

    def note(self, text: str) -> None:
        """A remark on the whole run, said once (optional: also in the Summary)."""


@dataclass
class Summary:
    """The outcome of a batch: every input's result, the wall time and remarks on the run."""

    results: list[Result] = field(default_factory=list)
    seconds: float = 0.0
    notes: list[str] = field(default_factory=list)

    def count(self, status: str) -> int:
        return sum(1 for r in self.results if r.status == status)

    @property
    def done(self) -> int:
        return self.count("done")

    @property
    def skipped(self) -> int:
        return self.count("skipped")

    @property
    def failed(self) -> int:
        return self.count("failed")

    @property
    def ok(self) -> bool:
        return self.failed == 0

    def line(self) -> str:
        return (f"{self.done} done, {self.skipped} skipped, {self.failed} failed "
                f"in {self.seconds:.1f} s")


def upscale_files(inputs: list[str | os.PathLike[str]], out_dir: str | os.PathLike[str] | None,
                  model: str | os.PathLike[str], *, device: str = "auto",
                  tile: int | str = "auto", precision: str = "auto", fmt: str = "same",
                  bit_depth: int | None = None, suffix: str = "_x{scale}",
                  recursive: bool = False, overwrite: bool = False, quality: int | None = None,
                  progress: Reporter | None = None, ray_address: str | None = None,
                  overlap: bool = True, video: VideoOptions | None = None,
                  alpha: str = "resize", hdr: bool = False, verbose: bool = False,
                  backend: str = "torch", threads: int | None = None,
                  model_progress: bool = False) -> Summary:
    """Upscale the images named by ``inputs`` into ``out_dir`` with ``model``.

    ``model`` is a checkpoint file, a hub reference (``hf:OWNER/REPO/FILE``,
    downloaded with a progress bar on standard error when ``model_progress``)
    or a built-in name (``builtin:lumera-x2``).
    ``suffix`` may hold ``{scale}``. Results mirror the input tree (see
    :mod:`lumera.batch.planner`); existing ones are skipped unless ``overwrite``.
    With ``ray_address`` ("local", or a cluster address) the images are spread
    over a Ray cluster. Video files among the inputs (found by probing) are
    upscaled into videos, as ``video`` says (see :mod:`lumera.video.kind`),
    on this machine after the images, or with ``ray_address`` in segments
    spread over the cluster's actors with the images (a video whose alpha is
    kept runs on this machine, in one piece). ``alpha`` and ``hdr`` are those
    of :class:`~lumera.image.worker.Worker`, and so is ``backend`` ("torch",
    "onnx" for ONNX Runtime, "auto" for the faster, measured; see
    :mod:`lumera.upscale.backend`); ``verbose`` lets a cluster's own
    log lines through. ``threads`` is the processor threads of a run on this
    machine (see :mod:`lumera.utils.threads`; a cluster's actors take their
    share of their node instead). Per-image problems are in the Summary; a model that
    cannot be used raises :class:`~lumera.engine.models.ModelError`, arguments
    that make no plan :class:`~lumera.batch.planner.PlanError`.

    The inputs are planned (and existing outputs skipped) before the model is
    loaded when its scale is known without loading it (a built-in, or a file
    seen before, see :mod:`lumera.engine.scales`): a run with nothing left to
    do then never imports PyTorch.
    """
    from lumera.engine import scales
    from lumera.image.pixels import ALPHA_MODES
    from lumera.io.picsave import remove_stale_parts

    if alpha not in ALPHA_MODES:
        raise ValueError(f"alpha must be one of {', '.join(ALPHA_MODES)}, got {alpha!r}")
    start = time.perf_counter()
    video = replace(video or VideoOptions(), alpha=alpha)
    problem = check_options(video) or _backend_problem(backend)
    if problem is not None:
        from lumera.batch.planner import PlanError

        raise PlanError(problem)
    options_plan = {"fmt": fmt, "bit_depth": bit_depth, "recursive": recursive,
                    "overwrite": overwrite, "quality": quality, "container": video.container}
    known = scales.known_scale(model)
    work = None
    if known is not None:
        work = plan(inputs, out_dir, suffix=_suffix(suffix, known), **options_plan)  # type: ignore[arg-type]
        if not work.jobs:
            remove_stale_parts([r.target for r in work.skipped if r.target is not None])
            return _settled(work.failed + work.skipped, start, progress)
    loaded = prepare_model(model, progress=model_progress)
    scales.remember(model, loaded.scale)
    _check_precision(loaded, precision)
    if work is None or known != loaded.scale:
        work = plan(inputs, out_dir, suffix=_suffix(suffix, loaded.scale), **options_plan)  # type: ignore[arg-type]
    videos = [job for job in work.jobs if job.video]
    work.jobs = [job for job in work.jobs if not job.video]
    settled = work.failed + work.skipped
    remove_stale_parts([job.target for job in work.jobs + videos]
                       + [r.target for r in work.skipped if r.target is not None])
    notes = _run_notes(loaded, work.jobs + videos, device, precision, ray_address)
    depth_notes = _depth_notes(work.jobs)
    if progress is not None:
        progress.begin(len(work.jobs) + len(videos), settled)
        for text in notes:
            _tell(progress, text)

    options = {"device": device, "tile": tile, "precision": precision,
               "model_name": loaded.name, "alpha": alpha, "hdr": hdr, "backend": backend}
    on_result = progress.result if progress is not None else None
    # Only the checkpoint's bytes go on: the workers build the model the job runs,
    # and the descriptor that recognised it is not kept beside theirs.
    data = loaded.data
    scale = loaded.scale
    del loaded
    writers = 1
    balance = None
    if ray_address is None:
        from lumera.engine.device import resolve_device
        from lumera.io import png
        from lumera.upscale.nearest import scale_of
        from lumera.utils.threads import (Balance, apply, requested_threads, thread_plan,
                                          writer_threads)

        network = scale_of(data) is None
        here = resolve_device(device, network=network)
        pools = thread_plan(here, threads)
        apply(pools, network=network)
        writers = writer_threads(here, threads)
        # PNG bands (one pool for both writers): every core the run was given
        # when no network runs beside them.
        png.set_threads(pools.encoder if network else requested_threads(threads))
        if network and here == "cpu":
            import torch

            balance = Balance(pools, writers, torch.set_num_threads, png.set_threads,
                              count=threads)
    if ray_address is not None:
        from lumera.batch.cluster_segments import run_with_videos_on_cluster
        from lumera.video.kind import keeps_alpha

        # Images and the videos' segments share one actor pool; videos whose
        # alpha is kept run here afterwards, streamed.
        here = [job for job in videos if keeps_alpha(job, video)]
        spread = [job for job in videos if job not in here]
        results: list[Result] = run_with_videos_on_cluster(
            work.jobs, spread, data, options, ray_address,
            on_result or (lambda result: None), video=video, overwrite=overwrite,
            scale=scale, on_note=getattr(progress, "file_note", None), verbose=verbose)
        if here:
            results += _run_videos(here, data, options, video, overwrite, progress, None)
        return Summary(settled + results, time.perf_counter() - start,
                       notes + depth_notes)
    if not work.jobs:
        results = []
    else:
        from lumera.image.pipeline import run_jobs
        from lumera.image.worker import Worker

        worker = Worker(data, **options)  # type: ignore[arg-type]
        if not videos:
            del data  # the worker's model is the one copy held while the jobs run
        results = run_jobs(work.jobs, worker, overlap=overlap, on_result=on_result,
                           on_start=progress.start if progress is not None else None,
                           on_tile=progress.tile if progress is not None else None,
                           writers=writers, balance=balance)
        if balance is not None:
            balance.restore()
    if videos:
        results += _run_videos(videos, data, options, video, overwrite, progress,
                               worker if work.jobs else None)
    return Summary(settled + results, time.perf_counter() - start,
                   notes + depth_notes)


def _suffix(suffix: str, scale: int) -> str:
    try:
        return suffix.format(scale=scale)
    except (KeyError, IndexError, ValueError) as exc:
        from lumera.batch.planner import PlanError

        raise PlanError(f"suffix {suffix!r}: only {{scale}} may be filled in ({exc})") from None


def _settled(settled: list[Result], start: float, progress: Reporter | None) -> Summary:
    """The summary of a run with nothing to upscale."""
    if progress is not None:
        progress.begin(0, settled)
    return Summary(settled, time.perf_counter() - start)


def _tell(progress: Reporter, text: str) -> None:
    note = getattr(progress, "note", None)
    if callable(note):
        note(text)


def _run_notes(loaded: object, jobs: list[Job], device: str, precision: str,
               ray_address: str | None) -> list[str]:
    """Remarks said once at the start: face models, reduced precision on the CPU."""
    notes = []
    descriptor = getattr(loaded, "descriptor", None)
    if jobs and getattr(descriptor, "purpose", None) == "FaceSR":
        side = int(descriptor.size_requirements.minimum)  # type: ignore[union-attr]
        notes.append(f"{getattr(loaded, 'name', 'the model')} is a face model: it restores "
                     f"aligned face crops (it runs at {side}x{side}); outputs are resized "
                     "to each input's size times its scale")
    from lumera.upscale.nearest import scale_of

    network = scale_of(getattr(loaded, "data", None)) is None  # nearest-neighbour runs none
    if jobs and network and precision in ("fp16", "bf16") and ray_address is None:
        from lumera.engine.device import resolve_device

        try:
            on_cpu = resolve_device(device) == "cpu"
        except Exception:  # the worker reports a device that cannot be used
            on_cpu = False
        if on_cpu:
            notes.append("fp16 on the CPU is far slower than fp32 (tens of times); "
                         "--precision auto or fp32 is faster there" if precision == "fp16" else
                         "bf16 on the CPU is fast only on processors with bfloat16 "
                         "instructions and far slower than fp32 on the others; "
                         "--precision auto uses fp32 there")
    return notes


def _depth_notes(jobs: list[Job]) -> list[str]:
    """One line for the images written at another depth than asked (the nearest their format holds)."""
    from lumera.image.worker import output_depth

    changed: dict[tuple[str, int], int] = {}
    asked = 0
    for job in jobs:
        ext = os.path.splitext(job.target)[1].lower()
        if job.bit_depth is None or ext not in FORMATS or job.bit_depth in FORMATS[ext][1]:
            continue
        asked = job.bit_depth
        key = (FORMATS[ext][0], output_depth(job, "uint8"))
        changed[key] = changed.get(key, 0) + 1
    if not changed:
        return []
    parts = ", ".join(f"{count} {name} at {_depth_name(name, depth)}"
                      for (name, depth), count in sorted(changed.items()))
    return [f"{asked}-bit is more than some formats hold: written {parts} instead"]


def _depth_name(fmt: str, depth: int) -> str:
    if fmt == "OpenEXR":
        return "half" if depth == 16 else "float32"
    return f"{depth}-bit"


def _backend_problem(backend: str) -> str | None:
    """Why ``backend`` cannot run here (checked before anything is loaded), or None."""
    from lumera.upscale.core.available import BACKENDS, onnx_problem

    if backend not in BACKENDS:
        return f"backend must be one of {', '.join(BACKENDS)}, got {backend!r}"
    return onnx_problem() if backend == "onnx" else None


def _check_precision(loaded: object, precision: str) -> None:
    """Refuse, before any image is read, a precision the model cannot run in."""
    from lumera.batch.planner import PlanError

    descriptor = loaded.descriptor  # type: ignore[attr-defined]
    needs = {"fp16": ("supports_half", "float16"), "bf16": ("supports_bfloat16", "bfloat16")}
    if precision in needs:
        attribute, what = needs[precision]
        if not getattr(descriptor, attribute, False):
            name = getattr(descriptor.architecture, "name", "this architecture")
            raise PlanError(f"precision {precision}: {loaded.name} ({name}) does not support "  # type: ignore[attr-defined]
                            f"{what}; use auto or fp32")


def _run_videos(jobs: list[Job], model: bytes, options: dict[str, int | str],
                video: VideoOptions, overwrite: bool, progress: Reporter | None,
                worker: object | None) -> list[Result]:
    from lumera.image.worker import Worker
    from lumera.video.jobs import run_video_jobs
    from lumera.video.manifest import model_identity

    if worker is None:
        worker = Worker(model, **options)  # type: ignore[arg-type]
    return run_video_jobs(
        jobs, worker, video, overwrite=overwrite, model=model_identity(model),
        settings={"tile": options["tile"], "precision": options["precision"]},
        on_start=progress.start if progress is not None else None,
        on_frames=getattr(progress, "frames", None), on_note=getattr(progress, "file_note", None),
        on_result=progress.result if progress is not None else None)
