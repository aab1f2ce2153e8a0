"""Reading a checkpoint file as data: weights only, nothing run, nothing blocking.

:func:`read_weights` opens a model file the way an untrusted download must be
opened:

- only a regular file is read (a FIFO or a device would block or never end);
- a TorchScript archive is refused before anything in it is looked at, since
  loading one runs its compiled code;
- a zip checkpoint (what ``torch.save`` writes) is loaded with PyTorch's
  weights-only unpickler, after every storage that its pickle declares has
  been checked against the size of the record that holds it, and every
  record against the file (a compressed record may unpack to at most 64
  times the file's size), so that a small file cannot make PyTorch allocate
  gigabytes first;
- every tensor the pickle rebuilds is checked against its storage: what it
  will occupy once built (its elements times their size) must lie inside the
  storage, and a tensor whose elements share memory (a stride of 0, or
  strides that overlap) is refused, since a model built from it would
  allocate every element it pretends to have;
- a checkpoint of PyTorch's legacy formats is checked the same way against
  the bytes the file holds; the tar variant must hold regular members only
  (a link to ``/dev/stdin`` would make the reader wait forever);
- ``.safetensors`` files are read by safetensors, which checks its header.

Declared sizes are found with an unpickler that builds nothing: every class
it meets becomes an inert placeholder, so the scan itself runs no code and
allocates no storage.
"""

from __future__ import annotations

import io
import os
import pickle
import stat
import struct
import tarfile
import zipfile
from typing import IO, Any

__all__ = ["CheckpointRefused", "read_weights"]

_ZIP_MAGIC = b"PK\x03\x04"

# How many times its own size a compressed record may unpack to.
_GREATEST_UNPACKING = 64

# Bytes per element of the storage classes a checkpoint names.
_ELEMENT_SIZE = {
    "DoubleStorage": 8, "FloatStorage": 4, "HalfStorage": 2, "BFloat16Storage": 2,
    "LongStorage": 8, "IntStorage": 4, "ShortStorage": 2, "CharStorage": 1,
    "ByteStorage": 1, "BoolStorage": 1, "ComplexFloatStorage": 8,
    "ComplexDoubleStorage": 16, "UntypedStorage": 1, "QInt8Storage": 1,
    "QUInt8Storage": 1, "QInt32Storage": 4,
}


class CheckpointRefused(Exception):
    """The file is not read: the message says why, without the file's name."""


def read_weights(path: str) -> Any:
    """The object a checkpoint file holds, read as data; :class:`CheckpointRefused` if not.

    Other exceptions (``OSError``, PyTorch's and safetensors' own errors for a
    damaged file) propagate.
    """
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as stream:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise CheckpointRefused(f"not a regular file ({_kind(info.st_mode)})")
        os.set_blocking(fd, True)
        if os.path.splitext(path)[1].lower() == ".safetensors":
            from safetensors.torch import load_file

            return load_file(f"/proc/self/fd/{fd}")
        size = info.st_size
        head = stream.read(4)
        stream.seek(0)
        if head == _ZIP_MAGIC:
            _check_zip(stream, size)
            return _torch_load(stream, weights_only=True)
        if _is_tar(stream):
            _check_tar(stream, size)
            return _torch_load(stream, weights_only=False)
        _check_legacy(stream, size)
        return _torch_load(stream, weights_only=True)


def _torch_load(stream: IO[bytes], *, weights_only: bool) -> Any:
    import torch

    stream.seek(0)
    if weights_only:
        return torch.load(stream, map_location="cpu", weights_only=True)
    # PyTorch's weights-only reader does not take the legacy tar layout;
    # spandrel's restricted unpickler admits tensors and containers only.
    from spandrel.__helpers.unpickler import RestrictedUnpickle

    return torch.load(stream, map_location="cpu", pickle_module=RestrictedUnpickle)


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "a special file"


# ---------------------------------------------------------------------------
# Zip checkpoints


