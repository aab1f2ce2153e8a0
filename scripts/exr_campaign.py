"""Mutation campaign for the EXR path of ``picload``.

Writes a few small valid EXR files (half and float channels, with the default
data window and with a shifted one, with and without extra text attributes),
makes seeded damaged copies of them (bit flips, mostly in the header, cut
files, overwritten size fields, non-ASCII bytes in names) and reads every copy
with ``picload`` in child interpreters.  A child killed by a signal names the
file it was reading; the remaining files go to a new child.  A file must end
either as a Python exception or as an image: any crash is a failure.

    python scripts/exr_campaign.py [--count 3000] [--seed 1] [--jobs N] [--keep DIR] [--compare]

With --compare the same files also go through picload's OpenEXR calls made
directly (without picload's check), which shows what the check prevents.

Exit status 0 when nothing crashed, 1 otherwise.  Without CuPy installed the
children use the NumPy-backed stand-ins of the source tree.
"""

from __future__ import annotations

import argparse
import collections
import importlib.util
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, Sequence

ROOT = Path(__file__).resolve().parent.parent

# Reads the files listed in LUMERA_CASES from LUMERA_FIRST on and reports each:
# "start <i>" before the call, "done <i> <json>" after it.
WORKER = r"""
import json, os, resource, sys

if os.environ.get("LUMERA_READER") == "openexr":
    import Imath, OpenEXR

    def picload(path):
        # The OpenEXR calls picload makes, without picload's own header check.
        f = OpenEXR.InputFile(path)
        half = "HALF" in str(f.header()["channels"]["R"])
        kind = Imath.PixelType.HALF if half else Imath.PixelType.FLOAT
        f.channels("RGB", Imath.PixelType(kind))
        return f.header()["dataWindow"]
else:
    from lumera.io.picload import picload

# A runaway allocation becomes a MemoryError rather than an out-of-memory kill
# (not under AddressSanitizer, which reserves much more address space).
if not os.environ.get("LUMERA_SANITIZED"):
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))

paths = json.load(open(os.environ["LUMERA_CASES"]))
for i in range(int(os.environ["LUMERA_FIRST"]), len(paths)):
    print("start", i, flush=True)
    try:
        image = picload(paths[i])
    except Exception as exc:
        report = {"raised": type(exc).__name__, "message": str(exc)[:300]}
    else:
        host = image.get() if hasattr(image, "get") else image
        report = {"shape": list(getattr(host, "shape", ())), "dtype": str(getattr(host, "dtype", ""))}
    print("done", i, json.dumps(report), flush=True)
"""

H, W = 12, 16


@dataclass(frozen=True)
class Original:
    """One valid file the mutants are made from."""

    name: str
    data: bytes


def write_originals(folder: str | os.PathLike[str]) -> list[Original]:
    """Valid EXR files: {half, float} x {default, shifted data window}; the shifted
    ones also carry a string and a string-vector attribute."""
    import numpy as np
    import OpenEXR

    folder = Path(folder)
    made = []
    rng = np.random.default_rng(11)
    for dtype, kind in ((np.float16, "half"), (np.float32, "float")):
        for shifted in (False, True):
            header: dict[str, object] = {"compression": OpenEXR.ZIP_COMPRESSION,
                                         "type": OpenEXR.scanlineimage}
            if shifted:
                header["dataWindow"] = (np.array([10, 20], dtype=np.int32),
                                        np.array([10 + W - 1, 20 + H - 1], dtype=np.int32))
                header["owner"] = "lumera"
                header["notes"] = ["first", "second"]
            rgb = rng.random((H, W, 3)).astype(dtype)
            channels = {c: np.ascontiguousarray(rgb[..., i]) for i, c in enumerate("RGB")}
            name = f"{kind}_{'window' if shifted else 'plain'}"
            path = folder / f"{name}.exr"
            with OpenEXR.File(header, channels) as f:
                f.write(str(path))
            made.append(Original(name, path.read_bytes()))
    return made


def header_end(data: bytes) -> int:
    """Offset just past the header of a single-part file (its terminating NUL)."""
    at = 8
    while at < len(data) and data[at] != 0:
        for _ in range(2):  # name, type name
            at = data.index(b"\0", at) + 1
        (size,) = struct.unpack_from("<i", data, at)
        at += 4 + size
    return at + 1


def attribute_starts(data: bytes) -> list[int]:
    """Offsets of the size field of every header attribute."""
    starts, at = [], 8
    while at < len(data) and data[at] != 0:
        for _ in range(2):
            at = data.index(b"\0", at) + 1
        starts.append(at)
        (size,) = struct.unpack_from("<i", data, at)
        at += 4 + size
    return starts


def mutate(data: bytes, rnd: random.Random) -> tuple[str, bytes]:
    """One damaged copy of `data` and the name of the damage done."""
    end = header_end(data)
    copy = bytearray(data)
    kind = rnd.choices(["flip", "flip_header", "cut", "size", "high_byte", "bytes"],
                       weights=[2, 5, 1, 1, 1, 1])[0]
    if kind in ("flip", "flip_header"):
        span = len(copy) if kind == "flip" else end
        for _ in range(rnd.choice((1, 1, 2, 4, 8, 32))):
            copy[rnd.randrange(span)] ^= 1 << rnd.randrange(8)
    elif kind == "cut":
        copy = copy[:rnd.randrange(len(copy))]
    elif kind == "size":  # an attribute size replaced by an arbitrary one
        at = rnd.choice(attribute_starts(data))
        size = rnd.choice((0, 1, -1, rnd.randrange(64), rnd.randrange(1 << 31),
                           -rnd.randrange(1 << 31)))
        struct.pack_into("<i", copy, at, size)
    elif kind == "high_byte":  # a byte of a name or value made non-ASCII
        copy[rnd.randrange(8, end)] = rnd.randrange(0x80, 0x100)
    else:  # a run of random bytes in the header
        at = rnd.randrange(8, end)
        for i in range(at, min(end, at + rnd.randrange(1, 9))):
            copy[i] = rnd.randrange(256)
    if rnd.random() < 0.1:  # some damaged files are cut as well
        copy = copy[:rnd.randrange(len(copy) + 1)]
    return kind, bytes(copy)


