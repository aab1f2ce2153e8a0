"""A small NumPy-backed stand-in for CuPy, for tests and CPU demos.

This is not CuPy.  It mirrors the part of CuPy's interface that this project
and its tests use, so code written against CuPy can run on a machine without
a GPU:

* ``ndarray`` is a wrapper around a NumPy array (never a NumPy subclass):
  ``shape``, ``dtype``, ``ndim``, ``size``, ``strides``, ``flags``, ``data.ptr``,
  ``device``, indexing with views (slices, ``Ellipsis``, negative steps),
  ``reshape``, ``astype``, ``copy``, arithmetic and comparisons, ``get()`` and
  the DLPack protocol.
* Like CuPy, implicit conversion to NumPy is refused: ``numpy.asarray(x)``
  raises TypeError, and mixing a NumPy array into arithmetic raises too.
  ``get()`` / ``asnumpy()`` are the explicit ways out.
* ``asarray`` copies NumPy input (the "host to device" transfer) and wraps
  objects exposing ``__cuda_array_interface__`` without copying.
* ``cuda.Device`` tracks a per-thread current device number (see ``cuda``).

Where it cannot behave like CuPy:

* Memory is host memory.  ``__dlpack_device__`` therefore honestly reports the
  CPU, and no ``__cuda_array_interface__`` is offered.  ``from_dlpack`` takes
  what real CuPy takes and refuses what it refuses: stand-in arrays (device
  memory here), producers whose ``__dlpack_device__`` reports CUDA memory
  (their capsule's memory is read as host memory), and no CPU producer (a CPU
  ``torch.Tensor`` or a NumPy array raises CuPy's TypeError).  See
  ``cupy._standin``, which also counts transfers and synchronisations and
  sets the size of the "device".
* ``__cuda_array_interface__`` pointers handed to ``asarray`` are read as host
  addresses; only producers that (like the nvImageCodec stand-in) keep their
  pixels in host memory may be passed.
* No kernels, ``ElementwiseKernel`` or ``RawKernel``; streams, events and
  memory pools exist as far as ``cupy.cuda`` describes, and every operation
  runs synchronously in NumPy.
* Only the functions listed in ``__all__`` exist.

Devices follow CuPy's rules:

* an array belongs to the device that was current when its memory was
  allocated; views keep their base's device; a result is allocated on the
  current device;
* an operation that runs a kernel (arithmetic, comparisons, reductions,
  ``astype``, ``fill``, item assignment, ``concatenate``, ``clip``, ...)
  on an operand that lives on another device than the current one raises
  CuPy's ``ValueError`` ("... Peer access is unavailable between these
  devices.") unless the two devices can reach each other
  (``CUPY_STANDIN_PEER_ACCESS``, see ``cuda.runtime``); then, as CuPy, it
  switches peer access on and warns with ``_util.PerformanceWarning``;
* what needs no kernel works from any device: views, ``get`` (CuPy enters
  the array's device), ``copy`` (a copy between devices, onto the current
  one), DLPack export;
* ``cupy._standin.allocations`` counts the arrays allocated on each device.
"""

import numbers
import warnings

import numpy

from . import _standin, _util, cuda

__version__ = "0.0.0+standin"

__all__ = [
    "ndarray", "asarray", "array", "asnumpy", "ascontiguousarray", "empty",
    "zeros", "ones", "full", "empty_like", "zeros_like", "arange", "stack",
    "dstack", "concatenate", "frombuffer", "from_dlpack", "shares_memory",
    "dtype", "iinfo", "finfo", "issubdtype", "bool_", "int8", "int16",
    "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16",
    "float32", "float64", "complex64", "complex128", "integer",
    "signedinteger", "unsignedinteger", "floating", "number", "cuda",
    "clip", "rint", "nan_to_num", "isfinite", "get_default_memory_pool",
    "get_default_pinned_memory_pool",
]

# CuPy re-exports NumPy's scalar types and type-information helpers.
dtype = numpy.dtype
iinfo = numpy.iinfo
finfo = numpy.finfo
issubdtype = numpy.issubdtype
bool_ = numpy.bool_
int8, int16, int32, int64 = numpy.int8, numpy.int16, numpy.int32, numpy.int64
uint8, uint16, uint32, uint64 = numpy.uint8, numpy.uint16, numpy.uint32, numpy.uint64
float16, float32, float64 = numpy.float16, numpy.float32, numpy.float64
complex64, complex128 = numpy.complex64, numpy.complex128
integer, signedinteger = numpy.integer, numpy.signedinteger
unsignedinteger, floating, number = numpy.unsignedinteger, numpy.floating, numpy.number

