"""Mutation campaign for the video path of ``lumera upscale``.

Writes small valid videos (H.264 in Matroska and MP4, VP9 in WebM, FFV1 with
alpha in NUT, MPEG-4 Part 2 in AVI), makes seeded damaged copies of them (byte
flips, truncation, a chunk of the file repeated elsewhere) and upscales every
copy with the command (``-m builtin:nearest-x2 --device cpu``) in child
interpreters, one file after another.  A child that says nothing for
``--timeout`` seconds is killed and its file counted as hung; a child killed
by a signal counts as a crash.

Every copy the command calls done is then checked: its output must hold as
many frames as the undamaged video, and the damaged input must decode without
an error or a flagged frame (FFmpeg's decoder, single-threaded, which reports
what frame threading hides).  A done run that fails either check is a miss.

    python scripts/video_campaign.py [--count 200] [--seed 1] [--jobs 3] [--timeout 120]
                                     [--keep DIR]

Prints one line of figures (and a line per miss, crash or hang); exit status
0 when there was none, 1 otherwise.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import select
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Upscales the files listed in LUMERA_CASES (one JSON list of [input, output
# folder]) from LUMERA_FIRST on: "start <i>" before each, "done <i> <rc>" after.
WORKER = r"""
import contextlib, io, json, os, sys
from lumera.cli.command import main

cases = json.loads(os.environ["LUMERA_CASES"])
for i in range(int(os.environ["LUMERA_FIRST"]), len(cases)):
    source, folder = cases[i]
    print(f"start {i}", flush=True)
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        try:
            rc = main(["upscale", source, "-m", "builtin:nearest-x2", "--device", "cpu",
                       "-o", folder, "--codec", "ffv1", "--container", "mkv"])
        except SystemExit as exc:
            rc = exc.code if isinstance(exc.code, int) else 2
    print(f"done {i} {rc}", flush=True)
"""

# name, encoder, pixel format, container format, extension
SEEDS = [
    ("h264-mkv", "libx264", "yuv420p", "matroska", ".mkv"),
    ("h264-mp4", "libx264", "yuv420p", "mp4", ".mp4"),
    ("vp9-webm", "libvpx-vp9", "yuv420p", "webm", ".webm"),
    ("ffv1-nut", "ffv1", "yuva420p", "nut", ".nut"),
    ("mpeg4-avi", "mpeg4", "yuv420p", "avi", ".avi"),
]
FRAMES = 36


def make_seed(folder: Path, name: str, codec: str, pix_fmt: str, container: str,
              ext: str) -> Path:
    import av
    import numpy as np

    path = folder / f"{name}{ext}"
    with av.open(str(path), "w", format=container) as out:
        video = out.add_stream(codec, rate=24)
        context = video.codec_context
        context.width, context.height, context.pix_fmt = 64, 48, pix_fmt
        context.time_base = Fraction(1, 24)
        options = {"g": "12"}
        if codec == "libx264":
            options.update({"bf": "0" if container == "avi" else "2", "keyint_min": "12"})
        context.options = options
        planes = 4 if "yuva" in pix_fmt else 3
        for i in range(FRAMES):
            picture = np.zeros((48, 64, 4), np.uint8)
            picture[:, (i * 3) % 64:(i * 3) % 64 + 9, 0] = 230
            picture[(i * 2) % 48, :, 1] = 200
            picture[..., 2] = (i * 7) % 256
            picture[..., 3] = 255 - (i * 5) % 128
            frame = av.VideoFrame.from_ndarray(np.ascontiguousarray(picture[..., :planes])
                                               if planes == 4 else picture[..., :3],
                                               format="bgra" if planes == 4 else "bgr24")
            frame = frame.reformat(format=pix_fmt)
            frame.pts, frame.time_base = i, Fraction(1, 24)
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode():
            out.mux(packet)
    return path


def mutate(data: bytes, rng: random.Random) -> tuple[str, bytes]:
    kind = rng.choice(["flip", "flip", "cut", "duplicate"])
    body = bytearray(data)
    if kind == "flip":
        for _ in range(rng.choice([1, 4, 8, 32])):
            body[rng.randrange(len(body))] ^= rng.choice([0xFF, 1 << rng.randrange(8)])
    elif kind == "cut":
        body = body[:rng.randrange(len(body) // 8, len(body))]
    else:
        start = rng.randrange(len(body))
        chunk = body[start:start + rng.randrange(16, 4096)]
        at = rng.randrange(len(body))
        body[at:at] = chunk
    return kind, bytes(body)


def run_child(cases: list[list[str]], timeout: float, env: dict[str, str]) -> dict[int, str]:
    """Each case's end: "rc N", "crash SIG" or "hang"."""
    ends: dict[int, str] = {}
    first = 0
    while first < len(cases):
        child = subprocess.Popen(
            [sys.executable, "-c", WORKER], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, env={**env, "LUMERA_CASES": json.dumps(cases),
                            "LUMERA_FIRST": str(first)})
        assert child.stdout is not None
        current = first
        while True:
            ready, _, _ = select.select([child.stdout], [], [], timeout)
            if not ready:
                child.kill()
                child.wait()
                ends[current] = "hang"
                first = current + 1
                break
            line = child.stdout.readline()
            if not line:
                code = child.wait()
                if current not in ends:
                    ends[current] = f"crash {code}" if code else "hang"
                first = current + 1
                break
            word, number, *rest = line.split()
            current = int(number)
            if word == "done":
                ends[current] = f"rc {rest[0]}"
                first = current + 1
        if first >= len(cases) and child.poll() is None:
            child.wait()
    return ends