def _check_zip(stream: IO[bytes], file_size: int) -> None:
    try:
        archive = zipfile.ZipFile(stream)
    except zipfile.BadZipFile as exc:
        raise CheckpointRefused(f"a damaged zip archive ({exc})") from None
    with archive:
        records = {info.filename.partition("/")[2]: info for info in archive.infolist()}
        if "constants.pkl" in records or any(name.startswith("code/") for name in records):
            raise CheckpointRefused("a TorchScript archive, which holds code; lumera reads "
                                    "weights only (re-save the model's state_dict with "
                                    "torch.save)")
        data = records.get("data.pkl")
        if data is None:
            raise CheckpointRefused("a zip archive without data.pkl, not a PyTorch checkpoint")
        for info in records.values():
            if info.compress_type == zipfile.ZIP_STORED and info.file_size > file_size:
                raise CheckpointRefused(f"record {info.filename} declares {info.file_size:,} "
                                        f"bytes, more than the file's {file_size:,}")
            # torch.save stores records uncompressed; a compressed one that
            # unpacks to far more than the file is a bomb, not weights.
            if info.file_size > _GREATEST_UNPACKING * max(file_size, 1):
                raise CheckpointRefused(f"record {info.filename} unpacks to "
                                        f"{info.file_size:,} bytes, more than "
                                        f"{_GREATEST_UNPACKING} times the file's {file_size:,}")
        with archive.open(data) as pickled:
            storages = _declared_storages(pickled, file_size)
        for key, nbytes in storages.items():
            record = records.get(f"data/{key}")
            if record is None:
                raise CheckpointRefused(f"storage {key} has no record in the archive")
            if nbytes > record.file_size:
                raise CheckpointRefused(f"storage {key} declares {nbytes:,} bytes but its "
                                        f"record holds {record.file_size:,}")


# ---------------------------------------------------------------------------
# Legacy checkpoints: a tar of three members, or pickles followed by storages


def _is_tar(stream: IO[bytes]) -> bool:
    try:
        with tarfile.open(fileobj=stream, mode="r:"):
            return True
    except tarfile.TarError:
        return False
    finally:
        stream.seek(0)


def _check_tar(stream: IO[bytes], file_size: int) -> None:
    with tarfile.open(fileobj=stream, mode="r:") as archive:
        members = archive.getmembers()
        for member in members:
            if not member.isreg():
                what = "a link" if member.issym() or member.islnk() else "a device or special file"
                raise CheckpointRefused(f"legacy tar checkpoint: member {member.name!r} is "
                                        f"{what}, not a regular file")
        names = {m.name: m for m in members}
        for needed in ("storages", "tensors"):
            if needed not in names:
                raise CheckpointRefused(f"a tar archive without {needed}, not a PyTorch "
                                        f"checkpoint")
        try:
            storages = _tar_member(archive, names["storages"], _tar_storages)
            built = _tar_member(archive, names["tensors"],
                                lambda source, size: _tar_tensors(source, size, storages))
        except (pickle.UnpicklingError, EOFError, struct.error, TypeError, ValueError,
                KeyError) as exc:
            raise CheckpointRefused(f"a damaged legacy tar checkpoint ({exc})") from None
        if built > _GREATEST_UNPACKING * max(file_size, 1):
            raise CheckpointRefused(f"its tensors would occupy {built:,} bytes once built, "
                                    f"more than {_GREATEST_UNPACKING} times the file's "
                                    f"{file_size:,}")


def _tar_member(archive: tarfile.TarFile, member: tarfile.TarInfo, read: Any) -> Any:
    source = archive.extractfile(member)
    assert source is not None  # a regular member
    with source:
        return read(source, member.size)


