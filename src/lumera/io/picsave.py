"""Writing images to files: the counterpart of :func:`lumera.io.picload.picload`.

``picsave(path, image)`` takes the layout ``picload`` returns (height × width
× channels, blue-green-red unless ``is_rgb``) and writes it in the format that
the file name's extension names, in any letter case:

========  ==============================  ===========================
format    extensions                      sample types
========  ==============================  ===========================
PNG       ``.png``                        8- and 16-bit integers
TIFF      ``.tif``, ``.tiff``             8-, 16-bit integers, float32
JPEG      ``.jpg``, ``.jpeg``, ``.jpe``   8-bit integers (``quality``)
OpenEXR   ``.exr``                        half, float32 (the image's own)
========  ==============================  ===========================

PNG files are OpenCV's kind of PNG file, encoded in bands on several
threads (:mod:`lumera.io.png`).

The file appears whole or not at all: it is written under a temporary name
in the target folder (``.<name>.XXXXXXXX.part``, the name cut to keep within
255 bytes), flushed to disk and then renamed over the target, so an
interrupted or failed write leaves the target as it was and no temporary
file behind. A process killed outright cannot remove its temporary file;
:func:`remove_stale_parts` removes such leftovers (the batch command does
so for its outputs before it starts), never one that a live writer holds.
"""

from __future__ import annotations

import contextlib
import fcntl
import operator
import os
import stat
import tempfile
import time
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from . import png

__all__ = ["picsave", "FORMATS", "QUIET_FORMATS", "remove_stale_parts", "open_part", "finish_part"]

# Extension -> (format name, bit depths it holds; 32 means float32).
FORMATS: dict[str, tuple[str, tuple[int, ...]]] = {
    ".png": ("PNG", (8, 16)),
    ".tif": ("TIFF", (8, 16, 32)),
    ".tiff": ("TIFF", (8, 16, 32)),
    ".jpg": ("JPEG", (8,)),
    ".jpeg": ("JPEG", (8,)),
    ".jpe": ("JPEG", (8,)),
    ".exr": ("OpenEXR", (16, 32)),
}

#: Formats whose encoder is lumera's own (:mod:`lumera.io.png`): it writes
#: nothing to the process's standard error, unlike the libraries' encoders.
QUIET_FORMATS = frozenset({"PNG"})

_INT_DEPTH = {np.dtype(np.uint8): 8, np.dtype(np.uint16): 16}
_FLOAT_TYPES = (np.dtype(np.float16), np.dtype(np.float32), np.dtype(np.float64))


