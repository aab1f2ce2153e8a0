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
* What goes through the network (alpha modes, the HDR mapping) is
  :mod:`lumera.engine.channels`; its names are here too.
"""

from __future__ import annotations

import os
from typing import Any

from lumera.engine.channels import (ALPHA_MODES, HdrMap, as_like, as_tensor, clipped_pixels,
                                    hdr_map, hdr_unmap)

__all__ = ["ALPHA_MODES", "read", "associated", "convert_alpha", "clipped_pixels",
           "HdrMap", "hdr_map", "hdr_unmap"]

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

    pixels = as_tensor(image)
    colour, alpha = pixels[..., :3], pixels[..., 3:4]
    if associated(target):
        colour = colour * alpha
    else:
        colour = colour / torch.where(alpha > 0, alpha, torch.ones_like(alpha))
    return as_like(image, torch.cat([colour, alpha], dim=2))
