"""Reading image files into CuPy arrays."""
