"""Putting a segmented video together: segment packets and the input's other streams.

The video packets of the segments are copied in order, the input's other
streams (audio, subtitles, data, attachments) packet for packet from the
input, all interleaved by time into a temporary file beside the output.  The
file is then read back and checked (one video packet per input frame, the
same duration) before it is renamed into place, so the output is either the
whole video or absent.
"""

from __future__ import annotations

import contextlib
import heapq
import itertools
import os
from collections.abc import Callable, Iterator, Sequence
from fractions import Fraction
from typing import Any

from lumera.video.cuts import StreamIndex
from lumera.video.segment_encoder import read_times
from lumera.video.streams import clean_metadata, copy_streams

__all__ = ["AssemblyError", "assemble"]


class AssemblyError(RuntimeError):
    """The assembled file is not the video it should be."""


def assemble(source: str | os.PathLike[str], segments: Sequence[str], output: str | os.PathLike[str],
             index: StreamIndex, *, container: str | None = None,
             say: Callable[[str], None] | None = None) -> None:
    """Write ``output`` from the segment files and the other streams of ``source``."""
    import av

    from lumera.io.picsave import finish_part, open_part

    output = os.fspath(output)
    # Named and locked as every temporary output is, so that the reaper of
    # a later run knows it once this one is killed.
    fd, temporary = open_part(output, keep_extension=True)
    try:
        with av.open(os.fspath(source)) as inp, av.open(segments[0]) as first, \
                av.open(temporary, "w", format=container or _format_of(output),
                        options=_muxer_options(output, container, index)) as out:
            video: Any = None

            def add_video(stream: Any) -> None:
                nonlocal video
                video = out.add_stream_from_template(first.streams.video[0])
                _tag_colour(video, stream)
                video.time_base = stream.time_base
                video.metadata.update(clean_metadata(stream.metadata))
                video.disposition = stream.disposition
                rotation = read_times(segments[0])["rotation"]
                if rotation:
                    video.set_display_rotation(rotation)

            copied = copy_streams(inp, out, index.stream, add_video,
                                  lambda line: _tell(say, line))
            others: list[Any] = [inp.streams[i] for i in copied if inp.streams[i].type != "attachment"]
            sources = [_keyed(_segment_packets(segments, index), 0, lambda packet: video)]
            if others:
                sources.append(_keyed(inp.demux(others), 1,
                                      lambda packet: copied[packet.stream.index]))
            for _, _, target, packet in heapq.merge(*sources):
                if packet.dts is None and target is not video:
                    continue
                packet.stream = target
                out.mux(packet)
            video_index = video.index
        _check(temporary, index, video_index)
        finish_part(fd, temporary, output)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    finally:
        os.close(fd)


def _tag_colour(video: Any, source: Any) -> None:
    """The output stream describes its colour as the input does.

    A segment file keeps no colour description (NUT has no room for it, and
    FFV1 and VP9 pictures carry little or none of it), so it is taken from the
    input stream; the muxer writes it into the container (Matroska's Colour
    elements, MP4's colr box).
    """
    context, given = video.codec_context, source.codec_context
    for name, unspecified in _UNSPECIFIED.items():
        value = getattr(given, name, None)
        if value is not None and int(value) != unspecified:
            setattr(context, name, value)


# FFmpeg's "unspecified" of each colour property.
_UNSPECIFIED = {"colorspace": 2, "color_range": 0, "color_primaries": 2, "color_trc": 2}


def _tell(say: Callable[[str], None] | None, line: str) -> None:
    if say is not None:
        say(line)


def _muxer_options(output: str, container: str | None, index: StreamIndex) -> dict[str, str]:
    # Bit-exact: the same packets give the same file (Matroska otherwise writes
    # a random segment UID, and each muxer its library's version).
    options = {"fflags": "+bitexact"}
    ext = os.path.splitext(output)[1].lower()
    if (ext in (".mp4", ".mov", ".m4v") or container in ("mp4", "mov")) \
            and index.time_base.numerator == 1:
        # MP4 picks its own track timescale unless told: keep the input's time base.
        options["video_track_timescale"] = str(index.time_base.denominator)
    return options


