"""Videos as a kind of work: which files they are, their target names, their units.

The planner asks :meth:`VideoKind.job` of each input that is not an image by
its extension: the file is probed once per run (:func:`probe_once`), and a
video keeps its place and stem with its container's extension. Here, the
runner hands the video jobs to :func:`run_video_jobs`, which upscales them one
after another with the batch's worker (its model, tiling and precision), in
segments that a rerun resumes (see :mod:`lumera.video.segmented`). On a
cluster a video is split into :class:`SegmentJob` units that share the actor
pool with the images, and finished (assembled) when its last one is in
(:class:`SegmentedVideos`).
"""

from __future__ import annotations

import os
import stat
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from lumera.io.extensions import IMAGE_EXTENSIONS
from lumera.units import Job, Kind
from lumera.video.probe import VIDEO_EXTENSIONS, VideoError, probe_once

__all__ = ["VideoOptions", "VideoKind", "check_options", "CONTAINERS", "is_video",
           "keeps_alpha", "video_extension"]

#: ``--container`` names and the extension each writes.
CONTAINERS = {"mkv": ".mkv", "mp4": ".mp4", "mov": ".mov", "webm": ".webm", "avi": ".avi",
              "m2ts": ".m2ts", "ts": ".ts", "nut": ".nut"}



@dataclass(frozen=True)
class VideoOptions:
    """How videos of a batch are written (None: decided per input)."""

    container: str | None = None
    codec: str | None = None
    crf: float | None = None
    preset: str | None = None
    encoder_options: tuple[tuple[str, str], ...] = ()
    alpha: str = "resize"    #: "resize", "model" or "drop"; upscale_files sets its own


class VideoKind(Kind):
    """Videos of a run, written into ``container`` (None: the input's own where known)."""

    name = "video"

    def __init__(self, container: str | None = None) -> None:
        self.container = container

    def job(self, source: str, place: str, overwrite: bool) -> tuple[Job, bool] | None:
        """The job for ``source`` written at ``place`` (folder and stem) with its
        container's extension, and whether it is skipped (:meth:`skips`); None when
        ``source`` is no video (it is probed, once per run). A video keeps its
        stream's depth.
        """
        job = Job(source, place + video_extension(source, self.container), video=True)
        skipped = self.skips(job, overwrite)
        return (job, skipped) if is_video(source) else None

    def skips(self, job: Job, overwrite: bool) -> bool:
        """Whether ``job`` is settled without running: its output exists and is kept."""
        return not overwrite and os.path.exists(job.target)


def is_video(path: str | os.PathLike[str]) -> bool:
    """Whether ``path`` is a video file: its container, probed, holds a video stream.

    Files with an image extension are images without probing; anything else
    is opened with PyAV (when it is installed) and looked at.
    """
    name = os.fsdecode(os.fspath(path))
    if os.path.splitext(name)[1].lower() in IMAGE_EXTENSIONS:
        return False
    try:
        st = os.stat(name)
    except OSError:
        return False
    if not stat.S_ISREG(st.st_mode):
        return False
    try:
        import av  # noqa: F401
    except ImportError:
        return os.path.splitext(name)[1].lower() in VIDEO_EXTENSIONS
    try:
        probe_once(name)
    except VideoError:
        # A known video extension that does not probe is still a video job,
        # so that its failure is reported by the video path, in its words.
        return os.path.splitext(name)[1].lower() in VIDEO_EXTENSIONS
    return True


def video_extension(source: str, container: str | None) -> str:
    """The output extension for ``source``: ``container``'s, or the input's own."""
    if container is not None:
        return CONTAINERS[container]
    ext = os.path.splitext(source)[1].lower()
    return ext if ext in VIDEO_EXTENSIONS else ".mkv"


def keeps_alpha(job: Job, options: VideoOptions) -> bool:
    """Whether ``job`` is a video whose alpha plane this run keeps."""
    if options.alpha == "drop":
        return False
    try:
        return probe_once(job.source).alpha
    except VideoError:
        return False  # the run reports what is wrong with it


def check_options(options: VideoOptions) -> str | None:
    """Why ``options`` cannot encode any video, or None (checked before any work)."""
    from lumera.video.alpha import ALPHA_MODES

    if options.alpha not in ALPHA_MODES:
        return f"unknown alpha mode {options.alpha!r} (choose {', '.join(ALPHA_MODES)})"
    if options.container is not None and options.container not in CONTAINERS:
        return f"unknown container {options.container!r} (choose {', '.join(CONTAINERS)})"
    try:
        import av  # noqa: F401
    except ImportError:
        return None  # each video job says so
    from lumera.video.writer import encoder_options

    try:
        if options.codec is not None:
            encoder_options(options.codec, options.crf, options.preset,
                            dict(options.encoder_options))
            from lumera.video.writer import _encoder

            _encoder(options.codec)
    except VideoError as exc:
        return str(exc)
    return None
