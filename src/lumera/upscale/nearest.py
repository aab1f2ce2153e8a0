"""Nearest-neighbour upscaling on the device, with no network.

``builtin:nearest-xN`` upscales exactly like nearest-neighbour interpolation.
It is not a network: :class:`NearestUpscaler` repeats each pixel ``N`` times
along both axes on the device's arrays (CuPy), without PyTorch or spandrel.
It gives what the tiled upscaler gives for a network that upscales like
nearest-neighbour (a Compact network whose last convolution is zero), bit for
bit, so that results do not depend on which of the two ran:

* BGR in, BGR out, float32; integer samples are scaled to [0, 1] by
  :func:`lumera.utils.dtypes.to_float32`, values are clamped to [0, 1] (a
  negative zero becomes zero, as the network's residual sum makes it);
* a reduced precision (``"fp16"``, ``"bf16"``, and ``"auto"`` on CUDA, as
  :mod:`lumera.upscale.tiled.precision` chooses it) rounds the samples to it,
  as the network's run in it does; an image whose samples overflow it runs
  in float32, as the tiler redoes a tile whose output is not finite;
* a sample that is not finite (NaN, infinity) makes the output not finite,
  which callers refuse, as the network's output would be;
* a grey image (H x W or H x W x 1) comes back grey, as the luma of three
  equal channels (BT.601 weights, computed as the tiler does);
* a 4th (alpha) channel is resized with :func:`lumera.transform.resize`
  (``INTER_AUTO``) and clipped to [0, 1]; only this imports PyTorch.

Tiling a per-pixel repeat gains nothing, so every image runs whole; its
memory is known exactly (the float32 output and one float32 copy of the
input). The output goes on the device unless it is larger than a quarter of
the device's memory or the device cannot hold it; then it is assembled in
host memory (a NumPy array), as the tiler does. Out of memory for the
input's copy raises one ``MemoryError`` line.
"""

from __future__ import annotations

import contextlib
import math
import re
from collections.abc import Callable, Iterator
from typing import Any

import cupy as cp
import numpy as np

from ..utils import heap
from ..utils.dtypes import to_float32
from .images import check_image

__all__ = ["MARK", "NearestUpscaler", "checkpoint", "scale_of"]

#: What stands for the checkpoint of ``builtin:nearest-xN`` where a model's
#: bytes travel (to workers and cluster actors): it names the scale.
MARK = b"lumera builtin nearest-neighbour x"
_MARKED = re.compile(re.escape(MARK) + rb"([1-8])\n")

_OUTPUT_SHARE = 0.25  # of the device's memory, beyond which the output is kept on the host
_LUMA_RGB = (0.299, 0.587, 0.114)
_PRECISIONS = ("auto", "fp32", "fp16", "bf16")

Progress = Callable[[int, int], object]


def checkpoint(scale: int) -> bytes:
    """The bytes that stand for ``builtin:nearest-x{scale}``'s checkpoint."""
    if type(scale) is not int or not 1 <= scale <= 8:
        raise ValueError(f"scale must be an int from 1 to 8, got {scale!r}")
    return MARK + b"%d\n" % scale


def scale_of(model_bytes: Any) -> int | None:
    """The scale when ``model_bytes`` stand for nearest-neighbour (see :func:`checkpoint`), else None."""
    if not isinstance(model_bytes, (bytes, bytearray)) or len(model_bytes) > 64:
        return None
    match = _MARKED.fullmatch(bytes(model_bytes))
    return int(match.group(1)) if match else None


