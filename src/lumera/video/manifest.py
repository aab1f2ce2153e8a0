"""The hidden work folder of a segmented video run, and its manifest.

Beside the output ``film_x2.mkv`` a run keeps ``.film_x2.mkv.parts/``:

- ``manifest.json``: what the segments are made from — the input's identity
  (size, modification time, a hash of its first MiB), the model's (a hash of its
  bytes), the options that change the encoded bytes, and the
  segment plan.  Written atomically (a temporary file renamed into place).
- ``seg-NNNNN.nut``: each finished segment, renamed into place only once it
  is complete, so a file of that name is always a whole segment; beside it
  ``seg-NNNNN.times``, the encoder's own timestamps of its packets (the NUT
  muxer shifts a segment whose first decode time is negative, and leaves
  the first decode times for its reader to guess) and the segment file's
  size and SHA-256, taken as it went into place and checked before it is
  used again.
- ``*.part``: a segment being written (left over by a crash and removed on
  the next run).
- ``lock``: held by the running driver, so that two runs never share a folder.

A rerun with the same manifest keeps the finished segments; any difference
starts afresh, and :func:`open_work` says why in one line.

The folder must be a folder of the user's own (not a link); the files in it
are opened as :mod:`lumera.video.workfiles` opens them: never through a
link, never blocking, only regular files, read up to a limit.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import re
import stat
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

from lumera.video.workfiles import (NotRegular, TooLarge, create_fresh, open_regular,
                                    read_limited, size_and_sha256)

__all__ = ["HEAD_BYTES", "WorkFolder", "WorkError", "input_identity", "model_identity",
           "open_work", "segment_path", "times_path", "work_folder_for", "writing_segment"]

#: How much of the input's start is hashed into its identity.
HEAD_BYTES = 1 << 20

MANIFEST = "manifest.json"
#: The largest manifest read: a plan of 100,000 segments takes about 12 MB.
MANIFEST_LIMIT = 32 << 20
_VERSION = 2  # 2: a finished segment's size and SHA-256 are in its timestamps file
_SEGMENT = re.compile(r"seg-(\d{5})\.nut(\.part)?")
_OURS = re.compile(r"(seg-\d{5}\.(nut|times)(\.part)?|manifest\.json|\.manifest-[^/]*\.tmp|lock)")


class WorkError(OSError):
    """The work folder cannot be used (another run holds it, or it is not a folder)."""


_NAME_MAX = 255


def work_folder_for(output: str | os.PathLike[str]) -> str:
    """The hidden work folder beside ``output``: ``.NAME.parts``.

    A name too long for that is cut, and a hash of the whole name keeps two
    such outputs apart: ``.NAME-CUT~0123456789ab.parts``.
    """
    output = os.path.abspath(os.fsdecode(os.fspath(output)))
    name = os.path.basename(output)
    raw = os.fsencode(name)
    if len(raw) + len("..parts") > _NAME_MAX:
        tag = "~" + hashlib.sha256(raw).hexdigest()[:12]
        end = _NAME_MAX - len("..parts") - len(tag)
        while end and raw[end] & 0xC0 == 0x80:
            end -= 1  # not inside a UTF-8 character
        name = os.fsdecode(raw[:end]) + tag
    return os.path.join(os.path.dirname(output), f".{name}.parts")


def input_identity(path: str | os.PathLike[str]) -> dict[str, Any]:
    """Size, modification time and the SHA-256 of the first MiB of a file."""
    with open(os.fspath(path), "rb") as file:
        info = os.fstat(file.fileno())
        head = hashlib.sha256(file.read(HEAD_BYTES)).hexdigest()
    return {"size": info.st_size, "mtime_ns": info.st_mtime_ns, "head_sha256": head}


def model_identity(data: bytes) -> dict[str, Any]:
    """A model's identity: the SHA-256 of its checkpoint bytes (wherever the file is)."""
    return {"sha256": hashlib.sha256(data).hexdigest()}


@dataclass
class WorkFolder:
    """An open work folder whose manifest matches the run."""

    path: str
    manifest: dict[str, Any]
    #: Whether finished segments of an earlier run were kept.
    resumed: bool = False
    _lock: Any = field(default=None, repr=False)

    def segment_path(self, number: int) -> str:
        return segment_path(self.path, number)

    def finished(self) -> set[int]:
        """Numbers of the segments whose files are complete."""
        done = set()
        names = set(os.listdir(self.path))
        for name in names:
            match = _SEGMENT.fullmatch(name)
            if match and not match.group(2) and times_path(name) in names:
                done.add(int(match.group(1)))
        return done

    def discard(self, number: int) -> None:
        """Remove a segment's files (one found to be unusable)."""
        for path in (self.segment_path(number), times_path(self.segment_path(number))):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)

    def remove(self) -> None:
        """Remove the folder: only the files a run puts there, then the folder if empty."""
        self.close()
        _clear(self.path)
        with contextlib.suppress(OSError):
            os.rmdir(self.path)

    def close(self) -> None:
        """Release the folder for another run."""
        if self._lock is not None:
            self._lock.close()
            self._lock = None


