"""The file extensions the image reader decodes."""

from __future__ import annotations

__all__ = ["IMAGE_EXTENSIONS"]

#: Extensions of the files :func:`lumera.io.picload.picload` decodes (and folder
#: scans pick up as images); a file with one is never probed as a video.
IMAGE_EXTENSIONS = frozenset({
    ".png", ".jpg", ".jpeg", ".jpe", ".tif", ".tiff", ".exr", ".bmp", ".dib", ".webp",
    ".jp2", ".pbm", ".pgm", ".ppm", ".pnm", ".pxm", ".hdr", ".pic", ".sr", ".ras", ".avif",
})
