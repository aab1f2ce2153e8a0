"""The ``lumera`` command: ``lumera upscale`` and ``lumera info``."""

from lumera.cli.command import main

__all__ = ["main"]
