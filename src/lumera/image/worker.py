"""The per-image work of a batch: read, upscale, write.

A :class:`Worker` is built from plain data (the checkpoint's bytes and a few
options), so a process of its own, such as a cluster actor, can build one.
Calling it on a :class:`~lumera.units.Job` never raises for a problem of
that image: the :class:`~lumera.units.Result` says what went wrong.
"""

from __future__ import annotations

import threading
import time
from typing import Any

from lumera.engine.guard import HALF_MAX, captured, damage, exceeds_half, opened_input
from lumera.engine.worker import DeviceModel, TileProgress, one_line, reason
from lumera.io.picsave import FORMATS, QUIET_FORMATS
from lumera.units import Job, Remarks, Result

__all__ = ["Worker", "TileProgress", "output_depth", "one_line", "reason"]

_DEPTH_OF = {"uint8": 8, "uint16": 16, "float16": 16, "float32": 32}


class Worker(DeviceModel):
    """Upscales images one job at a time with one model, loaded once.

    The arguments are :class:`~lumera.engine.worker.DeviceModel`'s. Grey
    images stay grey; alpha is kept where the target format holds it (PNG,
    TIFF, OpenEXR), converted between straight and premultiplied as the
    source and target formats define it. Without ``hdr``, values outside
    [0, 1] are clipped, with a note per image.
    """

    def __init__(self, model_bytes: bytes, **options: Any) -> None:
        super().__init__(model_bytes, **options)
        # What is said about each job while it runs (read and write may be on
        # two threads), until finish() hands it to the job's Result.
        self._remarks: dict[str, Remarks] = {}
        self._lock = threading.Lock()

    # The three stages, separately callable so that a pipeline can overlap them.

    def read(self, job: Job) -> Any:
        """The source image on the device: grey as H x W, alpha as a 4th channel.

        Raises :class:`~lumera.engine.guard.InputError` for a file that cannot
        be opened, and ``OSError`` for one that its decoder reports as damaged
        (even when it returned pixels); the decoder's messages become the
        job's messages (:meth:`pop_messages`).
        """
        from lumera.image import pixels

        lines: list[str] = []
        try:
            with opened_input(job.source) as name:
                try:
                    with captured() as lines, self._device_scope():
                        image = pixels.read(name, keep_alpha=self.alpha != "drop")
                except Exception as exc:
                    if name == job.source or name not in str(exc):
                        raise
                    raise _renamed(exc, name, job.source) from None
        finally:
            self._keep(job, lines)
        broken = damage(lines)
        if broken is not None:
            raise OSError(f"damaged file: {broken}")
        if not self.hdr:
            clipped = pixels.clipped_pixels(image)
            if clipped:
                self._note(job, f"{clipped} of {image.shape[0] * image.shape[1]} pixels "
                                "have values outside [0, 1], which the network clips "
                                "(--hdr keeps them)")
        return image

    def to_host(self, image: Any, job: Job | None = None,
                source_dtype: str | None = None) -> Any:
        """``image``'s pixels in host memory, as the writer takes them.

        With ``job`` (and the source's ``source_dtype``) the pixels are made
        ready for the job's target first, on the image's device: alpha
        converted or dropped, and float samples quantised to the 8 or 16
        bits written, so that the copy moves those bytes only. Callers
        rebind their one reference to the result, so the device array is
        released as soon as its copy exists, before encoding.
        """
        from lumera.io.picsave import _to_host

        if job is None:
            return _to_host(image)
        with _scope_of(image):
            image, depth = self._prepare(job, image, source_dtype or str(image.dtype))
            return _Ready(_to_host(image, _quantised_depth(job, image, depth)), depth)

    def write(self, job: Job, image: Any, source_dtype: str) -> str:
        """Write ``image`` to the job's target at the depth the job asks for.

        ``image`` is an image (on the device or in host memory) or what
        :meth:`to_host` gave for this job.
        """
        import os

        from lumera.io.picsave import picsave

        os.makedirs(os.path.dirname(os.path.abspath(job.target)), exist_ok=True)
        if isinstance(image, _Ready):
            pixels, depth = image.pixels, image.depth
        else:
            with _scope_of(image):
                pixels, depth = self._prepare(job, image, source_dtype)
        lines: list[str] = []
        ext = os.path.splitext(job.target)[1].lower()
        if FORMATS.get(ext, ("", ()))[0] in QUIET_FORMATS:
            # Encoded by lumera itself, which prints nothing: no need to catch
            # descriptor 2, so two writers need not take turns.
            with _scope_of(pixels):
                return picsave(job.target, pixels, bit_depth=depth, quality=job.quality)
        try:
            with captured() as lines, _scope_of(pixels):
                return picsave(job.target, pixels, bit_depth=depth, quality=job.quality)
        finally:
            self._keep(job, lines)

    def _prepare(self, job: Job, image: Any, source_dtype: str) -> tuple[Any, int]:
        """``image`` in the target format's alpha convention, and the depth to write it at."""
        import os

        from lumera.image import pixels

        ext = os.path.splitext(job.target)[1].lower()
        if image.ndim == 3 and image.shape[2] == 4:
            if FORMATS.get(ext, ("", ()))[0] == "JPEG":
                image = image[..., :3]  # JPEG holds no alpha
            else:
                image = pixels.convert_alpha(image, job.source, job.target)
        depth = output_depth(job, source_dtype)
        if depth == 16 and ext == ".exr" and exceeds_half(image):
            if job.bit_depth == 16:
                raise ValueError(f"values beyond {HALF_MAX:g} do not fit half floats "
                                 "(bit depth 16 asked for half; leave it out to write "
                                 "float32)")
            depth = 32
            self._keep(job, [], note=f"values beyond {HALF_MAX:g}: written as float32 EXR "
                                     "(half floats would make them infinite)")
        if self.hdr and ext != ".exr" and depth != 32:
            clipped = pixels.clipped_pixels(image)
            if clipped:
                self._note(job, f"{clipped} pixels outside [0, 1] clipped: "
                                f"{FORMATS[ext][0]} holds only [0, 1] (EXR keeps them)")
        return image, depth

    def pop_messages(self, job: Job) -> tuple[str | None, list[str]]:
        """This worker's note and the libraries' messages about ``job``, forgotten here."""
        with self._lock:
            remarks = self._remarks.pop(job.source, Remarks())
        return remarks.note, remarks.messages

    def finish(self, result: Result, job: Job) -> Result:
        """``result`` with what was said about the job attached (handed out once)."""
        with self._lock:
            remarks = self._remarks.pop(job.source, Remarks())
        remarks.attach(result)
        model_note = self.take_model_note()
        if model_note is not None:
            result.notes = (model_note, *result.notes)
        if result.status == "failed" and result.messages and result.error is not None:
            first = damage(result.messages) or result.messages[0]
            if first not in result.error:
                result.error = f"{result.error} ({first})"
        return result

    def _keep(self, job: Job, lines: list[str], note: str | None = None) -> None:
        with self._lock:
            remarks = self._remarks.setdefault(job.source, Remarks())
            remarks.messages.extend(lines)
            remarks.note = note or remarks.note

    def _note(self, job: Job, text: str) -> None:
        with self._lock:
            self._remarks.setdefault(job.source, Remarks()).notes.append(text)

    def __call__(self, job: Job, progress: TileProgress | None = None) -> Result:
        """Run the whole job; problems of this image come back in the Result.

        A unit that runs itself (a video's segment, with a ``run_on`` method)
        runs on this worker's model.
        """
        run_on = getattr(job, "run_on", None)
        if run_on is not None:
            return run_on(self)  # type: ignore[no-any-return]
        start = time.perf_counter()
        try:
            image = self.read(job)
            dtype = str(image.dtype)
            out = self.upscale(image, progress)
            del image
            out = self.to_host(out, job, dtype)
            written = self.write(job, out, dtype)
        except Exception as exc:
            return self.finish(Result(job.source, job.target, "failed",
                                      time.perf_counter() - start, reason(exc, job)), job)
        return self.finish(Result(job.source, written, "done", time.perf_counter() - start),
                           job)


