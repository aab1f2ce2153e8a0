"""Encoding BGR frames into a video file, with the other streams of a source copied.

A :class:`VideoWriter` writes to a temporary name beside the output and
renames it into place on :meth:`~VideoWriter.close`; :meth:`~VideoWriter.abort`
(or any failure) removes it, so an output path holds a whole file or nothing.
The temporary file is the image writer's kind (``.<name>.XXXXXXXX.part<ext>``,
locked while it is written), so :func:`lumera.io.picsave.remove_stale_parts`
removes one that a killed run left behind, and never one still being written.
Frames keep the timestamps they are given, in the time base given (the input
stream's), so a variable frame rate stays as it was.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from fractions import Fraction
from typing import Any

import numpy as np

from lumera.video.color import ColourTags, format_depth, from_bgr, has_alpha, is_planar_yuv
from lumera.video.probe import VideoError
from lumera.video.streams import clean_metadata, container_holds, copy_streams

__all__ = ["VideoWriter", "default_codec", "choose_pix_fmt", "encoder_options", "CODEC_FAMILIES"]

#: The encoder for each input codec family (anything else: libx264).
CODEC_FAMILIES = {"h264": "libx264", "hevc": "libx265", "av1": "libsvtav1",
                  "vp9": "libvpx-vp9", "ffv1": "ffv1", "prores": "prores_ks"}

_CRF = {"libx264": "crf", "libx265": "crf", "libsvtav1": "crf", "libvpx-vp9": "crf",
        "h264_nvenc": "cq", "hevc_nvenc": "cq", "av1_nvenc": "cq"}
_PRESET = {"libx264", "libx265", "libsvtav1", "h264_nvenc", "hevc_nvenc", "av1_nvenc"}

Note = Callable[[str], None]


def default_codec(input_codec: str) -> str:
    """The encoder of ``input_codec``'s family, else libx264."""
    return CODEC_FAMILIES.get(input_codec, "libx264")


def _encoder(name: str) -> Any:
    import av

    try:
        codec = av.Codec(name, "w")
    except (av.FFmpegError, ValueError, KeyError):
        raise VideoError(f"no encoder named {name!r} in this FFmpeg") from None
    if codec.type != "video":
        raise VideoError(f"{name} is not a video encoder")
    return codec


def choose_pix_fmt(encoder: str, source: str) -> str:
    """``source`` if ``encoder`` takes it, else the nearest it takes.

    Nearest: never fewer bits (a 10-bit input is never encoded in 8 bits when
    the encoder can do better), then alpha as the source has it or not, then
    the fewest extra bits, then the same chroma layout, then planar YUV over
    the rest.
    """
    formats: list[str] = [f.name for f in (_encoder(encoder).video_formats or [])]
    if not formats or source in formats:
        return source
    depth = format_depth(source)
    layout = source.rstrip("bel0123456789").replace("yuvj", "yuv")

    alpha = has_alpha(source)

    def cost(name: str) -> tuple[int, int, int, int, int]:
        bits = format_depth(name)
        same = name.rstrip("bel0123456789").replace("yuvj", "yuv") == layout
        return (bits < depth, has_alpha(name) != alpha, abs(bits - depth), not same,
                not is_planar_yuv(name))

    return min((f for f in formats if f != "cuda"), key=cost)


def encoder_options(codec: str, crf: float | None, preset: str | None,
                    options: Mapping[str, str] | None) -> dict[str, str]:
    """The encoder's option dictionary from the command's choices (checked)."""
    result: dict[str, str] = {}
    if crf is not None:
        key = _CRF.get(codec)
        if key is None:
            raise VideoError(f"{codec} takes no constant-quality setting (--crf); "
                             "use --encoder-option")
        result[key] = f"{crf:g}"
        if codec == "libvpx-vp9":
            result["b"] = "0"  # constant quality, not a bit rate cap
    if preset is not None:
        if codec not in _PRESET:
            raise VideoError(f"{codec} has no presets (--preset); use --encoder-option")
        result["preset"] = preset
    for key, value in (options or {}).items():
        result[str(key)] = str(value)
    return result


