"""What the CuPy stand-in counts and how large its "device" is.

Not part of CuPy: tests and benchmarks read and set these to see what code
does to a GPU that is not there.

* ``counters``: bytes and copies moved between host and device (``h2d_*``,
  ``d2h_*``; ``d2h_pageable_bytes`` for copies into ordinary host memory rather
  than pinned buffers) and host synchronisations (``syncs``: a blocking
  ``get``, ``Stream.synchronize``, ``Event.synchronize``, a device
  synchronisation, and reading one value with ``bool``, ``int``, ``float`` or
  ``item``).  ``reset()`` zeroes them.
* Device memory: ``CUPY_STANDIN_DEVICE_MEMORY`` (bytes, read at every
  allocation; unset means unlimited) is the size of each device.  Arrays that
  own their buffer count against it while they live; the default memory pool
  keeps freed bytes cached until ``free_all_blocks()``, as CuPy's does (and
  gives them back itself before it reports an allocation that does not fit).
  An allocation that does not fit raises ``cupy.cuda.memory.OutOfMemoryError``.
* ``allocations``: ``{device: [arrays, bytes]}`` of the device memory
  allocated on each device (zeroed by ``reset()``).
* ``pinned_bytes()``: pinned host memory the pinned pool holds, in use or
  kept as free blocks.
"""

import os

__all__ = ["allocations", "counters", "device_memory", "pinned_bytes", "reset"]

_MEMORY_VARIABLE = "CUPY_STANDIN_DEVICE_MEMORY"

_NAMES = ("h2d_bytes", "h2d_copies", "d2h_bytes", "d2h_copies", "d2h_pageable_bytes", "syncs")
counters = dict.fromkeys(_NAMES, 0)
allocations = {}


def reset():
    """Zero every counter."""
    for name in _NAMES:
        counters[name] = 0
    allocations.clear()


def pinned_bytes():
    """Bytes of pinned host memory the pinned pool holds (in use and free blocks)."""
    from .cuda import memory

    return memory._default_pinned_pool._held()


def count_allocation(device, nbytes):
    entry = allocations.setdefault(device, [0, 0])
    entry[0] += 1
    entry[1] += nbytes


def device_memory():
    """Bytes of each stand-in device, or None when unlimited."""
    raw = os.environ.get(_MEMORY_VARIABLE)
    if raw is None or raw == "":
        return None
    try:
        size = int(raw)
    except ValueError:
        raise ValueError(f"{_MEMORY_VARIABLE} must be an integer of bytes, got {raw!r}") from None
    if size < 0:
        raise ValueError(f"{_MEMORY_VARIABLE} must not be negative, got {raw!r}")
    return size


def count_d2h(nbytes, pinned):
    counters["d2h_bytes"] += nbytes
    counters["d2h_copies"] += 1
    if not pinned:
        counters["d2h_pageable_bytes"] += nbytes


def count_h2d(nbytes):
    counters["h2d_bytes"] += nbytes
    counters["h2d_copies"] += 1


def count_sync():
    counters["syncs"] += 1