class NearestUpscaler:
    """Upscale CuPy images by repeating pixels ``scale`` times (see the module docstring).

    ``device`` is "cpu", "cuda" or "cuda:N" (where the arrays live, and what
    ``precision="auto"`` depends on); ``progress`` is called as
    ``progress(0, 1)`` before an image and ``progress(1, 1)`` after it, as
    the tiler reports an image run whole.
    """

    def __init__(self, scale: int, *, device: str = "cpu", precision: str = "auto",
                 progress: Progress | None = None) -> None:
        if type(scale) is not int or scale < 1:
            raise ValueError(f"scale must be an int >= 1, got {scale!r}")
        if precision not in _PRECISIONS:
            raise ValueError(f"precision must be 'auto', 'fp32', 'fp16' or 'bf16', "
                             f"got {precision!r}")
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
        self.scale = scale
        self.device = device
        self.device_id = int(device.partition(":")[2] or 0) if device.startswith("cuda") else 0
        self.precision = precision
        if precision == "auto":
            precision = "fp16" if device.startswith("cuda") else "fp32"
        self.precision_name = precision
        self.progress = progress
        self.purpose = "SR" if scale > 1 else "Restoration"

    @property
    def upscaler(self) -> NearestUpscaler:
        """Itself: what callers ask of a tiler's upscaler (its ``device_id``) is here."""
        return self

    @contextlib.contextmanager
    def same_size(self) -> Iterator[None]:
        """Images of one size to come: nothing to plan, every image runs whole."""
        yield

    def get(self, image: Any) -> Any:
        """Upscale one CuPy image, or each image of a list (a new list)."""
        if isinstance(image, list):
            return [self._get(item) for item in image]
        return self._get(image)

    def _get(self, image: Any) -> Any:
        image, grey_2d = check_image(image)
        heap.input_coming(image.shape[0], image.shape[1])
        with cp.cuda.Device(self.device_id):
            if self.progress is not None:
                self.progress(0, 1)
            out = self._upscaled(image)
            if self.progress is not None:
                self.progress(1, 1)
        return out[..., 0] if grey_2d else out

    def _upscaled(self, image: Any) -> Any:
        height, width, channels = image.shape
        s = self.scale
        try:
            colour = self._values(image[..., :1] if channels == 1 else image[..., :3])
        except Exception as error:  # noqa: BLE001 - only memory errors are reworded
            if not _out_of_memory(error):
                raise
            colour = None
        if colour is None:
            _release()
            raise MemoryError(f"out of memory upscaling a {width}x{height} image on "
                              f"{self.device}; free memory on the device")
        out = _allocate((height * s, width * s, channels))
        blocks = out.reshape(height, s, width, s, channels)
        if isinstance(out, np.ndarray):
            colour = cp.asnumpy(colour)
        blocks[:, :, :, :, : colour.shape[2]] = colour[:, None, :, None, :]
        if channels == 4:
            from ..transform.resize import INTER_AUTO, resize

            alpha = resize(to_float32(image[..., 3]), (width * s, height * s),
                           interpolation=INTER_AUTO).clip(0.0, 1.0)
            out[..., 3] = alpha if not isinstance(out, np.ndarray) else cp.asnumpy(alpha)
        return out

    def _values(self, colour: Any) -> Any:
        """The output's values for each input pixel (float32, one or three channels)."""
        floats = colour.dtype.kind == "f"
        x = to_float32(colour)
        reduced = _rounded(x, self.precision_name)
        if reduced is not None and floats and not bool(cp.isfinite(reduced).all()):
            reduced = None  # overflowed the reduced type: the whole image in float32
        if reduced is not None:
            x = reduced
        if floats:
            # The network adds its (zero) residual to the repeated input: a
            # negative zero becomes zero, and a sample that is not finite
            # makes a NaN, as zero times it does there.
            with np.errstate(invalid="ignore"):
                x = x * 0 + x + 0
            x = x.clip(0, 1)
        if x.shape[2] == 1:
            x = _luma(x, self.precision_name if reduced is not None else "fp32")
        return x if x.dtype == np.float32 else x.astype(np.float32)


def _rounded(x: Any, precision: str) -> Any:
    """``x`` (float32) rounded to ``precision``'s type (float16, or bfloat16 held in float32); None for fp32."""
    if precision == "fp16":
        with np.errstate(over="ignore"):  # beyond float16's range is infinity, as wanted
            return x.astype(np.float16)
    if precision == "bf16":
        # Round to nearest even on the upper 16 bits, as PyTorch converts (a
        # NaN may come out as infinity: either makes the output not finite).
        bits = cp.ascontiguousarray(x).view(np.uint32)
        rounded = bits + (0x7FFF + (bits & 0x10000) // 0x10000)
        rounded &= 0xFFFF0000
        return rounded.view(np.float32)
    return None


def _luma(x: Any, precision: str) -> Any:
    """One grey channel of three equal channels ``x`` (H x W x 1), the tiler's way.

    In float32 the three products are summed in channel order; in a reduced
    precision each product is rounded to it and the sum is taken in float32
    and rounded once (how PyTorch computes in those types).
    """
    if precision == "fp32":
        w = [np.float32(v) for v in _LUMA_RGB]
        return x * w[0] + x * w[1] + x * w[2]

    def rounded(values: Any) -> Any:
        out = _rounded(values, precision)
        return out.astype(np.float32)

    wide = x.astype(np.float32)
    weights = [rounded(cp.full((1,), v, dtype=np.float32)) for v in _LUMA_RGB]
    parts = [rounded(wide * w) for w in weights]
    return rounded(parts[0] + parts[1] + parts[2])


def _allocate(shape: tuple[int, ...]) -> Any:
    """The float32 output: on the device, or in host memory when too large for it."""
    nbytes = math.prod(shape) * 4
    if nbytes > _OUTPUT_SHARE * cp.cuda.runtime.memGetInfo()[1]:
        return np.empty(shape, np.float32)
    for attempt in range(2):
        try:
            return cp.empty(shape, dtype=cp.float32)
        except Exception as error:  # noqa: BLE001 - only memory errors are handled
            if not _out_of_memory(error):
                raise
        if attempt == 0:
            _release()
    return np.empty(shape, np.float32)


def _out_of_memory(error: BaseException) -> bool:
    if isinstance(error, MemoryError):  # CuPy's OutOfMemoryError is one
        return True
    return isinstance(error, RuntimeError) and "out of memory" in str(error)


def _release() -> None:
    import gc

    gc.collect()
    cp.get_default_memory_pool().free_all_blocks()
