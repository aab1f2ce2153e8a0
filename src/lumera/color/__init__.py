"""Colour-channel order conversions for CuPy images."""