def output_depth(job: Job, source_dtype: str) -> int:
    """The job's depth, else the input's own, where the target format holds it.

    A depth the format does not hold becomes the nearest one it does (16-bit
    asked of a JPEG: 8-bit; 8-bit asked of an OpenEXR file: half).
    """
    ext = job.target[job.target.rfind("."):].lower()
    depths = FORMATS[ext][1] if ext in FORMATS else (8, 16)
    depth = job.bit_depth if job.bit_depth is not None else _DEPTH_OF.get(source_dtype, 8)
    if depth in depths:
        return depth
    # Nearest the format holds: float to 16-bit PNG, 16-bit to 8-bit JPEG, 8-bit to half EXR.
    return min(depths, key=lambda d: (abs(d - depth), -d))


class _Ready:
    """Host pixels made ready for one job's target, and the depth to write them at."""

    __slots__ = ("pixels", "depth")

    def __init__(self, pixels: Any, depth: int) -> None:
        self.pixels = pixels
        self.depth = depth


def _scope_of(image: Any) -> Any:
    """The device scope of a CuPy array (its own device); nothing for host arrays."""
    import contextlib

    device = getattr(image, "device", None)
    if device is None or not hasattr(device, "__enter__"):
        return contextlib.nullcontext()
    return device


def _quantised_depth(job: Job, image: Any, depth: int) -> int | None:
    """The depth picsave would quantise ``image``'s float samples to, else None."""
    import numpy as np

    from lumera.io.picsave import _device_depth

    ext = job.target[job.target.rfind("."):].lower()
    if isinstance(image, np.ndarray) or ext not in FORMATS:
        return None
    fmt, depths = FORMATS[ext]
    return _device_depth(image, depth, fmt, depths)


def _renamed(exc: Exception, name: str, source: str) -> Exception:
    """``exc`` with the decoder's name for the file replaced by the file's own."""
    try:
        return type(exc)(str(exc).replace(name, source))
    except Exception:
        return exc