_IMPLICIT = (
    "Implicit conversion to a NumPy array is not allowed. "
    "Please use `.get()` to construct a NumPy array explicitly."
)

_DLPACK_CPU = 1
_DLPACK_CUDA = 2
_DLPACK_CUDA_MANAGED = 13
_LEGACY_DEFAULT_STREAM = 1  # what CuPy passes for the null stream


def _wrap(host, device_id=None):
    """Wrap a NumPy array (no copy) as a stand-in array.

    ``device_id`` is the device of the memory wrapped (a view's base); None
    means new memory, which belongs to the current device.
    """
    if not isinstance(host, numpy.ndarray):
        host = numpy.asarray(host)
    device = cuda.runtime.getDevice() if device_id is None else device_id
    if host.base is None:
        cuda.memory._default_pool._allocate(host, device)
    out = object.__new__(ndarray)
    out._host = host
    out._device_id = device
    return out


def _check_peer_access(array, current):
    """Refuse (or, with peer access, warn about) an operand on another device, as CuPy."""
    resident = array._device_id
    if resident == current:
        return
    message = (f"The device where the array resides ({resident}) is "
               f"different from the current device ({current}).")
    if not cuda.runtime.deviceCanAccessPeer(current, resident):
        raise ValueError(f"{message} Peer access is unavailable between these devices.")
    cuda.runtime._peer_enabled.add((current, resident))
    warnings.warn(f"{message} Peer access has been activated automatically.",
                  _util.PerformanceWarning, stacklevel=3)


def _kernel(*operands):
    """Where a kernel runs: the current device, after checking every array operand."""
    current = cuda.runtime.getDevice()
    for operand in operands:
        if isinstance(operand, ndarray):
            _check_peer_access(operand, current)
    return current


def _unwrap_operand(value):
    if isinstance(value, ndarray):
        return value._host
    if isinstance(value, numpy.ndarray):
        raise TypeError(f"Unsupported type {type(value)}")
    if isinstance(value, (numbers.Number, numpy.generic)):
        return value
    return NotImplemented


def _unwrap_key(key):
    if isinstance(key, ndarray):
        return key._host
    if isinstance(key, tuple):
        return tuple(k._host if isinstance(k, ndarray) else k for k in key)
    return key


def _binary(op, reflected=False):
    def method(self, other):
        value = _unwrap_operand(other)
        if value is NotImplemented:
            return NotImplemented
        _kernel(self, other)
        result = op(value, self._host) if reflected else op(self._host, value)
        return _wrap(result)

    return method


def _inplace(op):
    def method(self, other):
        value = _unwrap_operand(other)
        if value is NotImplemented:
            return NotImplemented
        _kernel(self, other)
        op(self._host, value, out=self._host)
        return self

    return method


def _unary(op):
    def method(self):
        _kernel(self)
        return _wrap(op(self._host))

    return method


class _Flags:
    __slots__ = ("c_contiguous", "f_contiguous", "owndata")

    def __init__(self, host):
        self.c_contiguous = bool(host.flags.c_contiguous)
        self.f_contiguous = bool(host.flags.f_contiguous)
        self.owndata = bool(host.flags.owndata)

    def __getitem__(self, name):
        return getattr(self, {"C_CONTIGUOUS": "c_contiguous",
                              "F_CONTIGUOUS": "f_contiguous",
                              "OWNDATA": "owndata"}[name])

    def __repr__(self):
        return (f"  C_CONTIGUOUS : {self.c_contiguous}\n"
                f"  F_CONTIGUOUS : {self.f_contiguous}\n"
                f"  OWNDATA : {self.owndata}")


