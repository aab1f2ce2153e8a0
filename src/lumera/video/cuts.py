"""Where a video stream can be cut: its keyframes and whether each opens a closed GOP.

The index is made from the container's packets alone (no decoding): every
packet's presentation time in decode order, and its keyframe flag.  A
keyframe is a *cut point* when decoding from it needs nothing earlier and
yields exactly the frames shown from it on, that is when

- every packet before it in decode order is shown before it, and
- every packet after it in decode order is shown at or after it.

An open GOP breaks the second rule (its leading B-frames are shown before the
keyframe and predicted from the GOP before), so its keyframe is no cut point;
a keyframe flag on a packet that is not really a random-access point usually
breaks one of them too.  Cutting only at such points makes the frames decoded
from each cut, up to the next one, the stream's frames in that time range,
with nothing dropped, repeated or reordered at the seams.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from fractions import Fraction

from lumera.video.probe import VideoError, coverage_gap, open_input, video_stream

__all__ = ["StreamIndex", "VideoIndexError", "index_video"]


class VideoIndexError(VideoError, ValueError):
    """The file has no video stream that can be indexed."""


@dataclass(frozen=True)
class StreamIndex:
    """The cut points of one video stream and what planning needs to know of it."""

    #: Index of the stream in the container.
    stream: int
    #: Time base of every timestamp here.
    time_base: Fraction
    #: Frames per second (the container's average rate, or a guess).
    rate: Fraction
    #: Presentation times of the frames in presentation order.
    frames: tuple[int, ...]
    #: Presentation times of the keyframes where the stream can be cut, ascending;
    #: the first frame is always one (the stream has to start somewhere).
    cuts: tuple[int, ...]
    #: Keyframes that could not be cut at (open GOPs, misflagged packets).
    open_keyframes: int
    #: End of the last frame (its time plus its duration).
    end: int
    #: Whether frame durations differ (variable frame rate).
    variable_rate: bool
    #: Packets before the first keyframe, left out (they cannot be decoded).
    leading: int = 0

    def seconds(self, pts: int) -> float:
        """``pts`` as seconds since the first frame."""
        return float((pts - self.frames[0]) * self.time_base)


def index_video(path: str | os.PathLike[str]) -> StreamIndex:
    """Index the first video stream of the file at ``path``."""
    try:
        container = open_input(path)
    except VideoError as exc:
        raise VideoIndexError(str(exc)) from None
    with container:
        stream = video_stream(container)
        if stream is None:
            raise VideoIndexError("no video stream")
        if stream.time_base is None:
            raise VideoIndexError("the video stream has no time base")
        order: list[int] = []      # presentation times in decode order
        keys: list[bool] = []
        durations: dict[int, int] = {}
        leading = 0
        for packet in container.demux(stream):
            if packet.size == 0:
                continue  # the demuxer's flush packet
            if not order and not packet.is_keyframe:
                # Before the first keyframe (a capture started mid-GOP): nothing
                # to decode these from, a decoder drops them and so does the plan.
                leading += 1
                continue
            if packet.pts is None:
                raise VideoIndexError(
                    f"packet {len(order) + leading} of the video stream has no timestamp")
            order.append(packet.pts)
            keys.append(bool(packet.is_keyframe))
            durations[packet.pts] = packet.duration or 0
        if not order:
            raise VideoIndexError("the video stream has no keyframe" if leading
                                  else "the video stream has no frames")
        rate = stream.average_rate or stream.guessed_rate or Fraction(0)
        time_base = Fraction(stream.time_base)
        index = stream.index
        last = max(order)
        last_duration = durations.get(last) or 0
        if not last_duration and rate:
            last_duration = max(1, round(1 / (rate * time_base)))
        gap = coverage_gap(container, stream, float((last + last_duration) * time_base),
                           len(order) + leading, Fraction(rate) if rate else None)
        if gap is not None:
            raise VideoIndexError(gap)

    frames = tuple(sorted(order))
    if len(set(frames)) != len(frames):
        raise VideoIndexError("two frames of the video stream have the same timestamp")

    # A keyframe at decode position i is a cut point when the frames before
    # it are all shown before it and those after it all at or after it.
    prefix_max = [0] * len(order)
    running = None
    for i, pts in enumerate(order):
        prefix_max[i] = running if running is not None else pts - 1
        running = pts if running is None else max(running, pts)
    suffix_min = [0] * len(order)
    running = None
    for i in range(len(order) - 1, -1, -1):
        suffix_min[i] = running if running is not None else order[i]
        running = order[i] if running is None else min(running, order[i])
    cuts = [frames[0]]
    open_keyframes = 0
    for i, pts in enumerate(order):
        if i == 0 or not keys[i]:
            continue
        if prefix_max[i] < pts <= suffix_min[i]:
            cuts.append(pts)
        else:
            open_keyframes += 1
    # The first cut is the start of the stream, however it begins.
    cuts = sorted({pts for pts in cuts if pts >= frames[0]})

    steps = {b - a for a, b in zip(frames, frames[1:], strict=False)}
    if not durations.get(last) and steps and not rate:
        last_duration = min(steps)
    return StreamIndex(stream=index, time_base=time_base, rate=Fraction(rate),
                       frames=frames, cuts=tuple(cuts), open_keyframes=open_keyframes,
                       end=last + last_duration, leading=leading,
                       # A tick of rounding (24 fps in milliseconds) is no variation.
                       variable_rate=bool(steps) and max(steps) - min(steps) > 1)
