"""Rooms an input passes through: from ``upscale_files`` to the written output.

    PYTHONPATH=src:standins python bench/rooms.py [--ray] [--verbose]

Runs ``upscale_files`` on one PNG and one short video (FFV1 in Matroska, with
an audio track) with the built-in nearest-neighbour model on the CPU, the
stages one after another (``overlap=False``, so the order of calls is the
same on every run). A profile hook sees every call of a function of the
package whose arguments carry one of the inputs (its path, or an object
whose ``source`` is it, or a list of those): that is the input's trail. Each
module is a room; consecutive calls in one room are one stay (a generator
resumed, such as a context manager's body on leaving its block, is the call
already counted). Printed:
the rooms entered, the stays, and the returns (stays after the first in a
room already left: stays minus rooms), then the rooms by their stays.
With ``--verbose`` the trail itself, one stay a line.

Works on any checkout that has ``lumera.batch.upscale_files`` (the modules
are named by file, relative to the package).
"""

from __future__ import annotations

import argparse
import inspect
import os
import sys
import tempfile
import threading
from collections import Counter
from fractions import Fraction
from typing import Any

import numpy as np


def make_inputs(folder: str) -> list[str]:
    """A 24x16 PNG and a 12-frame 64x48 FFV1 clip with FLAC audio."""
    import av
    import cv2

    image = os.path.join(folder, "photo.png")
    rng = np.random.default_rng(3)
    cv2.imwrite(image, rng.integers(0, 256, (16, 24, 3), dtype=np.uint8))
    clip = os.path.join(folder, "clip.mkv")
    with av.open(clip, "w") as out:
        video = out.add_stream("ffv1", rate=25)
        video.codec_context.width, video.codec_context.height = 64, 48
        video.codec_context.pix_fmt = "yuv420p"
        video.time_base = video.codec_context.time_base = Fraction(1, 1000)
        sound = out.add_stream("flac", rate=48000)
        for i in range(12):
            frame = av.VideoFrame.from_ndarray(
                rng.integers(0, 256, (48, 64, 3), dtype=np.uint8), format="bgr24")
            frame = frame.reformat(format="yuv420p")
            frame.pts, frame.time_base = i * 40, Fraction(1, 1000)
            out.mux(video.encode(frame))
        out.mux(video.encode(None))
        samples = np.zeros((1, 48000 // 2), dtype=np.int16)
        chunk = av.AudioFrame.from_ndarray(samples, format="s16", layout="mono")
        chunk.sample_rate, chunk.pts = 48000, 0
        out.mux(sound.encode(chunk))
        out.mux(sound.encode(None))
    return [image, clip]


_RESUMABLE = inspect.CO_GENERATOR | inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR


class Trail:
    """The rooms of the calls that carry an input, in call order."""

    def __init__(self, package_root: str, inputs: list[str]) -> None:
        self.root = package_root + os.sep
        self.inputs = {os.path.abspath(p) for p in inputs}
        self.rooms: list[str] = []
        self.frames: dict[int, Any] = {}  # generator frames entered (kept, so ids stay unique)
        self.lock = threading.Lock()

    def _carries(self, value: Any, depth: int = 0) -> bool:
        if isinstance(value, (str, os.PathLike)):
            try:
                return os.path.abspath(os.fspath(value)) in self.inputs
            except (TypeError, ValueError):
                return False
        source = getattr(value, "source", None)
        if isinstance(source, str) and os.path.abspath(source) in self.inputs:
            return True
        if depth == 0 and isinstance(value, (list, tuple)):
            return any(self._carries(v, 1) for v in value[:8])
        return False

    def hook(self, frame: Any, event: str, arg: Any) -> None:
        if event != "call":
            return
        code = frame.f_code
        if not code.co_filename.startswith(self.root):
            return
        if code.co_flags & _RESUMABLE:
            # A generator (a context manager's body) resumed goes on with a call
            # already seen: only its first entry counts.
            if id(frame) in self.frames:
                return
            self.frames[id(frame)] = frame
        count = code.co_argcount + code.co_kwonlyargcount
        names = code.co_varnames[:count]
        local = frame.f_locals
        if not any(self._carries(local.get(name)) for name in names):
            return
        room = os.path.relpath(code.co_filename, os.path.dirname(self.root.rstrip(os.sep)))
        with self.lock:
            if not self.rooms or self.rooms[-1] != room:
                self.rooms.append(room)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ray", action="store_true", help="run on a local Ray cluster")
    parser.add_argument("--verbose", action="store_true", help="print the trail")
    args = parser.parse_args()

    import lumera
    from lumera.batch import upscale_files

    with tempfile.TemporaryDirectory() as folder:
        inputs = make_inputs(folder)
        trail = Trail(os.path.dirname(os.path.abspath(lumera.__file__)), inputs)
        sys.setprofile(trail.hook)
        threading.setprofile(trail.hook)
        try:
            summary = upscale_files(inputs, os.path.join(folder, "out"), "builtin:nearest-x2",
                                    device="cpu", overlap=False,
                                    ray_address="local" if args.ray else None)
        finally:
            sys.setprofile(None)
            threading.setprofile(None)  # type: ignore[arg-type]
        if summary.done != 2 or not all(r.target and os.path.getsize(r.target) > 0
                                        for r in summary.results):
            print(f"the run did not write both outputs: {summary.line()}", file=sys.stderr)
            for result in summary.results:
                print(f"  {result.source}: {result.status} {result.error or ''}",
                      file=sys.stderr)
            return 1
    stays = trail.rooms
    rooms = Counter(stays)
    print(f"rooms entered: {len(rooms)}, stays: {len(stays)}, "
          f"returns to a room already left: {len(stays) - len(rooms)}")
    for room, count in rooms.most_common():
        print(f"  {count:3d}  {room}")
    if args.verbose:
        print("trail:")
        for room in stays:
            print(f"  {room}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
