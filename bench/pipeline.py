"""The command's pipeline: images per second, overlapped against one after another.

    PYTHONPATH=src:standins python bench/pipeline.py [--images 20] [--size 512] [--reps 5]
        [--torch-threads N]

Writes ``--images`` PNG files of ``--size`` pixels square, then upscales them
×2 with the built-in random reference model through ``lumera.batch``, once
with reading and writing overlapped with the upscale (three threads) and once
with the three stages one after another, alternating the two for ``--reps``
repetitions. Prints images per second of each (median) and the median of the
per-repetition speed-up.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=20)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--model", default="builtin:random-x2")
    parser.add_argument("--torch-threads", type=int, default=0,
                        help="PyTorch's thread count (default: its own choice)")
    args = parser.parse_args()

    import torch

    if args.torch_threads:
        torch.set_num_threads(args.torch_threads)

    from lumera.batch import Job, Worker, load_model
    from lumera.image.pipeline import run_jobs

    worker = Worker(load_model(args.model).data, device="auto", tile=0)
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        # Smooth content with some noise: encodes like a photograph, not like pure noise.
        y, x = np.mgrid[0:args.size, 0:args.size]
        base = np.stack([(x + y) % 256, (x * 2) % 256, (y * 3) % 256], -1).astype(np.int16)
        jobs = []
        for i in range(args.images):
            noisy = np.clip(base + rng.integers(-12, 12, base.shape), 0, 255).astype(np.uint8)
            source = os.path.join(tmp, f"{i:03}.png")
            cv2.imwrite(source, noisy)
            jobs.append(Job(source, os.path.join(tmp, "out", f"{i:03}_x2.png")))
        os.makedirs(os.path.join(tmp, "out"))
        run_jobs(jobs[:2], worker)  # warm up

        rates: dict[bool, list[float]] = {True: [], False: []}
        ratios = []
        for _ in range(args.reps):
            seconds = {}
            for overlap in (True, False):
                start = time.perf_counter()
                results = run_jobs(jobs, worker, overlap=overlap)
                seconds[overlap] = time.perf_counter() - start
                assert all(r.status == "done" for r in results), results
                rates[overlap].append(args.images / seconds[overlap])
            ratios.append(seconds[False] / seconds[True])

    print(f"{args.images} images {args.size}x{args.size} 8-bit PNG -> x2 PNG, "
          f"model {args.model}, device {worker.device}, torch threads "
          f"{torch.get_num_threads()}, median of {args.reps}")
    print("| run | images/s |")
    print("|---|---|")
    print(f"| one after another | {statistics.median(rates[False]):.2f} |")
    print(f"| overlapped (read, upscale, write threads) | {statistics.median(rates[True]):.2f} |")
    print(f"| speed-up (sequential time / overlapped time) | {statistics.median(ratios):.2f} |")


if __name__ == "__main__":
    sys.exit(main())
