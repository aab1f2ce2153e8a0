"""Small JSON files in the user's cache folder.

They keep what one run learnt for the next (a model's scale, a measured tile,
the faster back end): reading one never fails, since a missing, unreadable or
damaged file only means that the next run measures again, and writing one
replaces the file whole or leaves it as it was.
"""

from __future__ import annotations

import json
import os
import tempfile
from typing import Any


def read(path: str | os.PathLike[str]) -> Any | None:
    """The JSON value in ``path``, or None when there is none to be read."""
    try:
        with open(path, encoding="utf-8") as stream:
            return json.load(stream)
    except (OSError, ValueError):
        return None


def write(path: str | os.PathLike[str], data: Any) -> bool:
    """Replace ``path`` with ``data`` atomically; False when it cannot be written."""
    path = os.fspath(path)
    folder = os.path.dirname(path) or "."
    try:
        os.makedirs(folder, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".part",
                                   dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as stream:
                json.dump(data, stream)
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
    except OSError:
        return False
    return True


def put_newest(data: dict[str, Any], key: str, value: Any, limit: int) -> None:
    """Set ``data[key]`` as its newest entry, dropping the oldest beyond ``limit``."""
    data.pop(key, None)
    data[key] = value
    while len(data) > limit:
        data.pop(next(iter(data)))
