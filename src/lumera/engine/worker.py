"""The per-image work of a batch: read, upscale, write.

A :class:`Worker` is built from plain data (the checkpoint's bytes and a few
options), so a process of its own, such as a cluster actor, can build one.
Calling it on a :class:`~lumera.batch.planner.Job` never raises for a problem of
that image: the :class:`~lumera.batch.planner.Result` says what went wrong.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from typing import Any

from lumera.engine.guard import HALF_MAX, captured, damage, exceeds_half, not_finite, opened_input
from lumera.units import Job, Result
from lumera.engine.models import ModelError
from lumera.io.picsave import FORMATS

__all__ = ["Worker", "TileProgress", "one_line", "reason"]

#: Called as ``progress(done, total)`` after each tile of an image.
TileProgress = Callable[[int, int], None]

_DEPTH_OF = {"uint8": 8, "uint16": 16, "float16": 16, "float32": 32}


class Worker:
    """Upscales images one job at a time with one model, loaded once.

    Args:
        model_bytes: a checkpoint (as :func:`lumera.engine.models.load_model` gives).
        device: "auto", "cpu", "cuda" or "cuda:N".
        tile: "auto", a tile side in pixels, or 0 to never tile.
        precision: "auto", "fp32", "fp16" or "bf16".
        model_name: how errors name the model.
        alpha: "resize" (bicubic, beside the network), "model" (through the
            network as three equal channels) or "drop".
        hdr: map float images with values outside [0, 1] reversibly into
            [0, 1] for the network and back (see :mod:`lumera.image.pixels`);
            without it such values are clipped, with a note per image.

    Grey images stay grey; alpha is kept where the target format holds it
    (PNG, TIFF, OpenEXR), converted between straight and premultiplied as the
    source and target formats define it. A face model's output is resized
    to the input's size times the model's scale.
    """

    def __init__(self, model_bytes: bytes, *, device: str = "auto", tile: int | str = "auto",
                 precision: str = "auto", model_name: str = "model", alpha: str = "resize",
                 hdr: bool = False) -> None:
        from lumera.engine.device import DeviceError, cupy_problem, resolve_device
        from lumera.image.pixels import ALPHA_MODES

        if alpha not in ALPHA_MODES:
            raise ValueError(f"alpha must be one of {', '.join(ALPHA_MODES)}, got {alpha!r}")
        # Checked where the images are placed: here, which on a cluster is
        # the worker's machine, not the driver's.
        problem = cupy_problem()
        if problem is not None:
            raise DeviceError(problem)
        self.alpha = alpha
        self.hdr = bool(hdr)
        self._notes: dict[str, list[str]] = {}
        self._notes_lock = threading.Lock()
        self.device = resolve_device(device)
        self.model_name = model_name
        from lumera.upscale.core.torch import TorchUpscaler

        try:
            self.upscaler = TorchUpscaler(model_bytes=model_bytes, device=self.device)
        except (RuntimeError, ValueError, TypeError, AssertionError) as exc:
            raise ModelError(f"{model_name}: cannot load on {self.device}: "
                             f"{one_line(exc)}") from None
        self.scale = int(self.upscaler.scale)
        self.face = self.upscaler.purpose == "FaceSR"
        self._tile_progress: TileProgress | None = None
        self._messages: dict[str, tuple[str | None, list[str]]] = {}
        self.engine = _engine(self.upscaler, tile, precision, self._on_tile)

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

    def upscale(self, image: Any, progress: TileProgress | None = None) -> Any:
        """The upscaled image (float32, same channel order and channels)."""
        from lumera.image import pixels

        self._tile_progress = progress
        try:
            with self._device_scope():
                alpha = None
                if self.alpha == "model" and image.ndim == 3 and image.shape[2] == 4:
                    image, alpha = image[..., :3], image[..., 3]
                mapping = None
                if self.hdr and image.dtype.kind == "f":
                    colour = image if image.ndim == 2 else image[..., :3]
                    mapped, mapping = pixels.hdr_map(colour)
                    if mapping is not None:
                        if image.ndim == 3 and image.shape[2] == 4:
                            import cupy as cp

                            rest = image[..., 3:].astype(cp.float32)
                            mapped = cp.concatenate([mapped, rest], axis=2)
                        image = mapped
                out = self._sized(self.engine.get(image), image)
                if mapping is not None:
                    out = _with_colour(out, pixels.hdr_unmap(_colour(out), mapping))
                if alpha is not None:
                    import cupy as cp

                    alpha_out = self._sized(self.engine.get(alpha), alpha).clip(0.0, 1.0)
                    out = cp.concatenate([out, alpha_out[..., None]], axis=2)
        finally:
            self._tile_progress = None
        if not_finite(out):
            raise ValueError("the model's output is not finite (NaN or infinity); "
                             "nothing written")
        return out

    def _sized(self, out: Any, image: Any) -> Any:
        """A face model's output brought to the input's size times the scale."""
        if not self.face:
            return out
        size = (image.shape[1] * self.scale, image.shape[0] * self.scale)
        if (out.shape[1], out.shape[0]) == size:
            return out
        from lumera.transform.resize import INTER_AUTO, resize

        return resize(out, size, interpolation=INTER_AUTO)

    def to_host(self, image: Any) -> Any:
        """``image``'s pixels in host memory, as the writer takes them.

        Callers rebind their one reference to the result, so the device
        array is released as soon as its copy exists, before encoding.
        """
        from lumera.io.picsave import _to_host

        return _to_host(image)

    def write(self, job: Job, image: Any, source_dtype: str) -> str:
        """Write ``image`` to the job's target at the depth the job asks for."""
        import os

        from lumera.image import pixels
        from lumera.io.picsave import FORMATS, picsave

        os.makedirs(os.path.dirname(os.path.abspath(job.target)), exist_ok=True)
        with self._device_scope():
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
            lines: list[str] = []
            try:
                with captured() as lines:
                    return picsave(job.target, image, bit_depth=depth, quality=job.quality)
            finally:
                self._keep(job, lines)

    def pop_messages(self, job: Job) -> tuple[str | None, list[str]]:
        """This worker's note and the libraries' messages about ``job``, forgotten here."""
        return self._messages.pop(job.source, (None, []))

    def finish(self, result: Result, job: Job) -> Result:
        """``result`` with the job's note and messages attached."""
        result.note, result.messages = self.pop_messages(job)
        if result.status == "failed" and result.messages and result.error is not None:
            first = damage(result.messages) or result.messages[0]
            if first not in result.error:
                result.error = f"{result.error} ({first})"
        return result

    def _keep(self, job: Job, lines: list[str], note: str | None = None) -> None:
        old_note, old = self._messages.get(job.source, (None, []))
        self._messages[job.source] = (note or old_note, old + lines)

    def take_notes(self, job: Job) -> tuple[str, ...]:
        """The notes gathered for ``job`` (clipped values, ...), handed out once."""
        with self._notes_lock:
            return tuple(self._notes.pop(job.source, ()))

    def _note(self, job: Job, text: str) -> None:
        with self._notes_lock:
            self._notes.setdefault(job.source, []).append(text)

    def __call__(self, job: Job, progress: TileProgress | None = None) -> Result:
        """Run the whole job; problems of this image come back in the Result."""
        start = time.perf_counter()
        try:
            image = self.read(job)
            dtype = str(image.dtype)
            out = self.upscale(image, progress)
            del image
            out = self.to_host(out)
            written = self.write(job, out, dtype)
        except Exception as exc:
            return self.finish(Result(job.source, job.target, "failed",
                                      time.perf_counter() - start, reason(exc, job),
                                      notes=self.take_notes(job)), job)
        return self.finish(Result(job.source, written, "done", time.perf_counter() - start,
                                  notes=self.take_notes(job)), job)

    def _on_tile(self, done: int, total: int) -> None:
        if self._tile_progress is not None:
            self._tile_progress(done, total)

    def _device_scope(self) -> Any:
        import contextlib

        if not self.device.startswith("cuda"):
            return contextlib.nullcontext()
        import cupy

        return cupy.cuda.Device(int(self.device.partition(":")[2] or 0))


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


