"""Reading a video's frames as BGR images on the device, with their timestamps."""

from __future__ import annotations

import os
from collections.abc import Iterator
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

import numpy as np

from lumera.video.color import ColourTags, to_bgr
from lumera.video.probe import VideoError, VideoInfo, describe, open_input, video_stream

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
    a stream that ends well before the duration its container states
    (a file cut short) does too, after its last frame.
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
            self.stream.codec_context.thread_type = "AUTO"
            if threads:
                self.stream.codec_context.thread_count = threads
        except BaseException:
            self.container.close()
            raise
        self.start, self.end = start, end
        # VP8/VP9 alpha travels beside the picture; FFmpeg's own decoders leave
        # it out, libvpx's read it.
        self._decoder: Any = None
        if alpha and not self.info.alpha:
            self._decoder = _alpha_decoder(self.stream)
        #: Whether images come with their alpha (BGRA).
        self.alpha = alpha and (self.info.alpha or self._decoder is not None)
        #: The pixel format pictures decode to (with alpha when it is read).
        self.pix_fmt = self.info.pix_fmt
        if self._decoder is not None:
            self.pix_fmt = self.pix_fmt.replace("yuv", "yuva", 1)
        self.passthrough = passthrough
        self.device = device
        self.frames_read = 0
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
        if self.start is not None:
            self.container.seek(self.start, stream=stream, backward=True, any_frame=False)
        streams = list(self.container.streams) if self.passthrough else [stream]
        last_pts: int | None = None
        last_duration = 0
        try:
            for packet in self.container.demux(streams):
                if packet.stream is not stream:
                    if packet.dts is not None:
                        yield packet
                    continue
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
                    if (raw.is_corrupt or raw.decode_error_flags) and last_pts is not None:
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
        if self.start is None and self.end is None:
            self._check_complete(last_pts, last_duration)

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

    def _check_complete(self, last_pts: int | None, last_duration: int) -> None:
        if last_pts is None:
            raise VideoError("the video stream holds no frame that decodes")
        expected, slack = _stated_end(self.container, self.stream)
        if expected is None:
            return
        tb = self.info.time_base
        rate = float(self.info.average_rate or 25)
        got = float((last_pts + last_duration) * tb)
        if got + max(slack, 3.0 / rate) < expected:
            raise VideoError(f"cut short: the video stream ends at {got:.3f} s (after "
                             f"{self.frames_read} frames) of the {expected:.3f} s its "
                             "container states; nothing written")


def _alpha_decoder(stream: Any) -> Any:
    """libvpx's decoder for a VP8/VP9 stream that carries alpha, else None."""
    import av

    names = {"vp9": "libvpx-vp9", "vp8": "libvpx"}
    name = names.get(stream.codec_context.name)
    if name is None or stream.metadata.get("alpha_mode") != "1":
        return None
    try:
        decoder = av.CodecContext.create(name, "r")
    except (av.FFmpegError, ValueError, KeyError):
        return None
    decoder.thread_type = "AUTO"
    return decoder


def _stated_end(container: Any, stream: Any) -> tuple[float | None, float]:
    """Where the container says the video ends (seconds), and how exact that is."""
    start = float(stream.start_time * stream.time_base) if stream.start_time else 0.0
    if stream.duration:
        return start + float(stream.duration * stream.time_base), 0.05
    for key, value in stream.metadata.items():
        if key.upper() == "DURATION":
            seconds = _clock(value)
            if seconds is not None:
                return seconds, 0.05
    if container.duration:
        # The container's duration is its longest stream's: audio may run on a little.
        return container.duration / 1_000_000, 0.5
    return None, 0.0


def _clock(text: str) -> float | None:
    try:
        hours, minutes, seconds = text.strip().split(":")
        return int(hours) * 3600 + int(minutes) * 60 + float(seconds)
    except ValueError:
        return None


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
