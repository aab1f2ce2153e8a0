"""A unit of work, what became of it, and the kinds of work: the types every room
above the engine shares.

A run plans one :class:`Job` per input, of one :class:`Kind` (an image, a
video); the kind splits a job into the units that run (an image is one unit,
a video its segments or one streamed unit) and finishes the job from them.
Each unit ends in a :class:`Result`.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Literal

__all__ = ["Job", "Kind", "Remarks", "Result", "Status"]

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


@dataclass
class Remarks:
    """What is said about one input while it runs, until it goes into its Result."""

    note: str | None = None  #: lumera's own remark (the last one given)
    notes: list[str] = field(default_factory=list)  #: remarks on the finished result
    messages: list[str] = field(default_factory=list)  #: the image libraries' lines

    def attach(self, result: Result) -> Result:
        """``result`` with these remarks as its ``note``, ``notes`` and ``messages``."""
        result.note, result.notes, result.messages = self.note, tuple(self.notes), self.messages
        return result


class Kind:
    """A kind of work: how it names its outputs, which it skips, how it splits into units.

    Each kind plans jobs with a ``job`` method and says which are skipped with
    ``skips`` (see :class:`lumera.image.kind.ImageKind`,
    :class:`lumera.video.kind.VideoKind`).
    """

    name = "work"

    def units(self, job: Job) -> list[Job]:
        """The units ``job`` runs as: itself, unless the kind splits it."""
        return [job]
