"""Stand-in for ``cupy.cuda``: ``Device``, ``runtime`` and ``MemoryPointer``.

``Device`` behaves like CuPy's: ``Device(n)`` takes ``int(n)`` (a ``Device``
gives its id), ``Device()`` is the calling thread's current device, and the
context manager makes its device current for the block and restores the
previous one afterwards, with a per-thread stack.  Entering an ordinal that
is out of range or negative raises ``runtime.CUDARuntimeError``
("cudaErrorInvalidDevice: invalid device ordinal") and leaves the current
device alone.  There are no streams, handles or kernels; ``synchronize`` has
nothing to wait for.
"""

import threading

from . import runtime

__all__ = ["Device", "MemoryPointer", "get_device_id", "is_available", "runtime"]

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1

_local = threading.local()


def _stack():
    stack = getattr(_local, "stack", None)
    if stack is None:
        stack = _local.stack = []
    return stack


def get_device_id():
    """The calling thread's current device ordinal."""
    return runtime.getDevice()


def is_available():
    """True when at least one stand-in device is configured."""
    try:
        return runtime.getDeviceCount() > 0
    except runtime.CUDARuntimeError:
        return False


class Device:
    """A CUDA device number, usable as a context manager."""

    __slots__ = ("_id",)

    def __init__(self, device=None):
        if device is None:
            ident = runtime.getDevice()
        else:
            # CuPy stores int(device) in a C int.
            ident = int(device)
            if not _INT_MIN <= ident <= _INT_MAX:
                raise OverflowError("value too large to convert to int")
        self._id = ident

    @property
    def id(self):
        return self._id

    def __int__(self):
        return self._id

    def __index__(self):
        return self._id

    def __repr__(self):
        return f"<CUDA Device {self._id}>"

    def __eq__(self, other):
        if not isinstance(other, Device):
            return NotImplemented
        return self._id == other._id

    def __hash__(self):
        return hash((Device, self._id))

    def use(self):
        """Make this device current (prefer the ``with`` statement)."""
        runtime.setDevice(self._id)
        return self

    def synchronize(self):
        """Nothing runs asynchronously here, so there is nothing to wait for."""
        runtime.getDeviceCount()

    def __enter__(self):
        previous = runtime.getDevice()
        if self._id != previous:
            runtime.setDevice(self._id)
        _stack().append(previous)
        return self

    def __exit__(self, *exc_info):
        runtime.setDevice(_stack().pop())


class MemoryPointer:
    """Address of an array's first element (host memory in this stand-in)."""

    __slots__ = ("ptr", "device_id")

    def __init__(self, ptr, device_id):
        self.ptr = ptr
        self.device_id = device_id

    def __int__(self):
        return self.ptr

    def __repr__(self):
        return f"<MemoryPointer 0x{self.ptr:x} device={self.device_id}>"
