"""Planning a batch: which files to upscale, of which kind, and where each result goes.

Inputs are files, folders (their images and videos; with ``recursive`` also
those of subfolders) and glob patterns, walked once by :func:`walk`. Each
input is of one kind: an image (by its extension) or a video (probed), see
:class:`~lumera.image.kind.ImageKind` and :class:`~lumera.video.kind.VideoKind`;
the kind names its output and says whether an existing one is kept. Each
output mirrors its input's place below the folder it was found in (for a
glob, the part of the pattern before its first wildcard) under the output
folder, named ``<stem><suffix>.<ext>``. Without an output folder, results
go beside their inputs.
"""

from __future__ import annotations

import glob
import os
import re
import stat
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from lumera.image.kind import IMAGE_EXTENSIONS, OUTPUT_FORMATS, ImageKind
from lumera.io.picsave import FORMATS
from lumera.units import Job, Result
from lumera.video.probe import VIDEO_EXTENSIONS as _VIDEO  # names only; PyAV is not imported

__all__ = ["Job", "Result", "Plan", "plan", "plan_jobs", "IMAGE_EXTENSIONS", "OUTPUT_FORMATS",
           "PlanError", "walk"]

#: What a folder scan picks up: images and videos (told apart when planned).
_WANTED = IMAGE_EXTENSIONS | _VIDEO


class PlanError(ValueError):
    """The arguments cannot make a plan (bad format or depth, clashing outputs)."""


@dataclass
class Plan:
    """The jobs to run, and the inputs settled without running."""

    jobs: list[Job] = field(default_factory=list)
    skipped: list[Result] = field(default_factory=list)
    failed: list[Result] = field(default_factory=list)


def plan(inputs: list[str | os.PathLike[str]], out_dir: str | os.PathLike[str] | None, *,
         fmt: str = "same", bit_depth: int | None = None, suffix: str = "",
         recursive: bool = False, overwrite: bool = False,
         quality: int | None = None, container: str | None = None) -> Plan:
    """Find the images named by ``inputs`` and plan one job for each.

    Inputs that name nothing usable become failed results, and so do special
    files (FIFOs, devices) and folders that cannot be read; existing outputs
    become skipped results unless ``overwrite``. Files are compared as real
    files (links resolved, device and inode): a file found among the inputs
    that is the output of another input is not an input (it is that input's
    existing output). Raises :class:`PlanError` for a format or depth that
    cannot be written, when two inputs would write the same output, when an
    output would be an input of the run, or when ``overwrite`` would replace
    a file found among the inputs.
    """
    if fmt != "same" and fmt not in OUTPUT_FORMATS:
        raise PlanError(f"unknown format {fmt!r} (choose same, {', '.join(OUTPUT_FORMATS)})")
    if fmt != "same" and bit_depth is not None:
        name, depths = FORMATS[OUTPUT_FORMATS[fmt]]
        if bit_depth not in depths:
            raise PlanError(f"{name} cannot hold {bit_depth}-bit samples")
    if bit_depth not in (None, 8, 16):
        raise PlanError(f"bit depth must be 8 or 16, got {bit_depth!r}")
    out = None if out_dir is None else os.path.abspath(os.fsdecode(os.fspath(out_dir)))
    out_real = None if out is None else os.path.realpath(out)
    result = Plan()
    candidates: list[tuple[str, str]] = []
    for raw in inputs:
        arg = os.fsdecode(os.fspath(raw))
        found, problem, unusable = _expand(arg, recursive, out_real)
        result.failed.extend(Result(path, None, "failed", error=why) for path, why in unusable)
        if problem:
            result.failed.append(Result(arg, None, "failed", error=problem))
            continue
        candidates.extend(found)

    # Every input by its file (device and inode), and every planned output
    # by its real path: a symlink or a second name is the same file.
    images = ImageKind(fmt, bit_depth, quality)
    videos = _video_kind(container)
    sources: list[tuple[Job, bool, tuple[int, int]]] = []  # a job, skipped?, its input
    seen_sources: set[tuple[int, int]] = set()
    for source, base in candidates:
        key = identity(source)
        if key is None or key in seen_sources:
            continue  # named twice, planned once (or gone since it was found)
        seen_sources.add(key)
        place = _place(source, base, out, suffix)
        # An image by its extension; anything else is probed (a video, or an
        # image after all that its reader will judge).
        planned = None if os.path.splitext(source)[1].lower() in images.extensions else \
            videos.job(source, place, overwrite)
        job, skipped = planned or images.job(source, place, overwrite)
        sources.append((job, skipped, key))
    outputs: dict[tuple[int, int], str] = {}
    for job, _, _ in sources:
        existing = identity(job.target)
        if existing is not None:
            outputs.setdefault(existing, job.source)

    targets: dict[str, str] = {}
    for job, skipped, key in sources:
        source, target = job.source, job.target
        writer = outputs.get(key)
        if writer == source:
            raise PlanError(f"{source}: the output would overwrite the input; "
                            "give an output folder or a suffix")
        if writer is not None:
            # This file is where another input's result goes: an output of
            # this plan (say, of an earlier run), never an input of it.
            if overwrite:
                raise PlanError(f"{source} is an input, and --overwrite would replace it "
                                f"with the result of {writer}; give an output folder "
                                "(-o) or another suffix")
            continue
        real = os.path.normcase(os.path.realpath(target))
        if real in targets:
            raise PlanError(f"{targets[real]} and {source} would both be written "
                            f"to {target}")
        targets[real] = source
        if os.path.isdir(target):
            # Not an earlier result: nothing could be written there, even with --overwrite.
            result.failed.append(Result(source, target, "failed",
                                        error=f"a folder stands where its output goes "
                                              f"({target})"))
        elif skipped:
            result.skipped.append(Result(source, target, "skipped"))
        else:
            result.jobs.append(job)
    return result


