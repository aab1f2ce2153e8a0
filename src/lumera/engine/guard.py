"""What the batch worker checks around each image: the file, the decoders' words, the result.

- :func:`opened_input` opens an input before it is decoded: a file that is
  gone, unreadable or not a regular file fails with a plain reason, and a
  name that is not valid UTF-8 (which the decoders cannot take) is handed
  to them as ``/proc/self/fd/N`` of the opened file, under its own extension.
- :func:`captured` catches what the C libraries print on the process's
  standard error while one image is decoded or encoded, so that their
  messages become that image's notes instead of noise on the terminal;
  :func:`damage` says which of them report a damaged file.
- :func:`not_finite` and :func:`exceeds_half` check a result before it is
  written.
"""

from __future__ import annotations

import contextlib
import math
import os
import re
import stat
import sys
import tempfile
import threading
from collections.abc import Iterator
from typing import Any

__all__ = ["InputError", "opened_input", "captured", "damage", "not_finite", "exceeds_half",
           "HALF_MAX", "protect_stderr"]

#: The largest finite half float.
HALF_MAX = 65504.0

# Messages of libjpeg, libpng, libtiff, OpenEXR and OpenCV's readers that
# mean the pixels are not all there (the decoder may still return an image).
# libjpeg's "extraneous bytes before marker" is about bytes between the
# segments, common in camera files, and leaves the pixels whole.
_DAMAGE = re.compile(
    r"Premature end|libpng error|CRC error|Read Error|Read error|"
    r"EXR_ERR_|[Cc]orrupt(?!.*extraneous bytes)|truncated|Not enough image data|"
    r"Unexpected end|TIFFFill(Strip|Tile)|TIFFRead(Encoded|Raw)|can't read data|"
    r"Bad chunk|[Ee]rror reading")
_ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# OpenCV's log prefix: "[ WARN:0@1.234] global loadsave.cpp:123 imread_ "
_OPENCV_PREFIX = re.compile(r"^\[\s*[A-Z]+:\d+@[\d.]+\]\s+(global\s+\S+\s+)?")
_LIMIT = 64 * 1024  # bytes of messages kept per image


class InputError(OSError):
    """An input that cannot be read; the message is the whole reason."""


@contextlib.contextmanager
def opened_input(path: str) -> Iterator[str]:
    """A name of ``path`` that the decoders can open, while it is held open here."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise InputError("no such file") from None
    except PermissionError:
        raise InputError("permission denied") from None
    except OSError as exc:
        raise InputError(f"cannot open: {(exc.strerror or str(exc)).lower()}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise InputError("not a regular file")
        if _is_text(path):
            yield path
        else:
            with _fd_link(fd, path) as link:
                yield link
    finally:
        os.close(fd)


def _is_text(path: str) -> bool:
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


@contextlib.contextmanager
def _fd_link(fd: int, path: str) -> Iterator[str]:
    """``/proc/self/fd/N``, reached through a link that keeps the extension."""
    ext = os.path.splitext(path)[1]
    if not (ext.isascii() and ext.isprintable()):
        ext = ""
    folder = tempfile.mkdtemp(prefix="lumera-")
    link = os.path.join(folder, "input" + ext.lower())
    try:
        os.symlink(f"/proc/self/fd/{fd}", link)
        yield link
    finally:
        with contextlib.suppress(OSError):
            os.unlink(link)
        os.rmdir(folder)


# One image at a time may own the process's standard error.
_CAPTURE = threading.Lock()


@contextlib.contextmanager
def captured() -> Iterator[list[str]]:
    """Catch file descriptor 2 for the block; the list holds its lines afterwards.

    The lines are cleaned (colour codes and blank lines dropped, repeats
    folded into one with a count). Python's own ``sys.stderr`` should not
    write to descriptor 2 meanwhile (see :func:`protect_stderr`), or its
    output lands here too.
    """
    lines: list[str] = []
    with _CAPTURE:
        with contextlib.suppress(Exception):
            sys.stderr.flush()
        sink = tempfile.TemporaryFile()
        saved = os.dup(2)
        try:
            os.dup2(sink.fileno(), 2)
            try:
                yield lines
            finally:
                os.dup2(saved, 2)
        finally:
            os.close(saved)
            sink.seek(0)
            text = sink.read(_LIMIT).decode("utf-8", "replace")
            sink.close()
            lines[:] = _clean(text)


def _clean(text: str) -> list[str]:
    out: list[str] = []
    counts: list[int] = []
    for raw in _ANSI.sub("", text).splitlines():
        line = _OPENCV_PREFIX.sub("", raw.strip())
        if not line:
            continue
        if out and out[-1] == line:
            counts[-1] += 1
        else:
            out.append(line)
            counts.append(1)
    return [line if n == 1 else f"{line} (x{n})" for line, n in zip(out, counts, strict=True)]


def damage(lines: list[str]) -> str | None:
    """The first message that reports a damaged file, if any."""
    for line in lines:
        if _DAMAGE.search(line):
            return line
    return None


def protect_stderr() -> None:
    """Point ``sys.stderr`` at a copy of descriptor 2, so that :func:`captured` misses it."""
    try:
        fd = os.dup(sys.stderr.fileno())
    except (AttributeError, OSError, ValueError):
        return
    sys.stderr = os.fdopen(fd, "w", buffering=1, encoding=getattr(sys.stderr, "encoding", None)
                           or "utf-8", errors="surrogateescape")


def _range(image: Any) -> tuple[float, float] | None:
    """The least and greatest sample of a float image (NaN when it holds one)."""
    kind = getattr(getattr(image, "dtype", None), "kind", "f")
    if kind != "f" or getattr(image, "size", 1) == 0:
        return None
    import numpy as np

    with np.errstate(invalid="ignore"):
        return float(image.min()), float(image.max())


def not_finite(image: Any) -> bool:
    """Whether a float image holds NaN or an infinity."""
    span = _range(image)
    return span is not None and not (math.isfinite(span[0]) and math.isfinite(span[1]))


def exceeds_half(image: Any) -> bool:
    """Whether a float image holds values that half floats cannot (beyond ±65504)."""
    if str(getattr(image, "dtype", "")) == "float16":
        return False
    span = _range(image)
    return span is not None and max(-span[0], span[1]) > HALF_MAX
