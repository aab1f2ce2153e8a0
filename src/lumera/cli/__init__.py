"""The ``lumera`` command: ``lumera upscale`` and ``lumera info``."""

from lumera.cli.command import main, run

__all__ = ["main", "run"]
