"""The command on a video against a plain PyAV loop, whole processes side by side.

    PYTHONPATH=src:standins python bench/video_command.py [--frames 96] [--size 320x180]
        [--threads 4] [--reps 3]

The command is ``python -m lumera upscale CLIP -m builtin:nearest-x2 --device
cpu`` (the CuPy stand-in), the network one that costs nothing; the plain loop
(a child process too) decodes with PyAV, repeats every pixel twice each way
with NumPy and encodes with libx264 at its defaults, the command's encoder
for an H.264 input.  Start-up is in both timings.  Runs interleaved, median
of the per-repetition ratios; outputs checked in every repetition: the same
frame count, and every frame within a few code values of the other's (two
lossy encodes of the same pictures).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from video import make_clip  # noqa: E402

PLAIN = r"""
import sys, av, numpy as np
source, target = sys.argv[1], sys.argv[2]
with av.open(source) as inp, av.open(target, "w") as out:
    stream = inp.streams.video[0]
    stream.thread_type = "AUTO"
    video = out.add_stream("libx264", rate=stream.average_rate)
    video.width, video.height = stream.codec_context.width * 2, stream.codec_context.height * 2
    video.pix_fmt = "yuv420p"
    for frame in inp.decode(stream):
        rgb = frame.to_ndarray(format="bgr24")
        big = np.repeat(np.repeat(rgb, 2, 0), 2, 1)
        new = av.VideoFrame.from_ndarray(big, format="bgr24")
        new.pts = frame.pts
        new.time_base = frame.time_base
        for packet in video.encode(new):
            out.mux(packet)
    for packet in video.encode():
        out.mux(packet)
"""


def frames(path: Path) -> list[np.ndarray]:
    import av

    with av.open(str(path)) as container:
        return [f.to_ndarray(format="bgr24") for f in container.decode(video=0)]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=96)
    parser.add_argument("--size", default="320x180")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads),
               PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "standins")]))
    print(f"{args.frames} frames {width}x{height} x2, {args.threads} threads, median of "
          f"{args.reps}, load average {os.getloadavg()[0]:.1f}", flush=True)
    with tempfile.TemporaryDirectory() as name:
        tmp = Path(name)
        clip = tmp / "clip.mp4"
        make_clip(str(clip), args.frames, width, height)
        seconds: dict[str, list[float]] = {"command": [], "plain": []}
        worst = 0
        for rep in range(args.reps):
            outs = {}
            for side in ("command", "plain"):
                env_side = dict(env, XDG_CACHE_HOME=str(tmp / f"cache-{side}-{rep}"))
                if side == "command":
                    out = tmp / f"cmd-{rep}"
                    command = [sys.executable, "-m", "lumera", "upscale", str(clip), "-m",
                               "builtin:nearest-x2", "--device", "cpu", "-o", str(out), "-q"]
                else:
                    out = tmp / f"plain-{rep}.mp4"
                    command = [sys.executable, "-c", PLAIN, str(clip), str(out)]
                start = time.perf_counter()
                done = subprocess.run(command, env=env_side, capture_output=True)
                seconds[side].append(time.perf_counter() - start)
                if done.returncode:
                    raise RuntimeError(f"{side} failed: {done.stderr.decode()[-2000:]}")
                outs[side] = out if side == "plain" else next(out.iterdir())
            a, b = frames(outs["command"]), frames(outs["plain"])
            if len(a) != len(b) or len(a) != args.frames:
                raise RuntimeError(f"frame counts differ: {len(a)}, {len(b)}")
            worst = max(worst, max(int(np.abs(x.astype(np.int16) - y).max())
                                   for x, y in zip(a, b)))
        ratio = statistics.median(c / p for c, p in zip(seconds["command"], seconds["plain"]))
        print("| run | median (s) |\n|---|---|")
        for side, values in seconds.items():
            print(f"| {side} | {statistics.median(values):.2f} |")
        print(f"command / plain PyAV loop: {ratio:.3f}; frames {args.frames} in each output, "
              f"largest difference {worst} code values; load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
