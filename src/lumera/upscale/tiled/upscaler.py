"""Upscaling images of any size tile by tile, in bounded memory.

:class:`TiledUpscaler` wraps a ``TorchUpscaler``.  Each tile is the *core*
of a grid cell plus a context margin on every side (clipped at the image's
borders); it goes through the upscaler's own ``pre_process``, through the
model descriptor (which clamps to [0, 1]) and through ``post_process``, and
only the output of its core is written into one output array, allocated once
on the upscaler's device.  (A network output in host memory bound for an
array the processor addresses is copied into it plane by plane instead, with
the values ``post_process`` would give.)  With a context at least the network's receptive
radius, the result equals the whole-image run up to floating-point rounding.

The image is seen as the descriptor would pad it whole (on the right and at
the bottom, to the model's size requirements), and every tile is cut from
that padded image already meeting the requirements: tiles at the border see
exactly what the whole-image run sees, and no tile is padded on its own.

Choices, per image:

* The model's tiling hint decides first.  ``INTERNAL`` models run whole,
  whatever ``tile`` says.  ``DISCOURAGED`` models run whole when they fit the
  memory budget (``tile="auto"``) or the image is no larger than an explicit
  ``tile``; otherwise they are tiled with one ``RuntimeWarning``.
  ``SUPPORTED`` models are tiled when the image is larger than the tile.
  Face models (purpose "FaceSR") run whole at their fixed input size, as
  ``get`` does.
* ``tile="auto"``: an image no larger than ``AUTO_MIN_SIDE`` runs whole at
  once (no trial run, unless an explicit ``memory_budget`` must be checked).
  For a larger image, a ``SUPPORTED`` model runs whole when its work fits the
  budget (the network's memory per pixel, found on the CPU by running it on
  the ``meta`` device, which costs no arithmetic, and elsewhere or when that
  cannot be done in one small trial run, see :mod:`.probe`; against the
  budget of :mod:`.memory`), unless the timings of
  earlier images of its size class say a tile that fits is faster; each image
  is timed as it runs, and one may try a candidate tile in its corner, paid
  for from a credit that every image adds to (see :mod:`.chooser`; ``times``
  keeps the timings and the credit, in memory unless a
  :class:`~.chooser.TileTimes` with a file is given).  Other
  hints run whole when the image fits the budget.  When nothing fits, the
  measured fastest tile that fits, else the largest tile (``multiple_of``
  times a power of two, or three times one) whose window fits.  An int is a tile side in pixels (rounded down to a
  multiple of ``multiple_of``); 0 never tiles.
* ``context="auto"``: the receptive radius of a convolutional network with a
  ``SUPPORTED`` hint, measured by the trial run, up to ``MAX_AUTO_CONTEXT``
  pixels; ``DEFAULT_CONTEXT`` pixels (or that radius, if larger, up to the
  same limit) for the others.  An int is used as given.  Both are rounded up
  to a multiple of ``multiple_of``, so that attention windows of tiles line
  up with those of the whole image.
* Out of memory on a tile: the tile is split on the grid of the next smaller
  tile (half of it for tiles of ``multiple_of`` times a power of two), those
  pieces are run and the rest of the image continues at the smaller tile;
  finished tiles are kept.  The pieces are exactly the tiles a run at the
  smaller tile would have made.  Below ``MIN_TILE`` pixels a MemoryError
  ends the call.  With ``tile=0`` or an ``INTERNAL`` model the error is
  reported at once.  The memory is given back (see :func:`.memory.release`)
  once the error is handled.
* The output array: on the device, unless it is larger than a share of the
  device's memory or the device cannot hold it; then it is a NumPy array in
  host memory, where each tile's output is copied as it comes, through
  bounded pinned staging buffers (see :func:`.memory.allocate_output`).
* Precision: see :mod:`.precision`.  A tile whose reduced-precision output is
  not finite is run again in float32 (one RuntimeWarning per image); the
  tiles' finiteness flags stay on the device and are read once, after the
  last tile, so that the check costs one synchronisation per image.  The
  float32 runs are tiles like the others: where a memory budget chose the
  tile, they run in pieces of the tile's grid that fit it at float32's
  larger activations, and out of memory splits them as above.

Colour: BGR in, BGR out, float32.  A 4th (alpha) channel is resized with
:func:`lumera.transform.resize` (``INTER_AUTO``, bicubic when enlarging),
tile by tile, and clipped to [0, 1].  A grey image (H x W or H x W x 1) is
given to a colour network as three equal channels and comes back grey, as
the luma of the network's output (BT.601 weights, OpenCV's), in the shape it
came in.
"""

from __future__ import annotations

import contextlib
import functools
import math
import threading
import warnings
import weakref
from collections import deque
from collections.abc import Callable, Iterator
from dataclasses import dataclass, replace
from typing import Any, Literal

import cupy as cp
import numpy as np
import torch
from spandrel import ModelTiling

