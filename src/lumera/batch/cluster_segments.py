"""Videos on a Ray cluster: their segments spread over the actor pool with the images.

The driver plans each video (index, segments, work folder beside the output,
finished segments of an earlier run kept: see :mod:`lumera.video.segmented`)
and turns every segment still to do into a :class:`SegmentJob`.  Segment jobs
and image jobs go to one pool of upscaler actors
(:func:`lumera.batch.cluster.run_on_cluster` with :class:`VideoWorker`); each
actor decodes its segment from the shared input after a seek to its
keyframe, upscales it and encodes it into the shared work folder.  When the
last segment of a video is in, the driver assembles the output.

A segment whose actor dies is tried again on another one, like an image; a
segment that keeps failing fails its video, named with its time range, and
the segments finished so far stay for the next run.
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Callable, Sequence
from fractions import Fraction
from typing import Any

from lumera.units import Job, Result
from lumera.engine.worker import Worker, one_line

__all__ = ["SegmentJob", "VideoWorker", "run_with_videos_on_cluster"]


@dataclasses.dataclass(frozen=True)
class SegmentJob(Job):
    """One segment of a video: ``source`` is the video, ``target`` the segment's file
    in the work folder."""

    #: The segment (:meth:`lumera.video.segments.Segment.as_dict`).
    segment: dict[str, Any] = dataclasses.field(default_factory=dict)
    #: Index of the video stream in the input.
    stream: int = 0
    #: The encoder (:meth:`lumera.video.segment_encoder.EncoderSettings.as_dict`).
    settings: dict[str, Any] = dataclasses.field(default_factory=dict)
    #: The stream's frame rate as (numerator, denominator), or None.
    rate: tuple[int, int] | None = None


class VideoWorker(Worker):
    """A batch worker that also encodes video segments (one per call)."""

    def __call__(self, job: Job, progress: Any = None) -> Result:
        if not isinstance(job, SegmentJob):
            return super().__call__(job, progress)
        import time

        from lumera.video.segmented import ATTEMPTS

        start = time.perf_counter()
        reason = ""
        for _ in range(ATTEMPTS):
            try:
                path = _encode(job, self.engine)
            except Exception as exc:  # reported in the result, the actor goes on
                reason = one_line(exc)
                continue
            return Result(job.source, path, "done", time.perf_counter() - start)
        return Result(job.source, job.target, "failed", time.perf_counter() - start, reason)


def _encode(job: SegmentJob, engine: Any) -> str:
    from lumera.video.probe import open_input
    from lumera.video.segment_encoder import EncoderSettings, UpscaleFilter, encode_segment
    from lumera.video.segments import Segment

    settings = EncoderSettings(**job.settings)
    with open_input(job.source) as probe:
        convert = UpscaleFilter(engine, settings.pix_fmt, probe.streams[job.stream])
    rate = Fraction(*job.rate) if job.rate else None
    return encode_segment(job.source, job.stream, Segment.from_dict(job.segment),
                          os.path.dirname(job.target), settings, convert, rate)


def run_with_videos_on_cluster(
    images: Sequence[Job], videos: Sequence[Job], model_bytes: bytes,
    worker_options: dict[str, Any], ray_address: str, on_result: Callable[[Result], None], *,
    video: Any = None, overwrite: bool = False, scale: int,
    on_note: Callable[[Job, str], None] | None = None,
    segment_seconds: float | None = None, workers: int | None = None,
    cpus_per_worker: int | None = None,
    worker_factory: Callable[..., Callable[[Job], Result]] | None = None,
) -> list[Result]:
    """Run image and video jobs over one actor pool; return the images' and videos' results.

    ``video`` holds the encoder choices (:class:`lumera.video.kind.VideoOptions`);
    ``scale`` is the model's.  ``worker_factory`` defaults to
    :class:`VideoWorker`.  Each video's result reaches ``on_result`` once it
    is assembled (or has failed).
    """
    import time

    from lumera.batch.cluster import run_on_cluster
    from lumera.video.manifest import model_identity
    from lumera.video.probe import open_input
    from lumera.video.resumable import encoder_settings
    from lumera.video.segmented import SegmentedRun, finish, prepare
    from lumera.video.segments import SEGMENT_SECONDS

    seconds = segment_seconds or SEGMENT_SECONDS
    choices = video
    identity = model_identity(model_bytes)
    settings_of = {"tile": worker_options.get("tile", "auto"),
                   "precision": worker_options.get("precision", "auto"), "container": None}
    runs: dict[str, tuple[Job, SegmentedRun, float]] = {}
    pending: dict[str, set[int]] = {}
    failures: dict[str, str] = {}
    settled: list[Result] = []
    segment_jobs: list[SegmentJob] = []

    def note(job: Job) -> Callable[[str], None] | None:
        return None if on_note is None else (lambda line: on_note(job, line))

    for job in videos:
        began = time.perf_counter()
        try:
            if os.path.exists(job.target) and not overwrite:
                raise FileExistsError(f"{job.target} exists")
            with open_input(job.source) as probe:
                from lumera.video.probe import video_stream

                stream = video_stream(probe)
                if stream is None:
                    raise ValueError("no video stream")
                settings = encoder_settings(
                    stream, scale, codec=getattr(choices, "codec", None),
                    crf=getattr(choices, "crf", None), preset=getattr(choices, "preset", None),
                    options=dict(getattr(choices, "encoder_options", ()) or ()),
                    output=job.target, note=note(job))
                rate = stream.average_rate
            folder = os.path.dirname(os.path.abspath(job.target))
            os.makedirs(folder, exist_ok=True)
            run = prepare(job.source, job.target, settings, identity, settings_of,
                          segment_seconds=seconds, say=note(job))
        except Exception as exc:
            result = Result(job.source, job.target, "failed", time.perf_counter() - began,
                            one_line(exc))
            settled.append(result)
            on_result(result)
            continue
        runs[job.source] = (job, run, began)
        pending[job.source] = {segment.number for segment in run.todo}
        for segment in run.todo:
            segment_jobs.append(SegmentJob(
                source=job.source, target=run.segment_path(segment), video=True,
                segment=segment.as_dict(), stream=run.index.stream,
                settings=run.settings.as_dict(),
                rate=(rate.numerator, rate.denominator) if rate else None))

    done: list[Result] = []

    def close(source: str) -> None:
        job, run, began = runs.pop(source)
        try:
            if source in failures:
                raise RuntimeError(failures[source])
            finish(run, say=note(job))
            result = Result(job.source, job.target, "done", time.perf_counter() - began)
        except Exception as exc:
            result = Result(job.source, job.target, "failed", time.perf_counter() - began,
                            one_line(exc))
        finally:
            run.work.close()
        done.append(result)
        on_result(result)

    def collect(result: Result) -> None:
        source = result.source
        if source not in runs:
            on_result(result)  # an image
            return
        _, run, _ = runs[source]
        number = _segment_number(result, run)
        if result.status != "done" and source not in failures:
            segment = next(s for s in run.segments if s.number == number)
            failures[source] = str(run.failure(segment, result.error or "failed"))
        pending[source].discard(number)
        if not pending[source]:
            close(source)

    try:
        for source in [s for s, left in pending.items() if not left]:
            close(source)  # every segment was finished by an earlier run
        factory = worker_factory or VideoWorker
        image_results = run_on_cluster(
            [*images, *segment_jobs], model_bytes, worker_options, ray_address,
            collect, workers=workers, cpus_per_worker=cpus_per_worker,
            worker_factory=factory) if (images or segment_jobs) else []
    finally:
        for _, run, _ in runs.values():
            run.work.close()
    images_done = [r for r in image_results if r.source not in {j.source for j in videos}]
    return [*images_done, *settled, *done]


def _segment_number(result: Result, run: Any) -> int:
    """Which segment a cluster result is about: its target is the segment's file."""
    name = os.path.basename(result.target or "")
    if not (name.startswith("seg-") and name.endswith(".nut")):
        raise LookupError(f"a result for {result.source} names no segment: {result.target}")
    return int(name[4:9])
