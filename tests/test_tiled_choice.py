"""TiledUpscaler's own memory and its automatic tile: one tile makes no extra copy,
and ``tile="auto"`` picks the tile that measured fastest among those that fit."""

import tracemalloc

import cupy
import numpy as np
import pytest
import torch
from spandrel import ImageModelDescriptor

from lumera.upscale.core.torch import TorchUpscaler
from lumera.upscale.reference import random_checkpoint
from lumera.upscale.tiled import TiledUpscaler


@pytest.fixture(scope="module", autouse=True)
def few_threads():
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    yield
    torch.set_num_threads(before)


@pytest.fixture
def random_up():
    return TorchUpscaler(model_bytes=random_checkpoint(2, num_conv=4, seed=3), device="cpu")


def with_descriptor(up, network):
    """Give ``up`` a descriptor around ``network`` with the same metadata."""
    old = up.model
    up.model = ImageModelDescriptor(
        network, network.state_dict(), old.architecture, purpose=old.purpose, tags=[],
        supports_half=old.supports_half, supports_bfloat16=old.supports_bfloat16,
        scale=old.scale, input_channels=old.input_channels,
        output_channels=old.output_channels, size_requirements=old.size_requirements,
        tiling=old.tiling)
    return up


class Watch(torch.nn.Module):
    """Wraps a network; records the host bytes NumPy holds (traced) at each call."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.held = []

    def forward(self, x):
        self.held.append(tracemalloc.get_traced_memory()[0])
        return self.inner(x)


def image_of(shape, seed=0):
    rng = np.random.default_rng(seed)
    return cupy.asarray(rng.integers(0, 256, shape, dtype=np.uint8))


@pytest.mark.parametrize("channels", [1, 3, 4])
def test_one_tile_holds_no_output_array_while_the_network_runs(random_up, channels):
    watch = Watch(random_up.model.model)
    up = with_descriptor(random_up, watch)
    image = image_of((96, 80, channels))
    whole = TiledUpscaler(up, tile=0)
    out_bytes = 96 * 2 * 80 * 2 * channels * 4
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        out = whole.get(image)
    finally:
        tracemalloc.stop()
    assert len(watch.held) == 1
    assert watch.held[0] - start < out_bytes  # the float32 input is a quarter of it
    assert out.shape == (192, 160, channels) and out.dtype == cupy.float32
    assert out.flags.c_contiguous  # the host transfer copies nothing more


# ---------------------------------------------------------------------------
# The automatic tile, chosen by measurement

from spandrel import SizeRequirements  # noqa: E402

from lumera.upscale.tiled import chooser, grid  # noqa: E402
from lumera.upscale.tiled.chooser import choose_tile  # noqa: E402


class FakeTimer:
    """Seconds per input shape from a formula; records what it was asked."""

    def __init__(self, seconds):
        self.formula = seconds
        self.asked = []

    def seconds(self, height, width, warm=True):
        self.asked.append((height, width))
        return self.formula(height, width)


RULES = SizeRequirements()


def choose(seconds, side=640, context=8, fits=lambda pixels: True, floor=16):
    timer = FakeTimer(seconds)
    choice = choose_tile(timer, height=side, width=side, padded=(side, side), rules=RULES,
                         context=context, floor=floor, fits=fits)
    return choice, timer


def test_flat_speed_runs_whole_since_tiles_only_add_context():
    choice, timer = choose(lambda h, w: 1e-6 * h * w)
    assert choice.tile == 0
    assert (640, 640) in timer.asked
    assert all(choice.predicted[t] > choice.predicted[0] for t in choice.predicted if t)


def test_speed_that_falls_with_size_picks_the_least_predicted_time():
    # per-pixel time grows with the window (a cache effect), and each run costs 2 ms
    def seconds(h, w):
        return 2e-3 + 1e-12 * (h * w) ** 2

    choice, _ = choose(seconds)
    best = min(choice.predicted, key=choice.predicted.get)
    assert choice.tile == best and best not in (0, 64, 96)
    # the prediction times every window of the grid, context and cut edges included
    windows = [grid.window(core, 8, (640, 640), RULES) for core in grid.cells(640, 640, best)]
    assert choice.predicted[best] == pytest.approx(sum(seconds(w.height, w.width)
                                                       for w in windows))
    assert len(choice.predicted) == chooser.REFINED + 1  # the best screened, and whole


@pytest.mark.parametrize("share,whole", [(0.99, True), (0.97, False)])
def test_whole_image_wins_a_near_draw(share, whole):
    def timed(rate):
        return lambda h, w: 1.0 if (h, w) == (640, 640) else rate * h * w

    first, _ = choose(timed(1.0))
    fastest = min(value for tile, value in first.predicted.items() if tile)
    # scale the tiles' speed so that the best tile takes ``share`` of the whole run
    choice, _ = choose(timed(share / fastest))
    assert (choice.tile == 0) is whole


@pytest.mark.parametrize("limit,tiles", [
    (300 ** 2, {64, 96, 128, 192, 256}),  # the whole image and larger windows do not fit
    (100 ** 2, {64}),
    (50 ** 2, set()),
])
def test_only_candidates_that_fit_the_budget_are_timed(limit, tiles):
    choice, timer = choose(lambda h, w: 1e-6 * h * w, fits=lambda pixels: pixels <= limit)
    assert set(choice.predicted) <= tiles
    assert len(choice.predicted) == min(len(tiles), chooser.REFINED)
    assert all(h * w <= limit for h, w in timer.asked)
    assert choice.tile == (min(choice.predicted, key=choice.predicted.get) if tiles else None)


def test_shapes_that_ran_out_of_memory_are_left_out():
    choice, _ = choose(lambda h, w: None if h * w > 200 ** 2 else 1e-6 * h * w)
    assert 0 not in choice.predicted and max(choice.predicted) == 128
    assert choice.tile in choice.predicted


def test_a_whole_image_above_the_timed_area_is_estimated_not_run(monkeypatch):
    monkeypatch.setattr(chooser, "MAX_TIMED_AREA", 500 ** 2)
    choice, timer = choose(lambda h, w: 1e-6 * h * w)
    assert (640, 640) not in timer.asked
    largest = max(h for h, w in timer.asked)
    assert choice.predicted[0] == pytest.approx(1e-6 * 640 * 640)
    assert largest == 512 + 16


class SlowOnLarge(torch.nn.Module):
    """Wraps a network; each call costs extra time growing with the square of its area.

    The time is a clock of its own, which the tile chooser reads instead of the
    wall clock (``clocked``): what it measures is this cost alone, on any machine.
    """

    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.shapes = []
        self.now = 0.0

    def forward(self, x):
        self.shapes.append(tuple(x.shape[-2:]))
        self.now += 1e-3 + 0.01 * (x.shape[-2] * x.shape[-1] / 10_000) ** 2
        return self.inner(x)


@pytest.fixture
def clocked(monkeypatch):
    """Have the tile chooser time with ``network.now`` rather than the wall clock."""
    from types import SimpleNamespace

    from lumera.upscale.tiled import chooser

    def use(network):
        monkeypatch.setattr(chooser, "time", SimpleNamespace(perf_counter=lambda: network.now))
        return network

    return use


def test_auto_picks_the_measured_tile_once_and_equals_that_fixed_tile(random_up, clocked):
    slow = clocked(SlowOnLarge(random_up.model.model))
    up = with_descriptor(random_up, slow)
    image = image_of((192, 200, 3), seed=3)
    tiler = TiledUpscaler(up)
    out = tiler.get(image)
    plan = tiler._plan(192, 200, (192, 200), 1)
    assert 0 < plan.tile < 200  # tiles measured faster than the whole image
    fixed = TiledUpscaler(up, tile=plan.tile, context=plan.context).get(image)
    assert np.array_equal(out.get(), fixed.get())
    # a second image reuses the timings: only its own tiles run
    slow.shapes.clear()
    tiler.get(image_of((192, 200, 3), seed=4))
    assert len(slow.shapes) == len(grid.cells(192, 200, plan.tile))


def test_small_images_run_whole_without_a_trial_run(random_up):
    slow = SlowOnLarge(random_up.model.model)
    up = with_descriptor(random_up, slow)
    TiledUpscaler(up).get(image_of((128, 100, 3)))
    assert slow.shapes == [(128, 100)]