def picsave(path: str | os.PathLike[str], image: Any, is_rgb: bool = False, *,
            bit_depth: int | None = None, quality: int | None = None) -> str:
    """Write ``image`` to ``path`` atomically and return the path written.

    Args:
        path: target file; its extension (any case) picks the format.
        image: CuPy or NumPy array, H×W, H×W×1 (grey), H×W×3 or H×W×4
            (with alpha), in blue-green-red order unless ``is_rgb``.
            uint8 and uint16 images keep their depth; float images are taken
            as [0, 1] and, for integer formats, clipped, scaled to the type's
            maximum and rounded to nearest (NaN becomes 0).
        is_rgb: the channels are red-green-blue (as ``picload(..., is_rgb=True)``
            returns them) rather than blue-green-red.
        bit_depth: 8 or 16 for integer samples, 32 for float32 samples (TIFF,
            OpenEXR); for OpenEXR, 16 means half floats. By default integer
            images keep their depth and float images become 8-bit (float32
            for a float TIFF is only written on request); OpenEXR keeps a
            float image's depth (float16 as half, float32 and float64 as
            float32) and writes integer images as half.
        quality: JPEG quality, 0 to 100 (OpenCV's default of 95 when None).

    Raises:
        ValueError: unknown extension, a layout or sample type that cannot be
            written, or a depth the format cannot hold (such as 16-bit JPEG):
            nothing is reduced silently.
        FileNotFoundError: the target folder does not exist.
        OSError: the file cannot be written; the target is left untouched.
    """
    target = os.fsdecode(os.fspath(path))
    ext = os.path.splitext(target)[1].lower()
    if ext not in FORMATS:
        known = ", ".join(sorted(FORMATS))
        raise ValueError(f"cannot write {target!r}: unknown image extension "
                         f"{ext or '(none)'!r} (known: {known})")
    fmt, depths = FORMATS[ext]
    if quality is not None:
        if fmt != "JPEG":
            raise ValueError(f"quality applies to JPEG files only, not {fmt}")
        given = quality
        quality = _whole(quality)
        if quality is None or not 0 <= quality <= 100:
            raise ValueError(f"JPEG quality must be an int from 0 to 100, got {given!r}")
    if bit_depth is not None:
        given_depth = bit_depth
        bit_depth = _whole(bit_depth)
        if bit_depth not in (8, 16, 32):
            raise ValueError(f"bit_depth must be 8, 16 or 32, got {given_depth!r}")

    host = _to_host(image, _device_depth(image, bit_depth, fmt, depths))
    channels = _channels(host)
    if host.shape[0] == 0 or host.shape[1] == 0:
        raise ValueError(f"cannot write {target!r}: the image is empty "
                         f"({host.shape[0]} x {host.shape[1]} pixels)")
    depth = _target_depth(host.dtype, bit_depth, fmt, depths)
    if fmt == "JPEG" and channels == 4:
        raise ValueError("JPEG cannot hold an alpha channel; drop it or choose PNG, TIFF or EXR")

    if fmt == "OpenEXR":
        if depth == 16:
            _check_half_range(host)
        planes = _exr_planes(host, is_rgb, np.float16 if depth == 16 else np.float32)
        _write_atomically(target, lambda tmp, fd: _write_exr(tmp, planes, fd))
    elif fmt == "PNG":
        # OpenCV's kind of PNG file, encoded in bands on several threads.
        data = png.encode(_quantise(host[:, :, 0] if host.ndim == 3 and channels == 1
                                    else host, depth), is_rgb=is_rgb)
        _write_atomically(target, lambda tmp, fd: _write_bytes(tmp, data))
    else:
        pixels = _opencv_pixels(host, is_rgb, depth)
        params = [] if quality is None else [_cv2().IMWRITE_JPEG_QUALITY, quality]
        data = _encode(ext, pixels, params, target)
        _write_atomically(target, lambda tmp, fd: _write_bytes(tmp, data))
    return target


def _whole(value: Any) -> int | None:
    """``value`` as an int if it is an integer (NumPy's included), else None; never a bool."""
    if isinstance(value, (bool, np.bool_)):
        return None
    try:
        return operator.index(value)
    except TypeError:
        return None


def _device_depth(image: Any, bit_depth: int | None, fmt: str,
                  depths: tuple[int, ...]) -> int | None:
    """The integer depth a float device image is written at (8 or 16), else None."""
    dtype = getattr(image, "dtype", None)
    if isinstance(image, np.ndarray) or fmt == "OpenEXR" or dtype not in _FLOAT_TYPES:
        return None
    try:
        depth = _target_depth(np.dtype(dtype), bit_depth, fmt, depths)
    except ValueError:
        return None  # reported once the pixels are on the host
    return depth if depth in (8, 16) else None


def _to_host(image: Any, depth: int | None = None) -> np.ndarray:
    """Return the pixels as a NumPy array: one device-to-host copy at most.

    A CuPy image comes through :func:`lumera.io.transfer.to_host` (its own
    stream, pinned memory), quantised to ``depth`` bits on the device first
    when ``depth`` is 8 or 16 and its samples are float32.
    """
    if isinstance(image, np.ndarray):
        return image
    get = getattr(image, "get", None)
    if get is None or not hasattr(image, "shape") or not hasattr(image, "dtype"):
        raise TypeError(f"image must be a CuPy or NumPy array, not {type(image).__name__}")
    cupy = _cupy_of(image)
    if cupy is not None:
        from lumera.io.transfer import to_host

        return to_host(image, depth)
    host = get()
    if not isinstance(host, np.ndarray):
        raise TypeError(f"image.get() gave {type(host).__name__}, not a NumPy array")
    return host


def _cupy_of(image: Any) -> Any:
    """The CuPy module when ``image`` is one of its arrays (CuPy already imported)."""
    import sys

    cupy = sys.modules.get("cupy")
    return cupy if cupy is not None and isinstance(image, cupy.ndarray) else None


