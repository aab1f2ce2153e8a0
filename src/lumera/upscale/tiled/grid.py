"""Tile geometry: the padded image, the grid of cores and each core's window.

Everything here is integer arithmetic on one axis or on rectangles; no pixels
are touched.

The network sees the image the way spandrel's descriptor would pad it whole:
extended on the right and at the bottom to satisfy the model's size
requirements (reflected up to ``side - 1`` pixels, the edge repeated beyond).
Tiles are cut from that padded image, so a tile at the right or bottom border
sees the same pixels as the whole-image run does.

A *core* is a cell of a grid of ``tile`` x ``tile`` cells anchored at the
image's top-left corner; only the core's output is kept.  Its *window* is the
core grown by ``context`` on each side, clipped to the padded image and then
grown again inside it until it meets the size requirements itself, so no tile
ever needs padding of its own.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Protocol

import numpy as np

__all__ = [
    "Rect",
    "SizeRules",
    "cells",
    "padded_size",
    "pad_index",
    "smaller_tile",
    "split",
    "window",
]


class SizeRules(Protocol):
    """The fields of spandrel's ``SizeRequirements`` that tiling reads."""

    minimum: int
    multiple_of: int
    square: bool


@dataclass(frozen=True)
class Rect:
    """Half-open rectangle ``[y0, y1) x [x0, x1)`` in pixels."""

    y0: int
    y1: int
    x0: int
    x1: int

    @property
    def height(self) -> int:
        return self.y1 - self.y0

    @property
    def width(self) -> int:
        return self.x1 - self.x0

    def area(self) -> int:
        return self.height * self.width


def round_up(value: int, step: int) -> int:
    """The smallest multiple of ``step`` that is ``>= value``."""
    return -(-value // step) * step


def required_size(height: int, width: int, rules: SizeRules) -> tuple[int, int]:
    """(height, width) grown to meet ``rules``, as spandrel's ``get_padding`` does."""
    step = max(1, rules.multiple_of)
    h = round_up(max(rules.minimum, height), step)
    w = round_up(max(rules.minimum, width), step)
    if rules.square:
        h = w = max(h, w)
    return h, w


def padded_size(height: int, width: int, rules: SizeRules) -> tuple[int, int]:
    """Size of the whole image once padded to the size requirements."""
    return required_size(height, width, rules)


def pad_index(start: int, stop: int, size: int) -> np.ndarray | slice:
    """Source indices for positions ``start..stop`` of an axis of ``size``
    pixels padded on its far side the way spandrel pads.

    Positions inside the image give a slice (a view); positions past its end
    give an index array: reflected about the last pixel for up to
    ``size - 1`` positions, then the last reflected pixel repeated.
    """
    if stop <= size:
        return slice(start, stop)
    positions = np.arange(start, stop)
    beyond = positions - (size - 1)
    reach = size - 1  # how far reflection goes
    reflected = np.where(beyond <= reach, size - 1 - beyond, size - 1 - reach)
    return np.where(beyond <= 0, positions, reflected).astype(np.intp)


def cells(height: int, width: int, tile: int) -> list[Rect]:
    """The grid cells of side ``tile`` covering the image, row by row
    (the last row and column are cut at the image's edge)."""
    return [
        Rect(y, min(y + tile, height), x, min(x + tile, width))
        for y in range(0, height, tile)
        for x in range(0, width, tile)
    ]


def split(core: Rect, tile: int) -> list[Rect]:
    """The cells of the grid of side ``tile`` that make up ``core``.

    ``core`` must be a cell (or a union of cells) of a grid whose side is a
    multiple of ``tile``, so the pieces are exactly the cells that a run at
    ``tile`` from the start would have made.
    """
    return [
        Rect(y, min(y + tile, core.y1), x, min(x + tile, core.x1))
        for y in range(core.y0, core.y1, tile)
        for x in range(core.x0, core.x1, tile)
    ]


def _grow(start: int, stop: int, size: int, limit: int) -> tuple[int, int]:
    """Grow ``[start, stop)`` to ``size`` inside ``[0, limit)``: far side first."""
    missing = size - (stop - start)
    if missing > 0:
        extra = min(missing, limit - stop)
        stop += extra
        start -= missing - extra
    return start, stop


def window(core: Rect, context: int, padded: tuple[int, int], rules: SizeRules) -> Rect:
    """The rectangle of the padded image that the network is given for ``core``."""
    ph, pw = padded
    y0, y1 = max(0, core.y0 - context), min(ph, core.y1 + context)
    x0, x1 = max(0, core.x0 - context), min(pw, core.x1 + context)
    need_h, need_w = required_size(y1 - y0, x1 - x0, rules)
    # The padded image meets the requirements, so a window that does fits in it.
    y0, y1 = _grow(y0, y1, need_h, ph)
    x0, x1 = _grow(x0, x1, need_w, pw)
    return Rect(y0, y1, x0, x1)


def smaller_tile(tile: int, step: int) -> int:
    """The tile to retry with after ``tile`` ran out of memory.

    The largest multiple of ``step`` that divides ``tile`` and is at most half
    of it, so that the smaller grid refines the larger one exactly (for tiles
    of ``step`` times a power of two that is exactly the half).  Returns 0
    when there is none.
    """
    if tile % step:
        return 0
    count = tile // step
    for parts in range(2, count + 1):
        if count % parts == 0:
            return count // parts * step
    return 0
