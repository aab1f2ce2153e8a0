"""The command's own pixel handling: alpha, grey and high dynamic range.

:func:`lumera.io.picload.picload` gives every image as three colour channels
(it drops alpha and spreads grey over three channels). A batch keeps more:

* :func:`read` decodes a file the way ``picload`` does (OpenCV, unchanged
  channels and depth; OpenEXR for ``.exr``) but keeps a grey image as
  height x width and an alpha channel as a fourth channel. The colour
  pixels are those ``picload`` gives.
* Alpha is *unassociated* (straight) in PNG and TIFF files and *associated*
  (premultiplied) in OpenEXR files, as each format defines it;
  :func:`convert_alpha` turns one into the other when an image changes
  between them.
* :func:`hdr_map` maps an image with values outside [0, 1] reversibly into
  [0, 1] for a network that clamps, and :func:`hdr_unmap` undoes it.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any

__all__ = ["ALPHA_MODES", "read", "associated", "convert_alpha", "clipped_pixels",
           "HdrMap", "hdr_map", "hdr_unmap"]

#: How a batch treats an alpha channel: bicubic resize, through the network, or drop it.
ALPHA_MODES = ("resize", "model", "drop")

_ASSOCIATED = frozenset({".exr"})


def read(path: str, *, keep_alpha: bool = True) -> Any:
    """The image at ``path`` on the current device: H x W (grey), H x W x 3 or x 4 (alpha).

    Errors are ``picload``'s own: the file is handed to it whenever this
    reader cannot decode it.
    """
    import cupy as cp

    from lumera.io.picload import picload

    if os.path.splitext(path)[1].lower() == ".exr":
        colour = picload(path)
        alpha = _exr_alpha(path, str(colour.dtype)) if keep_alpha else None
        if alpha is None or alpha.shape != colour.shape[:2]:
            return colour
        return cp.concatenate([colour, cp.asarray(alpha)[..., None]], axis=2)
    import cv2

    pixels = cv2.imread(path, cv2.IMREAD_UNCHANGED) if os.path.isfile(path) else None
    if pixels is None:
        return picload(path)  # its own error for what it cannot read either
    if pixels.ndim == 3 and pixels.shape[2] == 1:
        pixels = pixels[:, :, 0]
    if pixels.ndim == 3 and pixels.shape[2] == 4 and not keep_alpha:
        pixels = pixels[:, :, :3]
    return cp.asarray(pixels)


def _exr_alpha(path: str, dtype: str) -> Any:
    """The "A" channel of an OpenEXR file in ``dtype``, or None when it has none."""
    import Imath
    import numpy as np
    import OpenEXR

    exr = OpenEXR.InputFile(path)
    try:
        header = exr.header()
        if "A" not in header["channels"]:
            return None
        window = header["dataWindow"]
        shape = (window.max.y - window.min.y + 1, window.max.x - window.min.x + 1)
        kind = Imath.PixelType.HALF if dtype == "float16" else Imath.PixelType.FLOAT
        data = exr.channel("A", Imath.PixelType(kind))
    finally:
        exr.close()
    return np.frombuffer(data, dtype=dtype).reshape(shape)


def associated(path: str) -> bool:
    """Whether the format of ``path`` stores colour premultiplied by alpha."""
    return os.path.splitext(path)[1].lower() in _ASSOCIATED


def convert_alpha(image: Any, source: str, target: str) -> Any:
    """``image`` (float, with alpha) with its colour in the target format's convention.

    Straight to premultiplied multiplies colour by alpha; the reverse divides
    where alpha is above zero (fully transparent pixels keep their colour).
    """
    if image.ndim != 3 or image.shape[2] != 4 or associated(source) == associated(target):
        return image
    import torch

    pixels = _tensor(image)
    colour, alpha = pixels[..., :3], pixels[..., 3:4]
    if associated(target):
        colour = colour * alpha
    else:
        colour = colour / torch.where(alpha > 0, alpha, torch.ones_like(alpha))
    return _cupy(torch.cat([colour, alpha], dim=2))


def clipped_pixels(image: Any) -> int:
    """How many pixels have a colour sample outside [0, 1] (only float images can)."""
    if image.dtype.kind != "f":
        return 0
    colour = _tensor(image if image.ndim == 2 else image[..., : min(3, image.shape[2])])
    outside = (colour < 0) | (colour > 1)
    if outside.ndim == 3:
        outside = outside.any(dim=2)
    return int(outside.sum())


@dataclass(frozen=True)
class HdrMap:
    """The parameters of one image's mapping: ``y = log1p(x - low) / log1p(high - low)``."""

    low: float
    span: float  # log1p(high - low)


def hdr_map(colour: Any) -> tuple[Any, HdrMap | None]:
    """``colour`` mapped into [0, 1], and how to undo it (None: already inside, unchanged).

    The curve is logarithmic, normalised by the image's own range, so it
    keeps relative precision across the range (the float32 round trip keeps
    a value within about 4e-7 of itself when the image's minimum is 0) and gives
    the network the shadows and mid-tones with room, not squeezed to black
    as a linear scale by the maximum would. Images inside [0, 1] are left
    as they are.
    """
    import torch

    pixels = _tensor(colour)
    finite = pixels[torch.isfinite(pixels)]
    if finite.numel() == 0:
        return colour, None
    low, high = float(finite.min()), float(finite.max())
    if low >= 0.0 and high <= 1.0:
        return colour, None
    low, high = min(low, 0.0), max(high, 1.0)  # the range always holds [0, 1]
    span = math.log1p(high - low)
    # float32 throughout: accurate enough (see above) and fast on every GPU,
    # where float64 runs at a small fraction of the speed.
    shifted = pixels.float() - low if low else pixels.float()
    return _cupy(torch.log1p(shifted) / span), HdrMap(low, span)


def hdr_unmap(output: Any, mapping: HdrMap | None) -> Any:
    """The network's ``output`` mapped back to the image's range (float32)."""
    if mapping is None:
        return output
    import torch

    back = torch.expm1(_tensor(output).float() * mapping.span)
    return _cupy(back + mapping.low if mapping.low else back)


def _tensor(image: Any) -> Any:
    """A CuPy image as a tensor on its device, without a copy."""
    import torch

    return torch.from_dlpack(image)


def _cupy(tensor: Any) -> Any:
    """A height x width (x channels) tensor as a C-contiguous CuPy image.

    A tensor on the device is adopted without a copy; one in host memory
    (PyTorch on the CPU) is copied to the device, since CuPy imports only
    device memory.
    """
    from lumera.utils.dlpack import to_cupy

    tensor = tensor.contiguous()
    if tensor.ndim == 2:
        return to_cupy(tensor[None])[..., 0]
    return to_cupy(tensor.permute(2, 0, 1))
