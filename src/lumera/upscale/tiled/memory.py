"""Memory budgets for tiles and recognising out-of-memory errors.

Budget for one tile's work (the input image and the output array are held
anyway and are not part of it):

* an explicit ``memory_budget`` in bytes, on any device;
* on CUDA: 80 % of the device's free memory, counting what PyTorch's caching
  allocator holds but does not use;
* on the CPU: a quarter of the memory the system reports available
  (``MemAvailable`` in ``/proc/meminfo``, else the free physical pages),
  2 GiB when neither can be read.
"""

from __future__ import annotations

import gc
import os

import torch

__all__ = ["CPU_SHARE", "CUDA_SHARE", "budget", "is_out_of_memory", "release"]

CUDA_SHARE = 0.8
CPU_SHARE = 0.25
_CPU_FALLBACK = 2 << 30

_CPU_MESSAGES = ("DefaultCPUAllocator: can't allocate memory", "DefaultCPUAllocator: not enough memory")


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
    """True for PyTorch's out-of-memory error, the CPU allocator's and MemoryError."""
    if isinstance(error, (torch.OutOfMemoryError, MemoryError)):
        return True
    if isinstance(error, RuntimeError):
        text = str(error)
        return any(message in text for message in _CPU_MESSAGES) or "CUDA out of memory" in text
    return False


def release(device: torch.device) -> None:
    """Give memory back after an out-of-memory error, before trying again."""
    gc.collect()
    if device.type == "cuda":
        torch.cuda.empty_cache()
