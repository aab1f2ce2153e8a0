"""Choosing the device the upscaler runs on, and checking that CuPy can serve it."""

from __future__ import annotations

import re

__all__ = ["DeviceError", "DeviceNotHere", "resolve_device", "cuda_usable", "cupy_problem", "is_standin"]

_DEVICE = re.compile(r"auto|cpu|cuda(:\d+)?")


class DeviceError(Exception):
    """The requested device cannot be used here."""


class DeviceNotHere(DeviceError):
    """The device asked for does not exist on this machine (a usage error)."""


def is_standin() -> bool:
    """Whether ``import cupy`` finds the NumPy-backed stand-in of the repository."""
    import cupy

    return str(getattr(cupy, "__version__", "")).endswith("+standin")


def cupy_problem() -> str | None:
    """Say in one line why images cannot be placed on a device, or None when they can."""
    try:
        import cupy
    except ImportError as exc:
        return (f"CuPy is not installed ({exc}); install lumera[cuda] on a machine with a "
                "CUDA GPU, or put the repository's standins/ folder on PYTHONPATH for a "
                "CPU-only trial")
    if is_standin():
        return None
    try:
        count = cupy.cuda.runtime.getDeviceCount()
    except Exception as exc:  # CUDA driver missing or broken
        return _unreachable(exc)
    return None if count > 0 else _unreachable(None)


# CUDA's cudaErrorInsufficientDriver: the driver is older than the CUDA runtime.
_INSUFFICIENT_DRIVER = 35


def _unreachable(exc: BaseException | None) -> str:
    """Why CuPy reaches no GPU, in one line that says what to do about it.

    lumera keeps every image in GPU memory through CuPy, so without a GPU
    that CuPy reaches no device (not even ``cpu``, whose network still takes
    its images from CuPy) can be served.
    """
    import os

    text = (str(exc).strip() or type(exc).__name__) if exc is not None else "no CUDA GPU found"
    if (getattr(exc, "status", None) == _INSUFFICIENT_DRIVER or "InsufficientDriver" in text
            or "driver version is insufficient" in text):
        return (f"CuPy cannot use the NVIDIA driver ({text}): it is older than the CUDA 13 "
                "that lumera[cuda] installs; update the driver, or install lumera[cuda12] "
                "(CuPy and nvImageCodec for CUDA 12) with a PyTorch built for CUDA 12")
    hidden = os.environ.get("CUDA_VISIBLE_DEVICES")
    if hidden is not None and hidden.strip() in ("", "-1"):
        return (f"CuPy cannot reach a CUDA GPU ({text}): CUDA_VISIBLE_DEVICES={hidden!r} hides "
                "them all (Ray does so for workers that ask for no GPU: use --device cuda "
                "with --ray)")
    return (f"CuPy cannot reach a CUDA GPU ({text}): lumera keeps images in GPU memory; run "
            "on a machine with an NVIDIA GPU and lumera[cuda] (lumera[cuda12] for CUDA 12 "
            "drivers), or put the repository's standins/ folder on PYTHONPATH for a CPU-only "
            "trial")


def cuda_usable(network: bool = True) -> bool:
    """True when a real CuPy reaches a CUDA GPU and (for a ``network``) PyTorch sees one.

    CuPy is asked first, so that a machine without a GPU (or with the
    stand-in) answers without importing PyTorch.
    """
    try:
        import cupy

        if is_standin() or cupy.cuda.runtime.getDeviceCount() <= 0:
            return False
    except Exception:
        return False
    if not network:
        return True
    import torch

    return bool(torch.cuda.is_available())


def resolve_device(device: str, *, network: bool = True) -> str:
    """Turn "auto", "cpu", "cuda" or "cuda:N" into the device string to use.

    "auto" is "cuda" when :func:`cuda_usable`, else "cpu". A CUDA device that
    PyTorch does not have raises :class:`DeviceNotHere`. Without a
    ``network`` (nearest-neighbour interpolation: only CuPy works on the
    device) CuPy's devices are the ones counted, and PyTorch is not imported.
    """
    if not isinstance(device, str) or not _DEVICE.fullmatch(device):
        raise ValueError(f"device must be auto, cpu, cuda or cuda:N, got {device!r}")
    if device == "auto":
        return "cuda" if cuda_usable(network) else "cpu"
    if device.startswith("cuda"):
        index = int(device.partition(":")[2] or 0)
        if not network:
            count = _cupy_devices()
            if count == 0:
                raise DeviceNotHere(f"device {device}: CuPy reaches no CUDA GPU here")
            if index >= count:
                raise DeviceNotHere(f"device {device}: only {count} CUDA device(s) here")
            return device
        import torch

        if not torch.cuda.is_available():
            raise DeviceNotHere(f"device {device}: PyTorch sees no CUDA GPU here")
        if index >= torch.cuda.device_count():
            raise DeviceNotHere(f"device {device}: only {torch.cuda.device_count()} CUDA "
                              "device(s) here")
    return device


def _cupy_devices() -> int:
    """The CUDA devices a real CuPy reaches (none with the stand-in, which has no GPU)."""
    try:
        import cupy

        return 0 if is_standin() else int(cupy.cuda.runtime.getDeviceCount())
    except Exception:
        return 0