class ndarray:
    """Stand-in device array; holds its values in a NumPy array."""

    __slots__ = ("_host", "_device_id", "__weakref__")
    # Make NumPy defer to our reflected operators instead of converting us.
    __array_ufunc__ = None

    def __init__(self, shape, dtype=float, memptr=None, strides=None, order="C"):
        if memptr is not None or strides is not None:
            raise NotImplementedError("the stand-in ndarray cannot adopt memory")
        self._host = numpy.empty(shape, dtype=dtype, order=order)
        self._device_id = cuda.runtime.getDevice()
        cuda.memory._default_pool._allocate(self._host, self._device_id)

    # Refused conversions, as in CuPy.
    def __array__(self, dtype=None, copy=None):
        raise TypeError(_IMPLICIT)

    # Attributes.
    shape = property(lambda self: self._host.shape)
    dtype = property(lambda self: self._host.dtype)
    ndim = property(lambda self: self._host.ndim)
    size = property(lambda self: self._host.size)
    itemsize = property(lambda self: self._host.itemsize)
    nbytes = property(lambda self: self._host.nbytes)
    strides = property(lambda self: self._host.strides)
    flags = property(lambda self: _Flags(self._host))
    T = property(lambda self: _wrap(self._host.T, self._device_id))

    @property
    def data(self):
        return cuda.MemoryPointer(self._host.__array_interface__["data"][0], self._device_id)

    @property
    def device(self):
        return cuda.Device(self._device_id)

    def __repr__(self):
        return repr(self._host)

    def __str__(self):
        return str(self._host)

    # Explicit transfers.
    def get(self, stream=None, order="C", out=None, blocking=True):
        """Copy to a new NumPy array, or into ``out`` (the only way to host memory)."""
        if blocking:
            _standin.count_sync()
        if out is not None:
            out[...] = self._host
            _standin.count_d2h(self._host.nbytes, cuda.memory.is_pinned(out))
            return out
        _standin.count_d2h(self._host.nbytes, False)
        return numpy.array(self._host, order=order, copy=True)

    def tolist(self):
        _standin.count_sync()
        return self._host.tolist()

    def item(self, *args):
        _standin.count_sync()
        return self._host.item(*args)

    # DLPack: honest about living in host memory.
    def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None):
        if stream is not None and stream != -1:
            raise BufferError("the stand-in has no streams; stream must be None")
        kwargs = {}
        if max_version is not None:
            kwargs["max_version"] = max_version
        if dl_device is not None:
            kwargs["dl_device"] = dl_device
        if copy is not None:
            kwargs["copy"] = copy
        return self._host.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return (_DLPACK_CPU, 0)

    # Shape and type.
    def reshape(self, *shape, order="C"):
        if len(shape) == 1 and isinstance(shape[0], (tuple, list)):
            shape = tuple(shape[0])
        return _wrap(self._host.reshape(shape, order=order), self._device_id)

    def astype(self, dtype, order="K", casting=None, subok=None, copy=True):
        kwargs = {} if casting is None else {"casting": casting}
        if not copy and numpy.dtype(dtype) == self.dtype:
            return self
        _kernel(self)
        result = self._host.astype(dtype, order=order, copy=copy, **kwargs)
        if result is self._host:
            return self
        return _wrap(result)

    def copy(self, order="C"):
        """A copy on the current device (CuPy copies between devices here)."""
        return _wrap(self._host.copy(order=order))

    def view(self, dtype=None):
        host = self._host.view() if dtype is None else self._host.view(dtype)
        return _wrap(host, self._device_id)

    def transpose(self, *axes):
        return _wrap(self._host.transpose(*axes), self._device_id)

    def swapaxes(self, axis1, axis2):
        return _wrap(self._host.swapaxes(axis1, axis2), self._device_id)

    def squeeze(self, axis=None):
        return _wrap(self._host.squeeze(axis), self._device_id)

    def ravel(self, order="C"):
        host = self._host.ravel(order)
        if host.base is None:
            _kernel(self)
            return _wrap(host)
        return _wrap(host, self._device_id)

    def flatten(self, order="C"):
        _kernel(self)
        return _wrap(self._host.flatten(order))

    def fill(self, value):
        _kernel(self)
        self._host.fill(value)

    # Reductions and elementwise helpers (results on the current device).
    def _reduce(self, name, *args, **kwargs):
        _kernel(self)
        return _wrap(numpy.asarray(getattr(self._host, name)(*args, **kwargs)))

    def sum(self, axis=None, dtype=None, keepdims=False):
        return self._reduce("sum", axis=axis, dtype=dtype, keepdims=keepdims)

    def mean(self, axis=None, dtype=None, keepdims=False):
        return self._reduce("mean", axis=axis, dtype=dtype, keepdims=keepdims)

    def min(self, axis=None, keepdims=False):
        return self._reduce("min", axis=axis, keepdims=keepdims)

    def max(self, axis=None, keepdims=False):
        return self._reduce("max", axis=axis, keepdims=keepdims)

    def all(self, axis=None, keepdims=False):
        return self._reduce("all", axis=axis, keepdims=keepdims)

    def any(self, axis=None, keepdims=False):
        return self._reduce("any", axis=axis, keepdims=keepdims)

    def clip(self, min=None, max=None):
        _kernel(self, min, max)
        return _wrap(self._host.clip(_unwrap_key(min), _unwrap_key(max)))

    def round(self, decimals=0):
        _kernel(self)
        return _wrap(self._host.round(decimals))

    # Indexing: basic indexing gives views, as in CuPy; array indices run a kernel.
    def __getitem__(self, key):
        parts = key if isinstance(key, tuple) else (key,)
        if any(isinstance(part, ndarray) for part in parts):
            _kernel(self, *parts)
            return _wrap(self._host[_unwrap_key(key)].copy())
        key = _unwrap_key(key)
        result = self._host[key]
        if isinstance(result, numpy.generic):
            # CuPy returns 0-d arrays, not scalars; Ellipsis keeps it a view.
            parts = key if isinstance(key, tuple) else (key,)
            result = self._host[parts + (Ellipsis,)]
        return _wrap(result, self._device_id)

    def __setitem__(self, key, value):
        parts = key if isinstance(key, tuple) else (key,)
        _kernel(self, value, *parts)
        if isinstance(value, ndarray):
            value = value._host
        self._host[_unwrap_key(key)] = value

    def __len__(self):
        return len(self._host)

    def __iter__(self):
        if self._host.ndim == 0:
            raise TypeError("iteration over a 0-d array")
        return (self[i] for i in range(len(self._host)))

    def __bool__(self):
        _standin.count_sync()
        return bool(self._host)

    def __int__(self):
        _standin.count_sync()
        return int(self._host)

    def __float__(self):
        _standin.count_sync()
        return float(self._host)

    def __index__(self):
        return self._host.__index__()

    __hash__ = None

    __add__ = _binary(numpy.add)
    __radd__ = _binary(numpy.add, reflected=True)
    __sub__ = _binary(numpy.subtract)
    __rsub__ = _binary(numpy.subtract, reflected=True)
    __mul__ = _binary(numpy.multiply)
    __rmul__ = _binary(numpy.multiply, reflected=True)
    __truediv__ = _binary(numpy.true_divide)
    __rtruediv__ = _binary(numpy.true_divide, reflected=True)
    __floordiv__ = _binary(numpy.floor_divide)
    __rfloordiv__ = _binary(numpy.floor_divide, reflected=True)
    __mod__ = _binary(numpy.remainder)
    __rmod__ = _binary(numpy.remainder, reflected=True)
    __pow__ = _binary(numpy.power)
    __rpow__ = _binary(numpy.power, reflected=True)
    __and__ = _binary(numpy.bitwise_and)
    __rand__ = _binary(numpy.bitwise_and, reflected=True)
    __or__ = _binary(numpy.bitwise_or)
    __ror__ = _binary(numpy.bitwise_or, reflected=True)
    __xor__ = _binary(numpy.bitwise_xor)
    __rxor__ = _binary(numpy.bitwise_xor, reflected=True)
    __iadd__ = _inplace(numpy.add)
    __isub__ = _inplace(numpy.subtract)
    __imul__ = _inplace(numpy.multiply)
    __itruediv__ = _inplace(numpy.true_divide)
    __ifloordiv__ = _inplace(numpy.floor_divide)
    __eq__ = _binary(numpy.equal)
    __ne__ = _binary(numpy.not_equal)
    __lt__ = _binary(numpy.less)
    __le__ = _binary(numpy.less_equal)
    __gt__ = _binary(numpy.greater)
    __ge__ = _binary(numpy.greater_equal)
    __neg__ = _unary(numpy.negative)
    __pos__ = _unary(numpy.positive)
    __abs__ = _unary(numpy.absolute)
    __invert__ = _unary(numpy.invert)


