"""Upscaling a video: decode → upscale → encode, streamed through bounded queues.

Three threads share the work: one demuxes and decodes (and converts each
picture to BGR and uploads it), the calling thread upscales, one converts
back, encodes and muxes. Packets of the streams that are copied travel the
same queues between the frames, so they reach the muxer in file order.
Each queue holds at most ``queue_size`` items, which bounds the memory in
flight whatever the video's length; nothing touches the disk but the output.

The same function upscales a whole file or a range of its frames (``start``,
``end``: from a keyframe on, encoded on its own, without the other streams).
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from lumera.utils.stages import END, Stages
from lumera.video.alpha import ALPHA_MODES, alpha_room, upscale_frame
from lumera.video.color import without_alpha
from lumera.video.probe import VideoError
from lumera.video.reader import Frame, VideoReader
from lumera.video.writer import VideoWriter, choose_pix_fmt, default_codec, encoder_options

__all__ = ["VideoResult", "upscale_video", "FrameProgress"]

#: Called as ``progress(done, total)`` after each frame is encoded; ``total``
#: is the container's count (a hint, None when unknown; it grows if exceeded).
FrameProgress = Callable[[int, int | None], None]


@dataclass
class VideoResult:
    """What :func:`upscale_video` did."""

    path: str
    frames: int
    seconds: float
    codec: str
    pix_fmt: str
    notes: list[str] = field(default_factory=list)


class _Upscaler:
    """What ``upscale_video`` needs of an upscaler: ``get(image)`` → float BGR."""

    def get(self, image: Any) -> Any: ...


def upscale_video(input: str | os.PathLike[str], output: str | os.PathLike[str],
                  upscaler: Any, *, codec: str | None = None, crf: float | None = None,
                  preset: str | None = None, encoder_option: Mapping[str, str] | None = None,
                  pix_fmt: str | None = None, container_format: str | None = None,
                  copy_streams: bool = True, start: int | None = None, end: int | None = None,
                  overwrite: bool = False, device: str | None = "cuda",
                  progress: FrameProgress | None = None, note: Callable[[str], None] | None = None,
                  queue_size: int = 4, alpha: str = "resize") -> VideoResult:
    """Upscale every frame of ``input``'s video stream with ``upscaler`` into ``output``.

    ``upscaler`` is anything with ``get(image)`` returning the upscaled BGR
    image (a :class:`~lumera.upscale.core.torch.TorchUpscaler` or a
    :class:`~lumera.upscale.tiled.TiledUpscaler`). The encoder is ``codec``
    (default: the input's family, see :func:`~lumera.video.writer.default_codec`)
    with ``crf``, ``preset`` and ``encoder_option`` (FFmpeg's option names);
    the pixel format is the input's where the encoder takes it. Every frame keeps
    its timestamp and the stream its time base; with ``copy_streams`` the other
    streams, chapters, metadata and rotation are kept (``note`` hears one line
    for each stream the output cannot hold). ``start``/``end`` restrict the
    run to frames with ``start <= pts < end`` (then nothing else is copied).
    An alpha plane is kept where the encoder, pixel format and container can
    hold it (``alpha``: ``"resize"`` enlarges it, ``"model"`` runs it through
    the network, ``"drop"`` leaves it out, see :mod:`lumera.video.alpha`);
    where they cannot, the video is written opaque with a note, and with
    ``"model"`` and a ``codec`` named by the caller it fails instead.

    The output appears only when complete (atomic rename). Raises
    :class:`~lumera.video.probe.VideoError` with a one-line reason.
    """
    began = time.perf_counter()
    source = os.path.abspath(os.fsdecode(os.fspath(input)))
    target = os.path.abspath(os.fsdecode(os.fspath(output)))
    if source == target or (os.path.exists(target) and os.path.samefile(source, target)):
        raise VideoError("the output would overwrite the input")
    notes: list[str] = []

    def tell(line: str) -> None:
        notes.append(line)
        if note is not None:
            note(line)

    if alpha not in ALPHA_MODES:
        raise ValueError(f"alpha must be one of {', '.join(ALPHA_MODES)}, not {alpha!r}")
    ranged = start is not None or end is not None
    with VideoReader(source, start=start, end=end, passthrough=copy_streams and not ranged,
                     device=device, alpha=alpha != "drop") as reader:
        info = reader.info
        chosen = codec or default_codec(info.codec)
        options = encoder_options(chosen, crf, preset, encoder_option)
        if reader.alpha:
            why = alpha_room(chosen, pix_fmt or choose_pix_fmt(chosen, reader.pix_fmt),
                             target, container_format)
            if why is not None and alpha == "model" and codec is not None:
                raise VideoError(f"{why}: --alpha model would be lost; choose --codec ffv1, "
                                 "prores_ks or libvpx-vp9 (in mkv or webm), or --alpha drop")
            if why is not None:
                tell(f"{why}: written without alpha (--codec ffv1, prores_ks or "
                     "libvpx-vp9 in mkv or webm keep it)")
                reader.alpha = False
        folder = os.path.dirname(target)
        if folder:
            os.makedirs(folder, exist_ok=True)
        writer = VideoWriter(
            target, time_base=info.time_base, rate=info.average_rate, codec=chosen,
            source_pix_fmt=reader.pix_fmt if reader.alpha else without_alpha(info.pix_fmt),
            pix_fmt=pix_fmt, options=options,
            container_format=container_format,
            source=reader.container if copy_streams and not ranged else None,
            video_index=info.stream_index, overwrite=overwrite, note=tell)
        try:
            _Run(reader, writer, upscaler, progress, queue_size,
                 None if ranged else info.frames, alpha).run()
            if reader.dropped:
                tell(f"left out {reader.dropped} frame(s) before the first keyframe: "
                     "they cannot be decoded")
            writer.close()
        except BaseException:
            writer.abort()
            raise
    return VideoResult(target, writer.frames, time.perf_counter() - began, chosen,
                       writer.pix_fmt, notes)


class _Run:
    """The three stages and the queues between them."""

    def __init__(self, reader: VideoReader, writer: VideoWriter, upscaler: Any,
                 progress: FrameProgress | None, queue_size: int, total: int | None,
                 alpha: str = "resize") -> None:
        self.stages = Stages()
        self.reader, self.writer, self.upscaler = reader, writer, upscaler
        self.alpha = alpha
        self.progress = progress
        self.total = total
        self.decoded = Stages.bounded(queue_size)
        self.upscaled = Stages.bounded(queue_size)

    def run(self) -> None:
        # Every frame has the video's size: the tiler plans it once.
        with same_size(self.upscaler):
            self.stages.run(self._upscale,
                            [("lumera-video-decode", self._decode),
                             ("lumera-video-encode", self._encode)], self.upscaled)

    def _decode(self) -> None:
        for item in self.reader:
            if not self.stages.put(self.decoded, item):
                return
        self.stages.put(self.decoded, END)

    def _upscale(self) -> None:
        # A stage that failed stops the queue; run() raises its failure.
        for item in self.stages.items(self.decoded):
            if isinstance(item, Frame):
                try:
                    item.image = upscale_frame(self.upscaler, item.image, self.alpha)
                except VideoError:
                    raise
                except Exception as exc:
                    raise VideoError(f"cannot upscale frame {item.index} at {item.time:.3f} s: "
                                     f"{_first(exc)}") from exc
            if not self.stages.put(self.upscaled, item):
                return

    def _encode(self) -> None:
        done = 0
        for item in self.stages.items(self.upscaled):
            if isinstance(item, Frame):
                self.writer.write(item.image, item.pts, item.duration, tags=item.tags,
                                  rotation=item.rotation)
                done += 1
                if self.progress is not None:
                    total = self.total
                    if total is not None and done > total:
                        total = self.total = None
                    self.progress(done, total)
            else:
                self.writer.copy(item)


def same_size(upscaler: Any) -> Any:
    """The upscaler's :meth:`~lumera.upscale.tiled.TiledUpscaler.same_size` block, where it
    has one (a video's frames all have one size), else an empty one."""
    import contextlib

    hold = getattr(upscaler, "same_size", None)
    return hold() if callable(hold) else contextlib.nullcontext()


def _first(exc: BaseException) -> str:
    text = str(exc).strip()
    line = text.splitlines()[0] if text else ""
    return line or type(exc).__name__
