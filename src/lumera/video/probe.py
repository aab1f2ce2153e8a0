"""What a video file holds: probing a container without decoding it."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any

__all__ = ["VideoError", "VideoInfo", "probe", "probe_once", "open_input", "stream_name",
           "VIDEO_EXTENSIONS", "coverage_gap", "stated_end"]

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
    #: VP8/VP9 whose alpha travels beside the picture (the ``alpha_mode`` tag):
    #: FFmpeg's own decoders report no alpha in the pixel format, libvpx's read it.
    side_alpha: bool = False

    @property
    def dtype(self) -> str:
        """The image dtype frames are read as."""
        return "uint8" if self.bit_depth <= 8 else "uint16"

    @property
    def alpha(self) -> bool:
        """Whether the stream's pictures have an alpha plane (in the pixel format or beside)."""
        from lumera.video.color import has_alpha

        return has_alpha(self.pix_fmt) or self.side_alpha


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
        other_streams=others, side_alpha=side_alpha_decoder(stream) is not None)


#: libvpx's decoders, which read the alpha that VP8/VP9 carry beside the picture.
_SIDE_ALPHA_DECODERS = {"vp9": "libvpx-vp9", "vp8": "libvpx"}


def side_alpha_decoder(stream: Any) -> str | None:
    """The decoder that reads ``stream``'s alpha carried beside the picture, or None."""
    import av

    name = _SIDE_ALPHA_DECODERS.get(stream.codec_context.name)
    if name is None or stream.metadata.get("alpha_mode", "").strip() != "1":
        return None
    try:
        av.Codec(name, "r")
    except (av.FFmpegError, ValueError, KeyError):
        return None
    return name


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


def stated_end(container: Any, stream: Any) -> tuple[float | None, bool]:
    """Where the container says the video stream ends (seconds, on the stream's clock).

    The second value says whether that is the stream's own end (its duration,
    or a ``DURATION`` tag as Matroska writes one); when only the container's
    duration is known and other streams share it, audio may run on a little
    past the last picture.
    """
    start = float(stream.start_time * stream.time_base) if stream.start_time else 0.0
    if stream.duration and stream.duration > 0:
        return start + float(stream.duration * stream.time_base), True
    for key, value in stream.metadata.items():
        if key.upper() == "DURATION":
            seconds = _clock(value)
            if seconds is not None and seconds > 0:
                return seconds, True
    if container.duration and container.duration > 0:
        begin = container.start_time / 1_000_000 if container.start_time else 0.0
        # Sound and subtitles may run on past the last picture; nothing else may.
        alone = not any(other.type in ("audio", "subtitle") for other in container.streams
                        if other.index != stream.index)
        return begin + container.duration / 1_000_000, alone
    return None, False


def coverage_gap(container: Any, stream: Any, end: float, frames: int,
                 rate: Fraction | None) -> str | None:
    """Why frames ending at ``end`` seconds do not cover the stream's stated length, or None.

    ``end`` is the end of the last frame (its time plus its duration, the
    stream's frame duration when it has none of its own), ``frames`` how many
    there are.  The frames must reach the stated end within half a frame (half
    a second where the stated end is the container's, which sound or subtitles
    share): with the last frame's duration counted, a whole stream ends on
    it, and a frame short is a frame lost.
    """
    expected, own = stated_end(container, stream)
    if expected is None:
        return None
    frame = 1.0 / float(rate) if rate else 0.0
    if not frame and frames > 1:
        first = float(stream.start_time * stream.time_base) if stream.start_time else 0.0
        frame = max(0.0, end - first) / frames
    # A tick of the time base (and a millisecond of a rounded tag) is no gap.
    tick = float(stream.time_base or 0)
    slack = frame / 2 + (min(2 * tick, frame / 4) if frame else 2 * tick) + 0.001
    if not own:
        slack = max(slack, 0.5)
    if end + slack < expected:
        return (f"cut short: the video stream ends at {end:.3f} s (after {frames} frames) of "
                f"the {expected:.3f} s its container states")
    return None


def _clock(text: str) -> float | None:
    try:
        hours, minutes, seconds = text.strip().split(":")
        return int(hours) * 3600 + int(minutes) * 60 + float(seconds)
    except ValueError:
        return None
