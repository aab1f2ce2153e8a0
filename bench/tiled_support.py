"""Models and images for the tiling benchmarks (random weights, built here)."""

from __future__ import annotations

import io
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
try:  # real CuPy where a GPU is present, else the NumPy-backed stand-in
    import cupy  # noqa: F401
    cupy.zeros(1)
except Exception:  # noqa: BLE001
    sys.modules.pop("cupy", None)
    sys.path.insert(0, str(ROOT / "standins"))

import numpy as np
import torch

THREADS = int(os.environ.get("LUMERA_BENCH_THREADS", "4"))
torch.set_num_threads(THREADS)


def build(name: str, scale: int = 2) -> torch.nn.Module:
    """A network of spandrel's own class ``name`` with random weights."""
    torch.manual_seed(0)
    if name == "Compact":
        from spandrel.architectures.Compact import Compact
        return Compact(num_in_ch=3, num_out_ch=3, num_feat=16, num_conv=8, upscale=scale)
    if name == "Compact-64":  # the features of the published compact models, fewer layers
        from spandrel.architectures.Compact import Compact
        return Compact(num_in_ch=3, num_out_ch=3, num_feat=64, num_conv=4, upscale=scale)
    if name == "ESRGAN":
        from spandrel.architectures.ESRGAN import ESRGAN
        return ESRGAN(in_nc=3, out_nc=3, num_filters=16, num_blocks=2, scale=scale)
    if name == "ESRGAN-6":
        from spandrel.architectures.ESRGAN import ESRGAN
        return ESRGAN(in_nc=3, out_nc=3, num_filters=16, num_blocks=6, scale=scale)
    if name == "SPAN":
        from spandrel.architectures.SPAN import SPAN
        return SPAN(num_in_ch=3, num_out_ch=3, feature_channels=16, upscale=scale)
    if name == "SwinIR":
        from spandrel.architectures.SwinIR import SwinIR
        return SwinIR(img_size=64, in_chans=3, embed_dim=36, depths=[2, 2], num_heads=[2, 2],
                      window_size=8, mlp_ratio=2.0, upscale=scale, upsampler="pixelshuffledirect")
    raise ValueError(name)


def upscaler(name: str, scale: int = 2):
    """A CPU TorchUpscaler loaded through spandrel from ``build(name)``."""
    from lumera.upscale.core.torch import TorchUpscaler
    buffer = io.BytesIO()
    torch.save(dict(build(name, scale).state_dict()), buffer)
    return TorchUpscaler(model_bytes=buffer.getvalue(), device="cpu")


def image(height: int, width: int, seed: int = 0):
    """A smooth-plus-noise uint8 BGR CuPy image."""
    import cupy as cp
    rng = np.random.default_rng(seed)
    rows = np.cos(np.arange(height, dtype=np.float32) / 23.0)[:, None, None]
    cols = np.sin(np.arange(width, dtype=np.float32) / 37.0)[None, :, None]
    noise = rng.integers(0, 50, (height, width, 3), dtype=np.uint8)
    smooth = (102 + 60 * rows * cols).astype(np.uint8)
    return cp.asarray(smooth + noise)