def _tar_storages(source: IO[bytes], member_size: int) -> dict[object, _StorageRef]:
    """Each storage is a pickled (key, location, type), its element count, its data;
    then a pickled list of views (key, root key, offset, element count)."""
    found: dict[object, _StorageRef] = {}
    count = _Scanner(source).load()
    for _ in range(int(count)):
        args = _Scanner(source).load()
        storage_type = args[2] if isinstance(args, tuple) and len(args) == 3 else None
        (numel,) = struct.unpack("<q", _exactly(source, 8))
        size = _element_size(storage_type)
        nbytes = numel * size
        left = member_size - source.tell()
        if numel < 0 or nbytes > left:
            raise CheckpointRefused(f"legacy tar checkpoint: a storage declares {nbytes:,} "
                                    f"bytes, more than the {left:,} left")
        source.seek(nbytes, io.SEEK_CUR)
        key = args[0] if isinstance(args, tuple) and args else None
        found[key] = _StorageRef(str(key), numel, size)
    views = _Scanner(source).load()
    for view in views if isinstance(views, list) else ():
        target, root, offset, numel = view
        base = found[root]
        if not (isinstance(offset, int) and isinstance(numel, int)
                and 0 <= offset and 0 <= numel and offset + numel <= base.numel):
            raise CheckpointRefused(f"legacy tar checkpoint: a view of storage {base.key} "
                                    f"lies outside it")
        found[target] = _StorageRef(str(target), numel, base.element_size)
    return found


def _tar_tensors(source: IO[bytes], member_size: int,
                 storages: dict[object, _StorageRef]) -> int:
    """Each tensor is a pickled (key, storage key, type), then its rank, sizes, strides
    and offset as little-endian integers; the bytes they will occupy, checked."""
    built = 0
    count = _Scanner(source).load()
    for _ in range(int(count)):
        args = _Scanner(source).load()
        if not (isinstance(args, tuple) and len(args) == 3):
            raise pickle.UnpicklingError("a tensor record is not (key, storage, type)")
        (ndim,) = struct.unpack("<i", _exactly(source, 4))
        _exactly(source, 4)
        if ndim < 0 or 16 * ndim + 8 > member_size - source.tell():
            raise pickle.UnpicklingError(f"a tensor declares {ndim} dimensions")
        size = struct.unpack(f"<{ndim}q", _exactly(source, 8 * ndim))
        stride = struct.unpack(f"<{ndim}q", _exactly(source, 8 * ndim))
        (offset,) = struct.unpack("<q", _exactly(source, 8))
        built += _tensor_bytes(storages.get(args[1]), offset, size, stride)
    return built


def _check_legacy(stream: IO[bytes], file_size: int) -> None:
    """Magic number, protocol, system info and the main pickle, then the storages."""
    try:
        for _ in range(3):
            _Scanner(stream).load()
        scanner = _Scanner(stream)
        scanner.load()
    except (pickle.UnpicklingError, EOFError, TypeError, ValueError, IndexError) as exc:
        raise CheckpointRefused(f"not a PyTorch checkpoint ({type(exc).__name__}: {exc})") \
            from None
    _check_built_size(scanner, file_size)
    declared = sum(scanner.storages.values())
    left = file_size - stream.tell()
    if declared > left:
        raise CheckpointRefused(f"its storages declare {declared:,} bytes, more than the "
                                f"{left:,} the file holds after its pickle")


def _exactly(source: IO[bytes], n: int) -> bytes:
    data = source.read(n)
    if len(data) != n:
        raise EOFError("the file ends inside a storage")
    return data


# ---------------------------------------------------------------------------
# The scan


class _StorageType:
    def __init__(self, name: str) -> None:
        self.name = name


class _StorageRef:
    """A storage the pickle names: its key, element count and element size."""

    def __init__(self, key: str, numel: int, element_size: int) -> None:
        self.key = key
        self.numel = numel
        self.element_size = element_size


# The functions through which PyTorch's pickles rebuild a tensor from a
# storage; each takes (storage, storage_offset, size, stride, ...).
_REBUILDERS = frozenset({"_rebuild_tensor", "_rebuild_tensor_v2", "_rebuild_tensor_v3"})