class _InterfaceView:
    """Presents a ``__cuda_array_interface__`` to NumPy as a host buffer.

    NumPy keeps this object as the new array's base, and it keeps the producer
    alive, so the memory stays valid as long as any view of it exists.
    """

    def __init__(self, owner, interface):
        self._owner = owner
        self.__array_interface__ = interface


def _from_cuda_array_interface(obj):
    info = obj.__cuda_array_interface__
    if info.get("mask") is not None:
        raise NotImplementedError("masked __cuda_array_interface__ is not supported")
    shape = tuple(info["shape"])
    typestr = info["typestr"]
    ptr, readonly = info["data"]
    if numpy.prod(shape, dtype=numpy.int64) == 0:
        return numpy.empty(shape, dtype=numpy.dtype(typestr))
    interface = {
        "version": 3,
        "shape": shape,
        "typestr": typestr,
        "data": (ptr, bool(readonly)),
        "strides": None if info.get("strides") is None else tuple(info["strides"]),
    }
    if "descr" in info:
        interface["descr"] = info["descr"]
    return numpy.asarray(_InterfaceView(obj, interface))


def asarray(a, dtype=None, order=None):
    """Return ``a`` as a stand-in array.

    Stand-in arrays come back as they are (cast when ``dtype`` differs);
    objects with ``__cuda_array_interface__`` are wrapped without a copy;
    anything else (NumPy arrays, lists, scalars) is copied, like a transfer
    from host to device.
    """
    if isinstance(a, ndarray):
        if dtype is None or numpy.dtype(dtype) == a.dtype:
            return a
        return a.astype(dtype)
    if hasattr(a, "__cuda_array_interface__"):
        host = _from_cuda_array_interface(a)
        result = _wrap(host)
        return result if dtype is None else result.astype(dtype, copy=False)
    host = numpy.array(a, dtype=dtype, order=order or "K", copy=True)
    _standin.count_h2d(host.nbytes)
    return _wrap(host)


