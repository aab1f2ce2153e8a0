"""Upscaling one video so that an interrupted run resumes: the segmented job, here.

:func:`upscale_video_resumable` runs the whole job on this machine with one
model; the same call after a crash, SIGKILL or Ctrl-C keeps the segments the
interrupted run finished and does the rest.  :func:`encoder_settings` picks
the encoder the way every segment of a video must share it.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

from lumera.video.segment_encoder import EncoderSettings, UpscaleFilter
from lumera.video.segmented import upscale_segmented
from lumera.video.segments import SEGMENT_SECONDS, Segment

__all__ = ["PINNED_THREADS", "encoder_settings", "upscale_engine_resumable",
           "upscale_video_resumable"]

#: Encoders whose bytes depend on their thread count, and the count every
#: segment is encoded with (unless ``threads`` is given): left to choose, each
#: would take the processors of the machine (or the cluster worker) it runs
#: on, and a segment redone elsewhere would come out different.
PINNED_THREADS = {"libx264": 8}

def encoder_settings(stream: Any, scale: int, *, codec: str | None = None,
                     crf: float | None = None, preset: str | None = None,
                     options: dict[str, str] | None = None,
                     output: str | os.PathLike[str] | None = None,
                     note: Callable[[str], None] | None = None) -> EncoderSettings:
    """The encoder for a video ``stream`` upscaled ``scale`` times, as a streamed run picks it.

    ``codec`` defaults to the input's family; the pixel format is the
    input's where the encoder takes it, else the nearest it takes.  Options
    the encoder does not use are left out, named to ``note``.  Raises
    :class:`lumera.video.probe.VideoError` for an unknown encoder or option.
    """
    from lumera.video.color import without_alpha
    from lumera.video.writer import (choose_pix_fmt, default_codec, encoder_options,
                                     quiet_options)

    context = stream.codec_context
    name = codec or default_codec(context.name)
    # Segments carry colour only (a video whose alpha is kept runs streamed).
    pix_fmt = choose_pix_fmt(name, without_alpha(context.pix_fmt or "yuv420p"))
    chosen = quiet_options(name, encoder_options(name, crf, preset, options))
    if output is not None and os.fspath(output).lower().endswith(".avi") and name == "libx264":
        # AVI keeps no presentation times: B-frames would come back out of place.
        chosen.setdefault("bf", "0")
    if name in PINNED_THREADS and "threads" not in chosen:
        chosen["threads"] = str(PINNED_THREADS[name])
    width, height = context.width * scale, context.height * scale
    kept, unused = _used_options(name, pix_fmt, width, height, chosen)
    if unused and note is not None:
        note(f"{name} did not use the option(s) {', '.join(unused)}")
    return EncoderSettings(codec=name, pix_fmt=pix_fmt, width=width, height=height,
                           options=kept)


def _used_options(codec: str, pix_fmt: str, width: int, height: int,
                  options: dict[str, str]) -> tuple[dict[str, str], list[str]]:
    """``options`` without those the encoder does not take, and their names.

    Found once, by opening the encoder, rather than by every segment's
    encoder warning of them.
    """
    import warnings
    from fractions import Fraction

    import av

    if not options:
        return options, []
    try:
        context: Any = av.CodecContext.create(codec, "w")
        context.width, context.height, context.pix_fmt = width, height, pix_fmt
        context.time_base = Fraction(1, 25)
        context.options = dict(options)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", av.UnusedOptionWarning)
            context.open()
    except (av.FFmpegError, ValueError):
        return options, []  # the segments' encoders will say what is wrong
    unused = sorted(key for key in options
                    for warning in caught
                    if issubclass(warning.category, av.UnusedOptionWarning)
                    and f"'{key}'" in str(warning.message))
    return {k: v for k, v in options.items() if k not in unused}, unused


def upscale_video_resumable(source: str | os.PathLike[str], output: str | os.PathLike[str],
                            model: str | os.PathLike[str], *, device: str = "auto",
                            tile: int | str = "auto", precision: str = "auto",
                            codec: str | None = None, crf: float | None = None,
                            preset: str | None = None,
                            encoder_options: dict[str, str] | None = None,
                            container: str | None = None,
                            segment_seconds: float = SEGMENT_SECONDS,
                            say: Callable[[str], None] | None = None,
                            on_segment: Callable[[Segment], None] | None = None,
                            backend: str = "torch") -> None:
    """Upscale the video ``source`` into ``output`` with ``model``, resumably.

    ``model`` is a checkpoint file or a built-in name.  The video stream is
    upscaled in segments of about ``segment_seconds`` encoded with ``codec``
    (default: the input's family), ``crf``, ``preset`` and
    ``encoder_options``; every other stream is copied.  ``backend`` is the
    model's (see :class:`lumera.engine.worker.DeviceModel`).  Raises
    :class:`lumera.video.segmented.VideoFailed` (and the errors of the
    index and the work folder) when the video cannot be finished.
    """
    from lumera.engine.models import prepare_model
    from lumera.engine.worker import DeviceModel
    from lumera.video.manifest import model_identity

    loaded = prepare_model(model)
    worker = DeviceModel(loaded.data, device=device, tile=tile, precision=precision,
                         model_name=loaded.name, backend=backend)
    upscale_engine_resumable(source, output, worker.engine, loaded.scale,
                             model_identity(loaded.data),
                             {"tile": tile, "precision": precision}, codec=codec, crf=crf,
                             preset=preset, encoder_options=encoder_options,
                             container=container, segment_seconds=segment_seconds, say=say,
                             on_segment=on_segment, overwrite=True)


def upscale_engine_resumable(source: str | os.PathLike[str], output: str | os.PathLike[str],
                             engine: Any, scale: int, model: dict[str, Any],
                             options: dict[str, Any], *, codec: str | None = None,
                             crf: float | None = None, preset: str | None = None,
                             encoder_options: dict[str, str] | None = None,
                             container: str | None = None,
                             segment_seconds: float = SEGMENT_SECONDS, overwrite: bool = False,
                             say: Callable[[str], None] | None = None,
                             on_segment: Callable[[Segment], None] | None = None,
                             progress: Callable[[int, int], None] | None = None) -> None:
    """:func:`upscale_video_resumable` with an engine already built (a batch's worker's).

    ``model`` identifies the engine's model and ``options`` its other
    settings (tile, precision) in the manifest.  An existing ``output`` is
    replaced only with ``overwrite``.
    """
    from lumera.video.probe import VideoError, open_input, video_stream
    from lumera.video.upscale import same_size

    if os.path.exists(output) and not overwrite:
        raise VideoError(f"{os.fspath(output)} exists")
    with open_input(source) as probe:
        stream = video_stream(probe)
        if stream is None:
            raise VideoError("no video stream")
        settings = encoder_settings(stream, scale, codec=codec, crf=crf,
                                    preset=preset, options=encoder_options, output=output,
                                    note=say)
    folder = os.path.dirname(os.path.abspath(os.fspath(output)))
    os.makedirs(folder, exist_ok=True)
    # Every frame has the video's size: the tiler plans it once.
    with same_size(engine):
        upscale_segmented(source, output, settings,
                          lambda stream: UpscaleFilter(engine, settings.pix_fmt, stream), model,
                          {**options, "container": container}, segment_seconds=segment_seconds,
                          container=container, say=say, on_segment=on_segment,
                          progress=progress)
