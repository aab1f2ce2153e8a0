"""Quality of the built-in models against bicubic and Lanczos, on held-out photographs.

    python bench/sr_quality.py [--crop docs/lumera-x4-crop.png]

Each held-out photograph of ``training/photos.py`` (never seen by the
training) is cut to a multiple of the scale, reduced by area averaging to 8
bits, and brought back to its size by OpenCV's bicubic and Lanczos
interpolation and by the shipped model (loaded by name through lumera's
model loader, as the command does). The table gives the PSNR of the luma
(BT.601) against the original, ``scale`` pixels of border left out, per
photograph and on average. ``--crop`` writes one before/after crop (bicubic
| model | original, each enlarged twice by pixel repetition) as a PNG for the
README.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "training"))

import photos  # noqa: E402

MODELS = {2: "builtin:lumera-x2", 4: "builtin:lumera-x4"}


def upscale(descriptor, image: np.ndarray) -> np.ndarray:
    import torch

    x = torch.from_numpy(np.ascontiguousarray(image)).permute(2, 0, 1)[None].float() / 255.0
    y = descriptor(x)[0].permute(1, 2, 0).numpy()
    return np.rint(np.clip(y, 0.0, 1.0) * 255.0).astype(np.uint8)


def measure(scale: int, crop_photo: str = "") -> tuple[dict[str, dict[str, float]], dict[str, np.ndarray]]:
    import cv2

    from lumera.engine.models import load_model

    descriptor = load_model(MODELS[scale]).descriptor
    table: dict[str, dict[str, float]] = {}
    images: dict[str, np.ndarray] = {}
    for name in photos.HELD_OUT:
        hr = photos.crop_to_multiple(photos.load(name), scale)
        lr = photos.area_downscale(hr, scale)
        size = (hr.shape[1], hr.shape[0])
        results = {
            "bicubic": cv2.resize(lr, size, interpolation=cv2.INTER_CUBIC),
            "Lanczos": cv2.resize(lr, size, interpolation=cv2.INTER_LANCZOS4),
            MODELS[scale]: upscale(descriptor, lr),
        }
        table[name] = {k: photos.luma_psnr(v, hr, border=scale) for k, v in results.items()}
        if name == crop_photo:
            images = {"bicubic": results["bicubic"], "model": results[MODELS[scale]],
                      "original": hr}
    return table, images


def write_crop(images: dict[str, np.ndarray], path: str, box: tuple[int, int, int]) -> None:
    """Bicubic | model | original, side by side, each ``box`` = (y, x, side) enlarged twice."""
    import cv2

    y, x, side = box
    tiles = []
    for key in ("bicubic", "model", "original"):
        tile = images[key][y:y + side, x:x + side]
        tiles.append(cv2.resize(tile, (side * 2, side * 2), interpolation=cv2.INTER_NEAREST))
        tiles.append(np.full((side * 2, 4, 3), 255, np.uint8))
    strip = np.concatenate(tiles[:-1], axis=1)
    target = Path(path)
    target.parent.mkdir(parents=True, exist_ok=True)
    temporary = target.with_name(f".{target.name}.part.png")
    if not cv2.imwrite(str(temporary), cv2.cvtColor(strip, cv2.COLOR_RGB2BGR),
                       [cv2.IMWRITE_PNG_COMPRESSION, 9]):
        raise OSError(f"cannot write {temporary}")
    os.replace(temporary, target)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--crop", help="write a before/after crop here")
    parser.add_argument("--crop-scale", type=int, default=4, choices=(2, 4))
    parser.add_argument("--crop-photo", default="coins", choices=photos.HELD_OUT)
    parser.add_argument("--box", default="60,200,96", help="crop as Y,X,SIDE (default 60,200,96)")
    args = parser.parse_args()
    import torch

    torch.set_num_threads(4)
    print("| scale | photograph | bicubic | Lanczos | lumera | lumera − bicubic |")
    print("|---|---|---:|---:|---:|---:|")
    for scale in (2, 4):
        table, images = measure(scale, args.crop_photo)
        for name, row in list(table.items()) + [("mean", {
                k: float(np.mean([r[k] for r in table.values()])) for k in next(
                    iter(table.values()))})]:
            model = row[MODELS[scale]]
            label = f"**{name}**" if name == "mean" else name
            print(f"| ×{scale} | {label} | {row['bicubic']:.2f} | {row['Lanczos']:.2f} | "
                  f"{model:.2f} | {model - row['bicubic']:+.2f} |")
        if args.crop and scale == args.crop_scale:
            y, x, side = (int(v) for v in args.box.split(","))
            write_crop(images, args.crop, (y, x, side))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
