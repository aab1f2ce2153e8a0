"""Whether glibc's allocator keeps freed large blocks for reuse.

By default glibc maps every block above a threshold (at most 32 MiB) on its
own and unmaps it when it is freed, so the next block of that size comes in
fresh pages, each one a page fault.  On the CPU a network's activations are
such blocks, allocated and freed at every layer of every call: for a
640x480 image through a small x4 network, two thirds of the call went to
page faults.  :func:`reuse_freed_memory` makes large blocks come from the
heap like small ones, so that they are reused; the top of the heap is given
back to the system once more than 1 GiB of it is free.

The price is memory: freed blocks inside the heap stay with the process, so
a run peaks higher (1.5 times for a 1920x1080 photo through a small x4
network, 1.7 times for a 6000x6000 output).  Processes of lumera's own (the
command's, its Ray actors' on the CPU) therefore turn it on for small inputs
only and off again (handing the free pages back) for a large one
(:func:`reuse_for`).  Such a process says so once (:func:`own_process`);
from then on the upscalers (the tiler, and the nearest-neighbour one that
runs no network) tell :func:`input_coming` the size of every image and
video frame they are given, which is where all of them pass.

This is process-wide state, which a library does not change behind its
caller's back: nothing here runs unless called, and :func:`input_coming`
does nothing in a process that is not lumera's own.  The allocator is left
alone when the user tunes it (``MALLOC_*`` or ``GLIBC_TUNABLES`` in the
environment), where the C library has no ``mallopt`` (not glibc), and where
another allocator stands in front of it.
"""

from __future__ import annotations

import ctypes
import os
import threading

__all__ = ["SMALL_INPUT", "TRIM_THRESHOLD", "input_coming", "own_process", "reuse_for",
           "reuse_freed_memory", "reusing", "small_input"]

#: Free bytes at the top of the heap above which they go back to the system.
TRIM_THRESHOLD = 1 << 30
#: Inputs (images, video frames) of up to this many pixels are where the page
#: faults cost most of a network's time on the CPU; above it their memory is
#: what limits a run.
SMALL_INPUT = 1920 * 1080

# glibc's mallopt parameters and its defaults for the two this module sets.
_M_TRIM_THRESHOLD, _M_MMAP_MAX = -1, -4
_DEFAULT_TRIM_THRESHOLD, _DEFAULT_MMAP_MAX = 128 * 1024, 65536

_lock = threading.Lock()
_state = {"on": False, "own": False}


def _user_tuned() -> bool:
    return "GLIBC_TUNABLES" in os.environ or any(k.startswith("MALLOC_") for k in os.environ)


def _libc() -> ctypes.CDLL | None:
    """The process's C library where it has ``mallopt`` and its ``malloc`` is the
    C library's own (not another allocator's put in front, as a sanitizer's or
    jemalloc's through ``LD_PRELOAD``, which glibc's settings would not reach)."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt  # noqa: B018 - glibc's, absent elsewhere
        own = ctypes.CDLL("libc.so.6")
        if ctypes.cast(libc.malloc, ctypes.c_void_p).value != \
                ctypes.cast(own.malloc, ctypes.c_void_p).value:
            return None
    except (OSError, AttributeError, TypeError):  # TypeError: no process handle (Windows)
        return None
    libc.mallopt.argtypes, libc.mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
    return libc


def reusing() -> bool:
    """Whether :func:`reuse_freed_memory` has the allocator keeping freed blocks."""
    return _state["on"]


def reuse_freed_memory(on: bool = True) -> bool:
    """Keep freed large blocks for reuse (``on``), or map them one by one again
    and hand the heap's free pages back (``malloc_trim``).

    Returns whether the allocator is now keeping them.  Cheap when nothing
    changes; safe from any thread.
    """
    with _lock:
        if bool(on) == _state["on"]:
            return _state["on"]
        if _user_tuned():
            return False
        libc = _libc()
        if libc is None:
            return False
        if on:
            # mallopt answers 1 where it took the value
            if libc.mallopt(_M_TRIM_THRESHOLD, TRIM_THRESHOLD) != 1 or \
                    libc.mallopt(_M_MMAP_MAX, 0) != 1:
                libc.mallopt(_M_MMAP_MAX, _DEFAULT_MMAP_MAX)
                libc.mallopt(_M_TRIM_THRESHOLD, _DEFAULT_TRIM_THRESHOLD)
                return False
        else:
            libc.mallopt(_M_MMAP_MAX, _DEFAULT_MMAP_MAX)
            libc.mallopt(_M_TRIM_THRESHOLD, _DEFAULT_TRIM_THRESHOLD)
            trim = getattr(libc, "malloc_trim", None)
            if trim is not None:
                trim.argtypes, trim.restype = [ctypes.c_size_t], ctypes.c_int
                trim(0)
        _state["on"] = bool(on)
        return _state["on"]


def small_input(height: int, width: int) -> bool:
    """Whether an input of this size is one to keep freed blocks for
    (:data:`SMALL_INPUT`)."""
    return height * width <= SMALL_INPUT


def reuse_for(height: int, width: int) -> bool:
    """Keep freed blocks while the inputs are small (:func:`small_input`), hand
    them back for a larger one: what a process of lumera's own does before
    each image or video frame (:func:`input_coming`)."""
    return reuse_freed_memory(small_input(height, width))


def own_process(own: bool = True) -> None:
    """Declare the process lumera's own (the command's, a Ray actor's on the CPU):
    from then on :func:`input_coming` sets the allocator for each input."""
    _state["own"] = bool(own)


def input_coming(height: int, width: int) -> None:
    """An input of this size is about to be upscaled: in a process of lumera's own
    (:func:`own_process`), :func:`reuse_for` it; elsewhere nothing."""
    if _state["own"]:
        reuse_for(height, width)