def reason(exc: BaseException, job: Job) -> str:
    """Why ``job`` failed, in one line that need not repeat the file's name."""
    text = str(exc)
    if isinstance(exc, FileNotFoundError) and text == f"Image not found at {job.source}":
        return "no such file"
    if isinstance(exc, KeyError) and job.source.lower().endswith(".exr") and exc.args:
        return f"an EXR file without a channel {exc.args[0]!r}: not an RGB image"
    if isinstance(exc, RuntimeError) and text == f"Failed to read image from {job.source}":
        return "not an image file the reader can decode"
    return one_line(exc)


def one_line(exc: BaseException) -> str:
    """An exception as one line: its message, or its type when it has none."""
    text = str(exc).strip()
    line = text.splitlines()[0].strip() if text else ""
    notes = [n.strip() for n in getattr(exc, "__notes__", ()) if str(n).strip()]
    if notes:
        line = f"{line} ({'; '.join(notes)})" if line else "; ".join(notes)
    if not line:
        return type(exc).__name__
    if isinstance(exc, (OSError, RuntimeError, ValueError, ModelError)):
        return line
    return f"{type(exc).__name__}: {line}"


def _renamed(exc: Exception, name: str, source: str) -> Exception:
    """``exc`` with the decoder's name for the file replaced by the file's own."""
    try:
        return type(exc)(str(exc).replace(name, source))
    except Exception:
        return exc


def _colour(image: Any) -> Any:
    return image if image.ndim == 2 else image[..., : min(3, image.shape[2])]


def _with_colour(image: Any, colour: Any) -> Any:
    """``image`` with its colour channels replaced by ``colour``."""
    if image.ndim == 2 or image.shape[2] <= 3:
        return colour
    import cupy as cp

    return cp.concatenate([colour, image[..., 3:]], axis=2)


def _engine(upscaler: Any, tile: int | str, precision: str, progress: TileProgress) -> Any:
    from lumera.upscale.tiled import TiledUpscaler

    return TiledUpscaler(upscaler, tile=tile, precision=precision, progress=progress)
