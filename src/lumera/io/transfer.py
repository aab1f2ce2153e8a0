"""Bringing an image from the GPU to the host.

:func:`to_host` copies a CuPy image to a new NumPy array, and
:func:`copy_to_host` into an existing one (any layout, such as a region of a
larger image).  Both run on the image's own device, whatever device is
current, and copy on a CUDA stream of that device kept for this thread, so
that the copy does not queue behind the kernels that other threads (the next
image) put on their streams; only the copy stream is waited for.  The copy
stream first waits for the work already queued on the device's current
stream of this thread, which made the image.

The bytes pass through two fixed-size staging buffers of pinned
(page-locked) host memory per thread and device, reused for every copy: the
device writes one while the host moves the other into place.  Pinned memory
thus stays bounded (``2 * STAGING_BYTES`` per thread and device) whatever
the image's size; CuPy's pinned pool rounds every request up to a power of
two and keeps freed blocks, so pinning each image's whole size would keep up
to twice the largest image pinned for the life of the process.

When the writer is going to quantise float samples to 8 or 16 bits, the
quantisation runs on the device before the copy (``depth``), with the same
arithmetic as the host's (NaN to 0, clipped to [0, 1], scaled to the type's
maximum, rounded to nearest even): the bytes written are the same, and the
copy moves 1 or 2 bytes per sample instead of 4.
"""

from __future__ import annotations

import threading
from typing import Any

import cupy as cp
import numpy as np

__all__ = ["QUANTISED_TYPES", "STAGING_BYTES", "copy_to_host", "quantise", "to_host"]

#: Sample types that :func:`to_host` quantises on the device when asked.
QUANTISED_TYPES = (np.dtype(np.float32),)

#: Size of each pinned staging buffer (a power of two: the pool adds nothing).
STAGING_BYTES = 8 << 20

_local = threading.local()


class _Staging:
    """One thread's copy stream and staging buffers on one device."""

    def __init__(self) -> None:
        self.stream = cp.cuda.Stream(non_blocking=True)
        self.buffers = [cp.cuda.alloc_pinned_memory(STAGING_BYTES) for _ in range(2)]
        self.events = [cp.cuda.Event(disable_timing=True) for _ in range(2)]


def _staging(device: int) -> _Staging:
    """This thread's staging for ``device`` (the current device; made once)."""
    found = getattr(_local, "staging", None)
    if found is None:
        found = _local.staging = {}
    staging = found.get(device)
    if staging is None:
        staging = found[device] = _Staging()
    return staging


def quantise(image: Any, depth: int) -> Any:
    """``image`` (float) as uint8 (``depth`` 8) or uint16 (16), on its device."""
    dtype = cp.uint8 if depth == 8 else cp.uint16
    peak = np.iinfo(dtype).max
    with image.device:
        unit = cp.nan_to_num(image, copy=True, nan=0.0, posinf=1.0, neginf=0.0)
        cp.clip(unit, 0.0, 1.0, out=unit)
        unit *= peak
        cp.rint(unit, out=unit)
        return unit.astype(dtype)


def to_host(image: Any, depth: int | None = None) -> np.ndarray:
    """A NumPy copy of the CuPy array ``image`` (C order).

    ``depth`` 8 or 16 quantises float32 samples on the device first (see the
    module docstring); other types, and ``depth`` None, are copied as they are.
    """
    with image.device:
        if depth in (8, 16) and image.dtype in QUANTISED_TYPES:
            image = quantise(image, depth)
        host = np.empty(image.shape, image.dtype)
        copy_to_host(image, host)
    return host


def copy_to_host(image: Any, out: np.ndarray) -> None:
    """Copy the CuPy array ``image`` into the NumPy array ``out`` of its shape and type.

    The copy moves at most :data:`STAGING_BYTES` at a time, in blocks of
    whole rows along the first axis (a row larger than that is split along
    its own first axis, and so on), so a large image needs no large buffer.
    """
    if tuple(out.shape) != tuple(image.shape) or out.dtype != image.dtype:
        raise ValueError(f"cannot copy a {image.dtype} array of shape {tuple(image.shape)} "
                         f"into a {out.dtype} array of shape {tuple(out.shape)}")
    if image.size == 0:
        return
    with image.device as device:
        staging = _staging(device.id)
        producer = cp.cuda.get_current_stream()
        made = cp.cuda.Event(disable_timing=True)
        made.record(producer)
        staging.stream.wait_event(made)
        blocks = list(_blocks(image.shape, image.itemsize))
        pending: tuple[int, tuple[Any, ...]] | None = None
        for number, where in enumerate(blocks):
            slot = number % 2
            part = image[where]
            shape = part.shape
            count = int(np.prod(shape))
            staged = np.frombuffer(staging.buffers[slot], image.dtype, count).reshape(shape)
            with staging.stream:
                part.get(stream=staging.stream, out=staged, blocking=False)
                staging.events[slot].record(staging.stream)
            if pending is not None:
                _land(staging, out, *pending, image.dtype)
            pending = (slot, where)
        assert pending is not None
        _land(staging, out, *pending, image.dtype)


def _land(staging: _Staging, out: np.ndarray, slot: int, where: tuple[Any, ...],
          dtype: np.dtype) -> None:
    """Wait for the copy into staging buffer ``slot`` and move it to ``out[where]``."""
    staging.events[slot].synchronize()
    target = out[where]
    count = int(np.prod(target.shape))
    staged = np.frombuffer(staging.buffers[slot], dtype, count).reshape(target.shape)
    np.copyto(target, staged)


def _blocks(shape: tuple[int, ...], itemsize: int) -> Any:
    """Index tuples that cover an array of ``shape`` in pieces of at most STAGING_BYTES."""
    if not shape:
        yield ()
        return
    row = itemsize * int(np.prod(shape[1:]))
    if row <= STAGING_BYTES:
        rows = max(1, STAGING_BYTES // row)
        for start in range(0, shape[0], rows):
            yield (slice(start, min(start + rows, shape[0])),)
        return
    for index in range(shape[0]):
        for rest in _blocks(shape[1:], itemsize):
            yield (index, *rest)
