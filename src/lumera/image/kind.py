"""Still images as a kind of work: their target names and their one unit.

An image is one unit: the worker reads, upscales and writes it in one go
(:class:`lumera.image.worker.Worker`), and on this machine a run of images
overlaps those stages (:mod:`lumera.image.pipeline`). There is nothing to
finish once its unit is done.
"""

from __future__ import annotations

import os

from lumera.io.extensions import IMAGE_EXTENSIONS
from lumera.io.picsave import FORMATS
from lumera.units import Job, Kind

__all__ = ["ImageKind", "IMAGE_EXTENSIONS", "OUTPUT_FORMATS"]

#: ``fmt`` values and the extension each writes.
OUTPUT_FORMATS = {"png": ".png", "tif": ".tif", "jpg": ".jpg", "exr": ".exr"}

_JPEG = (".jpg", ".jpeg", ".jpe")


class ImageKind(Kind):
    """Images of a run: written as ``fmt`` ("same": the input's format where it can
    be written, else PNG) at ``bit_depth``, JPEG at ``quality``."""

    name = "image"
    extensions = IMAGE_EXTENSIONS

    def __init__(self, fmt: str = "same", bit_depth: int | None = None,
                 quality: int | None = None) -> None:
        self.fmt = fmt
        self.bit_depth = bit_depth
        self.quality = quality

    def job(self, source: str, place: str, overwrite: bool) -> tuple[Job, bool]:
        """The job for ``source``, written at ``place`` (folder and stem) with its
        extension, and whether it is skipped (:meth:`skips`).

        A depth the format does not hold is settled when the image is
        written (the nearest it holds), with a note in the summary.
        """
        ext = os.path.splitext(source)[1]
        if self.fmt != "same":
            ext = OUTPUT_FORMATS[self.fmt]
        elif ext.lower() not in FORMATS:
            ext = ".png"  # a format that cannot be written (BMP, WebP, ...) becomes PNG
        target = place + ext
        job = Job(source, target, self.bit_depth,
                  self.quality if target.lower().endswith(_JPEG) else None)
        return job, self.skips(job, overwrite)

    def skips(self, job: Job, overwrite: bool) -> bool:
        """Whether ``job`` is settled without running: its output exists and is kept."""
        return not overwrite and os.path.exists(job.target)
