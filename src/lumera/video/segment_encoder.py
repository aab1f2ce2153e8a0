"""Upscaling one segment: decode it after a seek to its cut point, encode it on its own.

Each segment gets a fresh encoder that starts on a keyframe and is flushed at
the segment's end, so its packets (B-frames and the encoder's delay included)
hold exactly the segment's frames; the frames keep the input's timestamps in
the input's time base, so segments follow each other without a gap.  The
segment is written into a NUT file, which keeps any time base exactly, and
renamed into place once complete.

Every segment is given the same frames and settings whichever run encodes
it, so it comes out in the same bytes: with FFV1, and with libx264 kept off
its AVX-512 routines (see :mod:`lumera.video.x264`), whose bytes otherwise
depend on the memory the encoder was given.
"""

from __future__ import annotations

import contextlib
import json
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Protocol

from lumera.video.manifest import read_record, segment_path, writing_segment
from lumera.video.segments import Segment
from lumera.video.x264 import repeatable_options

__all__ = ["EncoderSettings", "FrameFilter", "SegmentError", "UpscaleFilter",
           "count_packets", "encode_segment", "read_times"]

class FrameFilter(Protocol):
    """A decoded frame to the frame to encode, in three steps (one per thread)."""

    def to_input(self, frame: Any) -> Any:
        """The upscaler's input for a decoded frame."""

    def upscale(self, image: Any, pts: int) -> Any:
        """The upscaled image of the frame at ``pts``."""

    def to_frame(self, image: Any) -> Any:
        """The frame to encode from an upscaled image."""


class SegmentError(RuntimeError):
    """A segment could not be decoded or encoded as planned."""


class SegmentCancelled(Exception):
    """The run stopped the segment (another one failed, or Ctrl-C)."""


@dataclass(frozen=True)
class EncoderSettings:
    """What the segments are encoded with: the same for every segment of a video."""

    codec: str
    pix_fmt: str
    width: int
    height: int
    options: dict[str, str] = field(default_factory=dict)

    def as_dict(self) -> dict[str, Any]:
        return {"codec": self.codec, "pix_fmt": self.pix_fmt, "width": self.width,
                "height": self.height, "options": dict(sorted(self.options.items()))}


def encode_segment(source: str | os.PathLike[str], stream_index: int, segment: Segment,
                   folder: str, settings: EncoderSettings, convert: FrameFilter,
                   rate: Fraction | None = None, *, turn: Any = None,
                   cancel: Any = None) -> str:
    """Decode ``segment`` of the video stream, convert each frame, encode it into ``folder``.

    Three threads share the work, as in a streamed run: one decodes and
    converts to BGR, the calling thread upscales, one converts back, encodes
    and muxes, with short queues between them.  ``turn`` (a lock) is held
    while this segment's frames are upscaled, so that segments run side by
    side take turns with the network while one is still encoding its last
    frames; ``cancel`` (an event) stops the segment between frames.  Returns
    the finished segment's path.  Raises :class:`SegmentError` when the
    frames decoded are not the ones planned (a damaged stream).
    """
    import av

    stamps: list[list[int]] = []
    with writing_segment(folder, segment.number) as (part, times), \
            av.open(os.fspath(source)) as container:
        stream: Any = container.streams[stream_index]
        stream.codec_context.thread_type = "AUTO"
        time_base = stream.time_base
        if segment.number > 0:
            # Lands on the cut point's keyframe (or one before it: the frames
            # before the segment are decoded and dropped).
            container.seek(segment.start, stream=stream, backward=True, any_frame=False)
        with av.open(part, "w", format="nut") as output:
            rate = rate or stream.average_rate or None
            out: Any = output.add_stream(settings.codec, rate=rate)
            context = out.codec_context
            if rate:
                context.framerate = rate
            context.width, context.height = settings.width, settings.height
            context.pix_fmt = settings.pix_fmt
            context.time_base = time_base
            out.time_base = time_base
            _tag_colour(context, stream.codec_context)
            context.options = repeatable_options(settings.codec, settings.options)

            def encode(item: tuple[Any, ...]) -> None:
                pts, duration, _, frame = item
                frame.pts = pts
                frame.time_base = time_base
                if duration:
                    frame.duration = duration
                for packet in out.encode(frame):
                    _mux(output, packet, stamps, time_base)

            def flush() -> None:
                for packet in out.encode(None):
                    _mux(output, packet, stamps, time_base)

            decoder = _Stage(produce=lambda put: _decode(container, stream, segment, convert,
                                                         put))
            encoder = _Stage(consume=encode, finish=flush)
            with decoder, encoder, (turn or contextlib.nullcontext()):
                for pts, duration, rotation, image in decoder:
                    if cancel is not None and cancel.is_set():
                        raise SegmentCancelled("cancelled")
                    # Converted here, so that the encoder's queue holds frames
                    # in the output's own samples, not the network's floats.
                    encoder.put((pts, duration, rotation,
                                 convert.to_frame(convert.upscale(image, pts))))
                    del image
        count = decoder.count
        if count != segment.frames:
            raise SegmentError(f"decoded {count} frames where {segment.frames} were planned")
        if len(stamps) != count:
            raise SegmentError(f"the encoder gave {len(stamps)} packets for {count} frames")
        with open(times, "w", encoding="ascii") as file:
            json.dump({"time_base": [time_base.numerator, time_base.denominator],
                       "rotation": decoder.first_rotation, "packets": stamps}, file)
    return segment_path(folder, segment.number)


