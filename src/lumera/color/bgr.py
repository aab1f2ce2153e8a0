"""Swap between blue-green-red and red-green-blue channel order.

Images are arrays of height x width x channels, channels last (CuPy arrays
on the GPU; only array indexing is used, so nothing leaves the device).  The
first three channels are the colour channels:

* 3 channels: the channels are reversed with a view, ``image[..., ::-1]``;
  no pixel is copied and the result shares memory with the input.
* 4 or more channels: the colour channels are reversed and every further
  channel (alpha, extras) keeps its place; this needs a new array.
* 2-D (grey) images and images with 1 or 2 channels have no colour order to
  change and are returned unchanged (the very same object).

Any element type works.  The swap is its own inverse, so ``rgb_to_bgr`` and
``bgr_to_rgb`` undo each other.
"""

__all__ = ["bgr_to_rgb", "rgb_to_bgr"]


def _swap_colour_channels(image):
    if image.ndim < 3:
        return image
    channels = image.shape[-1]
    if channels < 3:
        return image
    if channels == 3:
        return image[..., ::-1]
    return image[..., [2, 1, 0, *range(3, channels)]]


def bgr_to_rgb(image):
    """Reorder a blue-green-red image to red-green-blue (see the module docstring)."""
    return _swap_colour_channels(image)


def rgb_to_bgr(image):
    """Reorder a red-green-blue image to blue-green-red (see the module docstring)."""
    return _swap_colour_channels(image)