def array(obj, dtype=None, copy=True, order="K", ndmin=0):
    """New stand-in array from ``obj`` (copied unless ``copy=False`` allows)."""
    if isinstance(obj, ndarray):
        if copy or (dtype is not None and numpy.dtype(dtype) != obj.dtype):
            _kernel(obj)
        host = numpy.array(obj._host, dtype=dtype, copy=copy, order=order, ndmin=ndmin)
        if host is obj._host:
            return obj
        return _wrap(host, obj._device_id if host.base is not None else None)
    result = asarray(obj, dtype=dtype)
    if copy and result is obj:
        result = result.copy()
    if ndmin > result.ndim:
        result = result.reshape((1,) * (ndmin - result.ndim) + result.shape)
    return result


def asnumpy(a, stream=None, order="C", out=None, blocking=True):
    """Explicit copy to NumPy (NumPy input is returned as a NumPy array)."""
    if isinstance(a, ndarray):
        return a.get(stream=stream, order=order, out=out, blocking=blocking)
    return numpy.asarray(a, order=order)


def _require(arrays, what, kernel=True):
    arrays = list(arrays)
    for item in arrays:
        if not isinstance(item, ndarray):
            raise TypeError(f"Only cupy arrays can be {what}")
    if kernel:
        _kernel(*arrays)
    return [item._host for item in arrays]


def ascontiguousarray(a, dtype=None):
    """C-contiguous array; ``a`` itself when it already is one of that type."""
    a = asarray(a)
    if a.flags.c_contiguous and (dtype is None or numpy.dtype(dtype) == a.dtype):
        return a
    _kernel(a)
    return _wrap(numpy.ascontiguousarray(a._host, dtype=dtype))


def empty(shape, dtype=float, order="C"):
    return _wrap(numpy.empty(shape, dtype=dtype, order=order))


def zeros(shape, dtype=float, order="C"):
    return _wrap(numpy.zeros(shape, dtype=dtype, order=order))


def ones(shape, dtype=float, order="C"):
    return _wrap(numpy.ones(shape, dtype=dtype, order=order))


def full(shape, fill_value, dtype=None, order="C"):
    return _wrap(numpy.full(shape, fill_value, dtype=dtype, order=order))


def empty_like(a, dtype=None, order="K", shape=None):
    return _wrap(numpy.empty_like(_require([a], "used as templates", kernel=False)[0], dtype=dtype,
                                  order=order, shape=shape))


def zeros_like(a, dtype=None, order="K", shape=None):
    return _wrap(numpy.zeros_like(_require([a], "used as templates", kernel=False)[0], dtype=dtype,
                                  order=order, shape=shape))


def arange(start, stop=None, step=1, dtype=None):
    if stop is None:
        start, stop = 0, start
    return _wrap(numpy.arange(start, stop, step, dtype=dtype))


