"""Carrying a source's other streams into an output: metadata, chapters, dispositions.

Both ways of writing a video (streamed through :class:`~lumera.video.writer.VideoWriter`,
or assembled from segments by :mod:`lumera.video.assemble`) copy the other
streams of the input the same way: through :func:`copy_streams`.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

from lumera.video.probe import stream_name

__all__ = ["clean_metadata", "copy_streams"]

# Tags that describe one encoding or the muxer's own bookkeeping: never carried over.
_DROP = ("DURATION", "ENCODER", "BPS", "NUMBER_OF_FRAMES", "NUMBER_OF_BYTES", "_STATISTICS",
         "MAJOR_BRAND", "MINOR_VERSION", "COMPATIBLE_BRANDS", "ENCODER_OPTIONS")


def clean_metadata(metadata: Mapping[str, str]) -> dict[str, str]:
    """``metadata`` without the tags that describe one encoding."""
    return {k: v for k, v in metadata.items()
            if not any(k.upper().startswith(drop) for drop in _DROP)}


def copy_streams(source: Any, out: Any, video_index: int | None,
                 add_video: Callable[[Any], None], say: Callable[[str], None]) -> dict[int, Any]:
    """Add ``source``'s metadata, chapters and streams to the output container ``out``.

    The stream at ``video_index`` goes to ``add_video`` (which adds the
    upscaled stream in its place); every other one that ``out`` can hold is
    added from its template with its metadata and disposition, and one that
    it cannot is left out with a line to ``say``. Returns the added streams
    by their index in ``source``.
    """
    out.metadata.update(clean_metadata(source.metadata))
    chapters = source.chapters()
    if chapters:
        try:
            out.set_chapters(chapters)
        except Exception as exc:  # noqa: BLE001 - a container without chapters
            say(f"chapters left out ({exc})")
    kind = out.format.name
    holds = out.supported_codecs
    copies: dict[int, Any] = {}
    for stream in source.streams:
        if stream.index == video_index:
            add_video(stream)
            continue
        if int(stream.discard) >= 48:  # the demuxer's own (e.g. MP4's chapter track)
            continue
        codec = stream_name(stream)
        what = f"stream {stream.index} ({stream.type} {codec})"
        if stream.type == "attachment":
            if kind != "matroska":
                say(f"{what} left out: {kind} holds no attachments "
                    "(--container mkv keeps it)")
                continue
        elif codec not in holds:
            say(f"{what} left out: {kind} cannot hold it (--container mkv keeps it)")
            continue
        try:
            copy = out.add_stream_from_template(stream)
        except Exception as exc:  # noqa: BLE001 - whatever the muxer refuses
            say(f"{what} left out: {exc}")
            continue
        copy.metadata.update(clean_metadata(stream.metadata))
        copy.disposition = stream.disposition
        copies[stream.index] = copy
    return copies
