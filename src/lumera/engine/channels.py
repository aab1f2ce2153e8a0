"""How alpha and values outside [0, 1] go through the network.

* :data:`ALPHA_MODES`: an alpha channel is resized beside the network
  (bicubic), sent through it as three equal channels, or dropped.
* :func:`hdr_map` maps an image with values outside [0, 1] reversibly into
  [0, 1] for a network that clamps, and :func:`hdr_unmap` undoes it;
  :func:`clipped_pixels` counts what a network would clip without it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

__all__ = ["ALPHA_MODES", "clipped_pixels", "HdrMap", "hdr_map", "hdr_unmap", "as_tensor",
           "as_cupy", "as_like"]

#: How a batch treats an alpha channel: bicubic resize, through the network, or drop it.
ALPHA_MODES = ("resize", "model", "drop")


def clipped_pixels(image: Any) -> int:
    """How many pixels have a colour sample outside [0, 1] (only float images can)."""
    if image.dtype.kind != "f":
        return 0
    colour = as_tensor(image if image.ndim == 2 else image[..., : min(3, image.shape[2])])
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

    pixels = as_tensor(colour)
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
    return as_cupy(torch.log1p(shifted) / span), HdrMap(low, span)


def hdr_unmap(output: Any, mapping: HdrMap | None) -> Any:
    """The network's ``output`` mapped back to the image's range (float32)."""
    if mapping is None:
        return output
    import torch

    back = torch.expm1(as_tensor(output).float() * mapping.span)
    return as_like(output, back + mapping.low if mapping.low else back)


def as_tensor(image: Any) -> Any:
    """A CuPy image as a tensor on its device, without a copy."""
    import torch

    return torch.from_dlpack(image)


def as_like(image: Any, tensor: Any) -> Any:
    """``tensor`` where ``image`` lives: a NumPy array for a host image, else a CuPy one.

    An output kept in host memory (a large one) is finished there, never
    copied back to the device.
    """
    import numpy as np

    if isinstance(image, np.ndarray):
        return tensor.contiguous().numpy()
    return as_cupy(tensor)


def as_cupy(tensor: Any) -> Any:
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
