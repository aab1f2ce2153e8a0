"""Geometric transforms of CuPy images."""
