"""Seams: tiled against whole-image upscaling, max abs difference.

    PYTHONPATH=src python bench/tiled_seams.py

Each architecture (spandrel's classes, random weights) upscales a 256 x 224
image x2 whole and in tiles of 48 px with the automatic context; the table
gives the context used and the largest absolute difference of the float32
outputs (values in [0, 1]).
"""

from __future__ import annotations

import numpy as np

import tiled_support as support
from lumera.upscale.tiled import TiledUpscaler

CASES = ["Compact", "ESRGAN", "SPAN", "ESRGAN-6", "SwinIR"]


def main() -> None:
    picture = support.image(256, 224)
    print("| architecture | hint | receptive radius (px) | context (px) | tile | max abs diff |")
    print("|---|---|---|---|---|---|")
    for name in CASES:
        up = support.upscaler(name)
        whole = TiledUpscaler(up, tile=0).get(picture).get()
        tiler = TiledUpscaler(up, tile=48)
        step = max(1, up.size_requirements.multiple_of)
        context = tiler._context_for(step)
        radius = tiler._probe(up.model, up.device).radius
        tiled = tiler.get(picture).get()
        diff = float(np.abs(tiled - whole).max())
        print(f"| {name} | {up.tiling.name} | {radius} | {context} | 48 | {diff:.2e} |", flush=True)


if __name__ == "__main__":
    main()
