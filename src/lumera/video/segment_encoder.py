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

from lumera.utils.stages import END, Stages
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

    Four threads share the work: one decodes and converts to BGR, the
    calling thread upscales, one converts back, one encodes and muxes, with
    short queues between them (see :class:`_Pipeline`).  ``turn`` (a lock) is held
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
        # Slice threads only: frame threads hide a damaged packet's error and
        # flag its concealed picture only now and then.
        stream.codec_context.thread_type = "SLICE"
        time_base = stream.time_base
        if segment.number > 0:
            _seek(container, stream, segment.start)
        with _segment_output(part, settings.codec) as output:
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

            pipeline = _Pipeline(container, stream, segment, convert, turn, cancel)
            pipeline.run(encode, flush)
        count = pipeline.count
        if count != segment.frames:
            last = ("none" if pipeline.last is None
                    else f"the last at {float(pipeline.last * time_base):.3f} s")
            raise SegmentError(f"damaged: decoded {count} frames where {segment.frames} were "
                               f"planned ({last})")
        if len(stamps) != count:
            raise SegmentError(f"the encoder gave {len(stamps)} packets for {count} frames")
        with open(times, "w", encoding="ascii") as file:
            json.dump({"time_base": [time_base.numerator, time_base.denominator],
                       "rotation": pipeline.first_rotation, "packets": stamps}, file)
    return segment_path(folder, segment.number)


def _segment_output(part: str, codec: str) -> Any:
    """The segment's file: NUT, which keeps any time base exactly, or Matroska for a
    codec NUT cannot hold (ProRes); the packets' own times are kept beside it
    (``.times``) either way."""
    import av

    from lumera.video.writer import container_holds

    family = getattr(av.Codec(codec, "w"), "canonical_name", codec)
    output = av.open(part, "w", format="nut")
    if family in container_holds(output):
        return output
    output.close()
    return av.open(part, "w", format="matroska")


def _seek(container: Any, stream: Any, start: int) -> None:
    """Seek so that decoding starts at a keyframe at or before ``start``.

    Demuxers that seek by searching the file for timestamps (MPEG-TS) may land
    on a keyframe past the target; then the seek goes further back, doubling
    the distance, and at worst to the stream's beginning.  The frames before
    the segment are decoded and dropped.
    """
    tick = Fraction(stream.time_base)
    back = max(1, round(Fraction(1) / tick))  # one second first
    begin = stream.start_time or 0
    target = start
    while True:
        container.seek(target, stream=stream, backward=True, any_frame=False)
        first = next((p for p in container.demux(stream) if p.size), None)
        if first is None or first.pts is None or first.pts <= start or target <= begin:
            break
        target = max(begin, start - back)
        back *= 2
    container.seek(target, stream=stream, backward=True, any_frame=False)


def _decode(container: Any, stream: Any, segment: Segment, convert: FrameFilter,
            put: Callable[[tuple[Any, ...]], None]) -> None:
    """The segment's frames in presentation order, converted for the upscaler."""
    import av

    last = None
    frames = container.decode(stream)
    while True:
        try:
            frame = next(frames, None)
        except av.FFmpegError as exc:
            at = ("the segment's start" if last is None
                  else f"{float(last * stream.time_base):.3f} s")
            why = exc.strerror or str(exc).splitlines()[0]
            raise SegmentError(f"damaged: cannot decode after {at}: {why}") from None
        if frame is None:
            break
        pts = frame.pts
        if pts is None:
            raise SegmentError(f"a frame after {last} has no timestamp")
        if pts < segment.start:
            continue
        if pts >= segment.end:
            break
        if last is not None and pts <= last:
            raise SegmentError(f"frame {pts} came after {last}")
        if frame.is_corrupt or frame.decode_error_flags:
            # The decoder concealed damage: the picture is not the stream's.
            raise SegmentError(f"damaged: the frame at {float(pts * frame.time_base):.3f} s "
                               "decodes only in part")
        put((pts, frame.duration or 0, int(frame.rotation or 0), convert.to_input(frame)))
        last = pts


