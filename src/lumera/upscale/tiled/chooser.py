"""Choosing the automatic tile from the job's own runs, remembered between runs.

How fast a network runs per pixel depends on the size of its input in ways no
formula predicts (cache sizes and thread blocking on the CPU, kernel choice
and occupancy on a GPU).  ``tile="auto"`` therefore learns from the work it
does anyway and never runs the network for the clock alone:

* Every run of an image is timed, window by window (:class:`Clock`; CUDA
  events on a GPU, the wall clock on the CPU).  What is kept is the network's
  seconds per *window* pixel (context and padding included) for each run
  mode: 0 for the whole image, else the tile side.  The cost predicted for an
  image is that rate times the pixels of every window its grid needs, so the
  context a tile adds is counted in full.
* The rates are kept per :class:`Key` (model hash, device, precision,
  backend) and size class (:func:`size_class`) in :class:`TileTimes` (with
  what the small trial run of :mod:`.probe` found, so later runs skip it), the
  median of the last few runs, so one run slowed by load does not flip the
  choice (of two runs the lesser: a mode's first run may have been its window
  shape's first call, which runs slow, and a tile timed only once is tried
  once more).  The first network call on a device in a process (two to
  three times slower than later ones) counts for the credit below but is not
  kept as a rate.  The command keeps them between runs in a small JSON file
  (:func:`default_path`); a file that cannot be read, is of another format or
  version, or is older than :data:`STALE_AFTER` is ignored.
* :func:`decide`: with nothing measured, the whole image when it fits the
  memory budget, else the largest tile that fits.  With measurements, the
  mode of least predicted cost; the whole image stays unless a tile is
  faster by more than :data:`WHOLE_MARGIN`.
* Trying a tile is exploring, paid for out of a credit as in a bandit whose
  regret is bounded: every image run adds :data:`EXPLORE_SHARE` of its
  network time to the credit of its key and size class (kept with the rates,
  so it carries over from run to run, up to :data:`CREDIT_IMAGES` images'
  worth), and an image tries a tile only when the credit covers what that
  costs.  The tile runs in the image's top-left corner and the rest in at
  most two large windows, or on the grid of the current best tile
  (:func:`explore_cores`); where the tile to try first adds too much, the
  next larger one whose seams are within the limit is tried instead
  (:func:`explore_layout`: a 640x360 frame cannot pay for a 256 px tile's
  context, but can for a 384 px column's).  Both parts are real work of the image (with a
  context at least the receptive radius the result is the same), so what
  trying costs is not the tile's time but what the layout adds: the context
  of its seams (:func:`explore_extra`), at the rate of the mode the image
  would otherwise run.  Trying costs nothing more than that where a tile
  runs no slower per window pixel than that mode, as on the CPU; where it
  runs slower, the measurement says so once and the tile is not chosen.  A
  layout that adds more than the credit can ever hold (ESRGAN's 64 px
  context on a photo: 40 % of a 640x480 image) is never tried, so a network
  whose tiles lose never pays for trying them.
* The first image of a size class: whole on a GPU (trying waits until the
  whole image has been timed: small windows can run slower per pixel
  there).  On the CPU it tries a tile at once, within the same limit on what
  its seams add, and pays the credit back from the images after it: the
  large windows beside the tile (:data:`PARTIAL`, each at least a quarter of
  the image) stand for the whole image's rate until the whole image has been
  timed.  They are smaller than it, and on the CPU smaller windows run no
  slower per pixel (they stay in the caches), so their rate, if anything,
  flatters the whole image: a tile that beats it beats the whole image, and
  where it does not, the next image runs whole and is timed.  Their rate is
  kept only when the image's own windows bear that out (the smaller ran no
  slower per pixel than the larger); where a cost per call dominates, they
  are not, and the next image runs whole.

A second backend is measured the same way: the tiler times whatever callable
runs one window, and the backend's name is part of the key.
"""

from __future__ import annotations

import hashlib
import math
import os
import statistics
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

import torch

from lumera.utils import cachefile
from . import grid

__all__ = ["CANDIDATE_TILES", "CREDIT_IMAGES", "EXPLORE_SHARE", "PARTIAL", "STALE_AFTER",
           "UNKEPT",
           "WHOLE_MARGIN", "Clock", "Key", "TileTimes", "candidate_tiles", "decide",
           "default_path", "device_name", "explore_cores", "explore_extra", "explore_layout",
           "grid_pixels", "model_hash", "size_class"]

