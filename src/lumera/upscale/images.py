"""The images the upscalers take: checked once, the same way for each of them."""

from __future__ import annotations

from typing import Any

import cupy as cp

__all__ = ["DTYPES", "check_image"]

#: The sample types an upscaler takes.
DTYPES = (cp.uint8, cp.uint16, cp.float16, cp.float32)


def check_image(image: Any) -> tuple[Any, bool]:
    """The image as H x W x C, and whether it came as H x W.

    Raises ``TypeError`` for anything but a CuPy array and ``ValueError`` for
    another sample type, a layout other than H x W or H x W x 1, 3 or 4, and
    an empty image.
    """
    if not isinstance(image, cp.ndarray):
        raise TypeError(f"expected a CuPy array, got {type(image).__module__}.{type(image).__name__}")
    if image.dtype not in DTYPES:
        raise ValueError(f"unsupported element type {image.dtype}; expected uint8, uint16, float16 or float32")
    grey_2d = image.ndim == 2
    if grey_2d:
        image = image.reshape(*image.shape, 1)
    if image.ndim != 3 or image.shape[2] not in (1, 3, 4):
        raise ValueError(f"expected an image of H x W x C with C 1, 3 or 4, got shape {tuple(image.shape)}")
    if image.shape[0] == 0 or image.shape[1] == 0:
        raise ValueError(f"cannot upscale an empty image of shape {tuple(image.shape)}")
    return image, grey_2d