def read_times(path: str) -> dict[str, Any]:
    """What is known of a segment file's packets: ``time_base`` (a Fraction),
    ``rotation`` (of its first frame) and ``packets`` (``[pts, dts, duration]``
    of each)."""
    data = read_record(path)
    return {"time_base": Fraction(*data["time_base"]), "rotation": int(data["rotation"]),
            "packets": data["packets"]}


class _Pipeline:
    """A segment's four stages, each on a thread of its own behind a short queue.

    Decoding (and the conversion to the upscaler's input) feeds the network
    on the calling thread; a third thread converts its results into frames
    of the output's own samples, a fourth encodes and muxes them.  The
    network thus never waits for the conversions or the encoder, and the
    frames the network gave wait in a queue of one (they are the largest
    thing in flight); a result above :data:`_OVERLAP_LIMIT` is converted on
    the network's thread instead, so that no second one is held.

    The threads of a segment, and who sets their count: the network's
    (PyTorch's intra-op pool, ``--threads``, see :mod:`lumera.utils.threads`);
    libx264's 8 (pinned in :data:`lumera.video.resumable.PINNED_THREADS`, since
    its bytes depend on the count), which wait most of a frame when the
    network is the slower stage; the decoder's slice threads (FFmpeg's own
    count; one picture of one slice, H.264's usual, decodes on one of them);
    and the four stage threads here, each working one step of a frame at a
    time.  Two segments run side by side, but ``turn`` lets one network run
    at a time.  The network thread keeps only what the upscaler does around
    its network (on the processor, copying the result into the BGR image):
    the decoder's thread hands it frames already in the network's input form
    where it can (see :func:`_network_ready`), and the conversion back (with
    its check for NaN and infinity, band by band) runs on its own thread.
    ``turn`` (a lock) is held while the network runs the
    segment's frames; ``cancel`` (an event) stops the segment between
    frames.  A failure anywhere stops every stage and is raised here, and the
    encoder is flushed only after the segment's last frame.
    """

    _DEPTH = 4

    def __init__(self, container: Any, stream: Any, segment: Segment, convert: FrameFilter,
                 turn: Any, cancel: Any) -> None:
        self.container, self.stream, self.segment = container, stream, segment
        self.convert, self.turn, self.cancel = convert, turn, cancel
        self.stages = Stages()
        self.decoded = Stages.bounded(self._DEPTH)
        self.upscaled = Stages.bounded(1)
        self.converted = Stages.bounded(self._DEPTH)
        #: Frames decoded, the rotation of the first and the timestamp of the last.
        self.count = 0
        self.first_rotation = 0
        self.last: Any = None

    def run(self, encode: Callable[[tuple[Any, ...]], None], flush: Callable[[], None]) -> None:
        self.stages.run(self._upscale, [
            ("lumera-segment-decode", self._decode),
            ("lumera-segment-convert", self._convert),
            ("lumera-segment-encode", lambda: self._encode(encode, flush)),
        ], self.upscaled)

    def _decode(self) -> None:
        def put(item: tuple[Any, ...]) -> None:
            if self.count == 0:
                self.first_rotation = item[2]
            self.count += 1
            self.last = item[0]
            if not self.stages.put(self.decoded, item):
                raise _Stopped

        try:
            _decode(self.container, self.stream, self.segment, self.convert, put)
        except _Stopped:
            return
        self.stages.put(self.decoded, END)

    def _upscale(self) -> None:
        with self.turn or contextlib.nullcontext():
            for pts, duration, rotation, image in self.stages.items(self.decoded):
                if self.cancel is not None and self.cancel.is_set():
                    raise SegmentCancelled("cancelled")
                out = self.convert.upscale(image, pts)
                del image
                if getattr(out, "nbytes", 0) > _OVERLAP_LIMIT:
                    out = _Converted(self.convert.to_frame(out))
                if not self.stages.put(self.upscaled, (pts, duration, rotation, out)):
                    return
                del out

    def _convert(self) -> None:
        for pts, duration, rotation, image in self.stages.items(self.upscaled):
            frame = image.frame if isinstance(image, _Converted) else self.convert.to_frame(image)
            del image
            if not self.stages.put(self.converted, (pts, duration, rotation, frame)):
                return
        if not self.stages.stop.is_set():
            self.stages.put(self.converted, END)

    def _encode(self, encode: Callable[[tuple[Any, ...]], None],
                flush: Callable[[], None]) -> None:
        for item in self.stages.items(self.converted):
            if self.stages.stop.is_set():
                return
            encode(item)
        if not self.stages.stop.is_set():
            flush()