from ...io.transfer import copy_to_host
from ...transform.resize import INTER_AUTO, resize
from ...utils import heap
from ...utils.dlpack import channels_last
from ...utils.dtypes import to_float32
from ..images import check_image
from . import grid, memory
from . import chooser
from .chooser import Clock, Key, TileTimes
from .grid import Rect
from .precision import PRECISIONS, Reduced, choose
from .probe import Probe, estimate, probe

__all__ = ["AUTO_MIN_SIDE", "DEFAULT_CONTEXT", "MAX_AUTO_CONTEXT", "MIN_TILE", "TiledUpscaler"]

DEFAULT_CONTEXT = 32
MAX_AUTO_CONTEXT = 64
MIN_TILE = 16
# Images no larger than this run whole under tile="auto" unless the budget says otherwise.
AUTO_MIN_SIDE = 128
PROBE_SIDE = 128
# Bicubic resampling reads two source pixels on each side; keep a margin.
_ALPHA_CONTEXT = 4
_LUMA_RGB = (0.299, 0.587, 0.114)
# DLPack's device type of memory the processor addresses (kDLCPU).
_DLPACK_CPU = 1

# Devices on which this process has run a network.  The first call of a network
# in a process runs far slower than later ones (thread pools and libraries
# start, buffers are first touched: 2 to 3 times a later call of the same
# window on the CPU here), so its time says nothing of its mode.
_WARMED: set[str] = set()

Progress = Callable[[int, int], object]
Precision = Literal["auto", "fp32", "fp16", "bf16"]


def _check_size(name: str, value: object, *, auto: bool = True) -> int | str:
    if auto and value == "auto" and isinstance(value, str):
        return "auto"
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{name} must be 'auto' or an int >= 0, got {value!r}")
    return value


@dataclass
class _Plan:
    """How one image is run: grid side, context, and whether OOM may split tiles."""

    tile: int
    context: int | None  # None until the image is split (a whole run needs none)
    can_split: bool
    warn_tiled: bool
    cost: float | None = None  # the probe's bytes per pixel, where the budget chose the tile
    available: int | None = None  # that budget
    mode: int | None = None  # what the run is timed as (0: whole); None: not timed
    cores: list[tuple[Rect, int]] | None = None  # cores and modes of an image trying a tile
    # Whether images of this size may keep the plan (same_size): False while its mode is
    # unmeasured or a tile waits for the credit to try it.
    settled: bool = True
    extra: int = 0  # window pixels that trying a tile adds, paid from the credit after the run


@dataclass
class _Run:
    """One image's run: its plan, where it stands, and what its tiles share."""

    image: Any
    out: Any
    plan: _Plan
    padded: tuple[int, int]
    scale: int
    step: int
    floor: int
    tile: int = 0
    done: int = 0
    clock: Clock | None = None  # times the windows of a timed plan; dropped on out of memory
    cold: bool = False  # the next window is the first the network runs on its device here

    def __post_init__(self) -> None:
        self.tile = self.tile or self.plan.tile