def open_work(output: str | os.PathLike[str], manifest: dict[str, Any],
              say: Callable[[str], None] | None = None) -> WorkFolder:
    """Open (or create) the work folder of ``output`` for a run described by ``manifest``.

    ``manifest`` holds the sections ``input``, ``model``, ``options`` and
    ``segments`` (any JSON data).  When the folder already holds the same
    manifest its finished segments are kept; otherwise the folder is cleared
    and ``say`` receives one line naming what changed.  Raises
    :class:`WorkError` when another run holds the folder.
    """
    path = work_folder_for(output)
    _make_folder(path)
    lock = _lock(path)
    wanted = {"version": _VERSION, **manifest}
    try:
        _no_folders_in_the_way(path)
        old, unusable = _read(os.path.join(path, MANIFEST))
        resumed = False
        if old is None:
            if unusable is not None:
                if say is not None:
                    say(f"starting afresh: the work folder's manifest {unusable}")
            elif any(_SEGMENT.fullmatch(name) for name in os.listdir(path)) and say:
                say("starting afresh: the work folder has no readable manifest")
        else:
            change = _change(old, wanted)
            if change is None:
                resumed = True
            elif say is not None:
                say(f"starting afresh: {change} since the interrupted run")
        if resumed:
            for name in os.listdir(path):
                if name.endswith(".part") or name.endswith(".tmp"):
                    os.unlink(os.path.join(path, name))
        else:
            _clear(path, keep_lock=True)
            _write_atomic(os.path.join(path, MANIFEST), wanted)
    except BaseException:
        lock.close()
        raise
    return WorkFolder(path=path, manifest=wanted, resumed=resumed, _lock=lock)


def segment_path(folder: str, number: int) -> str:
    """The finished file of segment ``number`` in a work folder."""
    return os.path.join(folder, f"seg-{number:05d}.nut")


def times_path(segment: str) -> str:
    """The timestamps file beside a segment file."""
    return segment[: -len(".nut")] + ".times"


@contextlib.contextmanager
def writing_segment(folder: str, number: int) -> Iterator[tuple[str, str]]:
    """Temporary names for segment ``number`` and its timestamps, renamed on success.

    The timestamps go into place first: a segment file is only ever there
    with its timestamps beside it.
    """
    final = segment_path(folder, number)
    parts = (final + ".part", times_path(final) + ".part")
    try:
        for part in parts:  # whatever stood there (a link, a FIFO) is replaced
            os.close(create_fresh(part))
        yield parts
        _record(parts[0], parts[1])
        for part, name in ((parts[1], times_path(final)), (parts[0], final)):
            _fsync_file(part)
            os.replace(part, name)
        _fsync_dir(folder)
    except BaseException:
        for part in parts:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(part)
        raise


#: The largest timestamps file read: about 40 bytes a frame, a day of 60 fps in one segment.
TIMES_LIMIT = 256 << 20


def times_limit(frames: int) -> int:
    """The largest timestamps file a segment of ``frames`` frames can have written."""
    # Three 64-bit numbers a packet, with their punctuation, and the rest.
    return min(TIMES_LIMIT, 4096 + 72 * max(frames, 0))


def read_record(segment: str, limit: int = TIMES_LIMIT) -> dict[str, Any]:
    """The timestamps file beside ``segment``, as JSON (opened as a work file is).

    Raises ``OSError`` (:class:`~lumera.video.workfiles.NotRegular`,
    :class:`~lumera.video.workfiles.TooLarge`) or ``ValueError``.
    """
    data = json.loads(read_limited(times_path(segment), limit))
    if not isinstance(data, dict):
        raise ValueError("the timestamps file holds no record")
    return data


def changed_since_finished(segment: str, limit: int = TIMES_LIMIT) -> bool:
    """Whether ``segment``'s file is not the one recorded when it went into place.

    Raises what :func:`read_record` raises (a record that cannot be read,
    or that names no size and SHA-256, is no record of this file).
    """
    recorded = read_record(segment, limit).get("segment")
    if not isinstance(recorded, dict) or not {"size", "sha256"} <= set(recorded):
        raise ValueError("the timestamps file records no size and SHA-256")
    size, digest = size_and_sha256(segment)
    return (size, digest) != (recorded["size"], recorded["sha256"])


