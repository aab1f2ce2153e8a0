"""What a video file holds: probing a container without decoding it."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any

__all__ = ["VideoError", "VideoInfo", "probe", "probe_once", "open_input", "stream_name",
           "VIDEO_EXTENSIONS"]

#: Extensions looked at when scanning folders for videos; a file named on the
#: command line is probed whatever its name.
VIDEO_EXTENSIONS = frozenset({
    ".mkv", ".mk3d", ".mp4", ".m4v", ".mov", ".webm", ".avi", ".m2ts", ".mts", ".ts",
    ".mpg", ".mpeg", ".vob", ".wmv", ".asf", ".flv", ".3gp", ".ogv", ".nut", ".y4m",
})

# Demuxers that open single pictures: a PNG is not a one-frame video.
_PICTURE_DEMUXERS = ("image2", "_pipe", "gif", "apng", "webp", "tiff", "exr")


class VideoError(Exception):
    """A video that cannot be read or written; the message is one line."""


@dataclass(frozen=True)
class VideoInfo:
    """The video stream of a file and the container around it."""

    path: str
    container: str           #: demuxer name, e.g. "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2"
    stream_index: int
    codec: str               #: codec (not decoder) name, e.g. "h264", "hevc", "av1", "ffv1"
    width: int
    height: int
    pix_fmt: str
    bit_depth: int
    time_base: Fraction
    average_rate: Fraction | None
    duration: float | None   #: seconds, from the stream or else the container
    frames: int | None       #: the container's claim or an estimate; a hint only
    colour: tuple[int, int, int, int]  #: matrix, range, primaries, transfer as tagged
    other_streams: tuple[str, ...] = field(default=())  #: "audio aac", "subtitle ass", ...

    @property
    def dtype(self) -> str:
        """The image dtype frames are read as."""
        return "uint8" if self.bit_depth <= 8 else "uint16"

    @property
    def alpha(self) -> bool:
        """Whether the stream's pictures have an alpha plane."""
        from lumera.video.color import has_alpha

        return has_alpha(self.pix_fmt)


def open_input(path: str | os.PathLike[str]) -> Any:
    """``av.open`` for reading, with its failures as one-line :class:`VideoError`."""
    import av

    name = os.fsdecode(os.fspath(path))
    try:
        mode = os.stat(name).st_mode
    except FileNotFoundError:
        raise VideoError("no such file") from None
    except OSError as exc:
        raise VideoError(f"cannot open: {exc.strerror or exc}") from None
    if stat.S_ISDIR(mode):
        raise VideoError("is a folder")
    if not stat.S_ISREG(mode):
        # A pipe or a device would block the demuxer or never end.
        raise VideoError("not a regular file")
    try:
        return av.open(name, mode="r")
    except FileNotFoundError:
        raise VideoError("no such file") from None
    except PermissionError:
        raise VideoError("permission denied") from None
    except (av.FFmpegError, OSError, UnicodeDecodeError) as exc:
        raise VideoError(f"not a video file the demuxer can read ({_reason(exc)})") from None


def _reason(exc: BaseException) -> str:
    text = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
    return str(text).splitlines()[0].rstrip(".")


def video_stream(container: Any) -> Any:
    """The main video stream of an open container (cover pictures are not video), or None."""
    best = None
    for stream in container.streams.video:
        if stream.disposition & 0x400:  # attached picture (cover art)
            continue
        if best is None or (stream.disposition & 1 and not best.disposition & 1):
            best = stream
    return best


def probe(path: str | os.PathLike[str]) -> VideoInfo:
    """Describe the video stream of ``path``; :class:`VideoError` when there is none."""
    with open_input(path) as container:
        return describe(container, os.fsdecode(os.fspath(path)))


# What each file probed to in this process, by (path, size, modification time):
# a run probes each video once, and a file changed since is probed again.
_probed: dict[tuple[str, int, int], VideoInfo | VideoError] = {}


def probe_once(path: str | os.PathLike[str]) -> VideoInfo:
    """:func:`probe`, asked once per file; its :class:`VideoError` is raised again."""
    name = os.fsdecode(os.fspath(path))
    try:
        st = os.stat(name)
    except OSError:
        return probe(name)
    key = (os.path.abspath(name), st.st_size, st.st_mtime_ns)
    known = _probed.get(key)
    if known is None:
        try:
            known = probe(name)
        except VideoError as exc:
            known = exc
        _probed[key] = known
    if isinstance(known, VideoError):
        raise known
    return known


def describe(container: Any, path: str) -> VideoInfo:
    """:func:`probe` on a container already open."""
    from lumera.video.color import format_depth

    if any(tag in container.format.name for tag in _PICTURE_DEMUXERS):
        raise VideoError(f"a picture, not a video ({container.format.name})")
    stream = video_stream(container)
    if stream is None:
        kinds = sorted({s.type for s in container.streams}) or ["no streams"]
        raise VideoError(f"no video stream (holds {', '.join(kinds)})")
    ctx = stream.codec_context
    if ctx is None or not ctx.name:
        raise VideoError(f"video stream {stream.index}: no decoder for its codec")
    if not ctx.width or not ctx.height or ctx.pix_fmt is None:
        raise VideoError(f"video stream {stream.index} ({ctx.name}): size or pixel format "
                         "unknown; the file may be damaged")
    rate = stream.average_rate or stream.guessed_rate
    time_base = Fraction(stream.time_base) if stream.time_base else Fraction(1, 1000)
    duration = None
    if stream.duration:
        duration = float(stream.duration * time_base)
    elif container.duration:
        duration = container.duration / 1_000_000
    frames = stream.frames or _tag_count(stream.metadata)
    if not frames and duration and rate:
        frames = max(1, round(duration * float(rate)))
    others = tuple(f"{s.type} {stream_name(s)}" for s in container.streams
                   if s.index != stream.index)
    codec = getattr(ctx.codec, "canonical_name", None) or ctx.name
    return VideoInfo(
        path=path, container=container.format.name, stream_index=stream.index, codec=codec,
        width=ctx.width, height=ctx.height, pix_fmt=ctx.pix_fmt,
        bit_depth=format_depth(ctx.pix_fmt), time_base=time_base,
        average_rate=Fraction(rate) if rate else None, duration=duration,
        frames=frames or None,
        colour=(ctx.colorspace, ctx.color_range, ctx.color_primaries, ctx.color_trc),
        other_streams=others)


def _tag_count(metadata: dict[str, str]) -> int:
    for key, value in metadata.items():
        if key.upper().startswith("NUMBER_OF_FRAMES"):
            try:
                return max(0, int(value))
            except ValueError:
                return 0
    return 0


def stream_name(stream: Any) -> str:
    """The codec name of ``stream``, as notes name it ("unknown" when it has none)."""
    ctx = stream.codec_context
    if ctx is not None and ctx.name:
        return str(ctx.name)
    return str(getattr(stream, "name", None) or "unknown")
