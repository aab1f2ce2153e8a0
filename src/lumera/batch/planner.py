"""Planning a batch: which files to upscale and where each result goes.

Inputs are files, folders (their images; with ``recursive`` also those of
subfolders) and glob patterns. Each output mirrors its input's place below
the folder it was found in (for a glob, the part of the pattern before its
first wildcard) under the output folder, named ``<stem><suffix>.<ext>``.
Without an output folder, results go beside their inputs.
"""

from __future__ import annotations

import glob
import os
import re
import stat
from dataclasses import dataclass, field

from lumera.io.picsave import FORMATS
from lumera.units import Job, Result
from lumera.video.probe import VIDEO_EXTENSIONS as _VIDEO  # names only; PyAV is not imported

__all__ = ["Job", "Result", "Plan", "plan", "plan_jobs", "IMAGE_EXTENSIONS", "OUTPUT_FORMATS",
           "PlanError"]

#: Extensions picked up when scanning folders: what the reader decodes.
IMAGE_EXTENSIONS = frozenset({
    ".png", ".jpg", ".jpeg", ".jpe", ".tif", ".tiff", ".exr", ".bmp", ".dib", ".webp",
    ".jp2", ".pbm", ".pgm", ".ppm", ".pnm", ".pxm", ".hdr", ".pic", ".sr", ".ras", ".avif",
})

#: ``fmt`` values and the extension each writes.
OUTPUT_FORMATS = {"png": ".png", "tif": ".tif", "jpg": ".jpg", "exr": ".exr"}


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
    sources: list[tuple[str, str, tuple[int, int]]] = []
    seen_sources: set[tuple[int, int]] = set()
    videos: dict[str, str] = {}
    for source, base in candidates:
        identity = _identity(source)
        if identity is None or identity in seen_sources:
            continue  # named twice, planned once (or gone since it was found)
        seen_sources.add(identity)
        video = _video_target(source, _target(source, base, out, "same", suffix), container)
        if video:
            videos[source] = video
        sources.append((source, video or _target(source, base, out, fmt, suffix), identity))
    outputs: dict[tuple[int, int], str] = {}
    for source, target, _ in sources:
        existing = _identity(target)
        if existing is not None:
            outputs.setdefault(existing, source)

    targets: dict[str, str] = {}
    for source, target, identity in sources:
        writer = outputs.get(identity)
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
        key = os.path.normcase(os.path.realpath(target))
        if key in targets:
            raise PlanError(f"{targets[key]} and {source} would both be written "
                            f"to {target}")
        targets[key] = source
        video = videos.get(source)
        # A video keeps its stream's depth; a depth an image's format does not
        # hold is settled when it is written (the nearest it holds), with a
        # note in the summary.
        depth = None if video else bit_depth
        job = Job(source, target, depth,
                  quality if target.lower().endswith((".jpg", ".jpeg", ".jpe")) else None,
                  video=video is not None)
        if not overwrite and os.path.exists(target):
            result.skipped.append(Result(source, target, "skipped"))
        else:
            result.jobs.append(job)
    return result


def plan_jobs(inputs: list[str | os.PathLike[str]], out_dir: str | os.PathLike[str] | None,
              **options: object) -> list[Job]:
    """The jobs of :func:`plan` alone (skipped and unusable inputs left out)."""
    return plan(inputs, out_dir, **options).jobs  # type: ignore[arg-type]


Unusable = list[tuple[str, str]]  # (path, why): special files, unreadable folders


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
        why = _not_regular(arg)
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


def _identity(path: str) -> tuple[int, int] | None:
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return info.st_dev, info.st_ino


def _not_regular(path: str) -> str | None:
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


def _scan(folder: str, recursive: bool, out: str | None, unusable: Unusable) -> list[str]:
    """Image files in ``folder`` (and below), each real folder once.

    As before, links to folders inside are not descended into (a glob's
    ``**`` does follow them, once per real folder).
    """
    found: list[str] = []
    seen: set[tuple[int, int]] = set()

    def visit(path: str) -> None:
        identity = _identity(path)
        if identity is None or identity in seen:
            return
        seen.add(identity)
        subfolders = []
        for entry in _entries(path, unusable):
            if entry.name.startswith("."):
                continue
            full = os.path.join(path, entry.name)
            try:
                is_dir = entry.is_dir()
                linked = entry.is_symlink()
            except OSError:
                is_dir = linked = False
            if is_dir:
                if recursive and not linked and not _inside(full, out):
                    subfolders.append(full)
                continue
            ext = os.path.splitext(entry.name)[1].lower()
            if ext not in IMAGE_EXTENSIONS and ext not in _VIDEO:
                continue
            why = _not_regular(full)
            if why:
                unusable.append((full, why))
            else:
                found.append(full)
        for sub in subfolders:
            visit(sub)

    visit(folder)
    return found


def _glob(pattern: str, base: str, out: str | None,
          unusable: Unusable) -> tuple[list[str], list[str]]:
    """Files and folders matching ``pattern``, walked from ``base`` once per real folder.

    What :func:`glob.glob` finds with ``recursive=True``, without its walk
    through symbolic-link loops (which never ends) and special files.
    """
    matcher = re.compile(glob.translate(pattern, recursive=True, include_hidden=False))
    rest = pattern[len(base):].lstrip(os.sep)
    depth = None if "**" in pattern else rest.count(os.sep)
    files: list[str] = []
    folders: list[str] = []
    seen: set[tuple[int, int]] = set()
    start = base or os.curdir

    def visit(path: str, level: int) -> None:
        identity = _identity(path)
        if identity is None or identity in seen:
            return
        seen.add(identity)
        subfolders = []
        for entry in _entries(path, unusable):
            full = entry.name if path == os.curdir and not base else os.path.join(path, entry.name)
            if _inside(full, out):
                continue
            matches = matcher.fullmatch(full) is not None
            try:
                is_dir = entry.is_dir()
            except OSError:
                is_dir = False
            if is_dir:
                if matches:
                    folders.append(full)
                if depth is None or level < depth:
                    subfolders.append(full)
            elif matches:
                why = _not_regular(full)
                if why:
                    unusable.append((full, why))
                else:
                    files.append(full)
        for sub in subfolders:
            visit(sub, level + 1)

    if os.path.isdir(start):
        visit(start, 0)
    return sorted(files), sorted(folders)


def _video_target(source: str, image_target: str, container: str | None) -> str | None:
    from lumera.video.kind import video_target

    return video_target(source, image_target, container)


def _glob_base(pattern: str) -> str:
    parts = pattern.split(os.sep)
    fixed: list[str] = []
    for part in parts[:-1]:
        if glob.has_magic(part):
            break
        fixed.append(part)
    base = os.sep.join(fixed)
    return os.sep if not base and pattern.startswith(os.sep) else base


def _target(source: str, base: str, out: str | None, fmt: str, suffix: str) -> str:
    folder = os.path.dirname(source)
    if out is not None:
        rel = os.path.relpath(os.path.abspath(folder), os.path.abspath(base or os.curdir))
        folder = out if rel == os.curdir else os.path.join(out, rel)
    stem, ext = os.path.splitext(os.path.basename(source))
    if fmt != "same":
        ext = OUTPUT_FORMATS[fmt]
    elif ext.lower() not in FORMATS:
        ext = ".png"  # a format that cannot be written (BMP, WebP, ...) becomes PNG
    return os.path.join(folder, f"{stem}{suffix}{ext}")


def _inside(path: str, folder: str | None) -> bool:
    """Whether ``path`` is ``folder`` (a real path) or below it, links resolved."""
    if folder is None:
        return False
    path = os.path.realpath(path)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)
