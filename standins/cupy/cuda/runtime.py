"""Stand-in for ``cupy.cuda.runtime``: device numbering without a GPU.

Mirrors the few runtime calls the project uses: ``getDevice``,
``setDevice``, ``getDeviceCount``, ``memGetInfo``, ``deviceCanAccessPeer``,
``deviceEnablePeerAccess`` and ``CUDARuntimeError``.  The number of
"devices" comes from the environment variable ``CUPY_STANDIN_DEVICE_COUNT``
(default 1), read at every call so tests can change it.  The current device
is per thread, as with the CUDA runtime; a new thread starts on device 0.
No driver is involved: a device here is only a number.

Peer access: ``CUPY_STANDIN_PEER_ACCESS=1`` makes every pair of devices able
to reach each other's memory (``deviceCanAccessPeer`` gives 1); unset or 0,
no pair can, as on machines without NVLink or a shared PCIe switch.  Access
that was switched on (``deviceEnablePeerAccess``, or CuPy's kernels doing it
for their operands) is process-wide, as in CUDA; ``_reset_peer_access()``
(not CUDA) forgets it.
"""

import os
import threading

__all__ = [
    "CUDARuntimeError",
    "deviceCanAccessPeer",
    "deviceEnablePeerAccess",
    "errorInvalidDevice",
    "errorNoDevice",
    "getDevice",
    "getDeviceCount",
    "memGetInfo",
    "setDevice",
]

errorNoDevice = 100
errorInvalidDevice = 101
errorInvalidResourceHandle = 400
errorPeerAccessUnsupported = 217
errorPeerAccessAlreadyEnabled = 704

_MESSAGES = {
    errorNoDevice: ("cudaErrorNoDevice", "no CUDA-capable device is detected"),
    errorInvalidDevice: ("cudaErrorInvalidDevice", "invalid device ordinal"),
    errorInvalidResourceHandle: ("cudaErrorInvalidResourceHandle", "invalid resource handle"),
    errorPeerAccessUnsupported: ("cudaErrorPeerAccessUnsupported",
                                 "peer access is not supported between these two devices"),
    errorPeerAccessAlreadyEnabled: ("cudaErrorPeerAccessAlreadyEnabled",
                                    "peer access is already enabled"),
}

_COUNT_VARIABLE = "CUPY_STANDIN_DEVICE_COUNT"
_PEER_VARIABLE = "CUPY_STANDIN_PEER_ACCESS"

# (device, peer) pairs whose access was switched on: device may read peer's memory.
_peer_enabled = set()

_local = threading.local()


class CUDARuntimeError(RuntimeError):
    """A failed CUDA runtime call; ``status`` holds the CUDA error code."""

    def __init__(self, status):
        self.status = status
        name, text = _MESSAGES.get(status, ("cudaErrorUnknown", "unknown error"))
        super().__init__(f"{name}: {text}")

    def __reduce__(self):
        return type(self), (self.status,)


def getDeviceCount():
    """Number of stand-in devices (``CUPY_STANDIN_DEVICE_COUNT``, default 1)."""
    raw = os.environ.get(_COUNT_VARIABLE, "1")
    try:
        count = int(raw)
    except ValueError:
        raise ValueError(f"{_COUNT_VARIABLE} must be an integer, got {raw!r}") from None
    if count < 0:
        raise ValueError(f"{_COUNT_VARIABLE} must not be negative, got {raw!r}")
    if count == 0:
        raise CUDARuntimeError(errorNoDevice)
    return count


def getDevice():
    """The calling thread's current device ordinal."""
    getDeviceCount()
    return getattr(_local, "device", 0)


def setDevice(device):
    """Make ``device`` the calling thread's current device."""
    _local.device = _ordinal(device, getDeviceCount())


def _ordinal(device, count):
    if not isinstance(device, int) or isinstance(device, bool) or not 0 <= device < count:
        raise CUDARuntimeError(errorInvalidDevice)
    return device


def deviceCanAccessPeer(device, peerDevice):
    """1 when ``device`` can reach ``peerDevice``'s memory (``CUPY_STANDIN_PEER_ACCESS``)."""
    count = getDeviceCount()
    _ordinal(device, count)
    _ordinal(peerDevice, count)
    if device == peerDevice:
        return 0  # as CUDA: a device is not its own peer
    return 1 if os.environ.get(_PEER_VARIABLE, "0") not in ("", "0") else 0


def deviceEnablePeerAccess(peerDevice):
    """Let the current device reach ``peerDevice``'s memory, as ``cudaDeviceEnablePeerAccess``."""
    current = getDevice()
    if not deviceCanAccessPeer(current, peerDevice):
        raise CUDARuntimeError(errorPeerAccessUnsupported)
    if (current, peerDevice) in _peer_enabled:
        raise CUDARuntimeError(errorPeerAccessAlreadyEnabled)
    _peer_enabled.add((current, peerDevice))


def _reset_peer_access():
    """Forget every switched-on peer access (stand-in only, for tests)."""
    _peer_enabled.clear()


_UNLIMITED = 1 << 40


def memGetInfo():
    """(free, total) bytes of the current device, as the stand-in's pool sees it.

    The size is ``CUPY_STANDIN_DEVICE_MEMORY`` (1 TiB when unset); what the
    default memory pool holds, cached blocks included, is not free.
    """
    from .. import _standin
    from ..cuda import memory

    getDeviceCount()
    total = _standin.device_memory()
    total = _UNLIMITED if total is None else total
    held = memory._default_pool.total_bytes()
    return max(0, total - held), total