def stack(tup, axis=0, out=None, *, dtype=None, casting="same_kind"):
    if out is not None:
        raise NotImplementedError("out= is not supported by the stand-in")
    return _wrap(numpy.stack(_require(tup, "stacked"), axis=axis, dtype=dtype, casting=casting))


def dstack(tup):
    return _wrap(numpy.dstack(_require(tup, "stacked")))


def concatenate(tup, axis=0, out=None, *, dtype=None, casting="same_kind"):
    if out is not None:
        raise NotImplementedError("out= is not supported by the stand-in")
    return _wrap(numpy.concatenate(_require(tup, "concatenated"), axis=axis, dtype=dtype,
                                   casting=casting))


def frombuffer(buffer, dtype=float, count=-1, offset=0):
    """Flat array of a buffer's values; ``dtype`` may be a string ("float16")."""
    return _wrap(numpy.frombuffer(buffer, dtype=dtype, count=count, offset=offset).copy())


def from_dlpack(x, *, device=None, copy=None):
    """Adopt a DLPack producer's device memory without copying.

    As CuPy: stand-in arrays and producers on CUDA devices are taken, the
    producer being given the current stream; CPU producers raise TypeError.
    """
    if device is not None:
        raise NotImplementedError("from_dlpack() does not support device yet.")
    if isinstance(x, ndarray):
        host = numpy.from_dlpack(x) if copy is None else numpy.from_dlpack(x, copy=copy)
        return _wrap(host, x._device_id)
    if not hasattr(x, "__dlpack_device__"):
        raise NotImplementedError("the stand-in takes DLPack producers, not capsules")
    kind, device_id = x.__dlpack_device__()
    if kind == _DLPACK_CPU:
        raise TypeError("CPU arrays cannot be directly imported to CuPy. "
                        "Use `cupy.array(numpy.from_dlpack(input))` instead.")
    if kind not in (_DLPACK_CUDA, _DLPACK_CUDA_MANAGED):
        raise TypeError(f"Unsupported array type: {kind}")
    previous = cuda.runtime.getDevice()
    cuda.runtime.setDevice(device_id)
    try:
        stream = cuda.get_current_stream().ptr or _LEGACY_DEFAULT_STREAM
        try:
            capsule = x.__dlpack__(stream=stream, max_version=(1, 0), copy=copy)
        except TypeError:
            if copy is not None:
                raise
            capsule = x.__dlpack__(stream=stream)
    finally:
        cuda.runtime.setDevice(previous)
    # The capsule's memory is host memory here (no producer has any other).
    return _wrap(numpy.from_dlpack(_Capsule(capsule)), device_id)


class _Capsule:
    """A DLPack capsule offered to NumPy as the host memory it holds."""

    def __init__(self, capsule):
        self._capsule = capsule

    def __dlpack__(self, **kwargs):
        return self._capsule

    def __dlpack_device__(self):
        return (_DLPACK_CPU, 0)


def shares_memory(a, b, max_work=None):
    hosts = _require([a, b], "compared", kernel=False)
    return bool(numpy.shares_memory(hosts[0], hosts[1], max_work=max_work))


def _out_host(out):
    if out is None:
        return None
    if not isinstance(out, ndarray):
        raise TypeError("out must be a cupy array")
    return out._host


def _ufunc(op, x, *args, out=None, **kwargs):
    host = _require([x], "used as operands", kernel=False)[0]
    _kernel(x, out, *args)
    target = _out_host(out)
    args = tuple(_unwrap_key(arg) for arg in args)
    result = op(host, *args, out=target, **kwargs) if target is not None else op(host, *args, **kwargs)
    return out if out is not None else _wrap(result)


def clip(a, a_min, a_max, out=None):
    return _ufunc(numpy.clip, a, a_min, a_max, out=out)


def rint(x, out=None):
    return _ufunc(numpy.rint, x, out=out)


def isfinite(x, out=None):
    return _ufunc(numpy.isfinite, x, out=out)


def nan_to_num(x, copy=True, nan=0.0, posinf=None, neginf=None):
    host = _require([x], "used as operands", kernel=False)[0]
    _kernel(x)
    result = numpy.nan_to_num(host, copy=copy, nan=nan, posinf=posinf, neginf=neginf)
    return x if result is host else _wrap(result)


def get_default_memory_pool():
    """The device memory pool (see ``cupy.cuda.memory``)."""
    return cuda.memory._default_pool


def get_default_pinned_memory_pool():
    return cuda.memory._default_pinned_pool
