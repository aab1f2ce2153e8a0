"""GPU image processing on CuPy arrays: image reading and neural upscaling."""

__version__ = "0.1.0"
