"""Video jobs run on this machine, one after another, with the batch's worker.

Each video is upscaled with the worker's model, tiling and precision, in
segments that a rerun resumes (see :mod:`lumera.video.segmented`); a video
whose alpha plane is kept runs streamed, in one piece. The video was probed
when it was planned, and is not probed again.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any

from lumera.video.kind import VideoOptions

__all__ = ["run_video_jobs"]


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
    from lumera.engine.worker import reason
    from lumera.units import Result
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
    from lumera.video.probe import probe_once
    from lumera.video.resumable import upscale_engine_resumable
    from lumera.video.upscale import upscale_video

    progress = None if on_frames is None else (lambda done, total: on_frames(job, done, total))
    say = None if on_note is None else (lambda line: on_note(job, line))
    if options.alpha != "drop" and probe_once(job.source).alpha:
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
