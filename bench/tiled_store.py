"""The tiler's output copy on the CPU: planes copied in place against ``post_process``.

    PYTHONPATH=src:standins python bench/tiled_store.py [--size 640x480] [--scale 4]
        [--threads 4] [--reps 7] [--archs Compact ESRGAN-6]

A network on the CPU gives its output in host memory.  The tiler copies its
planes straight into the output array, in blue-green-red order, on
PyTorch's thread pool; the other way, which every other pair of memories
takes, is the upscaler's ``post_process`` (an image of the planes, then
that image with its channels reversed copied into the output element by
element).  Both ways run the same tiler (whole image and 256 px tiles),
interleaved in each repetition, with freed blocks kept as the command keeps
them; the median of the per-repetition ratios is printed, and the outputs
of the two ways are compared bit for bit.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from job_memory import write_model  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--scale", type=int, default=4)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--archs", nargs="+", default=["Compact", "ESRGAN-6"])
    args = parser.parse_args()

    import cupy as cp
    import numpy as np
    import torch

    from lumera.upscale.core.torch import TorchUpscaler
    from lumera.upscale.tiled import TiledUpscaler
    from lumera.upscale.tiled import upscaler as tiled_module
    from lumera.utils import heap

    torch.set_num_threads(args.threads)
    heap.reuse_freed_memory(True)
    width, height = (int(v) for v in args.size.split("x"))
    picture = cp.asarray(np.random.default_rng(0).integers(0, 256, (height, width, 3),
                                                           dtype=np.uint8))
    plain = tiled_module._plain_post
    print(f"{width}x{height} x{args.scale}, {args.threads} threads, median of {args.reps}")
    print("| network | run | in place (ms) | through post_process (ms) | ratio | outputs |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as name:
        for arch in args.archs:
            path = Path(name) / f"{arch}.pth"
            write_model(arch, args.scale, path)
            up = TorchUpscaler(model_path=str(path), device="cpu")
            for tile in (0, 256):
                tiler = TiledUpscaler(up, tile=tile)
                seconds: dict[bool, list[float]] = {True: [], False: []}
                outputs = {}
                try:
                    for rep in range(args.reps + 1):
                        for in_place in (True, False):
                            tiled_module._plain_post = plain if in_place else (lambda up: False)
                            start = time.perf_counter()
                            out = tiler.get(picture)
                            spent = time.perf_counter() - start
                            if rep:  # the first round warms both ways
                                seconds[in_place].append(spent)
                            outputs[in_place] = out.get()
                            del out
                finally:
                    tiled_module._plain_post = plain
                ratio = statistics.median(a / b for a, b in zip(seconds[True], seconds[False]))
                same = "identical" if np.array_equal(outputs[True], outputs[False]) else "DIFFER"
                print(f"| {arch} | {'whole' if tile == 0 else f'tile {tile}'} | "
                      f"{statistics.median(seconds[True]) * 1e3:.0f} | "
                      f"{statistics.median(seconds[False]) * 1e3:.0f} | {ratio:.3f} | {same} |",
                      flush=True)


if __name__ == "__main__":
    main()