def plan_jobs(inputs: list[str | os.PathLike[str]], out_dir: str | os.PathLike[str] | None,
              **options: object) -> list[Job]:
    """The jobs of :func:`plan` alone (skipped and unusable inputs left out)."""
    return plan(inputs, out_dir, **options).jobs  # type: ignore[arg-type]


def _expand(arg: str, recursive: bool,
            out: str | None) -> tuple[list[tuple[str, str]], str | None, Unusable]:
    """The files ``arg`` names, each with the folder its output place is taken from.

    Also the problem of ``arg`` itself, if any, and the files and folders met
    on the way that cannot be inputs.
    """
    unusable: Unusable = []
    if os.path.isdir(arg):
        files = _scan(arg, recursive, out, unusable)
        if not files:
            hint = "" if recursive else " (-r looks in subfolders)"
            return [], None if unusable else f"no image files found{hint}", unusable
        return [(f, arg) for f in files], None, unusable
    if os.path.lexists(arg):  # a file, even one whose name holds wildcard characters
        why = not_regular(arg)
        return ([], why, []) if why else ([(arg, os.path.dirname(arg))], None, [])
    if glob.has_magic(arg):
        base = _glob_base(arg)
        files, folders = _glob(arg, base, out, unusable)
        expanded = [(path, base) for path in files]
        for folder in folders:
            expanded.extend((f, base) for f in _scan(folder, recursive, out, unusable))
        if not expanded:
            return [], None if unusable else "no files match", unusable
        return expanded, None, unusable
    return [], "no such file or folder", []


def _scan(folder: str, recursive: bool, out: str | None, unusable: Unusable) -> list[str]:
    """Image and video files in ``folder`` (and below), each real folder once.

    Hidden entries are passed over, and links to folders inside are not
    descended into (a glob's ``**`` does follow them, once per real folder).
    """
    files, _ = walk(
        folder, unusable, hidden=False, follow_links=False,
        folder=lambda full, level: (False, recursive and not _inside(full, out)),
        file=lambda full: os.path.splitext(full)[1].lower() in _WANTED)
    return files


def _glob(pattern: str, base: str, out: str | None,
          unusable: Unusable) -> tuple[list[str], list[str]]:
    """Files and folders matching ``pattern``, walked from ``base`` once per real folder.

    What :func:`glob.glob` finds with ``recursive=True``, without its walk
    through symbolic-link loops (which never ends) and special files.
    """
    matcher = re.compile(glob.translate(pattern, recursive=True, include_hidden=False))
    rest = pattern[len(base):].lstrip(os.sep)
    depth = None if "**" in pattern else rest.count(os.sep)
    start = base or os.curdir

    def matches(full: str) -> bool:
        return matcher.fullmatch(full) is not None

    def folder(full: str, level: int) -> tuple[bool, bool]:
        if _inside(full, out):
            return False, False
        return matches(full), depth is None or level < depth

    if not os.path.isdir(start):
        return [], []
    files, folders = walk(start, unusable, bare=not base, folder=folder,
                          file=lambda full: not _inside(full, out) and matches(full))
    return sorted(files), sorted(folders)


def _video_kind(container: str | None) -> Any:
    from lumera.video.kind import VideoKind

    return VideoKind(container)


def _glob_base(pattern: str) -> str:
    parts = pattern.split(os.sep)
    fixed: list[str] = []
    for part in parts[:-1]:
        if glob.has_magic(part):
            break
        fixed.append(part)
    base = os.sep.join(fixed)
    return os.sep if not base and pattern.startswith(os.sep) else base


def _place(source: str, base: str, out: str | None, suffix: str) -> str:
    """Where ``source``'s output goes, without its extension: folder, stem and suffix."""
    folder = os.path.dirname(source)
    if out is not None:
        rel = os.path.relpath(os.path.abspath(folder), os.path.abspath(base or os.curdir))
        folder = out if rel == os.curdir else os.path.join(out, rel)
    stem = os.path.splitext(os.path.basename(source))[0]
    return os.path.join(folder, f"{stem}{suffix}")


def _inside(path: str, folder: str | None) -> bool:
    """Whether ``path`` is ``folder`` (a real path) or below it, links resolved."""
    if folder is None:
        return False
    path = os.path.realpath(path)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


# The walk through folders, its rules given as arguments: one for folder scans
# and globs alike. Each real folder (links resolved, by device and inode) is
# read once, so links that loop end; entries come in name order, a folder's
# files before its subfolders. Special files and folders that cannot be read
# are never taken: they are reported as unusable, with why.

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
