"""Video: the streamed run against frames on disk, against the network alone, and over length.

    PYTHONPATH=src:standins python bench/video.py [--frames 50] [--size 320x180]
        [--threads 4] [--reps 3] [--memory-seconds 10,60]

1. streamed / frames on disk: ``upscale_video`` on an H.264 clip with AAC
   audio against what users do by hand: decode every frame to PNG, upscale
   the folder with the image pipeline (``lumera.batch``), encode the PNGs
   again and copy the audio. Wall-time ratio (median of interleaved
   repetitions) and the peak disk use of each.
2. streamed / network: the streamed run's wall time over the time the network
   alone takes for the same frames (decoded beforehand, in memory).
3. peak memory over length: the streamed run on clips of the given lengths,
   each in a child process; peak resident size.

The network is a compact model (48 features, 12 convolutions, random
weights, ×2), PyTorch on the CPU with ``--threads`` threads; the encoder is
libx264 at its defaults.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def make_clip(path: str, frames: int, width: int, height: int, rate: int = 25) -> None:
    """H.264 (yuv420p, BT.709 limited) with an AAC sine track: a moving, textured picture."""
    import av

    rng = np.random.default_rng(0)
    yy, xx = np.mgrid[0:height, 0:width]
    with av.open(path, "w") as out:
        video = out.add_stream("libx264", rate=rate, options={"x264-params": "log-level=error"})
        ctx = video.codec_context
        ctx.width, ctx.height, ctx.pix_fmt = width, height, "yuv420p"
        ctx.colorspace, ctx.color_range = 1, 1
        audio = out.add_stream("aac", rate=48000)
        for i in range(frames):
            img = np.stack([(xx + 2 * i) % 256, (yy * 2 + i) % 256, (xx + yy) % 256], -1)
            img = np.clip(img + rng.integers(-10, 10, img.shape), 0, 255).astype(np.uint8)
            frame = av.VideoFrame.from_ndarray(img, format="bgr24").reformat(
                format="yuv420p", dst_colorspace=1, dst_color_range=1)
            frame.pts = i
            frame.time_base = Fraction(1, rate)
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode():
            out.mux(packet)
        samples = int(48000 * frames / rate)
        wave = (0.2 * np.sin(2 * np.pi * 440 * np.arange(samples) / 48000)).astype(np.float32)
        for start in range(0, samples - 1023, 1024):
            piece = av.AudioFrame.from_ndarray(wave[None, start:start + 1024], format="fltp",
                                               layout="mono")
            piece.sample_rate, piece.pts = 48000, start
            for packet in audio.encode(piece):
                out.mux(packet)
        for packet in audio.encode():
            out.mux(packet)


def engine(threads: int, features: int = 48, convs: int = 12):
    import torch

    torch.set_num_threads(threads)
    from lumera.batch import Worker
    from lumera.upscale.reference import random_checkpoint

    return Worker(random_checkpoint(2, num_feat=features, num_conv=convs), device="cpu",
                  tile=0)


def streamed(worker, source: str, target: str) -> tuple[float, int]:
    from lumera.video import upscale_video

    start = time.perf_counter()
    upscale_video(source, target, worker.engine, overwrite=True, device="cpu",
                  encoder_option={"x264-params": "log-level=error"})
    return time.perf_counter() - start, os.path.getsize(target)


def on_disk(worker, source: str, target: str, work: str) -> tuple[float, int]:
    """Extract PNGs, upscale the folder, encode again with the audio copied."""
    import av
    import cv2

    from lumera.batch import Job
    from lumera.image.pipeline import run_jobs

    start = time.perf_counter()
    frames_in, frames_out = os.path.join(work, "in"), os.path.join(work, "out")
    os.makedirs(frames_in)
    os.makedirs(frames_out)
    with av.open(source) as c:
        stream = c.streams.video[0]
        pts = []
        for i, frame in enumerate(c.decode(stream)):
            cv2.imwrite(os.path.join(frames_in, f"{i:06}.png"), frame.to_ndarray(format="bgr24"))
            pts.append(frame.pts)
        time_base, rate = stream.time_base, stream.average_rate
    jobs = [Job(os.path.join(frames_in, n), os.path.join(frames_out, n))
            for n in sorted(os.listdir(frames_in))]
    run_jobs(jobs, worker)
    peak = _folder_size(frames_in) + _folder_size(frames_out)
    with av.open(source) as c, av.open(target, "w") as out:
        video = out.add_stream("libx264", rate=rate, options={"x264-params": "log-level=error"})
        first = cv2.imread(jobs[0].target)
        ctx = video.codec_context
        ctx.height, ctx.width = first.shape[:2]
        ctx.pix_fmt, ctx.time_base = "yuv420p", time_base
        audio = out.add_stream_from_template(c.streams.audio[0])
        for job, t in zip(jobs, pts):
            frame = av.VideoFrame.from_ndarray(cv2.imread(job.target), format="bgr24")
            frame = frame.reformat(format="yuv420p", dst_colorspace=1, dst_color_range=1)
            frame.pts, frame.time_base = t, time_base
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode():
            out.mux(packet)
        for packet in c.demux(c.streams.audio[0]):
            if packet.dts is not None:
                packet.stream = audio
                out.mux(packet)
    elapsed = time.perf_counter() - start
    peak += os.path.getsize(target)
    shutil.rmtree(frames_in)
    shutil.rmtree(frames_out)
    return elapsed, peak


def network_alone(worker, source: str) -> float:
    from lumera.video import VideoReader

    with VideoReader(source, device="cpu") as reader:
        images = [frame.image for frame in reader]
    start = time.perf_counter()
    for image in images:
        worker.engine.get(image)
    return time.perf_counter() - start


def _folder_size(folder: str) -> int:
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


CHILD = """
import sys, threading, time
sys.path.insert(0, {here!r})
import video as bench
worker = bench.engine({threads}, {features}, {convs})
bench.streamed(worker, {source!r}, {target!r} + ".warm.mp4")  # everything loaded
base = bench.rss()
peak = [base]
done = threading.Event()
def sample():
    while not done.wait(0.005):
        peak[0] = max(peak[0], bench.rss())
