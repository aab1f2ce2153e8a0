"""Memory budgets for tiles and recognising out-of-memory errors.

Budget for one tile's work (the input image and the output array are held
anyway and are not part of it):

* an explicit ``memory_budget`` in bytes, on any device;
* on CUDA: 80 % of the device's free memory, counting what PyTorch's caching
  allocator holds but does not use;
* on the CPU: a quarter of the memory the system reports available
  (``MemAvailable`` in ``/proc/meminfo``, else the free physical pages),
  2 GiB when neither can be read.

Out of memory is recognised in all the forms PyTorch, CuPy and the CUDA
libraries raise it: ``torch.OutOfMemoryError``, CuPy's ``OutOfMemoryError``
(a ``MemoryError``), a CUDA "out of memory" error (``torch.AcceleratorError``
or RuntimeError), cuBLAS's ``CUBLAS_STATUS_ALLOC_FAILED`` and cuDNN's
``CUDNN_STATUS_ALLOC_FAILED``.  :func:`release` then empties both caching
allocators that share the GPU, PyTorch's and CuPy's.

The output of an image is allocated by :func:`allocate_output`: on the current
device while it takes at most ``OUTPUT_SHARE`` of the device's memory, else
(or when the device cannot hold it) in ordinary host memory, where the tiles
are assembled as they come; each tile travels through the bounded pinned
staging buffers of :mod:`lumera.io.transfer`, so that a large output pins no
more memory than a small one (CuPy's pinned pool would round the whole
output up to a power of two and keep it).
"""

from __future__ import annotations

import gc
import math
import os
from typing import Any

import cupy as cp
import numpy as np
import torch

__all__ = ["CPU_SHARE", "CUDA_SHARE", "OUTPUT_SHARE", "allocate_output", "budget",
           "is_out_of_memory", "release"]

CUDA_SHARE = 0.8
CPU_SHARE = 0.25
_CPU_FALLBACK = 2 << 30

OUTPUT_SHARE = 0.25

_CPU_MESSAGES = ("DefaultCPUAllocator: can't allocate memory", "DefaultCPUAllocator: not enough memory")
_CUDA_MESSAGES = ("CUDA out of memory", "CUDA error: out of memory", "CUBLAS_STATUS_ALLOC_FAILED",
                  "CUDNN_STATUS_ALLOC_FAILED", "cudaErrorMemoryAllocation")


def available_ram() -> int | None:
    """Bytes of RAM the system reports available, or None."""
    try:
        with open("/proc/meminfo", encoding="ascii") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


def budget(device: torch.device, memory_budget: int | None) -> int:
    """Bytes one tile may use on ``device`` (see the module docstring)."""
    if memory_budget is not None:
        return memory_budget
    if device.type == "cuda":
        free, _total = torch.cuda.mem_get_info(device)
        cached = torch.cuda.memory_reserved(device) - torch.cuda.memory_allocated(device)
        return int((free + cached) * CUDA_SHARE)
    ram = available_ram()
    return int(ram * CPU_SHARE) if ram else _CPU_FALLBACK


def is_out_of_memory(error: BaseException) -> bool:
    """True for any out-of-memory error of the module docstring, and MemoryError."""
    if isinstance(error, (torch.OutOfMemoryError, MemoryError)):
        return True
    if isinstance(error, RuntimeError):  # torch.AcceleratorError, CuPy's CUDA errors too
        text = str(error)
        return any(message in text for message in _CPU_MESSAGES + _CUDA_MESSAGES)
    return False


def release(device: torch.device) -> None:
    """Give memory back after an out-of-memory error, before trying again.

    Call it after leaving the ``except`` block: while the handler runs, the
    error's traceback still holds the failed tile's tensors.
    """
    gc.collect()
    if device.type == "cuda":
        torch.cuda.empty_cache()
    cp.get_default_memory_pool().free_all_blocks()


def _on_host(shape: tuple[int, ...]) -> np.ndarray:
    return np.empty(shape, np.float32)


def allocate_output(shape: tuple[int, ...], device: torch.device) -> Any:
    """A float32 array of ``shape`` for an image's output (see the module docstring).

    A CuPy array on the current device, or a NumPy array in host memory
    when the output is larger than ``OUTPUT_SHARE`` of the device's
    memory or the device is out of memory even after :func:`release`.
    """
    nbytes = math.prod(shape) * 4
    if nbytes > OUTPUT_SHARE * cp.cuda.runtime.memGetInfo()[1]:
        return _on_host(shape)
    for attempt in range(2):
        failed = False
        try:
            return cp.empty(shape, dtype=cp.float32)
        except Exception as error:  # noqa: BLE001 - only memory errors are handled
            if not is_out_of_memory(error):
                raise
            failed = True
        if failed and attempt == 0:
            release(device)
    return _on_host(shape)
