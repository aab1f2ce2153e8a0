"""The scale of a model, known before the model is loaded.

Naming the outputs needs the model's scale (the default suffix is
``_x{scale}``), and finding it in a checkpoint file means importing PyTorch
and spandrel, which takes seconds. So that a run whose outputs all exist can
be planned and skipped at once, the scale of each model file the command has
loaded is kept in a small cache, keyed by the file's real path, size and
modification time: ``$XDG_CACHE_HOME/lumera/model-scales.json`` (default
``~/.cache/lumera``). A file that changed is simply loaded again. Built-in
models carry their scale in their name. The cache holds nothing but those
numbers; when it cannot be read or written, runs only start slower.
"""

from __future__ import annotations

import os
import re

from lumera.utils import cachefile

__all__ = ["known_scale", "remember", "cache_path", "file_key"]

_BUILTIN = re.compile(r"builtin:(?:(?:nearest|random)-x([1-8])|lumera-x([24]))")
_LIMIT = 256  # entries kept; the oldest go first


def cache_path() -> str:
    """Where the scales are kept."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "lumera", "model-scales.json")


def file_key(model: str | os.PathLike[str]) -> str | None:
    """What a model file's cached facts are kept under (None: no such file)."""
    return _key(model)


def _key(model: str | os.PathLike[str]) -> str | None:
    try:
        path = os.path.realpath(os.fsdecode(os.fspath(model)))
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return f"{path}\0{info.st_size}\0{info.st_mtime_ns}"


def _load() -> dict[str, int]:
    data = cachefile.read_json(cache_path())
    if not isinstance(data, dict):
        return {}
    return {k: v for k, v in data.items()
            if isinstance(k, str) and type(v) is int and 1 <= v <= 64}


def known_scale(model: str | os.PathLike[str]) -> int | None:
    """The model's scale if it is known without loading the model, else None."""
    name = os.fsdecode(os.fspath(model))
    match = _BUILTIN.fullmatch(name)
    if match:
        return int(match.group(1) or match.group(2))
    if name.startswith("builtin:"):
        return None
    key = _key(name)
    return None if key is None else _load().get(key)


def remember(model: str | os.PathLike[str], scale: int) -> None:
    """Keep the scale of a model file that was loaded (nothing for built-ins)."""
    name = os.fsdecode(os.fspath(model))
    key = None if name.startswith("builtin:") else _key(name)
    if key is None:
        return
    data = _load()
    if data.get(key) == scale:
        return
    cachefile.put_newest(data, key, int(scale), _LIMIT)
    cachefile.write_json(cache_path(), data)