sampler = threading.Thread(target=sample)
sampler.start()
t, _ = bench.streamed(worker, {source!r}, {target!r})
done.set()
sampler.join()
print(base, peak[0], t)
"""


def rss() -> int:
    """This process's resident size now, in KiB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=50)
    parser.add_argument("--size", default="320x180")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--memory-seconds", default="10,60")
    parser.add_argument("--memory-size", default="160x90")
    parser.add_argument("--models", default="48x12,8x2",
                        help="FEATURESxCONVOLUTIONS of each network to measure with")
    args = parser.parse_args()
    width, height = map(int, args.size.split("x"))
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "clip.mp4")
        make_clip(source, args.frames, width, height)
        for model in args.models.split(","):
            features, convs = map(int, model.split("x"))
            _compare(engine(args.threads, features, convs), source, tmp, args, model)
        mw, mh = map(int, args.memory_size.split("x"))
        for seconds in (int(x) for x in args.memory_seconds.split(",") if x):
            clip = os.path.join(tmp, f"len{seconds}.mp4")
            make_clip(clip, seconds * 25, mw, mh)
            code = CHILD.format(here=HERE, threads=args.threads, source=clip, features=8,
                                convs=2, target=os.path.join(tmp, f"len{seconds}_x2.mp4"))
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  check=True)
            base, peak, t = done.stdout.split()
            print(f"{seconds} s clip ({seconds * 25} frames {mw}x{mh}, network 8x2): peak RSS "
                  f"{int(peak) / 1024:.1f} MiB (before the run {int(base) / 1024:.1f} MiB), "
                  f"{float(t):.1f} s")


def _compare(worker, source: str, tmp: str, args: argparse.Namespace, model: str) -> None:
    width, height = map(int, args.size.split("x"))
    streamed(worker, source, os.path.join(tmp, "warm.mp4"))
    ratios, net_ratios, s_times, d_times, n_times = [], [], [], [], []
    disk = {}
    for rep in range(args.reps):
        t_n = network_alone(worker, source)
        t_s, disk["streamed"] = streamed(worker, source, os.path.join(tmp, "s.mp4"))
        work = os.path.join(tmp, f"work{model}-{rep}")
        t_d, disk["on disk"] = on_disk(worker, source, os.path.join(tmp, "d.mp4"), work)
        print(f"  rep {rep}: network {t_n:.2f} s, streamed {t_s:.2f} s, on disk {t_d:.2f} s",
              flush=True)
        s_times.append(t_s)
        d_times.append(t_d)
        n_times.append(t_n)
        ratios.append(t_s / t_d)
        net_ratios.append(t_s / t_n)
    mib = 1 << 20
    print(f"network {model}: {args.frames} frames {width}x{height} -> "
          f"{2 * width}x{2 * height}, {args.threads} threads, median of {args.reps}")
    print(f"streamed {statistics.median(s_times):.2f} s, on disk "
          f"{statistics.median(d_times):.2f} s, network alone "
          f"{statistics.median(n_times):.2f} s")
    print(f"streamed / on disk: {statistics.median(ratios):.3f}")
    print(f"streamed / network: {statistics.median(net_ratios):.3f}")
    print(f"peak disk: streamed {disk['streamed'] / mib:.2f} MiB, on disk "
          f"{disk['on disk'] / mib:.2f} MiB")



if __name__ == "__main__":
    main()