def decoded(path: str) -> tuple[int, bool]:
    """Frames of the video stream, and whether the decoder found damage on the way."""
    import av

    count, damaged = 0, False
    try:
        with av.open(path) as container:
            stream = container.streams.video[0]
            stream.codec_context.thread_type = "NONE"
            for frame in container.decode(stream):
                count += 1
                damaged = damaged or bool(frame.is_corrupt or frame.decode_error_flags)
    except (av.FFmpegError, IndexError, OSError, UnicodeDecodeError):
        damaged = True
    return count, damaged


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()

    folder = args.keep or Path(tempfile.mkdtemp(prefix="lumera-video-campaign-"))
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(args.seed)
    seeds = [(make_seed(folder, *seed), seed[0]) for seed in SEEDS]
    frames = {name: decoded(str(path))[0] for path, name in seeds}
    cases, kinds = [], []
    for n in range(args.count):
        path, name = seeds[n % len(seeds)]
        kind, body = mutate(path.read_bytes(), rng)
        bad = folder / f"m{n:04d}-{name}-{kind}{path.suffix}"
        bad.write_bytes(body)
        cases.append([str(bad), str(folder / f"out{n:04d}")])
        kinds.append(name)

    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(
        p for p in (str(ROOT / "src"), str(ROOT / "standins"), os.environ.get("PYTHONPATH"))
        if p))
    began = time.monotonic()
    shares = [list(range(j, len(cases), args.jobs)) for j in range(args.jobs)]
    ends: dict[int, str] = {}
    with ThreadPoolExecutor(args.jobs) as pool:
        for share, result in zip(shares, pool.map(
                lambda share: run_child([cases[i] for i in share], args.timeout, env), shares)):
            ends.update({share[k]: end for k, end in result.items()})

    done = [i for i, end in ends.items() if end == "rc 0"]
    fewer, flagged, misses = 0, 0, []
    for i in done:
        outputs = list(Path(cases[i][1]).glob("*"))
        count = decoded(str(outputs[0]))[0] if len(outputs) == 1 else 0
        _, damaged = decoded(cases[i][0])
        if count < frames[kinds[i]]:
            fewer += 1
            misses.append(f"{cases[i][0]}: done with {count} of {frames[kinds[i]]} frames")
        if damaged:
            flagged += 1
            misses.append(f"{cases[i][0]}: done, but the input decodes with damage")
    crashes = [i for i, end in ends.items() if end.startswith("crash")]
    hangs = [i for i, end in ends.items() if end == "hang"]
    failed = sum(1 for end in ends.values() if end.startswith("rc") and end != "rc 0")
    for line in misses:
        print(line)
    for i in crashes + hangs:
        print(f"{cases[i][0]}: {ends[i]}")
    print(f"{len(cases)} mutated files: {len(done)} done, {failed} failed, {len(crashes)} "
          f"crashed, {len(hangs)} hung; of the done, {fewer} with fewer frames than the "
          f"original and {flagged} whose input decodes with damage "
          f"({time.monotonic() - began:.0f} s)")
    return 1 if misses or crashes or hangs else 0


if __name__ == "__main__":
    sys.exit(main())
