"""The command's time against the loop a user writes, whole processes side by side.

    PYTHONPATH=src:standins python bench/command_speed.py [--photos 5] [--size 640x480]
        [--scale 4] [--threads 4] [--reps 3] [--archs Compact ESRGAN-6] [--tiles 128 256 512]
        [--scaling 1 4 15]

Each run is a child process (``python -m lumera upscale --device cpu`` with
the CuPy stand-in, or the plain loop of ``plain_loop.py``: ``cv2.imread``,
spandrel's descriptor, rounding to 8 bits, ``cv2.imwrite``), both with
``OMP_NUM_THREADS`` set to the thread count.  The runs of one row are
interleaved (A, B, C, A, B, C, ...) and the ratio of each repetition is
taken; the median is reported.  Every command run starts with an empty cache
folder of its own unless the row says "later run" (then it keeps the cache
its first run wrote, as a user's second run would).  Outputs are compared
with the plain loop's, byte for byte, in every row.

Tables:

* default / plain loop and ``--tile 0`` / plain loop, per architecture;
* default / best fixed tile: the default (first and later runs) against
  ``--tile 0`` and each ``--tiles`` side;
* with ``--allocator``, the default against the default with glibc's
  allocator left as it comes (``MALLOC_TOP_PAD_`` at its default value in
  the environment, which the command takes as the user's own setting);
* thread scaling (``--scaling``): each side's speed-up over its own 1-thread
  run (in one process too with ``--in-process``: each run sets its own
  thread count, the command through its ``threads`` option).

With ``--in-process`` the same rows are timed inside this one process (the
command's ``upscale_files``, which is all the command does after parsing its
arguments, against the plain loop's statements), so that the figures are the
work's without the 4 to 8 s that importing PyTorch and spandrel costs each
child process on this machine.  Each command run there starts with glibc's
allocator as a new process has it (its defaults, the free pages handed
back), whichever run came before.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from job_memory import PLAIN, write_model, write_photos  # noqa: E402
from plain_loop import plain_loop  # noqa: E402


def run(command: list[str], env: dict[str, str]) -> float:
    start = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True)
    elapsed = time.perf_counter() - start
    if done.returncode:
        raise RuntimeError(f"{command[:5]} failed: {done.stderr.decode()[-2000:]}")
    return elapsed


def same(folder: Path, reference: Path) -> tuple[int, int, int]:
    """The largest difference in code values between the two folders' images,
    how many samples differ, and of how many."""
    names = sorted(p.name for p in reference.iterdir())
    if names != sorted(p.name for p in folder.iterdir()):
        return (256, 1, 1)
    worst = differ = total = 0
    for n in names:
        a = cv2.imread(str(folder / n), cv2.IMREAD_UNCHANGED)
        b = cv2.imread(str(reference / n), cv2.IMREAD_UNCHANGED)
        if a is None or b is None or a.shape != b.shape:
            return (256, 1, 1)
        delta = np.abs(a.astype(np.int16) - b)
        worst, differ, total = max(worst, int(delta.max())), differ + int((delta > 0).sum()), total + delta.size
    return worst, differ, total


def worse(a: tuple[int, int, int], b: tuple[int, int, int]) -> tuple[int, int, int]:
    return max(a, b)


def shown(d: tuple[int, int, int]) -> str:
    return "identical" if d[1] == 0 else f"max {d[0]} ({d[1]} of {d[2]} samples)"


class InProcess:
    """The same runs as :class:`Bench`, inside this process."""

    def __init__(self, tmp: Path, sources: Path, model: Path, threads: int) -> None:
        import torch

        from lumera.utils.threads import apply, thread_plan

        apply(thread_plan("cpu", threads))
        self.tmp, self.sources, self.model = tmp, sources, model
        self.threads = threads
        self.count = 0

    folder = None  # set below

    def plain(self, out: Path) -> float:
        out.mkdir()
        files = sorted(str(p) for p in self.sources.iterdir())
        import torch

        from lumera.utils import heap

        torch.set_num_threads(self.threads)  # as the plain loop's process has it
        heap.reuse_freed_memory(False)  # and its allocator
        start = time.perf_counter()
        plain_loop(str(self.model), str(out), files)
        return time.perf_counter() - start

    def command(self, out: Path, tile: str, cache: Path | None = None,
                tuned: bool = True) -> float:
        from lumera.batch.run import upscale_files
        from lumera.cli import command
        from lumera.cli.progress import QuietReporter
        from lumera.utils import heap

        if cache is None:
            cache = self.folder("cache")
        os.environ["XDG_CACHE_HOME"] = str(cache)
        # Every run starts with the allocator as a new process has it (glibc's
        # defaults, the heap's free pages handed back), whatever ran before: the
        # run after the plain loop would otherwise be the only one to grow its
        # heap again.  Then, as in the command's own process, the allocator is
        # set for each image (unless the row is the one that leaves glibc's
        # defaults).
        heap.reuse_freed_memory(False)
        heap.own_process(tuned)
        start = time.perf_counter()
        summary = upscale_files([str(self.sources)], str(out), str(self.model), device="cpu",
                                tile=int(tile) if tile.isdigit() else tile, suffix="",
                                threads=self.threads,
                                progress=command._Notes(QuietReporter(), verbose=False))
        elapsed = time.perf_counter() - start
        if not summary.ok:
            raise RuntimeError(f"the command's run failed: {summary.line()}")
        return elapsed


class Bench:
    def __init__(self, tmp: Path, sources: Path, model: Path, threads: int) -> None:
        self.tmp, self.sources, self.model = tmp, sources, model
        self.env = dict(os.environ, OMP_NUM_THREADS=str(threads),
                        PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "standins")]))
        self.count = 0

    def folder(self, name: str) -> Path:
        self.count += 1
        path = self.tmp / f"{name}-{self.count}"
        return path

    def plain(self, out: Path) -> float:
        out.mkdir()
        files = sorted(str(p) for p in self.sources.iterdir())
        return run([*PLAIN, str(self.model), str(out), *files], self.env)

    def command(self, out: Path, tile: str, cache: Path | None = None,
                tuned: bool = True) -> float:
        env = dict(self.env)
        if cache is None:
            cache = self.folder("cache")
        env["XDG_CACHE_HOME"] = str(cache)
        if not tuned:
            env["MALLOC_TOP_PAD_"] = "131072"  # glibc's default: the command leaves it all alone
        return run([sys.executable, "-m", "lumera", "upscale", str(self.sources), "-m",
                    str(self.model), "-o", str(out), "--device", "cpu", "--tile", tile,
                    "-q", "--suffix", ""], env)


def interleaved(runs: dict, reps: int, reference: str) -> tuple[dict, dict]:
    """Seconds of every run per repetition, and each run's largest difference from the
    reference's outputs in code values."""
    seconds: dict[str, list[float]] = {name: [] for name in runs}
    equal = {name: (0, 0, 0) for name in runs}
    for _ in range(reps):
        outs = {}
        for name, fn in runs.items():
            seconds[name].append(fn(outs))
        for name, out in outs.items():
            if name != reference:
                equal[name] = worse(equal[name], same(out, outs[reference]))
        for out in outs.values():
            shutil.rmtree(out, ignore_errors=True)
    return seconds, equal


