"""Element-type conversions for CuPy images."""

import cupy as cp

__all__ = ["to_float32"]


def to_float32(image):
    """Return ``image`` as float32, scaling integer types to [0, 1].

    * float32: returned as it is (the same object, no copy).
    * Other floating types (float16, float64): cast to float32, values kept.
    * Integer types: divided by the type's maximum (255 for uint8, 65535 for
      uint16, ``iinfo(dtype).max`` in general), so unsigned images land in
      [0, 1]; negative values of signed types land just above -1.
    * bool: False and True become 0.0 and 1.0.

    Anything else (complex, object) raises TypeError.  The work stays on the
    GPU: one cast and one in-place division on the new array.
    """
    kind = image.dtype.kind
    if image.dtype == cp.float32:
        return image
    if kind in "fb":
        return image.astype(cp.float32)
    if kind in "ui":
        scale = float(cp.iinfo(image.dtype).max)
        result = image.astype(cp.float32)
        result /= scale
        return result
    raise TypeError(f"to_float32: unsupported element type {image.dtype}")