def _tensor_bytes(storage: object, offset: object, size: object, stride: object) -> int:
    """The bytes a tensor will occupy once built, after checking it against its storage."""
    if not isinstance(storage, _StorageRef):
        raise pickle.UnpicklingError("a tensor without a storage")
    if not (isinstance(offset, int) and isinstance(size, tuple) and isinstance(stride, tuple)
            and len(size) == len(stride)
            and all(isinstance(v, int) and not isinstance(v, bool) for v in (*size, *stride))):
        raise pickle.UnpicklingError(f"a tensor of storage {storage.key!r} has a bad shape")
    if offset < 0 or any(v < 0 for v in (*size, *stride)):
        raise pickle.UnpicklingError(f"a tensor of storage {storage.key!r} has a negative "
                                     f"offset, size or stride")
    numel = 1
    for side in size:
        numel *= side
    if numel == 0:
        return 0
    # Distinct elements need strides that never land twice on one place:
    # taken from the smallest, each stride must step past everything the
    # smaller ones reach.
    reach = 0
    for side, step in sorted(((n, s) for n, s in zip(size, stride) if n > 1),
                             key=lambda pair: pair[1]):
        if step <= reach:
            what = "a stride of 0" if step == 0 else "overlapping strides"
            raise CheckpointRefused(f"a tensor of storage {storage.key} has {what} (size "
                                    f"{list(size)}, stride {list(stride)}): its elements "
                                    f"share memory, which a model's weights never do")
        reach += (side - 1) * step
    if offset + reach + 1 > storage.numel:
        raise CheckpointRefused(f"a tensor of storage {storage.key} reaches element "
                                f"{offset + reach:,}, past the storage's {storage.numel:,}")
    return numel * storage.element_size


class _Inert:
    """Whatever a pickle builds: accepts every construction step, keeps nothing."""

    def __init__(self, *args: object, **kwargs: object) -> None:
        pass

    def __setstate__(self, state: object) -> None:
        pass

    def __setitem__(self, key: object, value: object) -> None:
        pass

    def append(self, value: object) -> None:
        pass

    def extend(self, values: object) -> None:
        pass


def _element_size(storage_type: object) -> int:
    if isinstance(storage_type, _StorageType):
        return _ELEMENT_SIZE.get(storage_type.name, 8)
    return 8


class _Scanner(pickle.Unpickler):
    """Reads a checkpoint's pickle for the storages it declares (key -> bytes)."""

    def __init__(self, source: IO[bytes]) -> None:
        super().__init__(source)
        self.storages: dict[str, int] = {}
        # What the tensors will occupy once built, in bytes.
        self.tensor_bytes = 0

    def find_class(self, module: str, name: str) -> Any:
        if module.startswith("torch") and name.endswith("Storage"):
            return _StorageType(name)
        if module == "torch._utils" and name in _REBUILDERS:
            return self._rebuild_tensor
        return _Inert

    def _rebuild_tensor(self, storage: object = None, offset: object = 0, size: object = (),
                        stride: object = (), *rest: object, **options: object) -> _Inert:
        self.tensor_bytes += _tensor_bytes(storage, offset, size, stride)
        return _Inert()

    def persistent_load(self, pid: Any) -> Any:
        # ('storage', type, key, location, numel[, view]): numel in elements of type.
        if isinstance(pid, tuple) and len(pid) >= 5 and pid[0] == "storage":
            numel = pid[4]
            if not isinstance(numel, int) or numel < 0:
                raise pickle.UnpicklingError(f"storage {pid[2]!r} has a bad size {numel!r}")
            self.storages[str(pid[2])] = numel * _element_size(pid[1])
            return _StorageRef(str(pid[2]), numel, _element_size(pid[1]))
        return _Inert()


def _declared_storages(source: IO[bytes], file_size: int) -> dict[str, int]:
    scanner = _Scanner(source)
    try:
        scanner.load()
    except (pickle.UnpicklingError, EOFError, TypeError, ValueError, IndexError) as exc:
        raise CheckpointRefused(f"a damaged checkpoint pickle ({type(exc).__name__}: {exc})") \
            from None
    _check_built_size(scanner, file_size)
    return scanner.storages


def _check_built_size(scanner: _Scanner, file_size: int) -> None:
    """Tensors may share a storage (tied weights), but not without bound."""
    if scanner.tensor_bytes > _GREATEST_UNPACKING * max(file_size, 1):
        raise CheckpointRefused(f"its tensors would occupy {scanner.tensor_bytes:,} bytes once "
                                f"built, more than {_GREATEST_UNPACKING} times the file's "
                                f"{file_size:,}")
