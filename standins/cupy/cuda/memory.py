"""Stand-in for ``cupy.cuda.memory``: the memory pools and ``OutOfMemoryError``.

The default pool accounts, per device as CuPy's does, for the bytes of
arrays that own their buffer while the stand-in's device size is limited
(see ``cupy._standin``): ``used_bytes`` is what live arrays on the current
device hold, ``total_bytes`` adds what the pool keeps cached after arrays
are freed, and ``free_all_blocks`` gives the cache back.  An allocation that
does not fit first empties the cache, then raises ``OutOfMemoryError`` with
CuPy's message.  ``set_limit`` caps the pool below the device size, as in
CuPy.

Pinned host memory comes from ``alloc_pinned_memory``, which, as in CuPy,
takes it from the default ``PinnedMemoryPool``: a request is rounded up to a
multiple of 512 bytes and then to a power of two, and a freed block stays in
the pool (``n_free_blocks``) for a later request of the same rounded size
until ``free_all_blocks``.  ``PinnedMemoryPointer.size()`` is the rounded
size, and so is the length of its buffer.  Copies into these buffers are
counted as pinned; ``cupy._standin.pinned_bytes()`` is what the pool holds.
"""

import threading
import weakref

import numpy

__all__ = ["MemoryPool", "OutOfMemoryError", "PinnedMemoryPointer", "PinnedMemoryPool",
           "alloc_pinned_memory"]

_lock = threading.Lock()


class OutOfMemoryError(MemoryError):
    """An allocation that the device (or the pool's limit) cannot hold."""

    def __init__(self, size, total, limit=0):
        self._size, self._total, self._limit = size, total, limit
        if limit == 0:
            message = (f"Out of memory allocating {size:,} bytes "
                       f"(allocated so far: {total:,} bytes).")
        else:
            message = (f"Out of memory allocating {size:,} bytes "
                       f"(allocated so far: {total:,} bytes, limit set to: {limit:,} bytes).")
        super().__init__(message)

    def __reduce__(self):
        return type(self), (self._size, self._total, self._limit)


def _current():
    from . import runtime

    return runtime.getDevice()


class MemoryPool:
    """The device memory pool, with one account per stand-in device."""

    def __init__(self):
        self._used = {}
        self._cached = {}
        self._limit = 0

    def used_bytes(self):
        return self._used.get(_current(), 0)

    def free_bytes(self):
        return self._cached.get(_current(), 0)

    def total_bytes(self):
        device = _current()
        return self._used.get(device, 0) + self._cached.get(device, 0)

    def free_all_blocks(self, stream=None):
        with _lock:
            self._cached[_current()] = 0

    def set_limit(self, size=None, fraction=None):
        if fraction is not None:
            from . import runtime

            size = int(runtime.memGetInfo()[1] * fraction)
        self._limit = int(size or 0)

    def get_limit(self):
        return self._limit

    # Called by the array stand-in.
    def _capacity(self):
        from .. import _standin

        device = _standin.device_memory()
        if self._limit and (device is None or self._limit < device):
            return self._limit, self._limit
        return device, 0

    def _allocate(self, host, device):
        from .. import _standin

        nbytes = int(host.nbytes)
        capacity, limit = self._capacity()
        if capacity is not None:
            with _lock:
                used, cached = self._used.get(device, 0), self._cached.get(device, 0)
                if used + cached + nbytes > capacity:
                    cached = self._cached[device] = 0  # CuPy frees its cached blocks, tries again
                if used + nbytes > capacity:
                    raise OutOfMemoryError(nbytes, used, limit)
                self._used[device] = used + nbytes
            weakref.finalize(host, self._release, nbytes, device)
        _standin.count_allocation(device, nbytes)

    def _release(self, nbytes, device):
        with _lock:
            self._used[device] -= nbytes
            self._cached[device] = self._cached.get(device, 0) + nbytes


class _PinnedBlock:
    """One page-locked allocation (an ordinary buffer here), owned by the pool."""

    __slots__ = ("buffer", "ptr", "size")

    def __init__(self, size):
        self.buffer = numpy.empty(size, dtype=numpy.uint8)
        self.ptr = self.buffer.ctypes.data
        self.size = size


class PinnedMemoryPointer:
    """Pinned host memory handed out by the pool; supports the buffer protocol.

    The block goes back to the pool when the pointer and every buffer made
    from it are gone.
    """

    def __init__(self, block, pool):
        self._block = block
        self.ptr = block.ptr
        self.mem = block
        weakref.finalize(self, pool._free, block)

    def size(self):
        return self._block.size

    def __buffer__(self, flags):
        # The view keeps this pointer (and so the block) in use while it lives.
        return memoryview(_Holder(self))

    def __int__(self):
        return self.ptr


class _Holder:
    """Exports a pointer's block while keeping the pointer alive."""

    __slots__ = ("_pointer",)

    def __init__(self, pointer):
        self._pointer = pointer

    def __buffer__(self, flags):
        return memoryview(self._pointer._block.buffer)


_UNIT = 512


def _rounded(size):
    size = (size + _UNIT - 1) // _UNIT * _UNIT
    return 1 << (size - 1).bit_length()


class PinnedMemoryPool:
    """CuPy's pinned pool: sizes rounded up to powers of two, freed blocks kept."""

    def __init__(self):
        self._free_blocks = {}
        self._in_use = {}

    def malloc(self, size):
        size = int(size)
        if size == 0:
            size = _UNIT  # CuPy hands out an empty pointer; a small block serves here
        size = _rounded(size)
        with _lock:
            free = self._free_blocks.get(size)
            block = free.pop() if free else _PinnedBlock(size)
            self._in_use[block.ptr] = block
        return PinnedMemoryPointer(block, self)

    def _free(self, block):
        with _lock:
            self._in_use.pop(block.ptr, None)
            self._free_blocks.setdefault(block.size, []).append(block)

    def free_all_blocks(self):
        with _lock:
            self._free_blocks.clear()

    def n_free_blocks(self):
        with _lock:
            return sum(len(blocks) for blocks in self._free_blocks.values())

    # Stand-in only: bytes held, in use and free.
    def _held(self):
        with _lock:
            return (sum(b.size for b in self._in_use.values())
                    + sum(b.size for blocks in self._free_blocks.values() for b in blocks))

    def _contains(self, address):
        with _lock:
            blocks = list(self._in_use.values())
        return any(b.ptr <= address < b.ptr + b.size for b in blocks)


_default_pool = MemoryPool()
_default_pinned_pool = PinnedMemoryPool()


def is_pinned(array):
    """Whether a NumPy array lies in a pinned buffer that is in use."""
    return _default_pinned_pool._contains(array.__array_interface__["data"][0])


def alloc_pinned_memory(size):
    """``size`` bytes (rounded up as the pool does) of pinned host memory."""
    return _default_pinned_pool.malloc(size)
