"""A video upscaled in segments that survive a crash: plan, resume, encode, assemble.

:func:`prepare` indexes the input, plans its segments and opens the work
folder beside the output (keeping the segments a matching earlier run
finished); :func:`finish` assembles the output from the segments and removes
the work folder.  :func:`upscale_segmented` runs the whole of it here, one
segment after another; a cluster run gives the segments of
:attr:`SegmentedRun.todo` to its actors instead (each one encodes a segment
with :func:`lumera.video.segment_encoder.encode_segment`) and calls
:func:`finish` when they are done.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

from lumera.video.assemble import assemble
from lumera.video.cuts import StreamIndex, index_video
from lumera.video.manifest import WorkFolder, input_identity, open_work
from lumera.video.segment_encoder import (EncoderSettings, FrameFilter, SegmentCancelled,
                                          SegmentError, count_packets, encode_segment)
from lumera.video.segments import SEGMENT_SECONDS, Segment, plan_segments, time_range

__all__ = ["ATTEMPTS", "SegmentedRun", "VideoFailed", "finish", "prepare",
           "upscale_segmented"]

#: How many times a segment is tried before the video fails.
ATTEMPTS = 2

Say = Callable[[str], None]


class VideoFailed(RuntimeError):
    """The video cannot be finished; the message names the segment's time range."""


@dataclass
class SegmentedRun:
    """One video's segmented run: the plan, the work folder, what is left to do."""

    source: str
    output: str
    index: StreamIndex
    segments: list[Segment]
    settings: EncoderSettings
    work: WorkFolder
    #: Segments still to encode.
    todo: list[Segment] = field(default_factory=list)

    def segment_path(self, segment: Segment) -> str:
        return self.work.segment_path(segment.number)

    def failure(self, segment: Segment, reason: str) -> VideoFailed:
        return VideoFailed(f"segment {segment.number + 1} of {len(self.segments)} "
                           f"({time_range(self.index, segment)}) failed: {reason}")


def prepare(source: str | os.PathLike[str], output: str | os.PathLike[str],
            settings: EncoderSettings, model: dict[str, Any], options: dict[str, Any], *,
            segment_seconds: float = SEGMENT_SECONDS, say: Say | None = None) -> SegmentedRun:
    """Plan ``source``'s segments and open the work folder for ``output``.

    ``model`` identifies the model (see
    :func:`lumera.video.manifest.model_identity`) and ``options`` holds every
    other setting that changes the output (tile, precision, container, ...),
    as JSON data; a change in either, in ``settings`` or in the input starts
    afresh.  ``say`` receives the run's notes, one line each.
    """
    source, output = os.fspath(source), os.fspath(output)
    if os.path.exists(output) and os.path.samefile(source, output):
        raise VideoFailed("the output is the input")
    index = index_video(source)
    segments = plan_segments(index, segment_seconds)
    if say is not None and len(segments) == 1 and len(index.frames) > 1:
        if len(index.cuts) == 1:
            why = ("the video stream has a single keyframe" if not index.open_keyframes
                   else "no keyframe after the first starts a closed GOP")
        else:
            why = "the video is shorter than two segments"
        if index.seconds(index.end) > 2 * segment_seconds:
            say(f"one segment: {why}, so an interrupted run starts over")
    manifest = {
        "input": input_identity(source),
        "model": model,
        "options": {**options, "encoder": settings.as_dict(),
                    "segment_seconds": segment_seconds},
        "segments": [segment.as_dict() for segment in segments],
    }
    work = open_work(output, manifest, say)
    try:
        finished = work.finished()
        todo = []
        for segment in segments:
            if segment.number in finished:
                path = work.segment_path(segment.number)
                if _unchanged(path, segment, index, len(segments), say) \
                        and _whole(path, segment, index):
                    continue
                work.discard(segment.number)
            todo.append(segment)
    except BaseException:
        work.close()
        raise
    return SegmentedRun(source=source, output=output, index=index, segments=segments,
                        settings=settings, work=work, todo=todo)


def _unchanged(path: str, segment: Segment, index: StreamIndex, count: int,
               say: Say | None) -> bool:
    """Whether a finished segment's file is the one recorded when it went into place."""
    from lumera.video.manifest import changed_since_finished, times_limit

    try:
        changed = changed_since_finished(path, times_limit(segment.frames))
    except (OSError, ValueError):
        return False  # no usable record: done again
    if changed and say is not None:
        say(f"segment {segment.number + 1} of {count} ({time_range(index, segment)}) is done "
            "again: its file changed since it was finished")
    return not changed


def _whole(path: str, segment: Segment, index: StreamIndex) -> bool:
    """Whether a finished segment's files hold the segment (else it is done again)."""
    from lumera.video.segment_encoder import read_times

    try:
        times = read_times(path)
        stamps = sorted(int(packet[0]) for packet in times["packets"])
    except (OSError, ValueError, KeyError, TypeError, IndexError):
        return False
    first = index.frames.index(segment.start)
    return (times["time_base"] == index.time_base
            and stamps == list(index.frames[first:first + segment.frames])
            and count_packets(path) == segment.frames)


def finish(run: SegmentedRun, *, container: str | None = None, say: Say | None = None) -> None:
    """Assemble the output from the finished segments; remove the work folder."""
    missing = [s for s in run.segments if not os.path.exists(run.segment_path(s))]
    if missing:
        raise run.failure(missing[0], "its file is missing")
    assemble(run.source, [run.segment_path(s) for s in run.segments], run.output, run.index,
             container=container, say=say)
    run.work.remove()