# A network result larger than this is turned into the output's frame on the
# network's own thread: converted beside the network's next frame it would
# be held twice (a 6000² result in float32 is 432 MB; a 3840×2160 one,
# 100 MB, still overlaps).
_OVERLAP_LIMIT = 128 << 20


@dataclass(frozen=True)
class _Converted:
    """A frame already converted on the network's thread."""

    frame: Any


class _Stopped(Exception):
    """The stages were stopped: the decoder ends."""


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
        # Whether frames go to the engine already as its network's input (see
        # _network_ready); found at the first frame.
        self._prepare: bool | None = None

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
            if self._prepare is None:
                self._prepare = _network_on_processor(self._engine)
            if self._prepare and pixels.ndim == 3 and pixels.shape[2] == 3 \
                    and pixels.size <= _PREPARED_SAMPLES:
                return _network_ready(pixels)
            return cupy.asarray(pixels)

    def upscale(self, image: Any, pts: int) -> Any:
        return self._engine.get(image)

    def to_frame(self, image: Any) -> Any:
        import numpy as np

        from lumera.io.transfer import to_host
        from lumera.video.color import NonFiniteFrame, from_bgr

        out = image if isinstance(image, np.ndarray) else to_host(image)
        del image
        assert self._first is not None
        # Written with the first frame's tags, as a streamed run does.  The
        # conversion checks each band of samples for NaN and infinity as it
        # takes it: no pass of its own over the frame.
        try:
            return from_bgr(out, self._pix_fmt, self._first)
        except NonFiniteFrame:
            raise SegmentError("the upscaler gave a result that is not finite") from None

    def __call__(self, frame: Any) -> Any:
        """All three steps at once."""
        return self.to_frame(self.upscale(self.to_input(frame), frame.pts))


#: The largest frame (in samples) handed over as float32 (see _network_ready):
#: four bytes a sample in the decoder's queue rather than one, so frames up
#: to 1920×1080 only.
_PREPARED_SAMPLES = 1920 * 1080 * 3


def _network_on_processor(engine: Any) -> bool:
    """Whether ``engine`` is an upscaler whose network runs on the processor, with the
    frames in host memory (CuPy's stand-in), that takes a frame as it is (not a face
    model, which resizes its input first)."""
    from lumera.engine.device import is_standin

    upscaler = getattr(engine, "upscaler", None)
    device = getattr(upscaler, "device", None)
    purpose = getattr(upscaler, "purpose", None)
    return getattr(device, "type", None) == "cpu" and isinstance(purpose, str) \
        and purpose != "FaceSR" and is_standin()


def _network_ready(pixels: Any) -> Any:
    """A BGR frame as the network's input already is: float32, in memory in RGB order.

    The upscaler turns a frame into float32 RGB (to_float32 of the channels
    reversed) on the network's thread, before each frame's network call; done
    here, on the decoder's thread, it finds the work done: the same values
    (the same function on the same samples), now a view of BGR order onto
    RGB memory, whose reversal gives the network its input without a copy.
    Only for frames in host memory: on a GPU the work would be queued on the
    decoder's stream, which the network's does not wait for.
    """
    import cupy
    import numpy as np

    from lumera.utils.dtypes import to_float32

    rgb = cupy.asarray(np.ascontiguousarray(pixels[:, :, ::-1]))
    return to_float32(rgb)[:, :, ::-1]


def _device_of(engine: Any) -> int:
    """The CUDA device an engine's upscaler works on (the current one when it names none)."""
    import cupy

    device_id = getattr(getattr(engine, "upscaler", None), "device_id", None)
    return cupy.cuda.Device().id if device_id is None else int(device_id)
