"""Stand-in for ``cupy.cuda``: ``Device``, ``runtime``, ``memory``, streams and events.

``Device`` behaves like CuPy's: ``Device(n)`` takes ``int(n)`` (a ``Device``
gives its id), ``Device()`` is the calling thread's current device, and the
context manager makes its device current for the block and restores the
previous one afterwards, with a per-thread stack.  Entering an ordinal that
is out of range or negative raises ``runtime.CUDARuntimeError``
("cudaErrorInvalidDevice: invalid device ordinal") and leaves the current
device alone.

Streams and events exist so that code can order its work as on a GPU:
``Stream(non_blocking=False)`` (a context manager that makes it the current
stream of the thread), ``ExternalStream(ptr)``, ``get_current_stream()``,
``Event`` with ``record`` and ``synchronize``, ``Stream.wait_event``.  Nothing
runs asynchronously, so waiting returns at once; every host wait is counted
in ``cupy._standin.counters["syncs"]``.  ``alloc_pinned_memory`` gives host
buffers that copies count as pinned.

Streams and events belong to the device current when they were made, as in
CUDA; recording an event on a stream of another device raises CUDA's
``cudaErrorInvalidResourceHandle``.  The default streams (``Stream.null``,
the legacy one, and ``Stream.ptds``, the per-thread one) are each device's
own.  With ``CUPY_CUDA_PER_THREAD_DEFAULT_STREAM=1`` a thread's current
stream is the per-thread default stream (handle 2) unless it entered
another, as in CuPy; the stand-in reads the variable at every call.
"""

import threading

from . import memory, runtime
from .memory import PinnedMemoryPointer, PinnedMemoryPool, alloc_pinned_memory

__all__ = ["Device", "Event", "ExternalStream", "MemoryPointer", "PinnedMemoryPointer",
           "PinnedMemoryPool",
           "Stream", "alloc_pinned_memory", "get_current_stream", "get_device_id",
           "is_available", "memory", "runtime"]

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
        from .. import _standin

        runtime.getDeviceCount()
        _standin.count_sync()

    @property
    def mem_info(self):
        """(free, total) bytes of this device, as ``runtime.memGetInfo``."""
        return runtime.memGetInfo()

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


class _BaseStream:
    """A CUDA stream: a context manager that makes it the thread's current stream."""

    def __init__(self, ptr, device_id):
        self.ptr = ptr
        self._device_id = device_id

    @property
    def device_id(self):
        # The default streams are each device's own.
        return runtime.getDevice() if self._device_id is None else self._device_id

    def __enter__(self):
        streams = _streams()
        streams.append(self)
        return self

    def __exit__(self, *exc_info):
        _streams().pop()

    def use(self):
        _local.current_stream = self
        return self

    def synchronize(self):
        from .. import _standin

        _standin.count_sync()

    def record(self, event=None):
        event = Event() if event is None else event
        event.record(self)
        return event

    def wait_event(self, event):
        """Later work on this stream waits for ``event`` (on the device, not the host)."""

    def __eq__(self, other):
        return isinstance(other, _BaseStream) and other.ptr == self.ptr

    def __hash__(self):
        return hash(self.ptr)

    def __repr__(self):
        return f"<{type(self).__name__} 0x{self.ptr:x} (device {self.device_id})>"


_next_stream = [0x1000]


class Stream(_BaseStream):
    """A new stream (``null=True``: the legacy default stream, ``ptr`` 0; ``ptds``: 2)."""

    def __init__(self, null=False, non_blocking=False, ptds=False, priority=None):
        if null:
            ptr, device = 0, None
        elif ptds:
            ptr, device = 2, None
        else:
            _next_stream[0] += 0x10
            ptr, device = _next_stream[0], runtime.getDevice()
        super().__init__(ptr, device)
        self.non_blocking = non_blocking


class ExternalStream(_BaseStream):
    """A stream made elsewhere (for example by PyTorch), named by its handle."""

    def __init__(self, ptr, device_id=-1):
        super().__init__(int(ptr), runtime.getDevice() if device_id == -1 else device_id)


Stream.null = Stream(null=True)
Stream.ptds = Stream(ptds=True)

_PTDS_VARIABLE = "CUPY_CUDA_PER_THREAD_DEFAULT_STREAM"


def _streams():
    stack = getattr(_local, "streams", None)
    if stack is None:
        stack = _local.streams = []
    return stack


def get_current_stream(device_id=-1):
    """The calling thread's current stream (the null stream unless one is entered)."""
    import os

    stack = _streams()
    if stack:
        return stack[-1]
    default = Stream.ptds if os.environ.get(_PTDS_VARIABLE, "0") not in ("", "0") else Stream.null
    return getattr(_local, "current_stream", default)


class Event:
    """A point in a stream's work that others may wait for (made on the current device)."""

    def __init__(self, block=False, disable_timing=False, interprocess=False):
        self.stream = None
        self.device_id = runtime.getDevice()

    def record(self, stream=None):
        stream = get_current_stream() if stream is None else stream
        if stream.device_id != self.device_id:
            raise runtime.CUDARuntimeError(runtime.errorInvalidResourceHandle)
        self.stream = stream

    def synchronize(self):
        from .. import _standin

        _standin.count_sync()

    @property
    def done(self):
        return True
