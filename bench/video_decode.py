"""Video decoding: slice threads (what the reader and the segments use) against frame threads.

    PYTHONPATH=src:standins python bench/video_decode.py [--frames 60] [--size 1280x720]
        [--reps 5]

Frame threads hide a damaged packet's error and flag its concealed picture
only some of the time, so lumera decodes with slice threads; this measures
what that costs on clean clips (H.264 as libx264 writes it, one slice per
picture, and FFV1, which codes slices of its own). Each row is the wall time
of decoding every frame with slice threads over the time with frame threads
("AUTO"), median of interleaved repetitions; the frames of both are checked
equal.
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time
from fractions import Fraction

import numpy as np


def make_clip(path: str, codec: str, frames: int, width: int, height: int) -> None:
    import av

    rng = np.random.default_rng(0)
    yy, xx = np.mgrid[0:height, 0:width]
    with av.open(path, "w") as out:
        video = out.add_stream(codec, rate=25)
        ctx = video.codec_context
        ctx.width, ctx.height, ctx.pix_fmt = width, height, "yuv420p"
        ctx.time_base = Fraction(1, 25)
        if codec == "libx264":
            ctx.options = {"x264-params": "log-level=error"}
        else:
            ctx.options = {"slices": "16", "level": "3"}
        noise = rng.integers(0, 40, (height, width, 3), np.uint8)
        for i in range(frames):
            rgb = np.empty((height, width, 3), np.uint8)
            rgb[..., 0] = (xx + 4 * i) % 256
            rgb[..., 1] = (yy * 2 + i) % 256
            rgb[..., 2] = ((xx + yy) // 3) % 256
            rgb = rgb + noise
            frame = av.VideoFrame.from_ndarray(rgb, format="rgb24")
            frame.pts = i
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode():
            out.mux(packet)


def decode(path: str, thread_type: str) -> tuple[float, list[bytes]]:
    import av

    began = time.perf_counter()
    with av.open(path) as container:
        stream = container.streams.video[0]
        stream.codec_context.thread_type = thread_type
        pictures = [bytes(frame.planes[0]) for frame in container.decode(stream)]
    return time.perf_counter() - began, pictures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    with tempfile.TemporaryDirectory() as folder:
        print("| clip | slice / frame threads |")
        print("|---|---|")
        for codec, name in (("libx264", "H.264 (libx264, one slice a picture)"),
                            ("ffv1", "FFV1 (16 slices)")):
            path = os.path.join(folder, f"clip-{codec}.mkv")
            make_clip(path, codec, args.frames, width, height)
            ratios = []
            for _ in range(args.reps):
                sliced, a = decode(path, "SLICE")
                framed, b = decode(path, "AUTO")
                if a != b or len(a) != args.frames:
                    raise SystemExit(f"{codec}: the two decodings differ")
                ratios.append(sliced / framed)
            print(f"| {name}, {args.size}, {args.frames} frames | "
                  f"{statistics.median(ratios):.2f} |")


if __name__ == "__main__":
    main()
