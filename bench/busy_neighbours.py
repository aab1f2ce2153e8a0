"""How much a network's call slows when other processors of the machine are busy.

    PYTHONPATH=src:standins python bench/busy_neighbours.py [--model builtin:lumera-x2]
        [--size 640x360] [--threads 4] [--reps 5]

The network (the spandrel descriptor, channels-last input, fp32) runs on the
first ``--threads`` processors this process may use; the others are either
idle or each kept busy by a child process: a pure compute loop (no memory
traffic), or a loop copying 64 MiB (memory traffic only).  Nothing is shared
with the network but the machine.  The three cases are interleaved, each the
median of 9 calls after 3 warm-up calls; the table gives the medians over the
repetitions.  It shows what overlapping stages (a video's decoder, encoder
and conversions beside its network) cost the network on this machine, beyond
anything the program does.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "standins"))

LOOPS = {
    "compute": "while True: pass",
    "memory": ("import numpy as np\na = np.ones(1 << 23); b = np.empty_like(a)\n"
               "while True: np.copyto(b, a)"),
}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", default="builtin:lumera-x2")
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()

    import torch

    from lumera.engine.models import load_model

    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) <= args.threads:
        raise SystemExit("needs more processors than --threads")
    mine, others = cpus[:args.threads], cpus[args.threads:]
    os.sched_setaffinity(0, mine)
    torch.set_num_threads(args.threads)
    network = load_model(args.model).descriptor.model.eval()
    width, height = (int(v) for v in args.size.split("x"))
    x = torch.rand(1, 3, height, width).contiguous(memory_format=torch.channels_last)

    def call_ms() -> float:
        with torch.inference_mode():
            for _ in range(3):
                network(x)
            times = []
            for _ in range(9):
                start = time.perf_counter()
                network(x)
                times.append(time.perf_counter() - start)
        return statistics.median(times) * 1000

    print(f"{args.model} {width}x{height}, {args.threads} threads on processors {mine}; "
          f"{len(others)} others; load average {os.getloadavg()[0]:.1f}", flush=True)
    results: dict[str, list[float]] = {"others idle": [], **{f"others {k}": [] for k in LOOPS}}
    for _ in range(args.reps):
        results["others idle"].append(call_ms())
        for kind, loop in LOOPS.items():
            children = [subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", loop])
                        for cpu in others]
            try:
                time.sleep(1.0)  # the loops running (numpy imported)
                results[f"others {kind}"].append(call_ms())
            finally:
                for child in children:
                    child.kill()
                    child.wait()
    idle = statistics.median(results["others idle"])
    print("| other processors | network call (ms) | against idle |\n|---|---|---|")
    for name, values in results.items():
        median = statistics.median(values)
        print(f"| {name.removeprefix('others ')} | {median:.1f} | {median / idle:.2f} |")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