#: Tile sides tried (before rounding down to the model's ``multiple_of``).
CANDIDATE_TILES = (64, 96, 128, 192, 256, 384, 512, 768, 1024)
#: A tile must beat the whole image by this factor to be chosen.
WHOLE_MARGIN = 1.03
#: Share of every image's network time that is added to the credit for trying tiles.
EXPLORE_SHARE = 1 / 32
#: The credit holds at most this many images' shares (so no run risks more than
#: twice its share on one image: 1/16, 6 %).
CREDIT_IMAGES = 2
#: The mode of the large windows beside a tried tile (each at least a quarter of
#: the image): timed as a provisional rate of the whole image.
PARTIAL = -1
#: The mode of windows that are timed for the credit but whose rate is not kept.
UNKEPT = -2
#: Measurements older than this (seconds) are not used.
STALE_AFTER = 30 * 24 * 3600
#: Runs kept per size class and mode; the median is used.
SAMPLES = 5
#: Once every mode of a size class has been written, more samples are written
#: at most this often (seconds): a video's frames or a long batch do not
#: rewrite the file for every image.
SAVE_EVERY = 10.0
_FORMAT = "lumera-tile-times"
_VERSION = 1
_LIMIT = 512  # entries kept in the file; the oldest go first
# The clock of CPU runs (looked up when a Clock is made).
_wall = time.perf_counter


def default_path() -> str:
    """``$XDG_CACHE_HOME/lumera/tile-times.json`` (default ``~/.cache``)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "lumera", "tile-times.json")


def model_hash(model_bytes: bytes) -> str:
    """The key's name for a checkpoint: a hash of its bytes."""
    return hashlib.sha256(model_bytes).hexdigest()[:32]


def device_name(device: torch.device) -> str:
    """The device as timings depend on it: the GPU's name, or the CPU's and its threads."""
    if device.type == "cuda":
        index = device.index if device.index is not None else torch.cuda.current_device()
        return f"cuda:{torch.cuda.get_device_name(index)}"
    model = "cpu"
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{device.type}:{model}:{torch.get_num_threads()}t"


@dataclass(frozen=True)
class Key:
    """What a rate belongs to, besides the image's size class."""

    model: str
    device: str
    precision: str
    backend: str = "torch"

    def text(self, size: str) -> str:
        # Rates also move with the library doing the work.
        return "|".join((self.model, self.device, self.precision, self.backend,
                         torch.__version__, size))


def size_class(height: int, width: int) -> str:
    """Images whose sides are within a quarter octave of each other share rates."""
    return f"{round(4 * math.log2(max(height, 1)))}x{round(4 * math.log2(max(width, 1)))}"


