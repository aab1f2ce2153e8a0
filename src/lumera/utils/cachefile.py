"""Small files in the user's cache folder.

They keep what one run learnt for the next (a model's scale, a measured tile,
the faster back end, an exported network): reading one never fails, since a
missing, unreadable or damaged file only means that the next run works it out
again, and writing one replaces the file whole or leaves it as it was.
"""

from __future__ import annotations

import json
import os
import tempfile
from typing import Any


def read_json(path: str | os.PathLike[str]) -> Any | None:
    """The JSON value in ``path``, or None when there is none to be read."""
    try:
        with open(path, encoding="utf-8") as stream:
            return json.load(stream)
    except (OSError, ValueError):
        return None


def write_bytes(path: str | os.PathLike[str], data: bytes, *, folder_mode: int = 0o777,
                sync: bool = False) -> bool:
    """Replace ``path`` with ``data`` atomically; False when it cannot be written.

    A missing folder is made with ``folder_mode`` (less the umask); ``sync``
    puts the data on the disk before the file takes its name.
    """
    path = os.fspath(path)
    folder = os.path.dirname(path) or "."
    try:
        os.makedirs(folder, mode=folder_mode, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".part",
                                   dir=folder)
        try:
            with os.fdopen(fd, "wb") as stream:
                stream.write(data)
                if sync:
                    stream.flush()
                    os.fsync(stream.fileno())
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
    except OSError:
        return False
    return True


def write_json(path: str | os.PathLike[str], data: Any) -> bool:
    """Replace ``path`` with ``data`` as JSON, atomically; False when it cannot be written."""
    return write_bytes(path, json.dumps(data).encode())


def put_newest(data: dict[str, Any], key: str, value: Any, limit: int) -> None:
    """Set ``data[key]`` as its newest entry, dropping the oldest beyond ``limit``."""
    data.pop(key, None)
    data[key] = value
    while len(data) > limit:
        data.pop(next(iter(data)))
