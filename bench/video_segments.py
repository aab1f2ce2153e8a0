"""Video in segments: their cost against the streamed run, and spread over Ray workers.

    PYTHONPATH=src:standins python bench/video_segments.py [--frames 250] [--size 160x90]
        [--gop 25] [--segment-seconds 1] [--threads 4] [--reps 3] [--no-cluster]

1. segmented / streamed, one worker: the resumable segmented run
   (``upscale_engine_resumable``: index, work folder, segments encoded on
   their own, assembly), with segments of ``--segment-seconds`` and of the
   default 4 s, against ``upscale_video`` streaming the same clip, same
   network, same threads, libx264 at its defaults with the thread count the
   segments pin (8) in both. Median of the
   per-repetition ratios of wall times; the runs are interleaved, in
   alternating order.
2. segments over 1, 2 and 4 Ray workers (a local cluster of ``--threads``
   processors, each worker ``threads / workers`` PyTorch threads) against
   the local streamed run with ``--threads`` threads: frames per second over
   the whole job (actor start included) and each run's ratio to the local
   run of the same repetition.

The clip is H.264 with a keyframe every ``--gop`` frames and an AAC track;
the network is a compact model (48 features, 12 convolutions, random
weights, x2) on the CPU.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from fractions import Fraction

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def make_clip(path: str, frames: int, width: int, height: int, gop: int, rate: int = 25) -> None:
    import av

    rng = np.random.default_rng(0)
    yy, xx = np.mgrid[0:height, 0:width]
    with av.open(path, "w") as out:
        video = out.add_stream("libx264", rate=rate,
                               options={"g": str(gop), "x264-params": "log-level=error"})
        ctx = video.codec_context
        ctx.width, ctx.height, ctx.pix_fmt = width, height, "yuv420p"
        audio = out.add_stream("aac", rate=48000)
        for i in range(frames):
            img = np.stack([(xx + 2 * i) % 256, (yy * 2 + i) % 256, (xx + yy) % 256], -1)
            img = np.clip(img + rng.integers(-10, 10, img.shape), 0, 255).astype(np.uint8)
            frame = av.VideoFrame.from_ndarray(img, format="bgr24").reformat(format="yuv420p")
            frame.pts, frame.time_base = i, Fraction(1, rate)
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode():
            out.mux(packet)
        samples = int(frames / rate * 48000)
        for start in range(0, samples, 1024):
            count = min(1024, samples - start)
            t = np.arange(start, start + count) / 48000
            block = av.AudioFrame.from_ndarray(
                (0.2 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)[None], format="fltp",
                layout="mono")
            block.sample_rate, block.pts = 48000, start
            for packet in audio.encode(block):
                out.mux(packet)
        for packet in audio.encode():
            out.mux(packet)


def model() -> bytes:
    from lumera.upscale.reference import random_checkpoint

    return random_checkpoint(2, num_feat=48, num_conv=12)


def worker(threads: int):
    import torch

    from lumera.batch import Worker

    torch.set_num_threads(threads)
    return Worker(model(), device="cpu", tile=0)


def streamed(engine, source: str, target: str) -> float:
    from lumera.video import upscale_video
    from lumera.video.resumable import PINNED_THREADS

    start = time.perf_counter()
    # With the encoder thread count the segments use (left to choose, libx264
    # takes 1.5 threads per processor, which on a loaded machine costs the
    # network more than segmenting does).
    upscale_video(source, target, engine, overwrite=True, device="cpu",
                  encoder_option={"x264-params": "log-level=error",
                                  "threads": str(PINNED_THREADS["libx264"])})
    return time.perf_counter() - start


def segmented(engine, source: str, target: str, seconds: float) -> float:
    from lumera.video.manifest import model_identity
    from lumera.video.resumable import upscale_engine_resumable

    start = time.perf_counter()
    upscale_engine_resumable(source, target, engine, 2, model_identity(b"bench"),
                             {"tile": 0, "precision": "auto"}, overwrite=True,
                             segment_seconds=seconds,
                             encoder_options={"x264-params": "log-level=error"})
    return time.perf_counter() - start


def on_cluster(source: str, target: str, workers: int, threads: int, seconds: float) -> float:
    from lumera.batch import Job
    from lumera.video.kind import VideoOptions
    from lumera.batch.cluster_segments import run_with_videos_on_cluster

    if os.path.exists(target):
        os.unlink(target)
    start = time.perf_counter()
    results = run_with_videos_on_cluster(
        [], [Job(source, target, video=True)], model(),
        {"device": "cpu", "tile": 0, "precision": "auto", "model_name": "bench"}, "local",
        lambda result: None, scale=2, segment_seconds=seconds, workers=workers,
        cpus_per_worker=max(1, threads // workers),
        video=VideoOptions(encoder_options=(("x264-params", "log-level=error"),)))
    elapsed = time.perf_counter() - start
    if [r.status for r in results] != ["done"]:
        raise SystemExit(f"cluster run failed: {results}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=250)
    parser.add_argument("--size", default="160x90")
    parser.add_argument("--gop", type=int, default=25)
    parser.add_argument("--segment-seconds", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--no-cluster", action="store_true")
    args = parser.parse_args()
    width, height = map(int, args.size.split("x"))
    print(f"load average before: {os.getloadavg()[0]:.1f}", file=sys.stderr)
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "clip.mp4")
        make_clip(source, args.frames, width, height, args.gop)
        one = worker(args.threads)
        streamed(one.engine, source, os.path.join(tmp, "warm.mp4"))  # warm up
        lengths = sorted({args.segment_seconds, 4.0})
        times: dict[str, list[float]] = {"streamed": []}
        ratios: dict[float, list[float]] = {n: [] for n in lengths}
        times.update({f"segmented {n:g} s": [] for n in lengths})
        for rep in range(args.reps):
            # Alternate which run goes first, so a drift in the machine's load
            # does not favour one.
            order = ["streamed", *lengths]
            if rep % 2:
                order.reverse()
            took: dict[object, float] = {}
            for what in order:
                if what == "streamed":
                    took[what] = streamed(one.engine, source, os.path.join(tmp, "s.mp4"))
                else:
                    took[what] = segmented(one.engine, source, os.path.join(tmp, "g.mp4"),
                                           float(what))
            times["streamed"].append(took["streamed"])
            for n in lengths:
                times[f"segmented {n:g} s"].append(took[n])
                ratios[n].append(took[n] / took["streamed"])
        print(f"\n{args.frames} frames of {args.size}, keyframe every {args.gop}, "
              f"{args.threads} threads, median of {args.reps}:\n")
        print("| run | wall time (s) | segmented / streamed |")
        print("|---|---|---|")
        print(f"| streamed | {statistics.median(times['streamed']):.2f} | |")
        for n in lengths:
            print(f"| segments of {n:g} s | {statistics.median(times[f'segmented {n:g} s']):.2f} "
                  f"| {statistics.median(ratios[n]):.3f} |")
        if args.no_cluster:
            return
        import ray

        ray.init(num_cpus=args.threads, include_dashboard=False, logging_level="error",
                 runtime_env={"env_vars": {"PYTHONPATH": os.environ.get("PYTHONPATH", "")}})
        try:
            counts = (1, 2, 4)
            rows: dict[str, list[tuple[float, float]]] = {"local": []}
            rows.update({f"ray x{n}": [] for n in counts})
            for _ in range(args.reps):
                local = streamed(one.engine, source, os.path.join(tmp, "s.mp4"))
                rows["local"].append((local, 1.0))
                for n in counts:
                    took = on_cluster(source, os.path.join(tmp, f"c{n}.mp4"), n, args.threads,
                                      args.segment_seconds)
                    rows[f"ray x{n}"].append((took, local / took))
        finally:
            ray.shutdown()
        print(f"\nRay, {args.threads} processors, median of {args.reps}:\n")
        print("| run | workers x threads | wall time (s) | frames/s | vs local streamed |")
        print("|---|---|---|---|---|")
        for name, values in rows.items():
            n = 1 if name == "local" else int(name.split("x")[1])
            took = statistics.median(v[0] for v in values)
            ratio = statistics.median(v[1] for v in values)
            print(f"| {name} | {n} x {max(1, args.threads // n)} | {took:.2f} | "
                  f"{args.frames / took:.1f} | {ratio:.2f} |")
    print(f"\nload average after: {os.getloadavg()[0]:.1f}", file=sys.stderr)


if __name__ == "__main__":
    main()
