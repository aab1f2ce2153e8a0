"""Reading a video's frames as BGR images on the device, with their timestamps."""

from __future__ import annotations

import os
from collections.abc import Iterator
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

import numpy as np

from lumera.video.color import ColourTags, has_alpha, to_bgr
from lumera.video.probe import (VideoError, VideoInfo, coverage_gap, describe, open_input,
                                side_alpha_decoder, video_stream)

__all__ = ["Frame", "VideoReader", "keyframes"]


@dataclass
class Frame:
    """One decoded picture.

    ``image`` is H×W×3 BGR (uint8, or uint16 at the 16-bit scale for deeper
    streams; H×W×4 BGRA from a reader asked for alpha), a CuPy array unless
    the reader was asked for host arrays;
    ``pts`` and ``duration`` count ``time_base`` units of the input stream.
    """

    image: Any
    pts: int
    duration: int
    time_base: Fraction
    index: int
    key: bool
    rotation: int
    tags: ColourTags

    @property
    def time(self) -> float:
        """Presentation time in seconds."""
        return float(self.pts * self.time_base)


class VideoReader:
    """Decode the video stream of ``path`` frame by frame, in presentation order.

    ``start`` and ``end`` (timestamps in the stream's time base) restrict the
    frames to ``start <= pts < end``; the reader seeks to the keyframe at or
    before ``start`` and decodes from there, so a range read gives exactly the
    frames a whole read gives for it. With ``passthrough`` the packets of every
    other stream are yielded too (as ``av.Packet``, in file order, between
    the frames), for a writer to copy; ``device`` None leaves images in host
    memory (NumPy), else they are uploaded with CuPy (``"cuda:N"``, or
    ``"cpu"``/``"cuda"`` for the current device). With ``alpha``, a stream
    whose pixel format has an alpha plane gives BGRA images (alpha at the
    colour's scale); other streams give BGR whatever it says.

    Decoding problems raise :class:`VideoError` naming the time and frame;
    a whole read also fails, after its last frame, when a packet gave no
    picture or when the frames end more than a frame before the duration
    the container states (a file cut short).  Packets before the stream's
    first keyframe (a capture that starts mid-GOP) cannot be decoded and are
    left out, counted in :attr:`dropped`.
    """

    def __init__(self, path: str | os.PathLike[str], *, start: int | None = None,
                 end: int | None = None, passthrough: bool = False,
                 device: str | None = "cuda", threads: int = 0, alpha: bool = False) -> None:
        self.path = os.fsdecode(os.fspath(path))
        if passthrough and (start is not None or end is not None):
            raise ValueError("passthrough copies whole streams; it cannot take a range")
        self.container = open_input(self.path)
        try:
            self.info: VideoInfo = describe(self.container, self.path)
            self.stream = video_stream(self.container)
            # Slice threads only: frame threads hide a damaged packet's error and
            # flag its concealed picture only now and then.
            self.stream.codec_context.thread_type = "SLICE"
            if threads:
                self.stream.codec_context.thread_count = threads
        except BaseException:
            self.container.close()
            raise
        self.start, self.end = start, end
        # VP8/VP9 alpha travels beside the picture; FFmpeg's own decoders leave
        # it out, libvpx's read it.
        self._decoder: Any = None
        in_picture = has_alpha(self.info.pix_fmt)
        if alpha and not in_picture:
            self._decoder = _alpha_decoder(self.stream)
        #: Whether images come with their alpha (BGRA).
        self.alpha = alpha and (in_picture or self._decoder is not None)
        #: The pixel format pictures decode to (with alpha when it is read).
        self.pix_fmt = self.info.pix_fmt
        if self._decoder is not None:
            self.pix_fmt = self.pix_fmt.replace("yuv", "yuva", 1)
        self.passthrough = passthrough
        self.device = device
        self.frames_read = 0
        #: Frames before the stream's first keyframe that could not be decoded and
        #: were left out, as players leave them out (known once the read is over).
        self.dropped = 0
        self._tags: dict[tuple[int, int, int, int, str], ColourTags] = {}

    # A context manager, like the container it wraps.
    def __enter__(self) -> VideoReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self.container.close()

    def tags_of(self, frame: Any) -> ColourTags:
        """The settled colour tags of a decoded ``av.VideoFrame``."""
        key = (frame.colorspace, frame.color_range, frame.color_primaries, frame.color_trc,
               frame.format.name)
        tags = self._tags.get(key)
        if tags is None:
            ctx = self.stream.codec_context
            # A frame without tags takes the stream's (some decoders tag only one of them).
            matrix = key[0] if key[0] != 2 else ctx.colorspace
            range_ = key[1] if key[1] != 0 else ctx.color_range
            try:
                tags = ColourTags.settle(matrix, range_, key[2], key[3], width=frame.width,
                                         height=frame.height, pix_fmt=key[4])
            except ValueError as exc:
                raise VideoError(str(exc)) from None
            self._tags[key] = tags
        return tags

    def __iter__(self) -> Iterator[Any]:
        import av

        stream = self.stream
        whole = self.start is None and self.end is None
        if self.start is not None:
            self.container.seek(self.start, stream=stream, backward=True, any_frame=False)
        streams = list(self.container.streams) if self.passthrough else [stream]
        last_pts: int | None = None
        last_duration = 0
        # Packets given to the decoder, and those before the first keyframe
        # (which a decoder cannot show: it has nothing to predict them from).
        fed = leading = 0
        keyed = False
        try:
            for packet in self.container.demux(streams):
                if packet.stream is not stream:
                    if packet.dts is not None:
                        yield packet
                    continue
                if packet.size:
                    fed += 1
                    keyed = keyed or bool(packet.is_keyframe)
                    if not keyed:
                        leading += 1
                decoder = self._decoder
                for raw in packet.decode() if decoder is None else decoder.decode(packet):
                    pts = raw.pts if raw.pts is not None else raw.best_effort_timestamp
                    if pts is None:
                        pts = (last_pts + last_duration) if last_pts is not None else 0
                    if last_pts is not None and pts <= last_pts:
                        raise VideoError(f"frame timestamps go backwards at "
                                         f"{self._at(pts)}; the file may be damaged")
                    if self.start is not None and pts < self.start:
                        continue
                    if self.end is not None and pts >= self.end:
                        return
                    if raw.is_corrupt or raw.decode_error_flags:
                        if last_pts is None and not raw.key_frame and leading:
                            # Concealed from nothing, before the first keyframe.
                            self.dropped += 1
                            continue
                        if last_pts is not None:
                            # Damage after the first whole picture: concealed, not decoded.
                            raise VideoError(f"damaged: the frame after {self._at(last_pts)} "
                                             "decodes only in part")
                    duration = int(raw.duration or 0) or self._nominal_duration()
                    last_pts, last_duration = pts, duration
                    yield self._frame(raw, pts, duration)
        except av.FFmpegError as exc:
            why = exc.strerror or str(exc).splitlines()[0]
            raise VideoError(f"damaged: cannot decode after {self._at(last_pts)}: "
                             f"{why}") from None
        if whole:
            self._check_complete(last_pts, last_duration, fed, leading)

    def _frame(self, raw: Any, pts: int, duration: int) -> Frame:
        tags = self.tags_of(raw)
        host = to_bgr(raw, tags, alpha=self.alpha)
        image = host if self.device is None else _upload(host, self.device)
        frame = Frame(image=image, pts=pts, duration=duration, time_base=self.info.time_base,
                      index=self.frames_read, key=bool(raw.key_frame),
                      rotation=int(raw.rotation or 0), tags=tags)
        self.frames_read += 1
        return frame

    def _nominal_duration(self) -> int:
        rate = self.info.average_rate
        if not rate:
            return 0
        return max(1, round(1 / (rate * self.info.time_base)))

    def _at(self, pts: int | None) -> str:
        if pts is None:
            return "the start (no frame decoded)"
        return f"{float(pts * self.info.time_base):.3f} s (frame {self.frames_read})"

    def _check_complete(self, last_pts: int | None, last_duration: int, fed: int,
                        leading: int) -> None:
        if last_pts is None:
            raise VideoError("the video stream holds no frame that decodes")
        # Every packet is a picture: one that gave none was lost in the decoder
        # (a frame-threaded decoder drops a damaged packet without a word).
        missing = fed - self.frames_read
        if missing > leading or self.frames_read > fed:
            raise VideoError(f"damaged: {self.frames_read} of the {fed} frames of the video "
                             f"stream decode (the last at {self._at(last_pts)})")
        self.dropped = max(self.dropped, missing)
        end = float((last_pts + last_duration) * self.info.time_base)
        gap = coverage_gap(self.container, self.stream, end, self.frames_read,
                           self.info.average_rate)
        if gap is not None:
            raise VideoError(f"{gap}; nothing written")


def _alpha_decoder(stream: Any) -> Any:
    """libvpx's decoder for a VP8/VP9 stream that carries alpha, else None."""
    import av

    name = side_alpha_decoder(stream)
    if name is None:
        return None
    try:
        decoder = av.CodecContext.create(name, "r")
    except (av.FFmpegError, ValueError, KeyError):
        return None
    decoder.thread_type = "SLICE"
    return decoder


def _upload(host: np.ndarray, device: str) -> Any:
    import cupy

    if device.startswith("cuda:"):
        with cupy.cuda.Device(int(device.partition(":")[2])):
            return cupy.asarray(host)
    return cupy.asarray(host)


def keyframes(path: str | os.PathLike[str]) -> list[int]:
    """Timestamps (stream time base) of the video stream's keyframe packets, without decoding."""
    with open_input(path) as container:
        stream = video_stream(container)
        if stream is None:
            raise VideoError("no video stream")
        found = [packet.pts for packet in container.demux(stream)
                 if packet.is_keyframe and packet.pts is not None]
    return sorted(found)