def _channels(host: np.ndarray) -> int:
    if host.ndim == 2:
        return 1
    if host.ndim == 3 and host.shape[2] in (1, 3, 4):
        return host.shape[2]
    raise ValueError("image must be height x width, or height x width x 1, 3 or 4 "
                     f"channels, got shape {tuple(host.shape)}")


def _target_depth(dtype: np.dtype, bit_depth: int | None, fmt: str,
                  depths: tuple[int, ...]) -> int:
    """The depth to write: the request, else the image's own, else the default."""
    if dtype not in _INT_DEPTH and dtype not in _FLOAT_TYPES:
        raise ValueError(f"cannot write {dtype} samples: use uint8, uint16, float16 or float32")
    if bit_depth is not None and (isinstance(bit_depth, bool) or bit_depth not in (8, 16, 32)):
        raise ValueError(f"bit_depth must be 8, 16 or 32, got {bit_depth!r}")
    if bit_depth is None and fmt == "OpenEXR":
        bit_depth = 32 if dtype in (np.dtype(np.float32), np.dtype(np.float64)) else 16
    elif bit_depth is None:
        bit_depth = _INT_DEPTH.get(dtype, 8)
    if bit_depth not in depths:
        what = {8: "8-bit", 16: "16-bit", 32: "float32"}[bit_depth]
        raise ValueError(f"{fmt} cannot hold {what} samples "
                         f"(it holds {', '.join(_depth_name(d, fmt) for d in depths)})")
    return bit_depth


_HALF_MAX = float(np.finfo(np.float16).max)


def _check_half_range(host: np.ndarray) -> None:
    """Refuse finite values that half floats would turn into infinities."""
    if host.dtype not in (np.dtype(np.float32), np.dtype(np.float64)):
        return
    with np.errstate(invalid="ignore"):
        over = np.isfinite(host) & (np.abs(host) > _HALF_MAX)
    if over.any():
        raise ValueError(f"values beyond {_HALF_MAX:g} do not fit half floats and would "
                         "become infinite; pass bit_depth=32 for float32 EXR")


def _depth_name(depth: int, fmt: str) -> str:
    if fmt == "OpenEXR":
        return "half" if depth == 16 else "float32"
    return {8: "8-bit", 16: "16-bit", 32: "float32"}[depth]


# Samples converted per step: the float scratch stays a few MiB, whatever the image.
_BLOCK = 1 << 18


