"""Memory: peak resident memory of whole-image and tiled upscaling on the CPU.

    PYTHONPATH=src python bench/tiled_memory.py [--sides 1024 2048 4096] [--tile 512]

Every run is a child process of its own: it loads the model (Compact with
64 features and 4 body convolutions, x2, random weights) and makes a uint8
image, records its resident size (the baseline: interpreter, PyTorch,
model, input), restarts the kernel's peak count (``/proc/self/clear_refs``),
upscales once and reads the peak (``VmHWM``).  The table gives both peaks and
the growth above the baseline, next to the size of the float32 output array.
A whole-image run whose estimate (from the smaller sizes) passes
``--limit`` GiB is skipped.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = """
import json, resource, sys
sys.path.insert(0, {here!r})
import tiled_support as support
from lumera.upscale.tiled import TiledUpscaler
up = support.upscaler({model!r})
picture = support.image({side}, {side})
tiler = TiledUpscaler(up, tile={tile})
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key))
base = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:  # restart the peak from here
    f.write("5")
out = tiler.get(picture)
print(json.dumps({{"base": base, "peak": status("VmHWM:"), "out": out.nbytes}}))
"""


def run(model: str, side: int, tile: int) -> dict:
    env = dict(os.environ)
    code = CHILD.format(here=str(HERE), model=model, side=side, tile=tile)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def mib(value: float) -> str:
    return f"{value / 2**20:.0f}"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sides", type=int, nargs="+", default=[1024, 2048, 4096])
    parser.add_argument("--tile", type=int, default=512)
    parser.add_argument("--model", default="Compact-64")
    parser.add_argument("--limit", type=float, default=7.5, help="GiB a whole run may take")
    args = parser.parse_args()
    print("| side | run | peak RSS (MiB) | growth over baseline (MiB) | output array (MiB) |")
    print("|---|---|---|---|---|")
    growth: dict[str, list[tuple[int, int]]] = {"whole": [], "tiled": []}
    for side in args.sides:
        for label, tile in (("whole", 0), ("tiled", args.tile)):
            if label == "whole" and growth["whole"]:
                last_side, last = growth["whole"][-1]
                estimate = last * (side / last_side) ** 2
                if estimate > args.limit * 2**30:
                    print(f"| {side}² | {label} | skipped: about {mib(estimate)} MiB expected | | |")
                    continue
            result = run(args.model, side, tile)
            grown = result["peak"] - result["base"]
            growth[label].append((side, grown))
            print(f"| {side}² | {label} (tile {tile or 'none'}) | {mib(result['peak'])} | "
                  f"{mib(grown)} | {mib(result['out'])} |", flush=True)


if __name__ == "__main__":
    main()
