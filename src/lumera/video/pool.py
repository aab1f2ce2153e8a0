"""Videos on a pool of workers: split into segment units, finished when the last is in.

The driver plans each video (index, segments, work folder beside the output,
finished segments of an earlier run kept: see :mod:`lumera.video.segmented`)
and turns every segment still to do into a :class:`SegmentJob`, a unit that
runs itself on any worker's model (:meth:`SegmentJob.run_on`): it decodes its
segment from the shared input after a seek to its keyframe, upscales it and
encodes it into the shared work folder. :class:`SegmentedVideos` collects the
units' results; when the last segment of a video is in, it assembles the
output.

A segment whose worker dies is tried again on another one, like an image; a
segment that keeps failing fails its video, named with its time range, and
the segments finished so far stay for the next run.
"""

from __future__ import annotations

import dataclasses
import os
import time
from collections.abc import Callable
from fractions import Fraction
from typing import Any

from lumera.engine.worker import one_line
from lumera.units import Job, Result

__all__ = ["SegmentJob", "SegmentedVideos"]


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

    def run_on(self, model: Any) -> Result:
        """Decode, upscale with ``model``'s engine and encode this segment (tried again
        on a failure); a problem comes back in the Result, never raised."""
        from lumera.video.segmented import ATTEMPTS

        start = time.perf_counter()
        reason = ""
        for _ in range(ATTEMPTS):
            try:
                path = _encode(self, model.engine)
            except Exception as exc:  # reported in the result, the actor goes on
                reason = one_line(exc)
                continue
            return Result(self.source, path, "done", time.perf_counter() - start)
        return Result(self.source, self.target, "failed", time.perf_counter() - start, reason)


class SegmentedVideos:
    """The video jobs of a run as segment units, and their finishing.

    ``video`` holds the encoder choices (:class:`lumera.video.kind.VideoOptions`),
    ``model_bytes`` the checkpoint the segments are upscaled with (its identity
    goes into each work folder's manifest), ``worker_options`` the workers'
    tile and precision, ``scale`` the model's. Each video's Result goes to
    ``on_result`` once it is assembled (or has failed), and so does every
    result of another kind's unit given to :meth:`collect`.
    """

    def __init__(self, video: Any, model_bytes: bytes, worker_options: dict[str, Any], *,
                 scale: int, overwrite: bool, on_result: Callable[[Result], None],
                 on_note: Callable[[Job, str], None] | None = None,
                 segment_seconds: float | None = None) -> None:
        self.choices = video
        self.scale = scale
        self.overwrite = overwrite
        self.on_result = on_result
        self.on_note = on_note
        self.seconds = segment_seconds
        self.model_bytes = model_bytes
        self._identity: dict[str, Any] | None = None
        self.settings_of = {"tile": worker_options.get("tile", "auto"),
                            "precision": worker_options.get("precision", "auto"),
                            "container": None}
        self.runs: dict[str, tuple[Job, Any, float]] = {}
        self.pending: dict[str, set[int]] = {}
        self.failures: dict[str, str] = {}
        #: The videos' results, in the order they were settled.
        self.results: list[Result] = []

    def _note(self, job: Job) -> Callable[[str], None] | None:
        on_note = self.on_note
        return None if on_note is None else (lambda line: on_note(job, line))

    def units(self, job: Job) -> list[SegmentJob]:
        """The segments of ``job`` still to do (a video that cannot be planned is settled)."""
        from lumera.video.manifest import model_identity
        from lumera.video.probe import open_input, video_stream
        from lumera.video.resumable import encoder_settings
        from lumera.video.segmented import prepare
        from lumera.video.segments import SEGMENT_SECONDS

        if self._identity is None:
            self._identity = model_identity(self.model_bytes)
        choices = self.choices
        say = self._note(job)
        began = time.perf_counter()
        try:
            if os.path.exists(job.target) and not self.overwrite:
                raise FileExistsError(f"{job.target} exists")
            with open_input(job.source) as probe:
                stream = video_stream(probe)
                if stream is None:
                    raise ValueError("no video stream")
                settings = encoder_settings(
                    stream, self.scale, codec=getattr(choices, "codec", None),
                    crf=getattr(choices, "crf", None), preset=getattr(choices, "preset", None),
                    options=dict(getattr(choices, "encoder_options", ()) or ()),
                    output=job.target, note=say)
                rate = stream.average_rate
            folder = os.path.dirname(os.path.abspath(job.target))
            os.makedirs(folder, exist_ok=True)
            run = prepare(job.source, job.target, settings, self._identity, self.settings_of,
                          segment_seconds=self.seconds or SEGMENT_SECONDS, say=say)
        except Exception as exc:
            self._settle(Result(job.source, job.target, "failed", time.perf_counter() - began,
                                one_line(exc)))
            return []
        self.runs[job.source] = (job, run, began)
        self.pending[job.source] = {segment.number for segment in run.todo}
        return [SegmentJob(source=job.source, target=run.segment_path(segment), video=True,
                           segment=segment.as_dict(), stream=run.index.stream,
                           settings=run.settings.as_dict(),
                           rate=(rate.numerator, rate.denominator) if rate else None)
                for segment in run.todo]

    def finish_done(self) -> None:
        """Assemble the videos whose every segment an earlier run finished."""
        for source in [s for s, left in self.pending.items() if not left]:
            self._finish(source)

    def collect(self, result: Result) -> None:
        """A unit's result: a segment's counts towards its video, which is finished once
        its last segment is in; any other (an image's) goes on to ``on_result``."""
        source = result.source
        if source not in self.runs:
            self.on_result(result)
            return
        _, run, _ = self.runs[source]
        number = _segment_number(result, run)
        if result.status != "done" and source not in self.failures:
            segment = next(s for s in run.segments if s.number == number)
            self.failures[source] = str(run.failure(segment, result.error or "failed"))
        self.pending[source].discard(number)
        if not self.pending[source]:
            self._finish(source)

    def close(self) -> None:
        """Release the work folders of the videos left unfinished."""
        for _, run, _ in self.runs.values():
            run.work.close()

    def _finish(self, source: str) -> None:
        from lumera.video.segmented import finish

        job, run, began = self.runs.pop(source)
        try:
            if source in self.failures:
                raise RuntimeError(self.failures[source])
            finish(run, say=self._note(job))
            result = Result(job.source, job.target, "done", time.perf_counter() - began)
        except Exception as exc:
            result = Result(job.source, job.target, "failed", time.perf_counter() - began,
                            one_line(exc))
        finally:
            run.work.close()
        self._settle(result)

    def _settle(self, result: Result) -> None:
        self.results.append(result)
        self.on_result(result)


def _encode(job: SegmentJob, engine: Any) -> str:
    from lumera.video.probe import open_input
    from lumera.video.segment_encoder import EncoderSettings, UpscaleFilter, encode_segment
    from lumera.video.segments import Segment

    settings = EncoderSettings(**job.settings)
    with open_input(job.source) as probe:
        convert = UpscaleFilter(engine, settings.pix_fmt, probe.streams[job.stream])
    from lumera.video.upscale import same_size

    rate = Fraction(*job.rate) if job.rate else None
    with same_size(engine):
        return encode_segment(job.source, job.stream, Segment.from_dict(job.segment),
                              os.path.dirname(job.target), settings, convert, rate)


def _segment_number(result: Result, run: Any) -> int:
    """Which segment a cluster result is about: its target is the segment's file."""
    name = os.path.basename(result.target or "")
    if not (name.startswith("seg-") and name.endswith(".nut")):
        raise LookupError(f"a result for {result.source} names no segment: {result.target}")
    return int(name[4:9])
