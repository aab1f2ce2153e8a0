"""The command at every core, with its threads balanced against the writers and without.

    PYTHONPATH=src:standins python bench/thread_balance.py [--photos 5] [--size 640x480]
        [--scale 4] [--arch Compact] [--reps 8]

Times ``upscale_files`` (all the command does after parsing its arguments)
in this one process, the runs interleaved: at 1 thread, at 4, at every core
with the balance (``lumera.utils.threads.Balance``, as the command runs),
and at every core with the plan as it starts (the balance never settling:
PyTorch keeps every core but one, the encoder two).  Each run starts with an
empty cache folder of its own (a first run).  The first repetition warms the
process up and is not counted; medians of the rest.  Every run's outputs are
compared with the 1-thread run's.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "standins"))

from command_speed import same  # noqa: E402
from job_memory import write_model, write_photos  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--photos", type=int, default=5)
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--scale", type=int, default=4)
    parser.add_argument("--arch", default="Compact")
    parser.add_argument("--reps", type=int, default=8)
    args = parser.parse_args()

    from lumera.batch.run import upscale_files
    from lumera.utils import threads

    cores = threads.available_cores()
    width, height = (int(v) for v in args.size.split("x"))
    print(f"{args.photos} photos {width}x{height} x{args.scale}, {args.arch}, {cores} cores, "
          f"median of {args.reps}, load average {os.getloadavg()[0]:.1f}", flush=True)
    settle = threads.Balance.settle
    runs = {"1 thread": (1, True), "4 threads": (4, True), "every core, balanced": (cores, True),
            "every core, as it starts": (cores, False)}
    with tempfile.TemporaryDirectory() as name:
        tmp = Path(name)
        sources = tmp / "photos"
        write_photos(sources, args.photos, height, width)
        model = tmp / "net.pth"
        write_model(args.arch, args.scale, model)
        seconds: dict[str, list[float]] = {run: [] for run in runs}
        worst = 0
        count = 0
        for rep in range(args.reps + 1):
            outs = {}
            for run, (count_threads, balanced) in runs.items():
                count += 1
                threads.Balance.settle = settle if balanced else (lambda self: None)
                os.environ["XDG_CACHE_HOME"] = str(tmp / f"cache-{count}")
                out = tmp / f"out-{count}"
                start = time.perf_counter()
                summary = upscale_files([str(sources)], str(out), str(model), device="cpu",
                                        tile="auto", suffix="", threads=count_threads)
                elapsed = time.perf_counter() - start
                threads.Balance.settle = settle
                if not summary.ok:
                    raise RuntimeError(f"the run failed: {summary.line()}")
                outs[run] = out
                if rep:
                    seconds[run].append(elapsed)
            for run in runs:
                worst = max(worst, same(outs[run], outs["1 thread"])[0])
        one = statistics.median(seconds["1 thread"])
        print("| run | median (s) | speed-up over 1 thread |\n|---|---|---|")
        for run, values in seconds.items():
            median = statistics.median(values)
            print(f"| {run} | {median:.3f} | {one / median:.2f} |")
        ratio = statistics.median(b / a for a, b in zip(seconds["every core, balanced"],
                                                         seconds["every core, as it starts"]))
        print(f"as it starts / balanced, per repetition: {ratio:.2f}; largest difference from "
              f"the 1-thread outputs: {worst} code values; load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
