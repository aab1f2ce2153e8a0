"""Video files in a batch run: planning their outputs and running their jobs.

The planner asks :func:`video_target` once per input file; the runner hands
the jobs it marked as video to :func:`run_video_jobs`, which upscales them
one after another with the batch's worker (its model, tiling and precision),
in segments that a rerun resumes (see :mod:`lumera.video.segmented`).
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from lumera.video.detect import CONTAINERS, is_video, video_extension

__all__ = ["VideoOptions", "video_target", "check_options", "run_video_jobs", "CONTAINERS"]


@dataclass(frozen=True)
class VideoOptions:
    """How videos of a batch are written (None: decided per input)."""

    container: str | None = None
    codec: str | None = None
    crf: float | None = None
    preset: str | None = None
    encoder_options: tuple[tuple[str, str], ...] = ()
    alpha: str = "resize"    #: "resize", "model" or "drop"; upscale_files sets its own


def video_target(source: str, image_target: str, container: str | None) -> str | None:
    """The output path for ``source`` when it is a video (None for an image).

    ``image_target`` is where the planner would put an image of that name;
    a video keeps that place and stem with its container's extension.
    """
    if not is_video(source):
        return None
    return os.path.splitext(image_target)[0] + video_extension(source, container)


def check_options(options: VideoOptions) -> str | None:
    """Why ``options`` cannot encode any video, or None (checked before any work)."""
    from lumera.video.alpha import ALPHA_MODES

    if options.alpha not in ALPHA_MODES:
        return f"unknown alpha mode {options.alpha!r} (choose {', '.join(ALPHA_MODES)})"
    if options.container is not None and options.container not in CONTAINERS:
        return f"unknown container {options.container!r} (choose {', '.join(CONTAINERS)})"
    try:
        import av  # noqa: F401
    except ImportError:
        return None  # each video job says so
    from lumera.video.probe import VideoError
    from lumera.video.writer import encoder_options

    try:
        if options.codec is not None:
            encoder_options(options.codec, options.crf, options.preset,
                            dict(options.encoder_options))
            from lumera.video.writer import _encoder

            _encoder(options.codec)
    except VideoError as exc:
        return str(exc)
    return None


def run_video_jobs(jobs: list[Any], worker: Any, options: VideoOptions, *,
                   overwrite: bool = False, on_start: Callable[[Any], None] | None = None,
                   on_frames: Callable[[Any, int, int | None], None] | None = None,
                   on_note: Callable[[Any, str], None] | None = None,
                   on_result: Callable[[Any], None] | None = None,
                   model: dict[str, Any] | None = None,
                   settings: dict[str, Any] | None = None) -> list[Any]:
    """Upscale each video job with ``worker``; return a Result for each, in order.

    ``model`` identifies the worker's model (see
    :func:`lumera.video.manifest.model_identity`) and ``settings`` its other
    choices (tile, precision) in the manifest a rerun resumes by.
    """
    from lumera.units import Result
    from lumera.engine.worker import reason
    from lumera.video.probe import VideoError

    results = []
    for job in jobs:
        start = time.perf_counter()
        if on_start is not None:
            on_start(job)
        try:
            _run_one(job, worker, options, overwrite, on_frames, on_note, model or {},
                     settings or {})
            result = Result(job.source, job.target, "done", time.perf_counter() - start)
        except VideoError as exc:
            result = Result(job.source, job.target, "failed", time.perf_counter() - start,
                            str(exc))
        except ImportError as exc:
            if exc.name != "av":
                raise
            result = Result(job.source, job.target, "failed", time.perf_counter() - start,
                            "videos need PyAV: pip install 'lumera[video]'")
        except Exception as exc:
            result = Result(job.source, job.target, "failed", time.perf_counter() - start,
                            reason(exc, job))
        results.append(result)
        if on_result is not None:
            on_result(result)
    return results


def _run_one(job: Any, worker: Any, options: VideoOptions, overwrite: bool,
             on_frames: Callable[[Any, int, int | None], None] | None,
             on_note: Callable[[Any, str], None] | None, model: dict[str, Any],
             settings: dict[str, Any]) -> None:
    from lumera.video.probe import probe
    from lumera.video.resumable import upscale_engine_resumable
    from lumera.video.upscale import upscale_video

    progress = None if on_frames is None else (lambda done, total: on_frames(job, done, total))
    say = None if on_note is None else (lambda line: on_note(job, line))
    if options.alpha != "drop" and probe(job.source).alpha:
        # Segments carry colour only: a video whose alpha is kept runs
        # streamed, in one piece (an interrupted run of it starts over).
        device = worker.device if worker.device.startswith("cuda:") else "cuda"
        upscale_video(
            job.source, job.target, worker.engine, codec=options.codec, crf=options.crf,
            preset=options.preset, encoder_option=dict(options.encoder_options),
            overwrite=overwrite, device=device, alpha=options.alpha, progress=progress,
            note=say)
        return
    upscale_engine_resumable(
        job.source, job.target, worker.engine, worker.scale, model, settings,
        codec=options.codec,
        crf=options.crf, preset=options.preset,
        encoder_options=dict(options.encoder_options), overwrite=overwrite,
        progress=progress, say=say)
