"""Opening the files of a work folder as what they claim to be, and no more.

A work folder lives beside the output, where others may have put things
(an unpacked archive, a shared folder, a stranger's copy of an interrupted
run).  So every file in it is opened without following links and without
blocking (a FIFO named like a manifest would wait forever for a writer),
used only when it is a regular file, and read up to a size limit; a file
the run makes is created afresh (``O_EXCL``), so a link left in its place
is replaced, never followed.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import os
import stat

__all__ = ["NotRegular", "TooLarge", "create_fresh", "open_regular", "read_limited",
           "size_and_sha256"]

_READ = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


class NotRegular(OSError):
    """The name is a link, a folder, a FIFO or a device, not a regular file."""


class TooLarge(OSError):
    """The file holds more than its reader takes."""


def open_regular(path: str) -> int:
    """A blocking descriptor open for reading on ``path``, a regular file that is no link.

    Raises :class:`NotRegular` for anything else and ``FileNotFoundError``
    when nothing is there.
    """
    try:
        fd = os.open(path, _READ)
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            raise NotRegular(f"{os.path.basename(path)} is a link") from None
        raise
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegular(f"{os.path.basename(path)} is not a regular file")
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_limited(path: str, limit: int) -> bytes:
    """The bytes of the regular file ``path``; :class:`TooLarge` past ``limit`` bytes."""
    fd = open_regular(path)
    with os.fdopen(fd, "rb") as file:
        if os.fstat(fd).st_size > limit:
            raise TooLarge(f"{os.path.basename(path)} is larger than {limit:,} bytes")
        data = file.read(limit + 1)  # it may have grown since
    if len(data) > limit:
        raise TooLarge(f"{os.path.basename(path)} is larger than {limit:,} bytes")
    return data


def size_and_sha256(path: str) -> tuple[int, str]:
    """The size and SHA-256 of the regular file ``path``."""
    fd = open_regular(path)
    digest, size = hashlib.sha256(), 0
    with os.fdopen(fd, "rb") as file:
        while block := file.read(1 << 20):
            digest.update(block)
            size += len(block)
    return size, digest.hexdigest()


def create_fresh(path: str) -> int:
    """A new empty file at ``path``, open for writing, whatever stood there before.

    A link, FIFO or file of that name is removed first (a link's target is
    left alone); the file gets the permissions a plain ``open`` would give.
    """
    for _ in range(8):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                           | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue  # made again in between: try once more
    raise FileExistsError(errno.EEXIST, "keeps being made by someone else", path)
