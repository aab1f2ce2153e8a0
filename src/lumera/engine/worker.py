"""The model on a device: loaded once, upscaling one array at a time.

A :class:`DeviceModel` is built from plain data (the checkpoint's bytes and a
few options), so a process of its own, such as a cluster actor, can build
one. Both kinds of work stand on it: an image's worker
(:class:`lumera.image.worker.Worker`) and a video's frames.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any

from lumera.engine.guard import not_finite
from lumera.engine.models import ModelError
from lumera.units import Job

__all__ = ["DeviceModel", "TileProgress", "one_line", "reason"]

#: Called as ``progress(done, total)`` after each tile of an image.
TileProgress = Callable[[int, int], None]


class DeviceModel:
    """One model loaded once on a device; upscales one array at a time.

    Args:
        model_bytes: a checkpoint (as :func:`lumera.engine.models.load_model` gives).
        device: "auto", "cpu", "cuda" or "cuda:N".
        tile: "auto", a tile side in pixels, or 0 to never tile.
        precision: "auto", "fp32", "fp16" or "bf16".
        model_name: how errors name the model.
        alpha: "resize" (bicubic, beside the network), "model" (through the
            network as three equal channels) or "drop".
        hdr: map float images with values outside [0, 1] reversibly into
            [0, 1] for the network and back (see :mod:`lumera.engine.channels`);
            without it such values are clipped.
        backend: "torch", "onnx" (ONNX Runtime) or "auto" (the faster of the
            two, measured); see :mod:`lumera.upscale.backend`.  The network
            is exported and its session made here, once; a network that
            does not export runs on PyTorch, and :meth:`take_model_note` says so.

    ``engine`` is the tiled upscaler (``engine.get(image)``) that the video
    paths drive frame by frame (for ``builtin:nearest-xN``, whose bytes are
    :func:`lumera.upscale.nearest.checkpoint`'s, the interpolation itself:
    no network, PyTorch or back end; ``tile`` and ``backend`` mean nothing
    to it); :meth:`upscale` adds alpha and the HDR
    mapping. A face model's output is resized to the input's size times the
    model's scale.
    """

    def __init__(self, model_bytes: bytes, *, device: str = "auto", tile: int | str = "auto",
                 precision: str = "auto", model_name: str = "model", alpha: str = "resize",
                 hdr: bool = False, backend: str = "torch") -> None:
        from lumera.engine.channels import ALPHA_MODES
        from lumera.engine.device import DeviceError, cupy_problem, resolve_device
        from lumera.upscale.core.available import BACKENDS

        if alpha not in ALPHA_MODES:
            raise ValueError(f"alpha must be one of {', '.join(ALPHA_MODES)}, got {alpha!r}")
        if backend not in BACKENDS:
            raise ValueError(f"backend must be one of {', '.join(BACKENDS)}, got {backend!r}")
        # Checked where the images are placed: here, which on a cluster is
        # the worker's machine, not the driver's.
        problem = cupy_problem()
        if problem is not None:
            raise DeviceError(problem)
        self.alpha = alpha
        self.hdr = bool(hdr)
        self.model_name = model_name
        self._tile_progress: TileProgress | None = None
        self._model_note: str | None = None
        self._model_note_lock = threading.Lock()
        from lumera.upscale import nearest

        scale = nearest.scale_of(model_bytes)
        if scale is not None:
            # No network: nothing to load, tile, export or choose a back end for.
            if tile != "auto" and (isinstance(tile, bool) or not isinstance(tile, int)
                                   or tile < 0):
                raise ValueError(f"tile must be 'auto' or an int >= 0, got {tile!r}")
            self.device = resolve_device(device, network=False)
            self.face = False
            self.scale = scale
            self.engine = self.upscaler = nearest.NearestUpscaler(
                scale, device=self.device, precision=precision, progress=self._on_tile)
            return
        self.device = resolve_device(device)
        from lumera.upscale.core.torch import TorchUpscaler

        try:
            self.upscaler = TorchUpscaler(model_bytes=model_bytes, device=self.device)
        except (RuntimeError, ValueError, TypeError, AssertionError) as exc:
            raise ModelError(f"{model_name}: cannot load on {self.device}: "
                             f"{one_line(exc)}") from None
        self.scale = int(self.upscaler.scale)
        self.face = self.upscaler.purpose == "FaceSR"
        self.upscaler = self._backend(self.upscaler, model_bytes, backend)
        self.engine = _engine(self.upscaler, tile, precision, self._on_tile, model_bytes)
        self._prepare_backend()

    def take_model_note(self) -> str | None:
        """What is to be said once about the model (it runs on PyTorch after all, ...)."""
        with self._model_note_lock:
            note, self._model_note = self._model_note, None
        return note

    def _backend(self, upscaler: Any, model_bytes: bytes, backend: str) -> Any:
        from lumera.upscale.backend import with_backend

        try:
            return with_backend(upscaler, model_bytes, backend)
        except RuntimeError as exc:
            raise ModelError(f"{self.model_name}: {one_line(exc)}") from None

    def _prepare_backend(self) -> None:
        """Export the network and make its session now rather than at the first tile."""
        prepare = getattr(self.upscaler, "onnx_runner", None)
        if prepare is None:
            return
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # said once through take_model_note instead
            with self._device_scope():
                prepare(self.engine.dtype)
        self._model_note = self.upscaler.note

    def upscale(self, image: Any, progress: TileProgress | None = None) -> Any:
        """The upscaled image (float32, same channel order and channels)."""
        from lumera.engine import channels as pixels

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
                # The output may be kept in host memory (a NumPy array) when
                # it is large; it is finished there, never copied back.
                out = self._sized(self.engine.get(image), image)
                if mapping is not None:
                    out = _with_colour(out, pixels.hdr_unmap(_colour(out), mapping))
                if alpha is not None:
                    alpha_out = self._sized(self.engine.get(alpha), alpha).clip(0.0, 1.0)
                    out = _with_alpha(out, alpha_out)
                # Read on the job's device, where the output's last writes are queued.
                if not_finite(out):
                    raise ValueError("the model's output is not finite (NaN or infinity); "
                                     "nothing written")
        finally:
            self._tile_progress = None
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

    def _on_tile(self, done: int, total: int) -> None:
        if self._tile_progress is not None:
            self._tile_progress(done, total)

    def _device_scope(self) -> Any:
        import contextlib

        if not self.device.startswith("cuda"):
            return contextlib.nullcontext()
        import cupy

        return cupy.cuda.Device(int(self.device.partition(":")[2] or 0))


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


def _colour(image: Any) -> Any:
    return image if image.ndim == 2 else image[..., : min(3, image.shape[2])]


def _with_colour(image: Any, colour: Any) -> Any:
    """``image`` with its colour channels replaced by ``colour``."""
    if image.ndim == 2 or image.shape[2] <= 3:
        return colour
    import numpy as np

    if isinstance(image, np.ndarray):
        image[..., :3] = colour  # in place: a host output is not copied again
        return image
    import cupy as cp

    return cp.concatenate([colour, image[..., 3:]], axis=2)


def _with_alpha(out: Any, alpha: Any) -> Any:
    """``out`` (colour, on the device or the host) with ``alpha`` as a 4th channel."""
    import cupy as cp
    import numpy as np

    if isinstance(out, np.ndarray):
        from lumera.io.transfer import copy_to_host

        whole = np.empty((*out.shape[:2], out.shape[2] + 1), out.dtype)
        whole[..., :-1] = out
        if isinstance(alpha, np.ndarray):
            whole[..., -1] = alpha
        else:
            copy_to_host(alpha.astype(out.dtype, copy=False), whole[..., -1])
        return whole
    if isinstance(alpha, np.ndarray):  # only the (smaller) alpha output went to the host
        alpha = cp.asarray(alpha)
    return cp.concatenate([out, alpha[..., None]], axis=2)


def _engine(upscaler: Any, tile: int | str, precision: str, progress: TileProgress,
            model_bytes: bytes) -> Any:
    """The tiler; under ``tile="auto"`` its timings are kept between runs in the
    user's cache folder, under the checkpoint's hash."""
    from lumera.upscale.tiled import TiledUpscaler
    from lumera.upscale.tiled.chooser import TileTimes, default_path, model_hash

    if tile != "auto":
        return TiledUpscaler(upscaler, tile=tile, precision=precision, progress=progress)
    return TiledUpscaler(upscaler, tile=tile, precision=precision, progress=progress,
                         times=TileTimes(default_path()), model_id=model_hash(model_bytes))
