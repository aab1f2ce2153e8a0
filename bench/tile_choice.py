"""The automatic tile against every fixed one, whole image included.

    PYTHONPATH=src python bench/tile_choice.py [--archs Compact ESRGAN SPAN]
        [--sides 320 768] [--repeat 3]

For each architecture (spandrel's classes, random weights, x2) and image side:
a ``TiledUpscaler`` with ``tile="auto"`` and no timings yet upscales the image
once (its time over a whole run is reported as "first call"), then whole
(``tile=0``), every fixed tile of ``chooser.CANDIDATE_TILES`` below the side
and ``auto`` (keeping what it learnt) run interleaved for ``--repeat``
repetitions.  Reported: the tile ``auto`` chose, the best fixed
run (least median time), and the medians of the per-repetition ratios auto /
best fixed and auto / whole (targets: both <= 1.05); also auto over the
fastest fixed run of each repetition, a stricter figure that machine noise
biases upwards (the least of eight noisy times).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import tiled_support as support
from lumera.upscale.tiled import TiledUpscaler, grid
from lumera.upscale.tiled.chooser import CANDIDATE_TILES


def timed(tiler: TiledUpscaler, picture) -> float:
    start = time.perf_counter()
    tiler.get(picture)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--archs", nargs="+", default=["Compact", "ESRGAN", "SPAN"])
    parser.add_argument("--sides", type=int, nargs="+", default=[320, 768])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"{support.THREADS} threads, x2, median of {args.repeat}, "
          f"load average {os.getloadavg()[0]:.1f}")
    print("| architecture | side | auto chose | best fixed | auto / best fixed "
          "| auto / fastest fixed of each repetition | auto / whole | first call / whole |")
    print("|---|---|---|---|---|---|---|---|")
    for arch in args.archs:
        for side in args.sides:
            up = support.upscaler(arch)
            picture = support.image(side, side)
            auto = TiledUpscaler(up)
            first = timed(auto, picture)
            step = max(1, int(up.size_requirements.multiple_of))
            plan = auto._plan(side, side, grid.padded_size(side, side, up.size_requirements), step)
            chose = "whole" if plan.mode == 0 else str(plan.mode)
            if plan.cores is not None:
                chose += f" (trying {plan.cores[-1][1]})"
            runs = {"whole": TiledUpscaler(up, tile=0)}
            for tile in CANDIDATE_TILES:
                if tile < side:
                    runs[str(tile)] = TiledUpscaler(up, tile=tile)
            runs["auto"] = auto
            for name, tiler in runs.items():
                if name != "auto":
                    tiler.get(picture)  # warm-up (and the fixed tiles' context probe)
            seconds: dict[str, list[float]] = {name: [] for name in runs}
            for _ in range(args.repeat):
                for name, tiler in runs.items():
                    seconds[name].append(timed(tiler, picture))
            fixed = [name for name in runs if name != "auto"]
            best = min(fixed, key=lambda name: statistics.median(seconds[name]))
            ratio_best = statistics.median(
                a / b for a, b in zip(seconds["auto"], seconds[best]))
            ratio_min = statistics.median(
                a / min(seconds[name][i] for name in fixed) for i, a in enumerate(seconds["auto"]))
            ratio_whole = statistics.median(
                a / w for a, w in zip(seconds["auto"], seconds["whole"]))
            print(f"| {arch} | {side}² | {chose} | {best} | {ratio_best:.3f} | {ratio_min:.3f} | "
                  f"{ratio_whole:.3f} | {first / statistics.median(seconds['whole']):.2f} |",
                  flush=True)


if __name__ == "__main__":
    main()