class VideoWriter:
    """Encode frames into ``path`` (container from its extension, or ``container_format``).

    Args:
        path: the output; written under a temporary name until :meth:`close`.
        time_base: the time base of the timestamps given to :meth:`write`.
        rate: the nominal frame rate (rate control; None for unknown).
        codec: an FFmpeg encoder name ("libx264", "ffv1", "hevc_nvenc", ...).
        pix_fmt: the encoded pixel format; None picks :func:`choose_pix_fmt` of
            ``source_pix_fmt``.
        options: the encoder's options (:func:`encoder_options`).
        source: an open input container whose other streams, chapters and
            metadata are copied (see :meth:`copy`); ``video_index`` is the
            stream of it that is being re-encoded.
        overwrite: replace an existing ``path`` (else :class:`FileExistsError`).
        note: called with one line for each stream that cannot be kept.
    """

    def __init__(self, path: str | os.PathLike[str], *, time_base: Fraction,
                 rate: Fraction | None, codec: str = "libx264", source_pix_fmt: str = "yuv420p",
                 pix_fmt: str | None = None, options: Mapping[str, str] | None = None,
                 container_format: str | None = None, source: Any = None,
                 video_index: int | None = None, overwrite: bool = False,
                 note: Note | None = None) -> None:
        import av

        self.path = os.path.abspath(os.fsdecode(os.fspath(path)))
        if os.path.exists(self.path) and not overwrite:
            raise FileExistsError(f"{self.path} exists")
        _encoder(codec)
        self.codec = codec
        self.pix_fmt = pix_fmt or choose_pix_fmt(codec, source_pix_fmt)
        self.time_base = Fraction(time_base)
        self.rate = Fraction(rate) if rate else None
        self.options = quiet_options(codec, options or {})
        self.note = note or (lambda line: None)
        ext = os.path.splitext(self.path)[1]
        from lumera.io.picsave import open_part

        self._fd: int | None = None
        try:
            self._fd, self.temp = open_part(self.path, keep_extension=True)
        except OSError as exc:
            raise VideoError(f"cannot create the output: {exc.strerror or exc}") from None
        muxer: dict[str, str] = {}
        if ext.lower() in (".mp4", ".mov", ".m4v") or container_format in ("mp4", "mov"):
            # MP4 picks its own track timescale unless told: keep the input's time base.
            if self.time_base.numerator == 1:
                muxer["video_track_timescale"] = str(self.time_base.denominator)
        try:
            self.out = av.open(self.temp, mode="w", format=container_format, options=muxer)
        except ValueError:
            self._discard()
            raise VideoError(f"no container format for {ext or 'a name without extension'!r}; "
                             "use --container") from None
        except (av.FFmpegError, OSError) as exc:
            self._discard()
            raise VideoError(f"cannot create the output: {exc}") from None
        family = getattr(_encoder(codec), "canonical_name", codec)
        if family not in container_holds(self.out):
            kind = self.out.format.name
            self.abort()
            raise VideoError(f"{kind} cannot hold {family} video ({codec}); choose another "
                             "--codec or --container")
        if self.out.format.name == "avi" and codec == "libx264":
            # AVI keeps no presentation times: B-frames would come back out of place.
            self.options.setdefault("bf", "0")
        self.video: Any = None
        self.frames = 0
        self.packets = 0
        self._times: list[int] = []  # the pts given to write(), in time_base
        self._pending: list[Any] = []
        self._copies: dict[int, Any] = {}
        self._source = source
        self._video_index = video_index
        self.tags: ColourTags | None = None

    # The other streams, chapters and metadata of the source, created with the
    # video stream (at the first frame) in the source's order.

    def _take_over(self, source: Any, video_index: int | None,
                   add_video: Callable[[Any], None]) -> None:
        added: list[Any] = []

        def add(stream: Any) -> None:
            added.append(stream)
            add_video(stream)

        self._copies.update(copy_streams(source, self.out, video_index, add, self.note))
        if not added:
            add_video(None)

    def copy(self, packet: Any) -> None:
        """Mux a packet of a source stream unchanged (ignored for streams left out)."""
        if packet.dts is None:
            return
        if self.video is None:  # the streams are made with the first frame
            self._pending.append(packet)
            return
        target = self._copies.get(packet.stream.index)
        if target is None:
            return
        packet.stream = target
        self._mux(packet)

    # The video stream.

    def _open(self, height: int, width: int, tags: ColourTags, rotation: int) -> None:
        self.tags = tags
        if self._source is None:
            self._add_video(None, height, width, tags, rotation)
        else:
            self._take_over(self._source, self._video_index,
                            lambda template: self._add_video(template, height, width, tags,
                                                             rotation))

    def _add_video(self, template: Any, height: int, width: int, tags: ColourTags,
                   rotation: int) -> None:
        import av

        try:
            stream: Any = self.out.add_stream(self.codec, rate=self.rate, options=self.options)
        except ValueError as exc:
            raise VideoError(f"{self.out.format.name}: {_first(exc)}") from None
        ctx = stream.codec_context
        ctx.width, ctx.height = width, height
        ctx.pix_fmt = self.pix_fmt
        ctx.time_base = self.time_base
        if self.rate:
            ctx.framerate = self.rate
        stream.time_base = self.time_base
        if not av.VideoFormat(self.pix_fmt).is_rgb:
            ctx.colorspace = tags.matrix
            ctx.color_range = tags.range
        ctx.color_primaries = tags.primaries
        ctx.color_trc = tags.transfer
        if rotation:
            stream.set_display_rotation(rotation)
        if template is not None:
            stream.metadata.update(clean_metadata(template.metadata))
            stream.disposition = template.disposition
        self.video = stream

    def write(self, image: Any, pts: int, duration: int = 0, *, tags: ColourTags,
              rotation: int = 0) -> None:
        """Encode one BGR image (host or CuPy; uint8, uint16 or float in [0, 1]) at ``pts``."""
        import av

        host = _host(image)
        if self.video is None:
            self._open(host.shape[0], host.shape[1], tags, rotation)
        elif (host.shape[0], host.shape[1]) != (self.video.codec_context.height,
                                                self.video.codec_context.width):
            raise VideoError(f"frame {self.frames} is {host.shape[1]}×{host.shape[0]}, the "
                             f"video {self.video.codec_context.width}×"
                             f"{self.video.codec_context.height}")
        frame = from_bgr(host, self.pix_fmt, self.tags or tags)
        frame.pts = pts
        frame.time_base = self.time_base
        self._times.append(pts)
        if duration:
            frame.duration = duration
        try:
            if self.frames == 0:
                packets = self._first_encode(frame)
            else:
                packets = self.video.encode(frame)
        except (av.FFmpegError, ValueError) as exc:
            if self.frames == 0 and _subsampled_odd(self.pix_fmt, host.shape[1], host.shape[0]):
                raise VideoError(
                    f"{self.codec} cannot encode {host.shape[1]}×{host.shape[0]} in "
                    f"{self.pix_fmt} (its chroma needs even sizes); choose --codec ffv1 "
                    "or libvpx-vp9, or a model whose scale makes the size even") from None
            raise VideoError(f"{self.codec}: cannot encode frame {self.frames} "
                             f"({_first(exc)})") from None
        self.frames += 1
        if self._pending:
            self._flush_pending()
        for packet in packets:
            self._mux(packet)

    def _first_encode(self, frame: Any) -> list[Any]:
        """Encode the first frame (which opens the encoder), telling of unused options."""
        import warnings

        import av

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", av.UnusedOptionWarning)
            packets = list(self.video.encode(frame))
        for warning in caught:
            if issubclass(warning.category, av.UnusedOptionWarning):
                keys = ", ".join(sorted(str(k) for k in self.options
                                        if f"'{k}'" in str(warning.message)))
                self.note(f"{self.codec} did not use the option(s) {keys or warning.message}")
            else:  # someone else's, caught in passing: on its way
                warnings.warn_explicit(warning.message, warning.category, warning.filename,
                                       warning.lineno)
        return packets

    def _flush_pending(self) -> None:
        pending, self._pending = self._pending, []
        for packet in pending:
            self.copy(packet)

    def _mux(self, packet: Any) -> None:
        import av

        try:
            self.out.mux(packet)
        except (av.FFmpegError, ValueError) as exc:
            raise VideoError(f"{self.out.format.name} muxer: {_first(exc)}") from None
        if packet.stream is self.video:
            self.packets += 1

    def close(self) -> str:
        """Flush the encoder, finish the file and rename it into place; return the path."""
        import av

        fd = self._fd
        if fd is None:
            raise VideoError("the writer is closed")
        try:
            if self.video is None:
                raise VideoError("no frame to write")
            try:
                packets = self.video.encode(None)
            except (av.FFmpegError, ValueError) as exc:
                raise VideoError(f"{self.codec}: cannot finish ({_first(exc)})") from None
            for packet in packets:
                self._mux(packet)
            index = self.video.index
            try:
                self.out.close()
            except (av.FFmpegError, OSError) as exc:
                raise VideoError(f"cannot finish the output: {_first(exc)}") from None
            if self.packets != self.frames:
                raise VideoError(f"{self.codec} gave {self.packets} packets for "
                                 f"{self.frames} frames")
            _check_times(self.temp, index, self._times, self.time_base)
            from lumera.io.picsave import finish_part

            finish_part(fd, self.temp, self.path)
        except BaseException:
            self.abort()
            raise
        self._release()
        return self.path

    def abort(self) -> None:
        """Give up: close and remove the temporary file."""
        try:
            self.out.close()
        except Exception:  # noqa: BLE001, S110 - closing a broken file; it goes anyway
            pass
        self._discard()

    def _discard(self) -> None:
        """Remove the temporary file (once), then let go of its lock."""
        if self._fd is not None:
            try:
                os.unlink(self.temp)
            except FileNotFoundError:
                pass
        self._release()

    def _release(self) -> None:
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)

    def __enter__(self) -> VideoWriter:
        return self

    def __exit__(self, kind: object, *rest: object) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()