def candidate_tiles(step: int, floor: int, largest: int) -> list[int]:
    """The candidate sides, multiples of ``step``, from ``floor`` up to below ``largest``."""
    sides = sorted({max(step, side // step * step) for side in CANDIDATE_TILES})
    return [side for side in sides if floor <= side < largest]


def grid_pixels(height: int, width: int, tile: int, context: int, padded: tuple[int, int],
                rules: grid.SizeRules) -> int:
    """Pixels the network is given to run the image at ``tile`` (0: whole)."""
    if tile == 0 or tile >= max(height, width):
        return padded[0] * padded[1]
    return sum(grid.window(core, context, padded, rules).area()
               for core in grid.cells(height, width, tile))


class TileTimes:
    """Seconds per window pixel by key, size class and mode; optionally kept in a file.

    ``path`` None keeps them in memory only (for the life of the object).
    Reading and writing the file never raises: a file that cannot be read is
    ignored, one that cannot be written leaves the rates in memory.  Writes
    are atomic (a temporary file renamed over the old one) and merge what
    other processes wrote meanwhile.
    """

    def __init__(self, path: str | os.PathLike[str] | None = None,
                 now: Callable[[], float] = time.time) -> None:
        self.path = None if path is None else os.fspath(path)
        self.now = now
        self._entries: dict[str, dict[str, Any]] = self._read()
        self._dirty: set[str] = set()
        self._news = False  # a mode, size class or probe not in the file yet
        self._saved = -math.inf

    def rates(self, key: Key, size: str) -> dict[int, float]:
        """The median rate of each mode measured for ``key`` at ``size``; until the
        whole image has been run, its rate is that of the large windows beside a
        tried tile (see :meth:`provisional`)."""
        entry = self._live(key, size)
        if entry is None:
            return {}
        found = {int(mode): _typical(samples) for mode, samples in entry["rates"].items()}
        if 0 not in found and entry.get("partial"):
            found[0] = _typical(entry["partial"])
        return found

    def samples(self, key: Key, size: str) -> dict[int, int]:
        """How many runs each mode's rate at ``size`` comes from."""
        entry = self._live(key, size)
        return {} if entry is None else {int(m): len(s) for m, s in entry["rates"].items()}

    def provisional(self, key: Key, size: str) -> bool:
        """Whether the whole image's rate at ``size`` comes only from windows smaller
        than it (which on the CPU run at most as slowly per pixel: a tile that beats
        that rate beats the whole image)."""
        entry = self._live(key, size)
        return entry is not None and "0" not in entry["rates"] and bool(entry.get("partial"))

    def record_partial(self, key: Key, size: str, rate: float) -> None:
        """Add the rate of the large windows that ran beside a tried tile."""
        if not (math.isfinite(rate) and rate > 0):
            return
        entry = self._entry(key.text(size))
        if not entry.get("partial"):
            self._news = True
        samples = entry.setdefault("partial", [])
        samples.append(float(rate))
        del samples[:-SAMPLES]

    def _live(self, key: Key, size: str) -> dict[str, Any] | None:
        entry = self._entries.get(key.text(size))
        if entry is None or self.now() - entry["saved"] > STALE_AFTER:
            return None
        return entry

    def record(self, key: Key, size: str, mode: int, rate: float) -> None:
        """Add one run's rate (seconds per window pixel) for ``mode`` (0: whole)."""
        if not (math.isfinite(rate) and rate > 0):
            return
        entry = self._entry(key.text(size))
        if str(int(mode)) not in entry["rates"]:
            self._news = True
        samples = entry["rates"].setdefault(str(int(mode)), [])
        samples.append(float(rate))
        del samples[:-SAMPLES]

    def credit(self, key: Key, size: str) -> float:
        """Seconds of network time that trying tiles may still cost at ``size``."""
        entry = self._live(key, size)
        return 0.0 if entry is None else float(entry.get("credit", 0.0))

    def add_credit(self, key: Key, size: str, seconds: float, limit: float) -> None:
        """Add ``seconds`` to the credit (spend it when negative): adding stops at
        ``limit``, spending at ``-limit``."""
        if not (math.isfinite(seconds) and math.isfinite(limit) and limit >= 0):
            return
        entry = self._entry(key.text(size))
        held = float(entry.get("credit", 0.0))
        if seconds >= 0:
            entry["credit"] = min(held + seconds, max(held, limit))
        else:
            entry["credit"] = max(held + seconds, min(held, -limit))

    def _entry(self, name: str) -> dict[str, Any]:
        """The live entry ``name`` (a new one when missing or stale), marked as changed."""
        entry = self._entries.get(name)
        if entry is None or self.now() - entry["saved"] > STALE_AFTER:
            entry = {"saved": self.now(), "rates": {}}
        entry["saved"] = self.now()
        self._entries.pop(name, None)
        self._entries[name] = entry  # most recent last
        self._dirty.add(name)
        return entry

    def probe(self, key: Key) -> tuple[int | None, float] | None:
        """The trial run's findings kept for ``key``: (receptive radius or None, bytes per pixel)."""
        entry = self._entries.get(key.text("probe"))
        if entry is None or "probe" not in entry or self.now() - entry["saved"] > STALE_AFTER:
            return None
        radius, per_pixel = entry["probe"]
        return (None if radius < 0 else int(radius)), float(per_pixel)

    def keep_probe(self, key: Key, radius: int | None, bytes_per_pixel: float) -> None:
        """Keep what the trial run found, so that later runs need none."""
        name = key.text("probe")
        self._entries.pop(name, None)
        self._entries[name] = {"saved": self.now(), "rates": {},
                               "probe": [-1 if radius is None else int(radius),
                                         float(bytes_per_pixel)]}
        self._dirty.add(name)
        self._news = True

    def save(self, force: bool = False) -> None:
        """Write the rates recorded since the last save (a no-op without a path):
        at once when they hold something new, else at most every :data:`SAVE_EVERY`
        seconds unless ``force``."""
        if self.path is None or not self._dirty:
            return
        if not (force or self._news or time.monotonic() - self._saved >= SAVE_EVERY):
            return
        merged = self._read()
        for name in self._dirty:
            merged.pop(name, None)
            merged[name] = self._entries[name]
        while len(merged) > _LIMIT:
            merged.pop(next(iter(merged)))
        if not cachefile.write_json(self.path,
                              {"format": _FORMAT, "version": _VERSION, "entries": merged}):
            return
        self._entries = merged
        self._dirty.clear()
        self._news = False
        self._saved = time.monotonic()

    def _read(self) -> dict[str, dict[str, Any]]:
        if self.path is None:
            return {}
        data = cachefile.read_json(self.path)
        if not (isinstance(data, dict) and data.get("format") == _FORMAT
                and data.get("version") == _VERSION and isinstance(data.get("entries"), dict)):
            return {}
        entries = {}
        for name, entry in data["entries"].items():
            if _valid(entry):
                entries[name] = entry
        return entries


def _typical(samples: list[float]) -> float:
    """The rate that ``samples`` stand for: their median, or of two the lesser (a
    mode's first run may have been its window shape's first call, which runs
    slow; load only ever slows a run down)."""
    return statistics.median(samples) if len(samples) != 2 else min(samples)


def _valid(entry: Any) -> bool:
    if not (isinstance(entry, dict) and isinstance(entry.get("saved"), (int, float))
            and isinstance(entry.get("rates"), dict)):
        return False
    if "probe" in entry:
        found = entry["probe"]
        if not (isinstance(found, list) and len(found) == 2 and type(found[0]) is int
                and found[0] >= -1 and type(found[1]) is float and math.isfinite(found[1])
                and found[1] > 0):
            return False
    if "credit" in entry and not (type(entry["credit"]) is float
                                  and math.isfinite(entry["credit"])):
        return False
    if "partial" in entry and not (isinstance(entry["partial"], list) and all(
            type(s) is float and math.isfinite(s) and s > 0 for s in entry["partial"])):
        return False
    for mode, samples in entry["rates"].items():
        if not (isinstance(mode, str) and mode.isdigit() and isinstance(samples, list) and samples
                and all(type(s) is float and math.isfinite(s) and s > 0 for s in samples)):
            return False
    return True


class Clock:
    """Times calls of the network on ``device``, summed per mode; read at the image's end.

    ``timer`` is the wall clock (``time.perf_counter``) unless given; on CUDA
    the calls are timed with CUDA events, read once (one synchronisation per
    image).
    """

    def __init__(self, device: torch.device, timer: Callable[[], float] | None = None) -> None:
        self.cuda = device.type == "cuda" and timer is None
        self.timer = timer or _wall
        self._spans: list[tuple[int, int, Any, Any]] = []  # (mode, window pixels, start, end)

    def time(self, mode: int, pixels: int, run: Callable[[], Any]) -> Any:
        """``run()``, timed as one window of ``pixels`` run in ``mode``."""
        if self.cuda:
            start = torch.cuda.Event(enable_timing=True)
            end = torch.cuda.Event(enable_timing=True)
            start.record()
            result = run()
            end.record()
        else:
            start = self.timer()
            result = run()
            end = self.timer()
        self._spans.append((mode, pixels, start, end))
        return result

    def forget(self) -> None:
        """Drop the spans so far (a run interrupted by an out-of-memory error)."""
        self._spans.clear()

    def rates(self) -> dict[int, float]:
        """Seconds per window pixel of each mode timed, and the spans forgotten."""
        return {mode: rate for mode, rate in self.read()[0].items() if mode >= 0}

    def read(self) -> tuple[dict[int, float], float, dict[int, float]]:
        """Seconds per window pixel of each mode timed (:data:`PARTIAL` and
        :data:`UNKEPT` included), the seconds of every window together, and the
        mean window pixels of each mode; the spans are forgotten."""
        seconds: dict[int, float] = {}
        pixels: dict[int, int] = {}
        calls: dict[int, int] = {}
        if self.cuda and self._spans:
            self._spans[-1][3].synchronize()
        for mode, count, start, end in self._spans:
            spent = start.elapsed_time(end) / 1000.0 if self.cuda else end - start
            seconds[mode] = seconds.get(mode, 0.0) + spent
            pixels[mode] = pixels.get(mode, 0) + count
            calls[mode] = calls.get(mode, 0) + 1
        self._spans.clear()
        total = sum(seconds.values())
        return ({mode: seconds[mode] / pixels[mode] for mode in seconds if pixels[mode]}, total,
                {mode: pixels[mode] / calls[mode] for mode in calls})


def decide(rates: dict[int, float], tiles: Iterable[int], whole_fits: bool,
           cost: Callable[[int], int]) -> tuple[int | None, int | None]:
    """The mode to run (0 whole, a tile, None: nothing measured fits) and one to explore.

    ``tiles`` are the candidate tiles that fit the budget, ascending;
    ``cost(mode)`` the window pixels of the image in that mode.  The tile to
    explore is an unmeasured neighbour of the best (the candidate nearest
    256 px when no tile has been measured), or None.
    """
    tiles = sorted(tiles)
    modes = ([0] if whole_fits else []) + tiles
    known = {mode: rates[mode] * cost(mode) for mode in modes if mode in rates}
    if known:
        best: int | None = min(known, key=lambda mode: (known[mode], -mode))
        if 0 in known and known[0] <= known[best] * WHOLE_MARGIN:
            best = 0
    else:
        best = 0 if whole_fits else None
    measured = [tile for tile in tiles if tile in rates]
    if not tiles:
        return best, None
    if not measured:
        return best, min(tiles, key=lambda tile: (abs(math.log2(tile / 256)), -tile))
    if best in (0, None):
        # The whole image leads: only a larger tile than those measured may close in.
        around = [tile for tile in tiles if tile > max(measured)][:1]
    else:
        at = tiles.index(best)
        around = tiles[max(0, at - 1):at] + tiles[at + 1:at + 2]
    explore = next((tile for tile in around if tile not in rates), None)
    return best, explore


def explore_cores(height: int, width: int, tile: int, rest: int, context: int,
                  padded: tuple[int, int], rules: grid.SizeRules,
                  limit: float | None = None) -> list[tuple[grid.Rect, int]] | None:
    """The image as the rest run in mode ``rest`` and one ``tile`` in its top-left
    corner (a column or row of it where the tile is taller or wider), run last;
    the rest in mode
    ``rest`` (two large windows for 0, timed as :data:`PARTIAL`, or as
    :data:`UNKEPT` when smaller than a quarter of the image; else cells of
    ``rest`` px), each core with its mode; None when the tile does not fit inside
    the image, or when what the layout adds (:func:`explore_extra`) comes to more
    than ``limit`` (default: the most the credit holds, ``CREDIT_IMAGES *
    EXPLORE_SHARE``) of the pixels of running it all in mode ``rest``.
    """
    if tile >= max(height, width) or tile == rest:
        return None
    # A tile taller (or wider) than the image is a column (or a row) of it.
    tall, wide = min(tile, height), min(tile, width)
    corner = grid.Rect(0, tall, 0, wide)
    parts = [grid.Rect(0, tall, wide, width), grid.Rect(tall, height, 0, width)]
    cores: list[tuple[grid.Rect, int]] = []
    for part in parts:
        if rest:
            cores += [(piece, rest) for piece in grid.split(part, rest)]
        elif part.area() > 0:
            cores.append((part, PARTIAL if 4 * part.area() >= height * width else UNKEPT))
    # The tile last: a first call of the network in a process (which runs slow,
    # see the tiler) is then one of the large windows.
    cores.append((corner, tile))
    baseline = grid_pixels(height, width, rest, context, padded, rules)
    if limit is None:
        limit = CREDIT_IMAGES * EXPLORE_SHARE
    if explore_extra(cores, height, width, rest, context, padded, rules) > limit * baseline:
        return None
    return cores


def explore_layout(height: int, width: int, tile: int, tiles: Iterable[int],
                   rates: dict[int, float], rest: int, context: int, padded: tuple[int, int],
                   rules: grid.SizeRules) -> tuple[int, list[tuple[grid.Rect, int]]] | None:
    """The tile to try and its :func:`explore_cores`: ``tile`` if its seams are within
    the limit, else the smallest larger unmeasured one of ``tiles`` whose seams are
    (fewer, longer seams: a 640x360 frame cannot pay for a 256 px tile's context
    but can for a 384 px column's) and that leaves at least a quarter of the image
    beside it (a tile nearly the image's size would only time the image again), or
    None."""
    def leaves_enough(side: int) -> bool:
        return 4 * min(side, height) * min(side, width) <= 3 * height * width

    larger = [side for side in sorted(tiles) if side > tile and side not in rates]
    for side in [tile, *larger]:
        if (side != tile or side >= min(height, width)) and not leaves_enough(side):
            continue
        cores = explore_cores(height, width, side, rest, context, padded, rules)
        if cores is not None:
            return side, cores
    return None


def explore_extra(cores: list[tuple[grid.Rect, int]], height: int, width: int, rest: int,
                  context: int, padded: tuple[int, int], rules: grid.SizeRules) -> int:
    """Window pixels that running ``cores`` adds to running the image in mode ``rest``
    (the contexts of the seams the layout makes), never below 0."""
    windows = sum(grid.window(core, context, padded, rules).area() for core, _ in cores)
    return max(0, windows - grid_pixels(height, width, rest, context, padded, rules))