def mutants(originals: Sequence[Original], count: int, seed: int) -> Iterator[tuple[str, bytes]]:
    """`count` seeded (name, bytes) damaged copies, the originals taken in turn."""
    rnd = random.Random(seed)
    for i in range(count):
        original = originals[i % len(originals)]
        kind, data = mutate(original.data, rnd)
        yield f"{i:05d}_{original.name}_{kind}", data


def child_env() -> dict[str, str]:
    """The environment of a reader child: the stand-ins when CuPy is missing."""
    env = dict(os.environ)
    paths = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    standins = str(ROOT / "standins")
    found = importlib.util.find_spec("cupy")
    if found is None or (found.origin or "").startswith(standins):
        paths.insert(0, standins)
    env["PYTHONPATH"] = os.pathsep.join(paths)
    if env.get("LUMERA_SANITIZED") and "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def read_all(paths: Sequence[str], workdir: str | os.PathLike[str], reader: str = "picload",
             timeout: float = 600) -> list[dict[str, object]]:
    """The report of every path; a path that killed its child reports {"crash": signal}.

    `reader` is "picload", or "openexr" for the same OpenEXR calls made directly."""
    listing = Path(workdir) / "cases.json"
    listing.write_text(json.dumps(list(paths)))
    reports: dict[int, dict[str, object]] = {}
    first = 0
    while first < len(paths):
        env = child_env() | {"LUMERA_CASES": str(listing), "LUMERA_FIRST": str(first),
                             "LUMERA_READER": reader}
        proc = subprocess.run([sys.executable, "-c", WORKER], capture_output=True, text=True,
                              env=env, timeout=timeout, cwd=str(workdir))
        started = None
        for line in proc.stdout.splitlines():
            word, index, *rest = line.split(" ", 2) + [""]
            if word == "start":
                started = int(index)
            elif word == "done":
                reports[int(index)] = json.loads(rest[0])
        if proc.returncode == 0:
            break
        if started is None or started in reports:
            raise RuntimeError(f"reader child failed outside a call ({proc.returncode}):\n"
                               f"{proc.stderr[-3000:]}")
        reports[started] = {"crash": -proc.returncode if proc.returncode < 0 else proc.returncode,
                            "stderr": proc.stderr[-2000:]}
        first = started + 1
    return [reports[i] for i in range(len(paths))]


def campaign(count: int, seed: int, folder: str | os.PathLike[str], jobs: int = 1,
             reader: str = "picload") -> list[tuple[str, dict[str, object]]]:
    """Write `count` mutants into `folder`, read them all with `reader` (see read_all);
    (path, report) per mutant."""
    folder = Path(folder)
    originals = write_originals(folder)
    paths = []
    for name, data in mutants(originals, count, seed):
        path = folder / f"{name}.exr"
        path.write_bytes(data)
        paths.append(str(path))
    chunks = [paths[i::jobs] for i in range(jobs)]
    workdirs = [folder / f"{reader}{i}" for i in range(jobs)]
    for w in workdirs:
        w.mkdir(exist_ok=True)
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(read_all, chunks, workdirs, [reader] * jobs))
    by_path = {p: r for chunk, rs in zip(chunks, results) for p, r in zip(chunk, rs)}
    return [(p, by_path[p]) for p in paths]


def summary(results: Sequence[tuple[str, dict[str, object]]]) -> collections.Counter[str]:
    """How the mutants ended: "crash", "image", or the exception's class name."""
    outcomes: collections.Counter[str] = collections.Counter()
    for _, report in results:
        if "crash" in report:
            outcomes["crash"] += 1
        elif "raised" in report:
            outcomes[str(report["raised"])] += 1
        else:
            outcomes["image"] += 1
    return outcomes


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=3000, help="mutants to read (3000)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (1)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                        help="reader children at a time (one per CPU)")
    parser.add_argument("--keep", metavar="DIR", help="write the files here and keep them")
    parser.add_argument("--compare", action="store_true",
                        help="also make picload's OpenEXR calls directly on the same files")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(args.keep or scratch)
        folder.mkdir(parents=True, exist_ok=True)
        results = campaign(args.count, args.seed, folder, max(1, args.jobs))
        if args.compare:
            paths = [p for p, _ in results]
            bare = read_all(paths, folder, "openexr")
            print(f"OpenEXR alone: " + ", ".join(
                f"{k} {v}" for k, v in summary(list(zip(paths, bare))).most_common()))
        outcomes = summary(results)
        print(f"picload, {len(results)} mutants (seed {args.seed}): "
              + ", ".join(f"{k} {v}" for k, v in outcomes.most_common()))
        for path, report in results:
            if "crash" in report:
                print(f"crash (signal {report['crash']}): {Path(path).name}")
    return 1 if outcomes["crash"] else 0


if __name__ == "__main__":
    sys.exit(main())