def _decode(container: Any, stream: Any, segment: Segment, convert: FrameFilter,
            put: Callable[[tuple[Any, ...]], None]) -> None:
    """The segment's frames in presentation order, converted for the upscaler."""
    last = None
    for frame in container.decode(stream):
        pts = frame.pts
        if pts is None:
            raise SegmentError(f"a frame after {last} has no timestamp")
        if pts < segment.start:
            continue
        if pts >= segment.end:
            break
        if last is not None and pts <= last:
            raise SegmentError(f"frame {pts} came after {last}")
        put((pts, frame.duration or 0, int(frame.rotation or 0), convert.to_input(frame)))
        last = pts


def read_times(path: str) -> dict[str, Any]:
    """What is known of a segment file's packets: ``time_base`` (a Fraction),
    ``rotation`` (of its first frame) and ``packets`` (``[pts, dts, duration]``
    of each)."""
    data = read_record(path)
    return {"time_base": Fraction(*data["time_base"]), "rotation": int(data["rotation"]),
            "packets": data["packets"]}


class _Stage:
    """One thread of a segment's pipeline, behind a short queue.

    A producing stage runs ``produce(put)`` in its thread and is iterated
    over; a consuming stage is given items with :meth:`put`, runs
    ``consume`` on each in its thread and ``finish`` after the last.  A
    failure in the thread is raised in the calling one; a failure in the
    calling one stops the thread (and skips ``finish``).

    The encoder runs on a thread of its own, so that it never waits for the
    network.
    """

    _DEPTH = 4

    def __init__(self, *, produce: Callable[[Callable[[Any], None]], None] | None = None,
                 consume: Callable[[Any], None] | None = None,
                 finish: Callable[[], None] | None = None) -> None:
        import queue
        import threading

        self._produce, self._consume, self._finish = produce, consume, finish
        self._queue: queue.Queue[Any] = queue.Queue(self._DEPTH)
        self._stop = threading.Event()
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="lumera-segment", daemon=True)
        self.count = 0
        self.first_rotation = 0

    def __enter__(self) -> _Stage:
        self._thread.start()
        return self

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is not None:
            self._stop.set()
        if self._consume is not None:
            self._offer(_STOP)
        while self._thread.is_alive():
            self._thread.join(0.05)
            if self._produce is not None:
                self._drain()
        if kind is None and self._error is not None:
            raise self._error

    # A producing stage.

    def __iter__(self) -> Any:
        while True:
            item = self._queue.get()
            if item is _STOP:
                if self._error is not None:
                    raise self._error
                return
            yield item

    def _emit(self, item: Any) -> None:
        if self.count == 0:
            self.first_rotation = item[2]
        self.count += 1
        self._offer(item)

    # A consuming stage.

    def put(self, item: Any) -> None:
        if self._error is not None:
            raise self._error
        self._offer(item)
        if self._error is not None:
            raise self._error

    # Both.

    def _offer(self, item: Any) -> None:
        import queue

        while True:
            if self._stop.is_set() and item is not _STOP:
                raise _Stopped
            try:
                self._queue.put(item, timeout=0.05)
                return
            except queue.Full:
                if not self._thread.is_alive() and self._consume is not None:
                    return

    def _drain(self) -> None:
        import queue

        with contextlib.suppress(queue.Empty):
            while True:
                self._queue.get_nowait()

    def _run(self) -> None:
        try:
            if self._produce is not None:
                self._produce(self._emit)
                return
            while True:
                item = self._queue.get()
                if item is _STOP:
                    if self._finish is not None and not self._stop.is_set():
                        self._finish()
                    return
                if not self._stop.is_set():
                    assert self._consume is not None
                    self._consume(item)
        except _Stopped:
            pass
        except BaseException as exc:  # handed to the calling thread
            self._error = exc
            self._stop.set()
        finally:
            if self._produce is not None:
                self._end_production()

    def _end_production(self) -> None:
        import queue

        while True:
            try:
                self._queue.put(_STOP, timeout=0.05)
                return
            except queue.Full:
                if self._stop.is_set():
                    self._drain()


