"""One walk through folders, its rules given as arguments.

Each real folder (links resolved, by device and inode) is read once, so
links that loop end; entries come in name order, a folder's files before
its subfolders. Special files (FIFOs, devices, sockets) and folders that
cannot be read are never taken: they are reported as unusable, with why.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Callable

__all__ = ["Unusable", "identity", "not_regular", "walk"]

Unusable = list[tuple[str, str]]  # (path, why): special files, unreadable folders


def walk(start: str, unusable: Unusable, *, folder: Callable[[str, int], tuple[bool, bool]],
         file: Callable[[str], bool], hidden: bool = True, follow_links: bool = True,
         bare: bool = False) -> tuple[list[str], list[str]]:
    """The files and the folders below ``start`` that the rules take, in walk order.

    ``folder(path, level)`` says of each folder met at ``level`` (0 for the
    entries of ``start``) whether to take it and whether to descend into it;
    ``file(path)`` whether to take a file (a regular one: others go to
    ``unusable``). ``hidden`` False passes over names starting with a dot;
    ``follow_links`` False passes over links to folders. ``bare`` names the
    entries of ``start`` (the current folder) without a leading ``./``.
    """
    files: list[str] = []
    folders: list[str] = []
    seen: set[tuple[int, int]] = set()

    def visit(path: str, level: int) -> None:
        key = identity(path)
        if key is None or key in seen:
            return
        seen.add(key)
        subfolders = []
        for entry in _entries(path, unusable):
            if not hidden and entry.name.startswith("."):
                continue
            full = entry.name if bare and path == os.curdir else os.path.join(path, entry.name)
            try:
                is_dir = entry.is_dir()
                linked = not follow_links and entry.is_symlink()
            except OSError:
                is_dir = linked = False
            if is_dir:
                take, descend = (False, False) if linked else folder(full, level)
                if take:
                    folders.append(full)
                if descend:
                    subfolders.append(full)
            elif file(full):
                why = not_regular(full)
                if why:
                    unusable.append((full, why))
                else:
                    files.append(full)
        for sub in subfolders:
            visit(sub, level + 1)

    visit(start, 0)
    return files, folders


def identity(path: str) -> tuple[int, int] | None:
    """The file behind ``path`` (device, inode), links resolved; None when it is gone."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return info.st_dev, info.st_ino


def not_regular(path: str) -> str | None:
    """Why ``path`` cannot be an input, or None for a regular file."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return "a broken symbolic link"
    except OSError as exc:
        return f"cannot read: {(exc.strerror or str(exc)).lower()}"
    if stat.S_ISREG(mode):
        return None
    for test, name in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISDIR, "a folder")):
        if test(mode):
            return f"not a regular file ({name}); skipped"
    return "not a regular file; skipped"


def _entries(folder: str, unusable: Unusable) -> list[os.DirEntry[str]]:
    try:
        with os.scandir(folder) as it:
            return sorted(it, key=lambda e: e.name)
    except OSError as exc:
        unusable.append((folder, f"cannot read folder: {(exc.strerror or str(exc)).lower()}"))
        return []
