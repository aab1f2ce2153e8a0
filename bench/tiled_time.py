"""Time: tiled against whole-image upscaling of a 2048 x 2048 image, side by side.

    PYTHONPATH=src python bench/tiled_time.py [--side 2048] [--repeat 5] [--model Compact]

Runs whole (``tile=0``), at the default settings (``tile="auto"``, which
sizes tiles from the memory budget and runs whole when the image fits) and
at ``tile=512``, interleaved in each repetition, and prints the median of
the per-repetition ratios to the whole run.  One warm-up run of each comes
first (it also holds the automatic setting's trial run).
"""

from __future__ import annotations

import argparse
import statistics
import time

import tiled_support as support
from lumera.upscale.tiled import TiledUpscaler


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", type=int, default=2048)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--model", default="Compact")
    args = parser.parse_args()
    up = support.upscaler(args.model)
    picture = support.image(args.side, args.side)
    runs = {"whole": TiledUpscaler(up, tile=0), "auto": TiledUpscaler(up),
            "tile 512": TiledUpscaler(up, tile=512)}
    for tiler in runs.values():
        tiler.get(picture)
    ratios: dict[str, list[float]] = {name: [] for name in runs if name != "whole"}
    seconds: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(args.repeat):
        for name, tiler in runs.items():
            start = time.perf_counter()
            tiler.get(picture)
            seconds[name].append(time.perf_counter() - start)
        for name in ratios:
            ratios[name].append(seconds[name][-1] / seconds["whole"][-1])
    print(f"{args.model}, {args.side}², x{up.scale}, {support.THREADS} threads, "
          f"median of {args.repeat}; whole: {statistics.median(seconds['whole']):.2f} s")
    print("| run | tiled / whole |")
    print("|---|---|")
    for name, values in ratios.items():
        print(f"| {name} | {statistics.median(values):.3f} |")


if __name__ == "__main__":
    main()