def ratio(seconds: dict[str, list[float]], a: str, b: str) -> float:
    return statistics.median(x / y for x, y in zip(seconds[a], seconds[b]))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--photos", type=int, default=5)
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--scale", type=int, default=4)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--archs", nargs="+", default=["Compact", "ESRGAN-6"])
    parser.add_argument("--tiles", nargs="*", default=["128", "256", "512"])
    parser.add_argument("--scaling", type=int, nargs="*", default=[])
    parser.add_argument("--no-tiles", action="store_true")
    parser.add_argument("--in-process", action="store_true")
    parser.add_argument("--allocator", action="store_true",
                        help="also the default with glibc's allocator as it comes")
    args = parser.parse_args()
    if args.in_process:
        sys.path.insert(0, str(ROOT / "src"))
        sys.path.insert(0, str(ROOT / "standins"))
    width, height = (int(v) for v in args.size.split("x"))
    print(f"{args.photos} photos {width}x{height} x{args.scale}, {args.threads} threads, "
          f"median of {args.reps}, {'in one process' if args.in_process else 'child processes'}, "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    with tempfile.TemporaryDirectory() as name:
        tmp = Path(name)
        sources = tmp / "photos"
        write_photos(sources, args.photos, height, width)
        for arch in args.archs:
            model = tmp / f"{arch}.pth"
            write_model(arch, args.scale, model)
            bench = (InProcess if args.in_process else Bench)(tmp, sources, model, args.threads)
            later = bench.folder("cache")
            bench.command(bench.folder("warm"), "auto", later)  # a first run fills its cache

            def cmd(tile, cache=None, bench=bench, tuned=True):
                def go(outs):
                    out = bench.folder(f"t{tile}")
                    outs[f"tile {tile}" + (" later" if cache else "")
                         + ("" if tuned else " glibc")] = out
                    return bench.command(out, tile, cache, tuned)
                return go

            def plain(outs, bench=bench):
                out = bench.folder("plain")
                outs["plain"] = out
                return bench.plain(out)

            runs = {"plain": plain, "tile auto": cmd("auto"), "tile auto later": cmd("auto", later),
                    "tile 0": cmd("0")}
            if args.allocator:
                runs["tile auto glibc"] = cmd("auto", tuned=False)
            if not args.no_tiles:
                for tile in args.tiles:
                    if int(tile) < max(width, height):
                        runs[f"tile {tile}"] = cmd(tile)
            seconds, equal = interleaved(runs, args.reps, "plain")
            fixed = [n for n in seconds if n.startswith("tile ") and "auto" not in n]
            if args.allocator:
                print(f"| {arch} | default / default with glibc's allocator defaults | "
                      f"{ratio(seconds, 'tile auto', 'tile auto glibc'):.3f} | |")
            best = min(fixed, key=lambda n: statistics.median(seconds[n]))
            print(f"| {arch} | default (first run) / plain loop | {ratio(seconds, 'tile auto', 'plain'):.3f} |")
            print(f"| {arch} | default (later run) / plain loop | "
                  f"{ratio(seconds, 'tile auto later', 'plain'):.3f} | |")
            print(f"| {arch} | --tile 0 / plain loop | {ratio(seconds, 'tile 0', 'plain'):.3f} | |")
            print(f"| {arch} | best fixed: {best} ({statistics.median(seconds[best]):.2f} s) | | |")
            for auto in ("tile auto", "tile auto later"):
                print(f"| {arch} | {auto} / best fixed | {ratio(seconds, auto, best):.3f} | |")
            print("  medians (s): " + ", ".join(f"{n} {statistics.median(v):.2f}"
                                                 for n, v in seconds.items()))
            print("  largest difference from the plain loop's outputs (8-bit code values): "
                  + ", ".join(f"{n} {shown(d)}" for n, d in equal.items() if n != "plain"), flush=True)
        if args.scaling:
            arch = args.archs[0]
            model = tmp / f"{arch}.pth"
            print(f"thread scaling, {arch}: speed-up over the same side's 1-thread run")
            times: dict[tuple[str, int], list[float]] = {}
            kind = InProcess if args.in_process else Bench
            benches = {n: kind(tmp, sources, model, n) for n in args.scaling}
            equal = (0, 0, 0)
            for _ in range(args.reps):
                for n, bench in benches.items():
                    p, c = bench.folder("plain"), bench.folder("cmd")
                    times.setdefault(("plain", n), []).append(bench.plain(p))
                    times.setdefault(("command", n), []).append(bench.command(c, "auto"))
                    equal = worse(equal, same(c, p))
                    shutil.rmtree(p), shutil.rmtree(c)
            one = min(args.scaling)
            for side in ("plain", "command"):
                ups = [statistics.median(a / b for a, b in zip(times[(side, one)], times[(side, n)]))
                       for n in args.scaling]
                print(f"| {side} | " + " | ".join(f"{u:.2f}" for u in ups) + " |")
            print(f"difference from the plain loop's outputs: {shown(equal)}; "
                  f"load average {os.getloadavg()[0]:.1f}")


InProcess.folder = Bench.folder


if __name__ == "__main__":
    main()
