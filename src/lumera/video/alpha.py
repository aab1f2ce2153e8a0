"""The alpha plane of a video through an upscale, as the image command treats alpha.

``resize`` (the default) enlarges the alpha with :func:`lumera.transform.resize`
(bicubic when enlarging) and clips it to [0, 1], as the tiled upscaler does
for a 4th channel; ``model`` runs it through the network as three equal
channels and takes the luma of the result (BT.601 weights, as a grey image
comes back from the tiled upscaler); ``drop`` writes the video without alpha.
The modes are the batch's (:data:`lumera.image.pixels.ALPHA_MODES`).
"""

from __future__ import annotations

import os
from typing import Any

from lumera.video.color import has_alpha
from lumera.video.probe import VideoError

__all__ = ["ALPHA_MODES", "alpha_room", "upscale_frame"]

ALPHA_MODES = ("resize", "model", "drop")

# Encoders whose alpha only Matroska (and WebM) keep: it travels beside the
# picture (BlockAdditional), which other muxers drop.
_MATROSKA_ALPHA = {"libvpx-vp9", "libvpx"}
# Encoders that list formats with alpha but need a build of their library
# made for it (x265's alpha layer), which the wheels' FFmpeg lacks.
_NO_ALPHA = {"libx265"}


def alpha_room(codec: str, pix_fmt: str, target: str, container_format: str | None) -> str | None:
    """Why ``codec`` in ``pix_fmt`` at ``target`` cannot keep alpha, or None when it can."""
    if not has_alpha(pix_fmt) or codec in _NO_ALPHA:
        return f"{codec} encodes no alpha"
    if codec in _MATROSKA_ALPHA:
        ext = os.path.splitext(target)[1].lower()
        if container_format not in ("matroska", "webm") and (
                container_format is not None or ext not in (".mkv", ".mk3d", ".webm")):
            return f"{codec} keeps alpha in Matroska and WebM only"
    return None


def upscale_frame(upscaler: Any, image: Any, mode: str) -> Any:
    """``upscaler.get`` of a BGR or BGRA image; a BGRA image's alpha is treated as ``mode``."""
    if image.ndim != 3 or image.shape[2] != 4:
        return upscaler.get(image)
    import cupy as cp

    if mode == "drop":
        return upscaler.get(cp.ascontiguousarray(image[..., :3]))

    from lumera.utils.dtypes import to_float32

    colour = upscaler.get(cp.ascontiguousarray(image[..., :3]))
    if colour.ndim != 3 or colour.shape[2] != 3:
        raise VideoError(f"the upscaler returned shape {tuple(colour.shape)} for a BGR frame")
    height, width = colour.shape[:2]
    alpha = to_float32(image[..., 3])
    if mode == "model":
        grey = upscaler.get(cp.ascontiguousarray(cp.stack([alpha, alpha, alpha], axis=2)))
        grey = to_float32(grey)
        # BGR order: blue, green, red weights of the luma.
        alpha = grey[..., 0] * 0.114 + grey[..., 1] * 0.587 + grey[..., 2] * 0.299
        if alpha.shape != (height, width):
            raise VideoError(f"the upscaler gave alpha of {alpha.shape[1]}×{alpha.shape[0]} "
                             f"for a {width}×{height} picture")
    else:
        from lumera.transform.resize import INTER_AUTO, resize  # PyTorch's bicubic

        alpha = resize(alpha, (width, height), interpolation=INTER_AUTO)
    out = cp.empty((height, width, 4), dtype=cp.float32)
    out[..., :3] = to_float32(colour)
    out[..., 3] = cp.clip(alpha, 0.0, 1.0)
    return out