def upscale_segmented(source: str | os.PathLike[str], output: str | os.PathLike[str],
                      settings: EncoderSettings, make_filter: Callable[[Any], FrameFilter],
                      model: dict[str, Any], options: dict[str, Any], *,
                      segment_seconds: float = SEGMENT_SECONDS, container: str | None = None,
                      say: Say | None = None,
                      on_segment: Callable[[Segment], None] | None = None,
                      progress: Callable[[int, int], None] | None = None) -> None:
    """Upscale ``source`` into ``output`` segment by segment, resuming an earlier run.

    ``make_filter(stream)`` gives the frame filter for the input's video
    stream (see :class:`lumera.video.segment_encoder.UpscaleFilter`).
    ``on_segment`` is called after each segment is finished, ``progress``
    with the frames finished (kept ones included) and the total.  Raises
    :class:`VideoFailed` when a segment fails :data:`ATTEMPTS` times; the
    finished segments stay for the next run.
    """
    import av

    run = prepare(source, output, settings, model, options, segment_seconds=segment_seconds,
                  say=say)
    try:
        with av.open(run.source) as probe:
            stream: Any = probe.streams[run.index.stream]
            convert = make_filter(stream)
            rate = stream.average_rate
        total = len(run.index.frames)
        tally = _Tally(total - sum(segment.frames for segment in run.todo), total, progress)
        tally.report()
        for segment in _side_by_side(run, convert, rate, tally):
            tally.finished(segment)
            if on_segment is not None:
                on_segment(segment)
        finish(run, container=container, say=say)
    finally:
        run.work.close()


class _Tally:
    """Frames done for the progress callback, as they are upscaled.

    Segments run side by side, and one that fails is done again from its
    start: each segment's frames are counted on their own, reset when it
    starts again, and replaced by its frame count once it is finished.
    """

    def __init__(self, kept: int, total: int,
                 progress: Callable[[int, int], None] | None) -> None:
        import threading

        self.kept, self.total, self.progress = kept, total, progress
        self.running: dict[int, int] = {}
        self.lock = threading.Lock()

    def report(self) -> None:
        if self.progress is not None:
            with self.lock:
                done = min(self.total, self.kept + sum(self.running.values()))
            self.progress(done, self.total)

    def counted(self, convert: FrameFilter, segment: Segment) -> FrameFilter:
        return _Counted(convert, segment, self)

    def frame(self, segment: Segment) -> None:
        with self.lock:
            self.running[segment.number] = min(segment.frames,
                                               self.running.get(segment.number, 0) + 1)
        self.report()

    def restart(self, segment: Segment) -> None:
        with self.lock:
            self.running[segment.number] = 0

    def finished(self, segment: Segment) -> None:
        with self.lock:
            self.running.pop(segment.number, None)
            self.kept += segment.frames
        self.report()


class _Counted:
    """A frame filter that tells a :class:`_Tally` of each frame it upscales."""

    def __init__(self, inner: FrameFilter, segment: Segment, tally: _Tally) -> None:
        self.inner, self.segment, self.tally = inner, segment, tally

    def to_input(self, frame: Any) -> Any:
        return self.inner.to_input(frame)

    def upscale(self, image: Any, pts: int) -> Any:
        out = self.inner.upscale(image, pts)
        self.tally.frame(self.segment)
        return out

    def to_frame(self, image: Any) -> Any:
        return self.inner.to_frame(image)

    def restart(self) -> None:
        self.tally.restart(self.segment)


def _side_by_side(run: SegmentedRun, convert: FrameFilter, rate: Any,
                  tally: _Tally | None = None) -> Iterator[Segment]:
    """Encode the segments still to do, two at a time, taking turns with the network.

    While one segment's encoder finishes its last frames (an encoder holds
    back a few dozen frames, all of them in a short segment), the next is
    already being upscaled.  Yields each segment, in order, once its file is
    in place.
    """
    import threading
    from concurrent.futures import ThreadPoolExecutor

    turn, cancel = threading.Lock(), threading.Event()
    pool = ThreadPoolExecutor(max_workers=2, thread_name_prefix="lumera-segments")
    try:
        futures = [(segment, pool.submit(
            run_segment, run, segment,
            convert if tally is None else tally.counted(convert, segment), rate,
            turn=turn, cancel=cancel)) for segment in run.todo]
        for segment, future in futures:
            future.result()
            yield segment
    finally:
        cancel.set()
        pool.shutdown(wait=True, cancel_futures=True)


def run_segment(run: SegmentedRun, segment: Segment, convert: FrameFilter,
                rate: Any = None, *, turn: Any = None, cancel: Any = None) -> str:
    """Encode one segment, trying again once; a lasting failure fails the video."""
    import av

    reason = ""
    for _ in range(ATTEMPTS):
        if cancel is not None and cancel.is_set():
            raise SegmentCancelled("cancelled")
        restart = getattr(convert, "restart", None)
        if restart is not None:
            restart()
        try:
            return encode_segment(run.source, run.index.stream, segment, run.work.path,
                                  run.settings, convert, rate, turn=turn, cancel=cancel)
        except (SegmentError, av.FFmpegError, OSError, ValueError, RuntimeError) as exc:
            text = str(exc).strip().splitlines()
            reason = text[0] if text else type(exc).__name__
    raise run.failure(segment, reason)