def _row_blocks(host: np.ndarray) -> list[slice]:
    """Slices of whole rows of ``host``, about ``_BLOCK`` samples each."""
    height = host.shape[0]
    per_row = max(1, host[:1].size)
    rows = max(1, _BLOCK // per_row)
    return [slice(top, min(top + rows, height)) for top in range(0, height, rows)]


def _as_unit_float(host: np.ndarray) -> np.ndarray:
    """Samples as float in [0, 1]-scale: integers divided by their maximum."""
    if host.dtype in _INT_DEPTH:
        return host.astype(np.float64) / np.iinfo(host.dtype).max
    return host


def _unit_float_into(out: np.ndarray, host: np.ndarray) -> np.ndarray:
    """Write ``host`` as [0, 1]-scale floats into ``out``, a block of rows at a time."""
    for rows in _row_blocks(host):
        out[rows] = _as_unit_float(host[rows])
    return out


def _quantise(host: np.ndarray, depth: int) -> np.ndarray:
    """Convert to the integer or float type of ``depth`` (8, 16 or 32).

    The result is ``host`` itself when it already has that type, else one new
    array: the arithmetic runs a block of rows at a time in a small scratch,
    so no full-size float temporary is made and ``host`` is never changed.
    """
    if depth == 32:
        if host.dtype in _INT_DEPTH:
            return _unit_float_into(np.empty(host.shape, np.float32), host)
        return host.astype(np.float32, copy=False)
    dtype = np.uint8 if depth == 8 else np.uint16
    if host.dtype == dtype:
        return host
    peak = np.iinfo(dtype).max
    # Half floats cannot hold 65535: 16-bit samples from float16 are computed in float32.
    work = np.float32 if host.dtype == np.float16 and depth == 16 else host.dtype
    out = np.empty(host.shape, dtype)
    for rows in _row_blocks(host):
        block = host[rows]
        # A fresh scratch block: float64 for integers (as _as_unit_float), else a copy.
        unit = _as_unit_float(block) if block.dtype in _INT_DEPTH else block.astype(work)
        np.clip(unit, 0.0, 1.0, out=unit)  # infinities to the ends; NaN stays NaN
        np.nan_to_num(unit, copy=False, nan=0.0)
        np.multiply(unit, peak, out=unit)
        np.rint(unit, out=unit)
        out[rows] = unit
    return out


def _reorder_in_place(pixels: np.ndarray, order: list[int]) -> None:
    """Permute the channels of ``pixels`` without a second full-size buffer."""
    for rows in _row_blocks(pixels):
        block = pixels[rows]
        block[...] = block[:, :, order]


def _opencv_pixels(host: np.ndarray, is_rgb: bool, depth: int) -> np.ndarray:
    """Pixels in the layout OpenCV's encoders take: grey 2-D, colour BGR(A)."""
    if host.ndim == 3 and host.shape[2] == 1:
        host = host[:, :, 0]
    pixels = _quantise(host, depth)
    if is_rgb and pixels.ndim == 3:
        order = [2, 1, 0, 3][: pixels.shape[2]]
        if np.shares_memory(pixels, host):  # the caller's samples: reorder into a copy
            pixels = pixels[:, :, order]
        else:
            _reorder_in_place(pixels, order)
    return np.ascontiguousarray(pixels)


def _exr_planes(host: np.ndarray, is_rgb: bool, dtype: type) -> dict[str, np.ndarray]:
    """One contiguous plane per channel, named R, G, B (and A)."""
    if host.ndim == 2:
        host = host[:, :, None]

    def plane(channel: int) -> np.ndarray:
        source = host[:, :, channel]
        if source.dtype in _INT_DEPTH:
            return _unit_float_into(np.empty(source.shape, dtype), source)
        return np.ascontiguousarray(source, dtype=dtype)

    if host.shape[2] == 1:
        grey = plane(0)  # the writer only reads its planes: one array serves all three
        return {"R": grey, "G": grey, "B": grey}
    names = ["R", "G", "B"] if is_rgb else ["B", "G", "R"]
    if host.shape[2] == 4:
        names.append("A")
    return {name: plane(i) for i, name in enumerate(names)}


def _cv2() -> Any:
    import cv2

    return cv2


def _encode(ext: str, pixels: np.ndarray, params: list[int], target: str) -> np.ndarray:
    cv2 = _cv2()
    try:
        ok, buffer = cv2.imencode(ext, pixels, params)
    except cv2.error as exc:
        raise ValueError(f"cannot encode {target!r}: {str(exc).strip()}") from exc
    if not ok:
        raise ValueError(f"cannot encode {target!r} as {ext}")
    return buffer  # written as it is: no copy of the encoded file


def _write_bytes(tmp: str, data: bytes | np.ndarray) -> None:
    with open(tmp, "wb") as stream:
        stream.write(data)


def _write_exr(tmp: str, planes: dict[str, np.ndarray], fd: int | None = None) -> None:
    import OpenEXR

    header = {"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage}
    try:
        tmp.encode("utf-8")
        name = tmp
    except UnicodeEncodeError:
        # OpenEXR takes UTF-8 names only: write through the open descriptor.
        name = f"/proc/self/fd/{fd}" if fd is not None else tmp
    OpenEXR.File(header, planes).write(name)


def _write_atomically(target: str, write: Callable[[str, int], None]) -> None:
    """Run ``write(tmp, fd)`` on a fresh temporary file beside ``target``, then rename.

    The temporary file is synced before the rename and removed on any
    failure (interrupts included); the target's folder is synced after it,
    so the new file survives a crash once this returns. The temporary file
    is locked while it is written, so that :func:`remove_stale_parts` can
    tell a file that a killed writer left behind from one being written.
    """
    fd, tmp = open_part(target)
    try:
        _call_writer(write, tmp, fd, target)
        finish_part(fd, tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    finally:
        os.close(fd)


def open_part(target: str | os.PathLike[str], *, keep_extension: bool = False) -> tuple[int, str]:
    """Create a fresh temporary file beside ``target`` and lock it: its descriptor and path.

    The name is ``.<name>.XXXXXXXX.part``, followed with ``keep_extension`` by
    the target's own extension (for writers that choose the format by the
    name). The lock is held as long as the descriptor is open, so that
    :func:`remove_stale_parts` leaves the file alone; keep it open until
    :func:`finish_part` has renamed the file (or it is removed).
    """
    target = os.fsdecode(os.fspath(target))
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"cannot write {target!r}: folder {folder!r} does not exist")
    name = os.path.basename(target)
    tail = ".part" + (os.path.splitext(name)[1] if keep_extension else "")
    fd, tmp = tempfile.mkstemp(prefix=_part_prefix(name, tail), suffix=tail, dir=folder)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
    except BaseException:
        os.close(fd)
        os.unlink(tmp)
        raise
    return fd, tmp


def finish_part(fd: int, tmp: str, target: str | os.PathLike[str]) -> None:
    """Sync the temporary file of :func:`open_part`, rename it to ``target``, sync the folder.

    The file gets the permissions a plain ``open`` would give it; ``fd``
    stays open (the caller closes it).
    """
    os.fsync(fd)
    _apply_umask(tmp)
    os.replace(tmp, target)
    _sync_folder(os.path.dirname(os.path.abspath(os.fsdecode(os.fspath(target)))))


def _call_writer(write: Callable[[str, int], None], tmp: str, fd: int, target: str) -> None:
    """``write(tmp, fd)``; errors that name the temporary file name the target instead."""
    try:
        write(tmp, fd)
    except (OSError, RuntimeError, ValueError) as exc:
        text = str(exc)
        if tmp in text or os.path.basename(tmp) in text:
            raise type(exc)(f"cannot write {target!r}: "
                            f"{text.replace(tmp, target)}") from None
        raise


# Temporary names: "." + the target's name (cut to fit) + "." + 8 random
# characters + ".part", within the 255 bytes a file name may take.
_NAME_MAX = 255
_PART_EXTRA = len(".") + len(".") + 8 + len(".part")


def _part_prefix(name: str, tail: str = ".part") -> str:
    extra = _PART_EXTRA - len(".part") + len(os.fsencode(tail))
    raw = os.fsencode(name)[: _NAME_MAX - extra]
    return "." + os.fsdecode(raw) + "."


#: A temporary file untouched for this long, and not locked, was left by a
#: writer that died (a live writer holds its lock from the moment it exists).
STALE_SECONDS = 2.0


def remove_stale_parts(targets: Iterable[str | os.PathLike[str]]) -> int:
    """Remove temporary files that killed writes of ``targets`` left behind; return how many.

    A temporary file is removed only when no process holds its lock, so a
    write in progress in another process is never disturbed. Both forms of
    :func:`open_part` names are looked for. Each folder is listed once.
    """
    by_folder: dict[str, set[tuple[str, str]]] = {}
    for target in targets:
        path = os.path.abspath(os.fsdecode(os.fspath(target)))
        name = os.path.basename(path)
        wanted = by_folder.setdefault(os.path.dirname(path), set())
        for tail in {".part", ".part" + os.path.splitext(name)[1]}:
            wanted.add((_part_prefix(name, tail), tail))
    removed = 0
    for folder, wanted in by_folder.items():
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        tails = {tail for _, tail in wanted}
        for name in names:
            if not name.startswith("."):
                continue
            for tail in tails:
                stem = name[: -len(tail)]
                if name.endswith(tail) and len(stem) >= 9 and (stem[:-8], tail) in wanted:
                    removed += _remove_if_stale(os.path.join(folder, name))
                    break
    return removed


def _remove_if_stale(path: str) -> int:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return 0
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or time.time() - info.st_mtime < STALE_SECONDS:
            return 0
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return 0  # a live writer holds it
        with contextlib.suppress(OSError):
            now = os.stat(path, follow_symlinks=False)
            if (now.st_dev, now.st_ino) == (info.st_dev, info.st_ino):
                os.unlink(path)
                return 1
        return 0
    finally:
        os.close(fd)


def _apply_umask(path: str) -> None:
    """Give the file the permissions a plain ``open`` would (mkstemp uses 0600)."""
    os.chmod(path, 0o666 & ~_UMASK)


def _read_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# Reading the mask means setting it: done once, at import, so that writer
# threads never see a moment of another mask.
_UMASK = _read_umask()


def _sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
