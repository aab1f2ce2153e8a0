"""The loop a user writes without lumera, shared by the benchmarks that compare with it.

    python bench/plain_loop.py MODEL OUT_DIR IMAGE...

``cv2.imread``, spandrel's descriptor on
``torch.from_numpy(...).permute(2, 0, 1).unsqueeze(0).float() / 255``, rounding
to 8 bits, ``cv2.imwrite`` into ``OUT_DIR`` under each image's own name.  Run
as a script it takes PyTorch's thread count from ``OMP_NUM_THREADS`` (as a
user's process would); :func:`plain_loop` runs the same statements in the
calling process.
"""

from __future__ import annotations

import os
import sys


def plain_loop(model_path: str, out_dir: str, paths: list[str]) -> None:
    """Upscale each of ``paths`` into ``out_dir`` as the plain loop does."""
    import cv2
    import numpy as np
    import torch
    from spandrel import ModelLoader

    model = ModelLoader(device="cpu").load_from_file(model_path).eval()
    for path in paths:
        image = cv2.imread(path, cv2.IMREAD_COLOR)
        tensor = torch.from_numpy(image[:, :, ::-1].copy()).permute(2, 0, 1).unsqueeze(0).float() / 255
        del image
        with torch.inference_mode():
            output = model(tensor)
        del tensor
        pixels = output[0].permute(1, 2, 0).numpy()[:, :, ::-1]
        pixels = np.rint(np.clip(pixels, 0.0, 1.0) * 255).astype(np.uint8)
        del output
        cv2.imwrite(os.path.join(out_dir, os.path.basename(path)), pixels)


def main(argv: list[str]) -> None:
    import torch

    threads = os.environ.get("OMP_NUM_THREADS", "")
    if threads.isdigit() and int(threads) > 0:
        torch.set_num_threads(int(threads))
    plain_loop(argv[0], argv[1], argv[2:])


if __name__ == "__main__":
    main(sys.argv[1:])