class _Stopped(Exception):
    """The calling thread gave up: the stage ends."""


_STOP = object()


def _mux(output: Any, packet: Any, stamps: list[list[int]], time_base: Any) -> None:
    if packet.size == 0:
        return
    if packet.time_base != time_base:
        raise SegmentError(f"the encoder's packets are in {packet.time_base}, not {time_base}")
    stamps.append([packet.pts, packet.dts, packet.duration])
    output.mux(packet)


def count_packets(path: str | os.PathLike[str]) -> int | None:
    """The video packets of a finished segment file, or None when it cannot be read."""
    import av

    try:
        with av.open(os.fspath(path)) as container:
            stream = container.streams.video[0]
            return sum(1 for packet in container.demux(stream) if packet.size)
    except (av.FFmpegError, OSError, IndexError):
        return None


def _tag_colour(context: Any, source: Any) -> None:
    """The output carries the input's colour description."""
    for name in ("colorspace", "color_range", "color_primaries", "color_trc"):
        value = getattr(source, name, None)
        if value:
            setattr(context, name, value)


class UpscaleFilter:
    """Frames through an upscaler, with the conversions of a streamed run.

    Each decoded frame becomes BGR with its stream's own matrix and range
    (see :mod:`lumera.video.color`), goes through ``engine.get`` (uint8, or
    uint16 for deeper streams, in; float32 BGR in [0, 1] at the model's scale
    out) and comes back in ``pix_fmt`` with the same tags, exactly as
    :func:`lumera.video.upscale_video` converts it.
    """

    def __init__(self, engine: Any, pix_fmt: str, source: Any) -> None:
        self._engine = engine
        self._pix_fmt = pix_fmt
        self._context = source.codec_context
        self._tags: dict[tuple[int, ...], Any] = {}
        self._first: Any = None

    def _tags_of(self, frame: Any) -> Any:
        from lumera.video.color import ColourTags

        key = (frame.colorspace, frame.color_range, frame.color_primaries, frame.color_trc)
        tags = self._tags.get(key)
        if tags is None:
            # A frame without tags takes the stream's.
            matrix = key[0] if key[0] != 2 else self._context.colorspace
            range_ = key[1] if key[1] != 0 else self._context.color_range
            tags = ColourTags.settle(matrix, range_, key[2], key[3], width=frame.width,
                                     height=frame.height, pix_fmt=frame.format.name)
            self._tags[key] = tags
        return tags

    def to_input(self, frame: Any) -> Any:
        import cupy

        from lumera.video.color import to_bgr

        tags = self._tags_of(frame)
        if self._first is None:
            self._first = tags
        pixels = to_bgr(frame, tags)
        # Uploaded to the engine's device, where its work on the frame runs.
        with cupy.cuda.Device(_device_of(self._engine)):
            return cupy.asarray(pixels)

    def upscale(self, image: Any, pts: int) -> Any:
        return self._engine.get(image)

    def to_frame(self, image: Any) -> Any:
        import numpy as np

        from lumera.io.transfer import to_host
        from lumera.video.color import from_bgr

        out = image if isinstance(image, np.ndarray) else to_host(image)
        del image
        for first in range(0, out.shape[0], 256):  # a band at a time: no frame-sized mask
            if not np.isfinite(out[first:first + 256]).all():
                raise SegmentError("the upscaler gave a result that is not finite")
        assert self._first is not None
        # Written with the first frame's tags, as a streamed run does.
        return from_bgr(out, self._pix_fmt, self._first)

    def __call__(self, frame: Any) -> Any:
        """All three steps at once."""
        return self.to_frame(self.upscale(self.to_input(frame), frame.pts))


def _device_of(engine: Any) -> int:
    """The CUDA device an engine's upscaler works on (the current one when it names none)."""
    import cupy

    device_id = getattr(getattr(engine, "upscaler", None), "device_id", None)
    return cupy.cuda.Device().id if device_id is None else int(device_id)
