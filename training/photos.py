"""The photographs the default models learn from and are measured on.

All of them ship inside scikit-image's wheel (``skimage.data``), so nothing is
downloaded, and each one's documentation states that it may be used freely:

========================  ======  =============================================
image                     set     licence (from ``skimage.data``'s docstrings)
========================  ======  =============================================
``astronaut``             train   public domain (NASA)
``coffee``                train   CC0 (Rachel Michetti)
``camera``                train   CC0 (Lav Varshney)
``hubble_deep_field``     train   public domain (NASA)
``retina``                train   CC0 (Mikael Häggström)
``brick``                 train   CC0 (CC0Textures)
``grass``                 train   CC0 (DeviantArt, linolafett)
``gravel``                train   CC0 (CC0Textures)
``cell``                  train   CC0
``text``                  train   public domain
``chelsea``               held    CC0 (Stefan van der Walt)
``rocket``                held    public domain (SpaceX)
``coins``                 held    no known copyright restrictions (Brooklyn Museum)
========================  ======  =============================================

The held-out photographs are never seen by the training; the quality
benchmark and the quality test use them alone.  Grey images are given three
equal channels.  Images whose docs state no licence (``moon``, ``page``, the
``logo``) are not used.
"""

from __future__ import annotations

import numpy as np

__all__ = ["TRAIN", "HELD_OUT", "load", "area_downscale", "luma_psnr"]

TRAIN = ("astronaut", "coffee", "camera", "hubble_deep_field", "retina",
         "brick", "grass", "gravel", "cell", "text")
HELD_OUT = ("chelsea", "rocket", "coins")


def load(name: str) -> np.ndarray:
    """The photograph ``name`` as an H x W x 3 RGB uint8 array."""
    import skimage.data

    image = np.asarray(getattr(skimage.data, name)())
    if image.dtype != np.uint8:
        raise ValueError(f"{name}: expected 8-bit data, got {image.dtype}")
    if image.ndim == 2:
        image = np.repeat(image[:, :, None], 3, axis=2)
    return np.ascontiguousarray(image[:, :, :3])


def crop_to_multiple(image: np.ndarray, scale: int) -> np.ndarray:
    """``image`` cut at the bottom and right to sides divisible by ``scale``."""
    h, w = image.shape[:2]
    return image[: h - h % scale, : w - w % scale]


def area_downscale(image: np.ndarray, scale: int) -> np.ndarray:
    """``image`` (sides divisible by ``scale``) reduced by area averaging, as uint8."""
    import cv2

    h, w = image.shape[:2]
    if h % scale or w % scale:
        raise ValueError(f"sides {w}x{h} are not multiples of {scale}")
    return cv2.resize(image, (w // scale, h // scale), interpolation=cv2.INTER_AREA)


def luma(image: np.ndarray) -> np.ndarray:
    """ITU-R BT.601 luma (16..235 range) of an RGB image in 0..255, as float64."""
    rgb = image.astype(np.float64)
    return 16.0 + (65.481 * rgb[..., 0] + 128.553 * rgb[..., 1] + 24.966 * rgb[..., 2]) / 255.0


def luma_psnr(result: np.ndarray, reference: np.ndarray, border: int) -> float:
    """PSNR in dB of the luma of two RGB uint8 images, ``border`` pixels left out."""
    if result.shape != reference.shape:
        raise ValueError(f"shapes differ: {result.shape} and {reference.shape}")
    a, b = luma(result), luma(reference)
    if border:
        a, b = a[border:-border, border:-border], b[border:-border, border:-border]
    mse = float(np.mean((a - b) ** 2))
    return float("inf") if mse == 0 else 10.0 * np.log10(255.0 ** 2 / mse)
