"""Read image files into CuPy arrays on the GPU."""

from typing import Any

import cupy as cp

# Collected by doctest; the module has no doctests.
__test__: dict[str, Any]

def picload(input_path: str, is_rgb: bool = False, is_nvimgcodec: bool = False) -> cp.ndarray:
    """
    Read an image from a file into a CuPy array.

    Args:
        input_path (str): Path to the image file.
        is_rgb (bool): If True, the image will be read in RGB format. Default is False (BGR).
        is_nvimgcodec (bool): If True, use NVIDIA's nvimgcodec for reading the image. Default is False.
    Returns:
        cp.ndarray: The image as a CuPy array.
    Raises:
        FileNotFoundError: If the image file does not exist.
    """