class TiledUpscaler:
    """Upscale CuPy images with a ``TorchUpscaler``, tile by tile.

    ``upscaler`` is a ``TorchUpscaler`` (anything with its attributes
    ``model``, ``device``, ``device_id``, ``scale``, ``size_requirements``,
    ``tiling``, ``purpose`` and its methods ``pre_process`` and
    ``post_process``; an ``OnnxUpscaler`` too, whose ``runner(dtype,
    default)`` gives the per-tile network call).  ``tile``, ``context`` and ``precision`` are described
    in the module docstring; ``memory_budget`` is the bytes one tile's work may
    use (default: a share of free memory, see :mod:`.memory`); ``progress`` is
    called as ``progress(0, total)`` before the first tile of an image and
    ``progress(done, total)`` after each.  ``times`` keeps the timings of
    ``tile="auto"`` (default: in memory, for this object's life); ``model_id``
    names the model in them (default: a hash of its weights); ``backend``
    names what runs the network (default: "onnx" for an upscaler with a
    ``runner``, else "torch"): every window is timed, whatever runs it.
    """

    def __init__(
        self,
        upscaler: Any,
        tile: int | Literal["auto"] = "auto",
        context: int | Literal["auto"] = "auto",
        precision: Precision = "auto",
        memory_budget: int | None = None,
        progress: Progress | None = None,
        times: TileTimes | None = None,
        model_id: str | None = None,
        backend: str | None = None,
    ) -> None:
        self.upscaler = upscaler
        self.tile = _check_size("tile", tile)
        self.context = _check_size("context", context)
        if memory_budget is not None and (
            isinstance(memory_budget, bool) or not isinstance(memory_budget, int) or memory_budget <= 0
        ):
            raise ValueError(f"memory_budget must be a positive int of bytes or None, got {memory_budget!r}")
        self.memory_budget = memory_budget
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
        self.progress = progress
        if precision != "auto" and precision not in PRECISIONS:
            raise ValueError(f"precision must be 'auto', 'fp32', 'fp16' or 'bf16', got {precision!r}")
        self.precision = precision
        # Refuse an unsupported precision now rather than at the first image.
        self.dtype = choose(precision, upscaler.model, upscaler.device)
        self._reduced: tuple[Any, Reduced] | None = None
        self._probes: dict[torch.dtype, tuple[Any, Probe]] = {}
        self.times = times if times is not None else TileTimes()
        if self.times.path is not None:
            # What the last images measured (written at most every few seconds
            # while they run) is written when the tiler goes.
            weakref.finalize(self, self.times.save, True)
        self.model_id = model_id
        # The timings are kept per back end: another one (an upscaler with a
        # ``runner``) is timed through the same windows under its own name.
        self.backend = backend or str(getattr(upscaler, "backend", None)
                                      or ("onnx" if hasattr(upscaler, "runner") else "torch"))
        self._keys: dict[torch.dtype, tuple[Any, Key]] = {}
        # Networks that refused a channels-last input (see _deferred), by identity.
        self._planar: set[int] = set()
        # Plans kept by image size while same_size() is in force (None: not).
        self._kept: dict[tuple[Any, ...], _Plan] | None = None
        self._holding = 0
        self._holding_lock = threading.Lock()

    @contextlib.contextmanager
    def same_size(self) -> Iterator[None]:
        """Images of one size to come (a video's frames): plan each size once.

        Inside the block the plan made for an image (its tile, context and
        mode) is kept for the later images of the same size, rather than made
        again for each: no memory budget or timings read per image, and every
        frame of a video run the same way.  A plan that tries a tile (see
        :mod:`.chooser`) is used for its one image only, and one cut short by
        out of memory is dropped, so that the next image plans afresh.  The
        timings are still taken from every image.
        """
        with self._holding_lock:  # segments run side by side enter it from two threads
            self._holding += 1
            if self._kept is None:
                self._kept = {}
        try:
            yield
        finally:
            with self._holding_lock:
                self._holding -= 1
                if not self._holding:
                    self._kept = None

    # ------------------------------------------------------------------ API

    def get(self, image: Any) -> Any:
        """Upscale one CuPy image, or each image of a list (a new list)."""
        if isinstance(image, list):
            return [self._get(item) for item in image]
        return self._get(image)

    # ------------------------------------------------------------ one image

    def _get(self, image: Any) -> Any:
        image, grey_2d = check_image(image)
        heap.input_coming(image.shape[0], image.shape[1])
        up = self.upscaler
        with cp.cuda.Device(up.device_id):
            if up.purpose == "FaceSR":
                out = self._whole_face(image)
            else:
                out = self._tiled(image)
        return out[..., 0] if grey_2d else out

    def _runner(self, descriptor: Any, dtype: torch.dtype | None = None) -> Callable[[torch.Tensor], torch.Tensor]:
        """The per-tile call at ``dtype`` (default: the chosen precision).

        An upscaler with a ``runner(dtype, default)`` method (another back end)
        gives its own, or ``default()``, the PyTorch one.
        """
        dtype = self.dtype if dtype is None else dtype
        backend = getattr(self.upscaler, "runner", None)
        if backend is not None:
            return backend(dtype, lambda: self._torch_runner(descriptor, dtype))
        return self._torch_runner(descriptor, dtype)

    def _torch_runner(self, descriptor: Any, dtype: torch.dtype | None = None) -> Any:
        dtype = self.dtype if dtype is None else dtype
        if dtype is torch.float32:
            return descriptor
        if self._reduced is None or self._reduced[0] is not descriptor:
            self._reduced = (descriptor, Reduced(descriptor, dtype))
        return self._reduced[1]

    def _probe(self, descriptor: Any, device: torch.device) -> Probe:
        cached = self._probes.get(self.dtype)
        if cached is None or cached[0] is not descriptor:
            kept = self.times.probe(self._key())
            if kept is not None:
                cached = (descriptor, Probe(*kept))
            else:
                side = max(grid.required_size(PROBE_SIDE, PROBE_SIDE,
                                              self.upscaler.size_requirements))
                runner = self._torch_runner(descriptor)
                target = runner.descriptor if isinstance(runner, Reduced) else descriptor
                # On the CPU the hooks' count is the figure either way, and a run
                # on the meta device costs no arithmetic; a GPU's figure is its
                # allocator's peak, which only a real run gives.
                found = estimate(target, self.dtype, side) if device.type == "cpu" else None
                cached = (descriptor, found or probe(target, self.dtype, device, side))
                self.times.keep_probe(self._key(), cached[1].radius, cached[1].bytes_per_pixel)
            self._probes[self.dtype] = cached
        return cached[1]

    def _key(self) -> Key:
        """What the timings of the current model at the current precision are kept under."""
        descriptor = self.upscaler.model
        cached = self._keys.get(self.dtype)
        if cached is None or cached[0] is not descriptor:
            if self.model_id is not None:
                model = self.model_id
            elif self.times.path is None:  # kept for this object's life: the object names it
                model = f"object:{id(descriptor)}"
            else:
                model = _weights_hash(descriptor)
            key = Key(model, chooser.device_name(self.upscaler.device), self.precision_name,
                      self.backend)
            cached = (descriptor, key)
            self._keys[self.dtype] = cached
        return cached[1]

    def _context_for(self, step: int) -> int:
        """The context margin for tiles of the current model."""
        if self.context != "auto":
            return grid.round_up(self.context, step)
        return self._context(self._probe(self.upscaler.model, self.upscaler.device), step)

    def _context(self, found: Probe, step: int) -> int:
        if self.context != "auto":
            context = self.context
        else:
            radius = found.radius
            if self.upscaler.tiling is ModelTiling.SUPPORTED and radius is not None:
                context = min(radius, MAX_AUTO_CONTEXT)
            else:
                context = min(max(radius or 0, DEFAULT_CONTEXT), MAX_AUTO_CONTEXT)
        return grid.round_up(context, step)

    def _plan(self, height: int, width: int, padded: tuple[int, int], step: int) -> _Plan:
        up = self.upscaler
        whole = _whole_tile(height, width, step)
        hint = up.tiling
        if hint is ModelTiling.INTERNAL or self.tile == 0:
            return _Plan(whole, None, can_split=False, warn_tiled=False)
        discouraged = hint is ModelTiling.DISCOURAGED
        floor = grid.round_up(MIN_TILE, step)
        descriptor, device = up.model, up.device
        if self.tile != "auto":
            tile = max(step, self.tile // step * step)
            if tile >= max(height, width):
                return _Plan(whole, None, can_split=True, warn_tiled=discouraged)
            return _Plan(tile, self._context_for(step), True, discouraged)
        # An image no larger than the smallest automatic tile runs whole without a
        # trial run (which would cost more than the image); an explicit budget is
        # still honoured.
        small = max(height, width) <= grid.round_up(AUTO_MIN_SIDE, step)
        if small and self.memory_budget is None:
            return _Plan(whole, None, can_split=True, warn_tiled=discouraged)
        found = self._probe(descriptor, device)
        available = memory.budget(device, self.memory_budget)
        cost = found.bytes_per_pixel
        fits_whole = cost * padded[0] * padded[1] <= available
        if fits_whole and (small or hint is not ModelTiling.SUPPORTED):
            return _Plan(whole, None, True, discouraged, cost, available)
        context = self._context(found, step)
        if hint is not ModelTiling.SUPPORTED or small:
            tile = _fitting_tile(cost, available, context, padded, step, floor)
            if tile >= max(height, width):
                return _Plan(whole, None, True, discouraged, cost, available)
            return _Plan(tile, context, True, discouraged, cost, available)
        plan = self._measured_plan(height, width, padded, step, floor, context,
                                   lambda pixels: cost * pixels <= available, fits_whole,
                                   lambda: _fitting_tile(cost, available, context, padded,
                                                         step, floor))
        plan.cost, plan.available = cost, available
        return plan

    def _plan_key(self, height: int, width: int) -> tuple[Any, ...]:
        return (height, width, self.dtype, id(self.upscaler.model), self.tile, self.context,
                self.memory_budget)

    def _planned(self, height: int, width: int, padded: tuple[int, int], step: int) -> _Plan:
        """The plan of an image: the kept one for its size under :meth:`same_size`, else new."""
        if self._kept is None:
            return self._plan(height, width, padded, step)
        key = self._plan_key(height, width)
        kept = self._kept.get(key)
        if kept is None:
            kept = self._plan(height, width, padded, step)
            if kept.cores is not None or not kept.settled:
                return kept  # trying a tile, or still learning: this image only
            self._kept[key] = kept
        # A copy: a run that goes out of memory changes its plan's context.
        return replace(kept)

    def _forget_plan(self, height: int, width: int) -> None:
        if self._kept is not None:
            self._kept.pop(self._plan_key(height, width), None)

    def _measured_plan(self, height: int, width: int, padded: tuple[int, int], step: int,
                       floor: int, context: int, fits: Callable[[int], bool], fits_whole: bool,
                       fallback: Callable[[], int]) -> _Plan:
        """The plan of a ``SUPPORTED`` model under ``tile="auto"``, from the timings."""
        rules = self.upscaler.size_requirements
        whole = _whole_tile(height, width, step)
        tiles = []
        for tile in chooser.candidate_tiles(step, floor, max(height, width)):
            side = max(grid.required_size(tile + 2 * context, tile + 2 * context, rules))
            if fits(min(side, padded[0]) * min(side, padded[1])):
                tiles.append(tile)

        def pixels(mode: int) -> int:
            return chooser.grid_pixels(height, width, mode, context, padded, rules)

        key, size = self._key(), chooser.size_class(height, width)
        rates = self.times.rates(key, size)
        best, explore = chooser.decide(rates, tiles, fits_whole, pixels)
        if fits_whole and rates and 0 not in rates:
            # Tiles were timed but the whole image, the default, was not (its
            # provisional rate was not to be trusted): it runs whole once.
            best, explore = 0, None
        if best is None:
            best = fallback()
        if best >= max(height, width):
            best = 0
        if explore is None and best in rates:
            # A tile timed once may have been timed on its first call in this
            # process (slow for a window shape the network has not run yet): it
            # is tried once more, nearest 256 px first, when the credit allows.
            once = [t for t, n in self.times.samples(key, size).items() if n == 1 and t in tiles
                    and t != best]
            if once:
                explore = min(once, key=lambda t: (abs(math.log2(t / 256)), -t))
        cores, extra = None, 0
        settled = best in rates and not (best == 0 and self.times.provisional(key, size))
        # With nothing measured, an image on the CPU may try a tile in its corner at
        # once: there smaller windows run no slower per pixel than the whole image
        # (they stay in the caches, and their blocks come from the heap where
        # the whole image's are mapped afresh, page by page), so what it risks is
        # the context of its seams, which the credit pays back from the next
        # images.  Elsewhere trying waits until the whole image is timed: on a
        # GPU small windows can run slower, and so they do on the CPU once the
        # allocator keeps freed blocks (lumera.utils.heap), where the whole
        # image's one call per layer beats two large windows' two.
        first = (not rates and best == 0 and self.upscaler.device.type == "cpu"
                 and not heap.reusing())
        if explore is not None and (best in rates or first):
            layout = chooser.explore_layout(height, width, explore, tiles, rates, best, context,
                                            padded, rules)
            cores = None
            if layout is not None:
                explore, cores = layout
                extra = chooser.explore_extra(cores, height, width, best, context, padded, rules)
            if cores is not None and not first:
                # Paid for by the credit, at the rate of the mode the image would
                # otherwise run; the image's own share (added once it has run) may
                # be counted ahead.
                share = chooser.EXPLORE_SHARE * rates[best] * pixels(best)
                if rates[best] * extra > self.times.credit(key, size) + share:
                    cores, settled, extra = None, False, 0
        if best == 0 and cores is None:
            return _Plan(whole, None, can_split=True, warn_tiled=False, mode=0, settled=settled)
        return _Plan(best or whole, context, True, False, mode=best, cores=cores,
                     settled=settled, extra=extra if cores is not None else 0)

    def _tiled(self, image: Any) -> Any:
        up = self.upscaler
        height, width, channels = image.shape
        rules = up.size_requirements
        step = max(1, int(rules.multiple_of))
        padded = grid.padded_size(height, width, rules)
        scale = int(up.scale)
        out = _Output((height * scale, width * scale, channels), up.device)
        plan = self._planned(height, width, padded, step)
        run = _Run(image, out, plan, padded, scale, step,
                   floor=min(grid.round_up(MIN_TILE, step), plan.tile))
        pending: list[tuple[Rect, torch.Tensor]] = []
        if plan.cores is not None:
            queue: deque[Any] = deque(plan.cores)
        else:
            queue = deque((core, plan.mode) for core in grid.cells(height, width, plan.tile))
        run.clock = Clock(up.device) if plan.mode is not None else None
        run.cold = str(up.device) not in _WARMED
        if self.progress is not None:
            self.progress(0, len(queue))
        self._pass(run, queue, False, pending)
        _WARMED.add(str(up.device))
        if run.tile != plan.tile:
            self._forget_plan(height, width)  # cut short by out of memory: plan afresh
        if run.clock is not None:
            self._remember(run.clock, height, width, plan)
        redo = self._non_finite(pending)
        if redo:
            # float32 roughly doubles the activations of a reduced-precision
            # tile: the pieces are sized for it, and split on out of memory
            # like any other tile.
            run.tile = self._fp32_tile(run)
            self._pass(run, deque(piece for core in redo for piece in grid.split(core, run.tile)),
                       True, None)
            warnings.warn(
                f"{len(redo)} tile(s) gave non-finite values in {self.precision_name} and were "
                "redone in float32",
                RuntimeWarning,
                stacklevel=4,
            )
        return out.array()

    def _pass(self, run: _Run, queue: deque[Rect], fp32: bool,
              pending: list[tuple[Rect, torch.Tensor]] | None) -> None:
        """Run the tiles of ``queue`` (splitting them on out of memory) into the output."""
        up, plan = self.upscaler, run.plan
        height, width = run.image.shape[:2]
        warned = False
        while queue:
            if plan.warn_tiled and not warned and run.tile < max(height, width):
                _warn_discouraged(up, run.tile)
                warned = True
            item = queue.popleft()
            core, mode = item if isinstance(item, tuple) else (item, None)
            failed = False
            try:
                context = plan.context or 0
                if run.clock is not None and mode is not None:
                    win = grid.window(core, context, run.padded, up.size_requirements)
                    if run.cold:  # the first call in a process: timed, its rate not kept
                        mode, run.cold = chooser.UNKEPT, False
                    finite = run.clock.time(mode, win.area(), lambda: self._run(
                        run.image, run.out, core, context, run.padded, run.scale, fp32=fp32))
                else:
                    finite = self._run(run.image, run.out, core, context, run.padded,
                                       run.scale, fp32=fp32)
                if finite is not None and pending is not None:
                    pending.append((core, finite))
            except Exception as error:  # noqa: BLE001 - only memory errors are handled
                if not (plan.can_split and memory.is_out_of_memory(error)):
                    raise
                smaller = grid.smaller_tile(run.tile, run.step)
                if smaller < run.floor:
                    raise MemoryError(
                        f"out of memory upscaling a {core.width}x{core.height} px piece of a "
                        f"{width}x{height} image on {up.device}"
                        f"{' in float32' if fp32 else ''}, and tiles below {run.floor} px "
                        "are not tried; free memory or lower memory_budget"
                    ) from error
                run.tile = smaller
                # The timings of an image cut short by memory say nothing of its modes.
                run.clock = None
                cells = [core] + [i[0] if isinstance(i, tuple) else i for i in queue]
                queue = deque(piece for cell in cells for piece in grid.split(cell, smaller))
                if plan.context is None:
                    plan.context = self._context_for(run.step)
                failed = True
            if failed:
                # Out of the handler: the error and its traceback, which held
                # the tile's tensors, are gone.
                memory.release(up.device)
                continue
            run.done += 1
            if self.progress is not None:
                self.progress(run.done, run.done + len(queue))

    def _non_finite(self, pending: list[tuple[Rect, torch.Tensor]]) -> list[Rect]:
        """The tiles whose flag says their reduced-precision output was not finite."""
        if not pending:
            return []
        finite = torch.stack([flag.reshape(()) for _, flag in pending]).tolist()  # one sync
        return [core for (core, _), ok in zip(pending, finite) if not ok]

    def _fp32_tile(self, run: _Run) -> int:
        """The tile for float32 redos: the current one, or a smaller one of its grid that fits.

        Where the tile came from a memory budget, the probe's bytes per pixel
        (measured at the reduced precision) are scaled by the ratio of the
        element sizes; otherwise the current tile is kept, and out of memory
        splits it.
        """
        plan, tile = run.plan, run.tile
        if not plan.can_split or plan.cost is None or plan.available is None:
            return tile
        cost = plan.cost * 4 / torch.empty((), dtype=self.dtype).element_size()
        context = plan.context or 0

        def fits(side: int) -> bool:
            area = (min(side + 2 * context, run.padded[0])
                    * min(side + 2 * context, run.padded[1]))
            return cost * area <= plan.available

        while not fits(tile):
            smaller = grid.smaller_tile(tile, run.step)
            if smaller < run.floor:
                break
            tile = smaller
        if tile < run.tile and plan.context is None:
            plan.context = self._context_for(run.step)
        return tile

    def _remember(self, clock: Clock, height: int, width: int, plan: _Plan) -> None:
        """Keep the rates this image's run measured, add its share to the credit for
        trying tiles and take from it what trying one added (see :mod:`.chooser`)."""
        key, size = self._key(), chooser.size_class(height, width)
        rates, seconds, windows = clock.read()
        for mode, rate in rates.items():
            if mode >= 0:
                self.times.record(key, size, mode, rate)
        partial = rates.get(chooser.PARTIAL)
        if partial is not None and _monotone(rates, windows):
            self.times.record_partial(key, size, partial)
        share = chooser.EXPLORE_SHARE * seconds
        self.times.add_credit(key, size, share, chooser.CREDIT_IMAGES * share)
        if plan.extra and plan.mode is not None:
            # What the layout added, at the rate of the windows beside the tile.
            rest = [rates[mode] for mode in (plan.mode, chooser.PARTIAL, chooser.UNKEPT)
                    if mode in rates and (mode < 0 or mode == plan.mode)]
            if rest:
                self.times.add_credit(key, size, -rest[0] * plan.extra,
                                      chooser.CREDIT_IMAGES * share)
        self.times.save()

    @property
    def precision_name(self) -> str:
        return {torch.float32: "fp32", torch.float16: "fp16", torch.bfloat16: "bf16"}[self.dtype]

    def _network(self, tensor: torch.Tensor) -> tuple[torch.Tensor, bool]:
        """Run one tile; returns the output and whether it had to be redone in float32."""
        descriptor = self.upscaler.model
        runner = self._runner(descriptor)
        with torch.inference_mode():
            output = runner(tensor.to(self.dtype))
            if getattr(runner, "flagged", False):
                del output
                return self._runner(descriptor, torch.float32)(tensor.to(torch.float32)), True
        return output, False

    def _deferred(self, tensor: torch.Tensor, fp32: bool) -> tuple[torch.Tensor, Any]:
        """Run one tile; returns the output and its finiteness flag on the device (or None).

        A network that refuses a channels-last input (one that ``view``s its
        features as rows) runs the window again channels-first, and so do its
        later windows.
        """
        descriptor = self.upscaler.model
        runner = self._runner(descriptor, torch.float32 if fp32 else None)
        dtype = torch.float32 if fp32 else self.dtype
        if id(descriptor) in self._planar:
            tensor = tensor.contiguous()
        retry = False
        with torch.inference_mode():
            try:
                output = runner(tensor.to(dtype))
            except RuntimeError as error:
                if tensor.is_contiguous() or not _refuses_layout(error):
                    raise
                retry = True
            if retry:
                self._planar.add(id(descriptor))
                output = runner(tensor.contiguous().to(dtype))
        return output, getattr(runner, "finite", None)

    def _run(self, image: Any, out: _Output, core: Rect, context: int,
             padded: tuple[int, int], scale: int, fp32: bool = False) -> Any:
        up = self.upscaler
        height, width, channels = image.shape
        win = grid.window(core, context, padded, up.size_requirements)
        rows = grid.pad_index(win.y0, win.y1, height)
        cols = grid.pad_index(win.x0, win.x1, width)
        colour = image[..., :1] if channels == 1 else image[..., :3]
        pixels = _take(colour, rows, cols)
        with channels_last(id(up.model) not in self._planar):
            tensor = up.pre_process(pixels)
        in_channels = int(getattr(up.model, "input_channels", 3) or 3)
        if channels == 1 and in_channels == 3:
            tensor = tensor.expand(-1, 3, -1, -1)
        elif tensor.shape[1] != in_channels:
            raise ValueError(
                f"the model takes {in_channels}-channel images; got a {channels}-channel image")
        output, finite = self._deferred(tensor, fp32)
        expected = (win.height * scale, win.width * scale)
        if output.ndim != 4 or tuple(output.shape[-2:]) != expected:
            raise RuntimeError(
                f"the network returned shape {tuple(output.shape)} for a {win.width}x{win.height} "
                f"tile; expected {expected[1]}x{expected[0]} at scale {scale}")
        oy, ox = (core.y0 - win.y0) * scale, (core.x0 - win.x0) * scale
        output = output[:, :, oy:oy + core.height * scale, ox:ox + core.width * scale]
        if channels == 1 and output.shape[1] == 3:
            output = _luma(output)
        target = (slice(core.y0 * scale, core.y1 * scale), slice(core.x0 * scale, core.x1 * scale))
        pixels = out.array()
        colours = min(channels, 3)
        if not (_plain_post(up) and _store_planes(pixels, target, output, colours)):
            tile_image = up.post_process(output)
            _store(pixels, (target[0], target[1], slice(0, colours)), tile_image)
            del tile_image
        del output, tensor
        if channels == 4:
            _store(pixels, (target[0], target[1], 3), _alpha(image, core, scale))
        return finite

    def _whole_face(self, image: Any) -> Any:
        """A face model: the whole image at the model's input size, as ``get`` does."""
        up = self.upscaler
        if self.progress is not None:
            self.progress(0, 1)
        channels = image.shape[2]
        colour = image[..., :3] if channels >= 3 else image
        tensor = up.pre_process(colour)
        if channels == 1 and int(getattr(up.model, "input_channels", 3) or 3) == 3:
            tensor = tensor.expand(-1, 3, -1, -1)
        output, _ = self._network(tensor)
        if channels == 1 and output.shape[1] == 3:
            output = _luma(output)
        result = up.post_process(output)
        out = cp.empty((*result.shape[:2], channels), dtype=cp.float32)
        out[..., : min(channels, 3)] = result
        if channels == 4:
            alpha = resize(to_float32(image[..., 3]), (out.shape[1], out.shape[0]),
                           interpolation=INTER_AUTO)
            out[..., 3] = alpha.clip(0.0, 1.0)
        if self.progress is not None:
            self.progress(1, 1)
        return out


# ---------------------------------------------------------------- helpers


class _Output:
    """The float32 output array, allocated when the first tile's result is ready.

    An image run in one piece thus never holds the output array and the
    network's work at once: the output is made after the network has run,
    filled with the one copy that turns the network's planes into BGR pixels,
    and returned contiguous, so a transfer to the host copies nothing more.
    Where it lives is :func:`memory.allocate_output`'s choice (on the device,
    or pinned host memory for outputs beyond a share of the device's).
    """

    def __init__(self, shape: tuple[int, int, int], device: str) -> None:
        self.shape = shape
        self.device = device
        self._array: Any = None

    def array(self) -> Any:
        if self._array is None:
            self._array = memory.allocate_output(self.shape, self.device)
        return self._array


def _refuses_layout(error: RuntimeError) -> bool:
    """Whether ``error`` is PyTorch's refusal to ``view`` a tensor of another layout."""
    text = str(error)
    return "view size is not compatible with input tensor's size and stride" in text


def _weights_hash(descriptor: Any) -> str:
    """A name for a model's weights: a hash of every parameter and buffer."""
    import hashlib

    digest = hashlib.sha256()
    for name, tensor in descriptor.model.state_dict().items():
        digest.update(name.encode())
        digest.update(str(tensor.dtype).encode())
        digest.update(tensor.detach().to("cpu").contiguous().view(-1).view(torch.uint8).numpy())
    return digest.hexdigest()[:32]


def _monotone(rates: dict[int, float], windows: dict[int, float]) -> bool:
    """Whether, among the windows of an image that tried a tile, the smaller ran no
    slower per pixel than the larger: then the whole image, larger still, runs no
    faster per pixel than the large windows beside the tile, and their rate may
    stand for it until it is measured.  (Where a fixed cost per call dominates,
    smaller windows run slower, and that rate would flatter the whole image.)"""
    tiles = [mode for mode in rates if mode > 0]
    if not tiles or chooser.PARTIAL not in rates:
        return False
    tile = tiles[0]
    if windows[tile] <= windows[chooser.PARTIAL]:
        return rates[tile] <= rates[chooser.PARTIAL]
    return rates[chooser.PARTIAL] <= rates[tile]


def _whole_tile(height: int, width: int, step: int) -> int:
    """The smallest tile of ``step`` times a power of two that holds the whole image."""
    tile = step
    while tile < max(height, width):
        tile *= 2
    return tile


def _fitting_tile(cost: float, available: int, context: int, padded: tuple[int, int],
                  step: int, floor: int) -> int:
    """The largest tile whose window's work fits ``available`` bytes (at least ``floor``)."""
    best = floor
    side = step
    while side < 2 * max(padded):
        for tile in (side, 3 * side // 2 if side % (2 * step) == 0 else 0):
            if tile >= floor:
                area = min(tile + 2 * context, padded[0]) * min(tile + 2 * context, padded[1])
                if cost * area <= available:
                    best = max(best, tile)
        side *= 2
    return best


def _store(out: Any, where: tuple[slice | int, ...], values: Any) -> None:
    """``out[where] = values``, for an output on the device or in host memory."""
    if isinstance(out, cp.ndarray):
        out[where] = values
    else:
        copy_to_host(values.astype(out.dtype, copy=False), out[where])


@functools.cache
def _plain_posts() -> tuple[Any, ...]:
    from ..core.onnx import OnnxUpscaler
    from ..core.torch import TorchUpscaler

    return (TorchUpscaler.post_process, OnnxUpscaler.post_process)


def _plain_post(up: Any) -> bool:
    """Whether ``up`` converts the network's output as ``TorchUpscaler`` does (to an
    image, channels reversed), so that the tiler may do it in its stead."""
    return getattr(type(up), "post_process", None) in _plain_posts()


def _store_planes(out: Any, where: tuple[slice, slice], output: torch.Tensor,
                  colours: int) -> bool:
    """Copy a network output in host memory straight into a CuPy output array the
    processor addresses (the NumPy-backed CuPy of a machine without a GPU), its
    planes in blue-green-red order; False (nothing done) for any other pair,
    which goes through the upscaler's ``post_process``.

    That way is two copies on one thread: the planes into an image, then that
    image, read with its channels reversed, element by element into the
    output.  PyTorch copies each plane into its place on its thread pool
    instead (the same values: a copy, and a widening one for reduced
    precision).
    """
    if output.device.type != "cpu" or output.shape[0] != 1 or output.shape[1] != colours:
        return False
    if not isinstance(out, cp.ndarray) or out.__dlpack_device__()[0] != _DLPACK_CPU:
        # Device memory, or a host output assembled through its staging buffers.
        return False
    target = torch.from_dlpack(out[where[0], where[1], 0:colours])
    planes = output[0]
    for channel in range(colours):
        target[..., channel].copy_(planes[colours - 1 - channel])
    return True


def _take(image: Any, rows: Any, cols: Any) -> Any:
    """``image[rows, cols]`` where each is a slice or a host index array."""
    image = image[rows] if isinstance(rows, slice) else image[cp.asarray(rows)]
    return image[:, cols] if isinstance(cols, slice) else image[:, cp.asarray(cols)]


def _luma(output: torch.Tensor) -> torch.Tensor:
    """One grey channel from an RGB output, with OpenCV's BGR-to-grey weights."""
    weights = torch.tensor(_LUMA_RGB, dtype=output.dtype, device=output.device).view(1, 3, 1, 1)
    return (output * weights).sum(dim=1, keepdim=True)


def _alpha(image: Any, core: Rect, scale: int) -> Any:
    """The alpha channel of ``core``, resized from the core and a small margin."""
    height, width = image.shape[:2]
    y0, y1 = max(0, core.y0 - _ALPHA_CONTEXT), min(height, core.y1 + _ALPHA_CONTEXT)
    x0, x1 = max(0, core.x0 - _ALPHA_CONTEXT), min(width, core.x1 + _ALPHA_CONTEXT)
    alpha = to_float32(image[y0:y1, x0:x1, 3])
    alpha = resize(alpha, ((x1 - x0) * scale, (y1 - y0) * scale), interpolation=INTER_AUTO)
    oy, ox = (core.y0 - y0) * scale, (core.x0 - x0) * scale
    return alpha[oy:oy + core.height * scale, ox:ox + core.width * scale].clip(0.0, 1.0)


def _warn_discouraged(up: Any, tile: int) -> None:
    name = getattr(getattr(up, "architecture", None), "name", None) or "this model"
    warnings.warn(
        f"{name} uses information from the whole image and tiling it is discouraged; "
        f"this image runs in tiles of {tile} px, which may show seams",
        RuntimeWarning,
        stacklevel=5,
    )
