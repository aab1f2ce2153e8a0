"""Helpers for element types and for exchanging arrays with PyTorch."""
