"""Peak memory of a video frame against the same picture as an image, through the command.

    PYTHONPATH=src:standins python bench/video_memory.py [--side 3000] [--frames 2]
        [--threads 4] [--tile 0]

One picture (``photo_like`` of bench/job_memory.py, ``--side`` square) is
written as a PNG and as an FFV1 (yuv444p, Matroska) clip of ``--frames``
frames; each goes through ``python -m lumera upscale -m builtin:nearest-x2
--device cpu --tile 0`` (the CuPy stand-in: "device" arrays are host memory) in a
child process, whose peak resident size is the ``ru_maxrss`` that ``wait4``
reports. The clip goes out as FFV1 (the default: the input's family) and as
H.264; a last row is FFmpeg's FFV1 encoder alone on one output-sized frame.
The FFV1 output's Y, U and V planes are compared with the input's, upscaled
by nearest neighbour.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from job_memory import peak, photo_like  # noqa: E402


def write_clip(path: Path, picture: np.ndarray, frames: int) -> None:
    import av

    with av.open(str(path), "w") as out:
        stream = out.add_stream("ffv1", rate=25)
        stream.codec_context.width = picture.shape[1]
        stream.codec_context.height = picture.shape[0]
        stream.codec_context.pix_fmt = "yuv444p"
        # Tagged, so that every reader takes the same matrix (BT.709, limited range).
        stream.codec_context.colorspace = stream.codec_context.color_range = 1
        for i in range(frames):
            frame = av.VideoFrame.from_ndarray(picture, format="bgr24").reformat(
                format="yuv444p", dst_colorspace=1, dst_color_range=1)
            frame.colorspace = frame.color_range = 1
            frame.pts = i
            for packet in stream.encode(frame):
                out.mux(packet)
        for packet in stream.encode():
            out.mux(packet)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=3000)
    parser.add_argument("--frames", type=int, default=2)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--tile", default="0")
    args = parser.parse_args()
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads),
               PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "standins"),
                                           os.environ.get("PYTHONPATH", "")]))
    # One tile choice for both (auto picks by the memory free at the moment).
    command = [sys.executable, "-m", "lumera", "upscale", "-m", "builtin:nearest-x2",
               "--device", "cpu", "--tile", args.tile, "-q"]
    print(f"{args.threads} threads, load average {os.getloadavg()[0]:.1f}")
    side = args.side
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        picture = photo_like(args.side, args.side)
        image, clip = tmp / "picture.png", tmp / "picture.mkv"
        cv2.imwrite(str(image), picture)
        write_clip(clip, picture, args.frames)
        image_peak = peak([*command, str(image), "-o", str(tmp / "out")], env)
        rows = [(f"{side}² PNG", image_peak)]
        differences = []
        for codec in ("ffv1", "libx264"):
            out = tmp / codec
            used = peak([*command, "--codec", codec, str(clip), "-o", str(out)], env)
            rows.append((f"{side}² FFV1, {args.frames} frames, out {codec}", used))
            if codec == "ffv1":
                differences = largest_differences(out / "picture_x2.mkv", clip)
        encoder = peak([sys.executable, "-c", ENCODER, str(2 * side)], env)
        rows.append((f"FFV1 encoder alone, one {2 * side}² frame", encoder))
    print("| run | peak RSS (MiB) | / image |")
    print("|---|---|---|")
    for name, value in rows:
        print(f"| {name} | {value / 2**20:,.0f} | {value / image_peak:.2f} |")
    print(f"| FFV1 output against the input upscaled: largest difference | {differences} | |")


# The encoder the video path hands its frames to, on its own: a blank
# yuv444p frame (FFmpeg's FFV1 encoder takes the same whatever the picture).
ENCODER = r"""
import sys, av
side = int(sys.argv[1])
with av.open("/dev/null", "w", format="nut") as out:
    stream = out.add_stream("ffv1", rate=25)
    stream.codec_context.width = stream.codec_context.height = side
    stream.codec_context.pix_fmt = "yuv444p"
    frame = av.VideoFrame(side, side, "yuv444p")
    for plane in frame.planes:
        memoryview(plane).cast("B")[:] = bytes(plane.buffer_size)
    frame.pts = 0
    for packet in [*stream.encode(frame), *stream.encode()]:
        out.mux(packet)
"""


def largest_differences(video: Path, clip: Path) -> list[int]:
    """Per frame, the largest difference of the output's Y, U and V planes to the
    input's upscaled by nearest neighbour, in code values (0: lossless)."""
    import av

    def frames(path: Path) -> list[np.ndarray]:
        with av.open(str(path)) as container:
            return [np.stack([np.frombuffer(plane, np.uint8).reshape(plane.height, -1)
                              [:, :plane.width] for plane in f.planes]).astype(np.int16)
                    for f in container.decode(video=0)]

    wants = [np.repeat(np.repeat(f, 2, 1), 2, 2) for f in frames(clip)]
    gots = frames(video)
    if len(gots) != len(wants):
        return [-1]
    return [int(np.abs(got - want).max()) for got, want in zip(gots, wants, strict=True)]


if __name__ == "__main__":
    main()