def _segment_packets(paths: Sequence[str], index: StreamIndex) -> Iterator[Any]:
    """The segments' video packets in order, with the encoder's own timestamps.

    Each packet lasts until the next frame of the input (the last one as
    long as the input's last frame).
    """
    import av

    frames = index.frames
    lasting = {pts: stop - pts for pts, stop in zip(frames, (*frames[1:], index.end),
                                                    strict=True)}

    extradata = None
    for path in paths:
        times = read_times(path)
        time_base, stamps = times["time_base"], times["packets"]
        with av.open(path) as segment:
            stream = segment.streams.video[0]
            if extradata is None:
                extradata = stream.codec_context.extradata
            elif stream.codec_context.extradata != extradata:
                raise AssemblyError(f"{os.path.basename(path)} was encoded with other "
                                    "stream headers than the first segment")
            packets = (packet for packet in segment.demux(stream) if packet.size)
            n = -1
            for n, packet in enumerate(packets):
                if n >= len(stamps):
                    raise AssemblyError(f"{os.path.basename(path)} has more packets than "
                                        "timestamps")
                pts, dts, _ = stamps[n]
                if time_base != index.time_base or pts not in lasting:
                    raise AssemblyError(f"{os.path.basename(path)} holds a frame at {pts}, "
                                        "which the input does not have")
                packet.pts, packet.dts = pts, dts
                packet.time_base = time_base
                packet.duration = lasting[pts]
                yield packet
            if n + 1 != len(stamps):
                raise AssemblyError(f"{os.path.basename(path)} has fewer packets than "
                                    "timestamps")


def _keyed(packets: Iterator[Any], source: int, target: Callable[[Any], Any],
           ) -> Iterator[tuple[Fraction, int, Any, Any]]:
    """Packets with their decode time and output stream, in the order they come."""
    order = itertools.count()
    last = Fraction(-(10**18))
    for packet in packets:
        if packet.size == 0:
            continue
        stamp = packet.dts if packet.dts is not None else packet.pts
        if stamp is not None and packet.time_base is not None:
            last = max(last, stamp * Fraction(packet.time_base))
        # Packets without a time keep their place after the one before.
        yield last, source * 10**15 + next(order), target(packet), packet


def _check(path: str, index: StreamIndex, stream_index: int) -> None:
    """The file holds one video packet per input frame, over the input's duration."""
    import av

    with av.open(path) as written:
        stream: Any = written.streams[stream_index]
        time_base = Fraction(stream.time_base)
        rate = stream.average_rate or stream.guessed_rate or index.rate
        # A packet without a duration (Matroska keeps none for most blocks,
        # WebM none for the last) lasts a frame at the stream's rate.
        nominal = Fraction(1) / Fraction(rate) if rate else Fraction(0)
        count, begin, end = 0, None, None
        shown: list[Fraction] = []
        for packet in written.demux(stream):
            if not packet.size:
                continue
            count += 1
            if packet.pts is not None:
                lasts = packet.duration * time_base if packet.duration else nominal
                at = packet.pts * time_base
                shown.append(at)
                begin = at if begin is None else min(begin, at)
                end = at + lasts if end is None else max(end, at + lasts)
    want = len(index.frames)
    if count != want:
        raise AssemblyError(f"the assembled video has {count} frames where the input has {want}")
    duration = (index.end - index.frames[0]) * index.time_base
    # The muxer may move the whole stream (MPEG-TS starts it past its own
    # delay, others keep timestamps from going below zero): its span counts.
    start = begin if begin is not None else index.frames[0] * index.time_base
    # Within a frame, and the rounding of a tick of either time base.
    frame = duration / want + index.time_base + time_base
    if end is None or abs((end - start) - duration) > frame:
        got = "no" if end is None else f"{float(end - start):.3f} s of"
        raise AssemblyError(f"the assembled video has {got} frames where the input has "
                            f"{float(duration):.3f} s")
    # Each frame at its own time, as spaced in the input (not only the span).
    want_at = sorted(t * index.time_base for t in index.frames)
    shown.sort()
    if len(shown) != len(want_at):
        raise AssemblyError(f"the assembled video has a time for {len(shown)} of its "
                            f"{want} frames")
    slack = index.time_base + time_base
    for i, (got_at, at) in enumerate(zip(shown, want_at)):
        if abs((got_at - shown[0]) - (at - want_at[0])) > slack:
            raise AssemblyError(f"the assembled video shows frame {i} at "
                                f"{float(got_at - shown[0]):.3f} s from its start, where the "
                                f"input has it at {float(at - want_at[0]):.3f} s")


def _format_of(path: str) -> str | None:
    ext = os.path.splitext(path)[1].lower()
    return {".mkv": "matroska", ".webm": "webm", ".mp4": "mp4", ".m4v": "mp4",
            ".mov": "mov", ".avi": "avi", ".m2ts": "mpegts", ".ts": "mpegts",
            ".nut": "nut"}.get(ext)