def _check_times(path: str, index: int, given: list[int], time_base: Fraction) -> None:
    """The video (stream ``index``) written to ``path`` shows its frames at the times given, as spaced.

    The muxer may move the whole stream (a start delay, a clock that only
    holds so many bits) and round each time to its own tick, but a frame that
    comes out nearer to another frame's time than its own lost its place: a
    player would show it at the wrong moment, or all frames at once.
    """
    import av

    try:
        with av.open(path) as written:
            stream: Any = written.streams[index]
            tick, kind = Fraction(stream.time_base), written.format.name
            shown = sorted(p.pts * tick for p in written.demux(stream)
                           if p.size and p.pts is not None)
    except (av.FFmpegError, OSError, IndexError) as exc:
        raise VideoError(f"cannot read the output back: {_first(exc)}") from None
    want = sorted(t * time_base for t in given)
    if len(shown) != len(want):
        raise VideoError(f"the output has a time for {len(shown)} of its {len(want)} frames")
    slack = tick + time_base
    for i, (got, expected) in enumerate(zip(shown, want)):
        if abs((got - shown[0]) - (expected - want[0])) > slack:
            raise VideoError(f"the output shows frame {i} at {float(got - shown[0]):.3f} s from "
                             f"the start, not {float(expected - want[0]):.3f} s "
                             f"({kind} cannot keep these times)")


def _subsampled_odd(pix_fmt: str, width: int, height: int) -> bool:
    import av

    fmt = av.VideoFormat(pix_fmt)
    if len(fmt.components) < 3 or fmt.is_rgb:
        return False
    return (fmt.chroma_width(width) * 2 == width + 1 or
            fmt.chroma_height(height) * 2 == height + 1)


def quiet_options(codec: str, options: Mapping[str, str]) -> dict[str, str]:
    """``options`` with the encoder's own console messages limited to errors.

    x265 and SVT-AV1 print to the terminal themselves, outside FFmpeg's log.
    """
    result = dict(options)
    if codec == "libx265":
        params = result.get("x265-params", "")
        if "log-level" not in params:
            result["x265-params"] = f"{params}:log-level=error" if params else "log-level=error"
    elif codec == "libsvtav1":
        os.environ.setdefault("SVT_LOG", "1")
    return result


def _host(image: Any) -> np.ndarray:
    if isinstance(image, np.ndarray):
        return image
    import cupy

    return np.asarray(cupy.asnumpy(image))


def _first(exc: BaseException) -> str:
    strerror = getattr(exc, "strerror", None)
    if strerror:  # FFmpeg's own words, without the errno and the call
        return str(strerror)
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__
