"""A unit of work and what became of it: the types every room above the engine shares."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Literal

__all__ = ["Job", "Result", "Status"]

Status = Literal["done", "skipped", "failed"]


@dataclass(frozen=True)
class Job:
    """One image to upscale.

    ``bit_depth`` None keeps the input's depth where the output format holds
    it (else the nearest it holds); 8 or 16 (integer; half for OpenEXR) or
    32 (float) force one.
    """

    source: str
    target: str
    bit_depth: int | None = None
    quality: int | None = None
    video: bool = False  #: a video file (see lumera.video.kind), not an image


@dataclass
class Result:
    """What became of one input."""

    source: str
    target: str | None
    status: Status
    seconds: float = 0.0
    error: str | None = None
    #: lumera's own remark on the result (shown always).
    note: str | None = None
    #: What the image libraries printed while reading or writing it (shown with -v).
    messages: list[str] = field(default_factory=list)
    #: Remarks on a finished image (values clipped, ...), one line each.
    notes: tuple[str, ...] = ()
