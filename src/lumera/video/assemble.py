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


def _tell(say: Callable[[str], None] | None, line: str) -> None:
    if say is not None:
        say(line)


def _muxer_options(output: str, container: str | None, index: StreamIndex) -> dict[str, str]:
    ext = os.path.splitext(output)[1].lower()
    if (ext in (".mp4", ".mov", ".m4v") or container in ("mp4", "mov")) \
            and index.time_base.numerator == 1:
        # MP4 picks its own track timescale unless told: keep the input's time base.
        return {"video_track_timescale": str(index.time_base.denominator)}
    return {}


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
        count, end = 0, None
        for packet in written.demux(stream):
            if not packet.size:
                continue
            count += 1
            if packet.pts is not None:
                stop = (packet.pts + (packet.duration or 0)) * Fraction(stream.time_base)
                end = stop if end is None else max(end, stop)
    want = len(index.frames)
    if count != want:
        raise AssemblyError(f"the assembled video has {count} frames where the input has {want}")
    duration = (index.end - index.frames[0]) * index.time_base
    start = index.frames[0] * index.time_base
    frame = duration / want
    if end is None or abs((end - start) - duration) > frame:
        got = "no" if end is None else f"{float(end - start):.3f} s of"
        raise AssemblyError(f"the assembled video has {got} frames where the input has "
                            f"{float(duration):.3f} s")


def _format_of(path: str) -> str | None:
    ext = os.path.splitext(path)[1].lower()
    return {".mkv": "matroska", ".webm": "webm", ".mp4": "mp4", ".m4v": "mp4",
            ".mov": "mov", ".avi": "avi", ".m2ts": "mpegts", ".ts": "mpegts",
            ".nut": "nut"}.get(ext)