def _record(segment: str, times: str) -> None:
    """Add the size and SHA-256 of the finished ``segment`` to its timestamps file."""
    data = json.loads(read_limited(times, TIMES_LIMIT))
    size, digest = size_and_sha256(segment)
    data["segment"] = {"size": size, "sha256": digest}
    fd = create_fresh(times)
    with os.fdopen(fd, "w", encoding="ascii") as file:
        json.dump(data, file)


def _make_folder(path: str) -> None:
    """Create the work folder, or check that the one there is a folder of the user's own."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with contextlib.suppress(FileExistsError):
        os.mkdir(path)
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        what = "a link" if stat.S_ISLNK(info.st_mode) else "not a folder"
        raise WorkError(f"{path} is in the way of the work folder ({what})")
    if hasattr(os, "geteuid") and info.st_uid != os.geteuid():
        raise WorkError(f"{path} is in the way of the work folder (another user's)")


def _no_folders_in_the_way(path: str) -> None:
    """A folder under one of the run's own names is not the run's to remove."""
    for name in sorted(os.listdir(path)):
        if _OURS.fullmatch(name) and stat.S_ISDIR(os.lstat(os.path.join(path, name)).st_mode):
            raise WorkError(f"the work folder {os.path.basename(path)} holds a folder named "
                            f"{name}; remove it (or the work folder) to go on")


def _change(old: dict[str, Any], new: dict[str, Any]) -> str | None:
    """What differs between two manifests, in a few words, or None."""
    if old.get("version") != new.get("version"):
        return "the work folder is from another version"
    if old.get("input") != new.get("input"):
        keys = sorted(k for k in set(old.get("input") or {}) | set(new["input"])
                      if (old.get("input") or {}).get(k) != new["input"].get(k))
        what = {"size": "size", "mtime_ns": "modification time",
                "head_sha256": "contents"}
        return "the input changed (" + ", ".join(what.get(k, k) for k in keys) + ")"
    if old.get("model") != new.get("model"):
        return "the model changed"
    if old.get("options") != new.get("options"):
        old_options, new_options = old.get("options") or {}, new.get("options") or {}
        keys = sorted(k for k in set(old_options) | set(new_options)
                      if old_options.get(k) != new_options.get(k))
        return "the options changed (" + ", ".join(keys) + ")"
    if old.get("segments") != new.get("segments"):
        return "the segment plan changed"
    return None


def _read(path: str) -> tuple[dict[str, Any] | None, str | None]:
    """The manifest, or None and why it is not used (None when just unreadable)."""
    try:
        data = json.loads(read_limited(path, MANIFEST_LIMIT).decode("utf-8"))
    except TooLarge:
        return None, f"is larger than {MANIFEST_LIMIT >> 20} MiB"
    except NotRegular:
        return None, "is not a regular file"
    except (OSError, ValueError):
        return None, None
    return (data, None) if isinstance(data, dict) else (None, None)


def _write_atomic(path: str, data: dict[str, Any]) -> None:
    folder = os.path.dirname(path)
    fd, temporary = tempfile.mkstemp(prefix=".manifest-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            json.dump(data, file, indent=1, sort_keys=True)
            file.write("\n")
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
        _fsync_dir(folder)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


def _clear(path: str, keep_lock: bool = False) -> None:
    with contextlib.suppress(FileNotFoundError):
        for name in os.listdir(path):
            if _OURS.fullmatch(name) and not (keep_lock and name == "lock"):
                with contextlib.suppress(FileNotFoundError, IsADirectoryError):
                    os.unlink(os.path.join(path, name))


def _lock(path: str) -> Any:
    """The folder's lock file, open and locked; :class:`WorkError` when another run holds it."""
    import fcntl

    name = os.path.join(path, "lock")
    for _ in range(8):
        try:
            fd = open_regular(name)
        except FileNotFoundError:
            try:
                fd = _create_exclusive(name)
            except FileExistsError:
                continue  # another run made it first
        except NotRegular:
            # A link or FIFO in its place: removed (never followed), made anew.
            try:
                os.unlink(name)
            except FileNotFoundError:
                pass
            except IsADirectoryError:
                raise WorkError(f"the work folder {os.path.basename(path)} holds a folder "
                                "named lock; remove it (or the work folder) to go on") from None
            continue
        handle = os.fdopen(fd, "rb")
        try:
            fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            handle.close()
            raise WorkError("another run is upscaling this video (its work folder "
                            f"{os.path.basename(path)} is locked)") from None
        return handle
    raise WorkError(f"cannot make the lock file in {path}")


def _create_exclusive(path: str) -> int:
    """A new file at ``path`` (``O_EXCL``: nothing of that name may be there)."""
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                   0o666)


def _fsync_file(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _fsync_dir(path: str) -> None:
    with contextlib.suppress(OSError):
        _fsync_file(path)
