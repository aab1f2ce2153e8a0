"""TiledUpscaler's own memory and its automatic tile: one tile makes no extra copy,
and ``tile="auto"`` learns the fastest mode from the image's own runs, kept
between runs."""

import tracemalloc

import cupy
import numpy as np
import pytest
import torch
from spandrel import ImageModelDescriptor, SizeRequirements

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
# The automatic tile, chosen from the job's own timings

import json  # noqa: E402
import os  # noqa: E402

from lumera.upscale.reference import nearest_checkpoint  # noqa: E402
from lumera.upscale.tiled import chooser, grid  # noqa: E402
from lumera.upscale.tiled.chooser import Key, TileTimes, decide  # noqa: E402
from lumera.upscale.tiled import probe  # noqa: E402
from lumera.upscale.tiled import upscaler as tiled_upscaler  # noqa: E402
from lumera.upscale.tiled.upscaler import PROBE_SIDE  # noqa: E402


def spandrel_net(arch):
    """A small network of spandrel's class ``arch``, random weights, loaded by spandrel."""
    from spandrel import ModelLoader
    from spandrel.architectures.Compact import Compact
    from spandrel.architectures.ESRGAN import ESRGAN
    from spandrel.architectures.SwinIR import SwinIR

    torch.manual_seed(0)
    net = {"Compact": lambda: Compact(num_feat=8, num_conv=3, upscale=2),
           "ESRGAN": lambda: ESRGAN(in_nc=3, out_nc=3, num_filters=8, num_blocks=1, scale=2),
           "SwinIR": lambda: SwinIR(img_size=32, embed_dim=12, depths=[1], num_heads=[2],
                                    window_size=8, mlp_ratio=2.0, upscale=2,
                                    upsampler="pixelshuffledirect")}[arch]()
    return ModelLoader(device="cpu").load_from_state_dict(net.state_dict()).eval()

TILES = [128, 192, 256, 384]
KEY = Key("model", "cpu:test:2t", "fp32")


@pytest.mark.parametrize("rates,whole_fits,expected", [
    ({}, True, (0, 256)),  # nothing known: whole, and try the tile nearest 256 px
    ({}, False, (None, 256)),
    ({0: 1.0}, True, (0, 256)),
    ({0: 1.0, 256: 0.5}, True, (256, 192)),  # a faster tile: then its neighbours
    ({0: 1.0, 256: 0.5, 192: 0.6}, True, (256, 384)),
    ({0: 1.0, 256: 0.5, 192: 0.6, 384: 0.55}, True, (256, None)),
    ({0: 1.0, 256: 0.98}, True, (0, 384)),  # a near draw keeps the whole image
    ({0: 1.0, 256: 1.5, 384: 1.2}, True, (0, None)),
    ({0: 0.1, 256: 0.5}, False, (256, 192)),  # the whole image does not fit
    ({0: 1.0, 512: 0.1}, True, (0, 256)),  # a tile that does not fit is not used
])
def test_decide_takes_the_least_cost_and_explores_next_to_it(rates, whole_fits, expected):
    assert decide(rates, TILES, whole_fits, lambda mode: 1000) == expected


def test_decide_counts_the_context_of_every_window():
    # per window pixel the tile is faster, but its grid needs 40 % more pixels
    cost = {0: 1000, 256: 1400}.get
    assert decide({0: 1.0, 256: 0.8}, [256], True, cost)[0] == 0
    assert decide({0: 1.0, 256: 0.6}, [256], True, cost)[0] == 256


def test_times_keep_medians_between_objects(tmp_path):
    path = tmp_path / "cache" / "tile-times.json"
    first = TileTimes(path)
    for rate in (3.0, 1.0, 2.0, 100.0, 2.5):
        first.record(KEY, "a", 256, rate)
    first.record(KEY, "a", 0, 4.0)
    first.record(KEY, "b", 0, 9.0)
    first.save()
    again = TileTimes(os.fspath(path))
    assert again.rates(KEY, "a") == {256: 2.5, 0: 4.0}
    assert again.rates(KEY, "b") == {0: 9.0}
    for other in (Key("other", KEY.device, "fp32"), Key(KEY.model, "cpu:test:4t", "fp32"),
                  Key(KEY.model, KEY.device, "bf16"), Key(KEY.model, KEY.device, "fp32", "onnx")):
        assert again.rates(other, "a") == {}
    assert sorted(os.listdir(path.parent)) == ["tile-times.json"]  # no temporary left


def test_saving_merges_what_another_process_wrote(tmp_path):
    path = tmp_path / "tile-times.json"
    one, two = TileTimes(path), TileTimes(path)
    one.record(KEY, "a", 0, 1.0)
    one.save()
    two.record(KEY, "b", 128, 2.0)
    two.save()
    assert TileTimes(path).rates(KEY, "a") == {0: 1.0}
    assert TileTimes(path).rates(KEY, "b") == {128: 2.0}


@pytest.mark.parametrize("content", [
    b"\x00\xff not json", b"[1, 2]", b'{"format": "lumera-tile-times", "version": 99, "entries": {}}',
    b'{"format": "other", "version": 1, "entries": {}}',
])
def test_an_unreadable_file_is_ignored_and_replaced(tmp_path, content):
    path = tmp_path / "tile-times.json"
    path.write_bytes(content)
    times = TileTimes(path)
    assert times.rates(KEY, "a") == {}
    times.record(KEY, "a", 0, 1.0)
    times.save()
    assert json.loads(path.read_text())["version"] == 1
    assert TileTimes(path).rates(KEY, "a") == {0: 1.0}


def test_bad_entries_are_dropped_good_ones_kept(tmp_path):
    path = tmp_path / "tile-times.json"
    times = TileTimes(path)
    times.record(KEY, "a", 0, 1.0)
    times.save()
    data = json.loads(path.read_text())
    good = next(iter(data["entries"]))
    bad = {"saved": 0, "rates": {"0": [float("nan")]}}
    data["entries"].update({"x": bad, "y": {"saved": 1, "rates": {"-1": [1.0]}}, "z": 5,
                            "w": {"saved": 1, "rates": {}, "probe": [3, "many"]},
                            "v": {"saved": 1, "rates": {}, "probe": [-2, 1.0]},
                            "u": {"saved": 1, "rates": {}, "credit": float("inf")},
                            "t": {"saved": 1, "rates": {}, "credit": "lots"},
                            "s": {"saved": 1, "rates": {}, "partial": [0.0]}})
    path.write_text(json.dumps(data))
    assert TileTimes(path)._read().keys() == {good}


def test_stale_rates_are_ignored(tmp_path):
    clock = [1_000_000.0]
    path = tmp_path / "tile-times.json"
    times = TileTimes(path, now=lambda: clock[0])
    times.record(KEY, "a", 0, 1.0)
    times.save()
    clock[0] += chooser.STALE_AFTER + 1
    later = TileTimes(path, now=lambda: clock[0])
    assert later.rates(KEY, "a") == {}
    later.record(KEY, "a", 0, 5.0)  # starts afresh, the stale samples are gone
    assert later.rates(KEY, "a") == {0: 5.0}


def test_an_unwritable_cache_only_keeps_rates_in_memory(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    times = TileTimes(blocker / "tile-times.json")  # its folder cannot be made
    times.record(KEY, "a", 0, 1.0)
    times.save()
    assert times.rates(KEY, "a") == {0: 1.0}


@pytest.mark.parametrize("rest", [0, 96])
def test_explored_cores_cover_the_image_once(monkeypatch, rest):
    monkeypatch.setattr(chooser, "EXPLORE_SHARE", 1.0)
    rules = SizeRequirements()
    cores = chooser.explore_cores(300, 410, 128, rest, 8, (300, 410), rules)
    cover = np.zeros((300, 410), np.int32)
    for core, mode in cores:
        cover[core.y0:core.y1, core.x0:core.x1] += 1
        # the two large windows beside a tile stand for the whole image until it is timed
        # (those below a quarter of it do not)
        beside = chooser.PARTIAL if 4 * core.area() >= 300 * 410 else chooser.UNKEPT
        assert mode == (128 if (core.y0, core.x0) == (0, 0) else rest or beside)
    assert (cover == 1).all()
    assert cores[-1] == (grid.Rect(0, 128, 0, 128), 128)  # the tile last


@pytest.mark.parametrize("height,width,context,tries", [
    (4000, 4000, 10, True), (4000, 4000, 64, True), (700, 700, 10, True),
    (480, 640, 10, True),  # 5.9 % of the image: within the credit's limit of 1/16
    (700, 700, 64, False), (480, 640, 64, False),  # 28 % and 40 %: never
    (200, 200, 0, False),  # the tile does not fit inside
])
def test_trying_a_tile_costs_what_its_seams_add(height, width, context, tries):
    rules, tile = SizeRequirements(), 256
    cores = chooser.explore_cores(height, width, tile, 0, context, (height, width), rules)
    assert (cores is not None) is tries
    if tile >= min(height, width):
        return
    # the tile's own context, the seam to its right and the one below it, nothing else
    seams = ((tile + context) ** 2 - tile ** 2
             + (tile + context) * (width - tile + context) - tile * (width - tile)
             + context * width)
    if tries:
        assert chooser.explore_extra(cores, height, width, 0, context, (height, width),
                                     rules) == seams
    limit = chooser.CREDIT_IMAGES * chooser.EXPLORE_SHARE
    assert (seams <= limit * height * width) is tries


class Costly(torch.nn.Module):
    """Wraps a network; each call advances a fake clock by a cost of its window size."""

    def __init__(self, inner, cost):
        super().__init__()
        self.inner = inner
        self.cost = cost
        self.now = 0.0
        self.shapes = []

    def forward(self, x):
        self.shapes.append(tuple(x.shape[-2:]))
        self.now += self.cost(x.shape[-2] * x.shape[-1])
        return self.inner(x)


def cache_speeds(monkeypatch, cost):
    up = TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")
    costly = Costly(up.model.model, cost)
    with_descriptor(up, costly)
    monkeypatch.setattr(chooser, "_wall", lambda: costly.now)
    monkeypatch.setattr(chooser, "EXPLORE_SHARE", 0.5)
    monkeypatch.setattr(tiled_upscaler, "_WARMED", {"cpu"})  # this process has run a network
    return up, costly


def nearest(image):
    return np.repeat(np.repeat(image.get().astype(np.float32) / 255, 2, 0), 2, 1)


def true_cost(cost, mode, shape=(400, 420)):
    """What the fake network charges for the image run in ``mode`` (0: whole)."""
    if mode == 0:
        return cost(shape[0] * shape[1])
    return sum(cost(c.area()) for c in grid.cells(*shape, mode))


def windows_of(plan, up, shape=(400, 420)):
    cores = plan.cores or [(core, plan.mode) for core in grid.cells(*shape, plan.tile)]
    return [(w.height, w.width) for w in (grid.window(core, plan.context or 0, shape,
                                                      up.size_requirements)
                                          for core, _ in cores)]


@pytest.mark.parametrize("cost", [
    lambda px: 1e-9 * px,  # flat: tiles only add calls, whole stays
    lambda px: 2e-5 + 1e-14 * px * px,  # large windows slow down, each call costs a little
    lambda px: 1e-3 + 1e-14 * px * px,  # the same with a large cost per call
], ids=["flat", "sweet-spot", "per-call"])
def test_auto_learns_from_its_own_runs_and_keeps_it(monkeypatch, tmp_path, cost):
    up, costly = cache_speeds(monkeypatch, cost)
    path = tmp_path / "tile-times.json"
    tiler = TiledUpscaler(up, times=TileTimes(path), model_id="m", memory_budget=10**12)
    tried = set()
    for seed in range(8):
        image = image_of((400, 420, 3), seed=seed)
        plan = tiler._plan(400, 420, (400, 420), 1)  # what get will do
        tried |= {mode for _, mode in plan.cores or ()}
        costly.shapes.clear()
        out = tiler.get(image)
        np.testing.assert_array_equal(out.get(), nearest(image))
        assert costly.shapes == windows_of(plan, up)  # the image's own work, nothing more
    assert tried  # tiles were tried along the way
    modes = [0] + [t for t in chooser.CANDIDATE_TILES if t < 420]
    best = min(true_cost(cost, mode) for mode in modes)
    plan = tiler._plan(400, 420, (400, 420), 1)
    assert true_cost(cost, plan.mode) <= 1.05 * best
    # a new process reads the file and starts where the last one ended
    tiler.times.save(force=True)  # as when the tiler goes
    fresh = TiledUpscaler(up, times=TileTimes(path), model_id="m", memory_budget=10**12)
    assert fresh._plan(400, 420, (400, 420), 1).mode == plan.mode


def test_the_first_image_runs_whole_and_tries_nothing_when_trying_costs_too_much(monkeypatch):
    up, costly = cache_speeds(monkeypatch, lambda px: 1e-14 * px * px)
    monkeypatch.setattr(chooser, "EXPLORE_SHARE", 1 / 32)
    monkeypatch.setattr(chooser, "CREDIT_IMAGES", 0.5)  # the 4 px context's seams: 3 %
    image = image_of((400, 420, 3))
    TiledUpscaler(up, memory_budget=10**12).get(image)
    # memory and reach come from a run on the meta device: the network runs the image only
    assert costly.shapes == [(400, 420)]


@pytest.mark.parametrize("reusing", [False, True], ids=["glibc-defaults", "freed-blocks-kept"])
def test_the_first_image_tries_a_tile_at_once_only_where_freed_blocks_are_not_kept(
        monkeypatch, reusing):
    from lumera.utils import heap

    up, costly = cache_speeds(monkeypatch, lambda px: 1e-9 * px)
    monkeypatch.setattr(chooser, "EXPLORE_SHARE", 1 / 32)
    monkeypatch.setattr(heap, "reusing", lambda: reusing)
    tiler = TiledUpscaler(up, memory_budget=10**12)
    shapes = []
    for seed in range(3):
        image = image_of((480, 640, 3), seed=seed)
        costly.shapes.clear()
        np.testing.assert_array_equal(tiler.get(image).get(), nearest(image))
        shapes.append(list(costly.shapes))
    corner = [(260, 388), (228, 640), (260, 260)]  # a 256 px tile and two large windows
    # without: the first image tries the tile, the next runs whole (to be timed);
    # with: the whole image is timed first, and the tile is tried after it
    assert shapes[:2] == ([[(480, 640)], corner] if reusing else [corner, [(480, 640)]])


class OtherBackend:
    """An upscaler whose per-tile call is another runtime's (the tiler's runner seam)."""

    def __init__(self, inner):
        self.inner = inner
        self.ran = []

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def runner(self, dtype, default):
        torch_runner = default()

        def run(tensor):
            self.ran.append(tuple(tensor.shape[-2:]))
            return torch_runner(tensor)
        return run


def test_another_backend_is_timed_and_kept_under_its_own_name(monkeypatch, tmp_path):
    up, costly = cache_speeds(monkeypatch, lambda px: 1e-9 * px)
    other = OtherBackend(up)
    path = tmp_path / "tile-times.json"
    tiler = TiledUpscaler(other, times=TileTimes(path), model_id="m", memory_budget=10**12)
    image = image_of((400, 420, 3))
    np.testing.assert_array_equal(tiler.get(image).get(), nearest(image))
    assert sum(h * w for h, w in other.ran) >= 400 * 420  # every window ran through it
    key = tiler._key()
    assert key.backend == "onnx"
    times = TileTimes(path)
    assert set(times.rates(key, chooser.size_class(400, 420))) == {0, 256}
    assert times.rates(Key(key.model, key.device, key.precision), chooser.size_class(400, 420)) == {}


@pytest.mark.parametrize("meta", [True, False], ids=["estimated", "trial-run"])
def test_a_later_run_reads_what_the_first_found(monkeypatch, tmp_path, meta):
    up, costly = cache_speeds(monkeypatch, lambda px: 1e-9 * px)
    monkeypatch.setattr(chooser, "EXPLORE_SHARE", 1 / 32)
    if not meta:  # a network the meta device cannot run: the first run makes a trial run
        monkeypatch.setattr(tiled_upscaler, "estimate", lambda *args: None)
    path = tmp_path / "tile-times.json"
    image = image_of((400, 420, 3))
    first = TiledUpscaler(up, times=TileTimes(path), model_id="m", memory_budget=10**12)
    plan = first._plan(400, 420, (400, 420), 1)
    first.get(image)
    assert costly.shapes == ([] if meta else [(PROBE_SIDE, PROBE_SIDE)]) + windows_of(plan, up)
    costly.shapes.clear()

    def neither(*args):
        raise AssertionError("measured again")
    monkeypatch.setattr(tiled_upscaler, "estimate", neither)
    monkeypatch.setattr(tiled_upscaler, "probe", neither)
    later = TiledUpscaler(up, times=TileTimes(path), model_id="m", memory_budget=10**12)
    plan = later._plan(400, 420, (400, 420), 1)
    later.get(image)
    assert costly.shapes == windows_of(plan, up)  # the image's own windows, nothing more
    assert later._probe(up.model, up.device) == first._probe(up.model, up.device)


class ReadsItsData(torch.nn.Module):
    """A network whose forward looks at its input's values (the meta device has none)."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, x):
        return self.inner(x if bool(x.max() <= 1) else x / x.max())


@pytest.mark.parametrize("arch", ["Compact", "ESRGAN", "SwinIR"])
def test_the_meta_estimate_finds_what_the_trial_run_finds(arch):
    descriptor = spandrel_net(arch)
    weights = {k: v.clone() for k, v in descriptor.model.state_dict().items()}
    found = probe.probe(descriptor, torch.float32, torch.device("cpu"), PROBE_SIDE)
    estimated = probe.estimate(descriptor, torch.float32, PROBE_SIDE)
    assert estimated == found and found.bytes_per_pixel > 100
    after = descriptor.model.state_dict()
    assert all(after[k].device.type == "cpu" and torch.equal(after[k], v) for k, v in weights.items())


def test_a_network_that_reads_its_data_gets_the_trial_run(random_up):
    up = with_descriptor(random_up, ReadsItsData(random_up.model.model))
    assert probe.estimate(up.model, torch.float32, PROBE_SIDE) is None
    tiler = TiledUpscaler(up, memory_budget=10**12)
    image = image_of((200, 210, 3))
    out = tiler.get(image).get()
    assert tiler._probe(up.model, up.device) == probe.probe(
        up.model, torch.float32, torch.device("cpu"), PROBE_SIDE)
    np.testing.assert_array_equal(out, TiledUpscaler(up, tile=0).get(image).get())


def test_new_modes_are_written_at_once_more_samples_now_and_then(tmp_path):
    path = tmp_path / "tile-times.json"
    times = TileTimes(path)
    times.record(KEY, "a", 0, 1.0)
    times.save()
    times.record(KEY, "a", 0, 3.0)  # one more sample of a known mode: not yet
    times.save()
    assert TileTimes(path).rates(KEY, "a") == {0: 1.0}
    times.record(KEY, "a", 256, 0.5)  # a new mode: at once, with the sample before it
    times.save()
    assert TileTimes(path).rates(KEY, "a") == {0: 1.0, 256: 0.5}  # of two, the lesser
    times.record(KEY, "a", 0, 5.0)
    times.save(force=True)
    assert TileTimes(path).rates(KEY, "a") == {0: 3.0, 256: 0.5}


def counting_plans(monkeypatch, tiler):
    """Record the plans ``tiler`` makes (the real ones, as get makes them)."""
    made = []
    real = tiler._plan

    def plan(*args):
        made.append((args[:2], real(*args)))
        return made[-1][1]
    monkeypatch.setattr(tiler, "_plan", plan)
    return made


@pytest.mark.parametrize("cost", [lambda px: 1e-9 * px, lambda px: 2e-5 + 1e-14 * px * px],
                         ids=["flat", "sweet-spot"])
def test_images_of_one_size_are_planned_once_inside_same_size(monkeypatch, cost):
    up, costly = cache_speeds(monkeypatch, cost)
    tiler = TiledUpscaler(up, model_id="m", memory_budget=10**12)
    made = counting_plans(monkeypatch, tiler)
    images = [image_of((400, 420, 3), seed=seed) for seed in range(10)]
    with tiler.same_size():
        for image in images:
            costly.shapes.clear()
            np.testing.assert_array_equal(tiler.get(image).get(), nearest(image))
        last = list(costly.shapes)
        other = image_of((64, 300, 3))
        np.testing.assert_array_equal(tiler.get(other).get(), nearest(other))
        tiler.get(other)
    sizes = [size for size, _ in made]
    # Planned again while nothing is measured yet and while a plan tries a tile on
    # its one image; then kept.
    assert sizes.count((64, 300)) == 2
    assert sizes.count((400, 420)) < len(images)
    plans = [plan for size, plan in made if size == (400, 420)]
    trying = [plan.cores is not None for plan in plans]
    assert any(trying)
    assert all(p.cores is not None or not p.settled for p in plans[:-1])
    assert plans[-1].cores is None and plans[-1].settled
    assert last == windows_of(made[len(trying) - 1][1], up)  # run as the kept plan says
    made.clear()
    tiler.get(images[0])
    tiler.get(images[1])
    assert len(made) == 2  # outside the block, each image is planned


class FailsAbove(torch.nn.Module):
    """Wraps a network; windows wider than ``limit`` run out of memory."""

    def __init__(self, inner, limit):
        super().__init__()
        self.inner, self.limit, self.shapes = inner, limit, []

    def forward(self, x):
        self.shapes.append(tuple(x.shape))
        if self.limit is not None and x.shape[-1] > self.limit:
            raise torch.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB")
        return self.inner(x)


def test_a_kept_plan_cut_short_by_out_of_memory_is_made_again():
    up = TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")
    recorder = FailsAbove(up.model.model, limit=70)
    with_descriptor(up, recorder)
    tiler = TiledUpscaler(up, tile=64, context=4)
    image = image_of((32, 200, 3), seed=11)
    with tiler.same_size():
        first = tiler.get(image)
        assert tiler._kept == {}  # the plan at 64 px ran out of memory: not kept
        recorder.limit = None
        recorder.shapes.clear()
        again = tiler.get(image)
    np.testing.assert_array_equal(first.get(), nearest(image))
    np.testing.assert_array_equal(again.get(), nearest(image))
    assert [shape[-1] for shape in recorder.shapes] == [68, 72, 72, 12]  # 64 px again


def one_image_runs(up, costly, path, runs, shape=(400, 420), **options):
    """``runs`` runs of one image each (a new tiler per run, the timings file kept):
    the network time of each and the last plan."""
    spent = []
    for seed in range(runs):
        tiler = TiledUpscaler(up, times=TileTimes(path), model_id="m", memory_budget=10**12,
                              **options)
        image = image_of((*shape, 3), seed=seed)
        before = costly.now
        np.testing.assert_array_equal(tiler.get(image).get(), nearest(image))
        spent.append(costly.now - before)
    return spent, tiler._plan(*shape, shape, 1)


@pytest.mark.parametrize("context,tries", [(4, True), (12, False)])  # seams of 3 % and 10 %
def test_trying_tiles_where_they_lose_costs_a_bounded_share_of_every_run(monkeypatch, tmp_path,
                                                                         context, tries):
    # every pixel costs the same: a tile only adds the context of its seams
    up, costly = cache_speeds(monkeypatch, lambda px: 1e-9 * px)
    monkeypatch.setattr(chooser, "EXPLORE_SHARE", 1 / 32)
    whole = 1e-9 * 400 * 420
    spent, plan = one_image_runs(up, costly, tmp_path / "tile-times.json", 12, context=context)
    limit = chooser.CREDIT_IMAGES * chooser.EXPLORE_SHARE
    assert (max(spent) > whole * 1.001) is tries
    assert all(run <= whole * (1 + limit) * (1 + 1e-9) for run in spent)
    # over the runs, no more than the credit's share, and what it may hold at the end
    assert sum(spent) <= whole * (len(spent) * (1 + chooser.EXPLORE_SHARE) + limit)
    assert plan.mode == 0 and plan.cores is None


def test_where_tiles_win_the_first_run_already_gains_and_later_ones_take_the_best(
        monkeypatch, tmp_path):
    # the larger the window, the slower each of its pixels (caches), as on a CPU
    cost = lambda px: 2e-6 + 1e-14 * px * px  # noqa: E731
    up, costly = cache_speeds(monkeypatch, cost)
    monkeypatch.setattr(chooser, "EXPLORE_SHARE", 1 / 32)
    spent, plan = one_image_runs(up, costly, tmp_path / "tile-times.json", 8)
    assert spent[0] < true_cost(cost, 0)  # the first image, trying a tile, beat running whole
    modes = [0] + [t for t in chooser.CANDIDATE_TILES if t < 420]
    best = min(true_cost(cost, mode) for mode in modes)
    assert true_cost(cost, plan.mode) <= 1.05 * best
    assert spent[-1] < 0.3 * true_cost(cost, 0)


def test_the_windows_beside_a_tile_do_not_stand_for_the_whole_image_where_calls_cost(
        monkeypatch, tmp_path):
    # a fixed cost per call: the small windows run slower per pixel, the whole image faster
    up, costly = cache_speeds(monkeypatch, lambda px: 1e-3 + 1e-14 * px * px)
    monkeypatch.setattr(chooser, "EXPLORE_SHARE", 1 / 32)
    path = tmp_path / "tile-times.json"
    tiler = TiledUpscaler(up, times=TileTimes(path), model_id="m", memory_budget=10**12)
    assert tiler._plan(400, 420, (400, 420), 1).cores is not None
    tiler.get(image_of((400, 420, 3)))
    size = chooser.size_class(400, 420)
    assert set(TileTimes(path).rates(tiler._key(), size)) == {256}
    second = tiler._plan(400, 420, (400, 420), 1)
    assert (second.mode, second.cores, second.settled) == (0, None, False)  # timed whole next
    tiler.get(image_of((400, 420, 3), seed=1))
    assert tiler._plan(400, 420, (400, 420), 1).mode == 0


def test_the_first_call_of_a_network_in_a_process_is_not_taken_for_its_mode(monkeypatch):
    up, costly = cache_speeds(monkeypatch, lambda px: 1e-9 * px)
    monkeypatch.setattr(tiled_upscaler, "_WARMED", set())
    monkeypatch.setattr(chooser, "CREDIT_IMAGES", 0)  # whole images only
    tiler = TiledUpscaler(up, model_id="m", memory_budget=10**12)
    size = chooser.size_class(400, 420)
    tiler.get(image_of((400, 420, 3)))
    assert tiler.times.rates(tiler._key(), size) == {}
    assert tiler.times.credit(tiler._key(), size) == 0  # with no room for any
    tiler.get(image_of((400, 420, 3), seed=1))
    assert tiler.times.rates(tiler._key(), size) == {0: 1e-9}


def test_what_the_last_images_measured_is_written_when_the_tiler_goes(monkeypatch, tmp_path):
    up, costly = cache_speeds(monkeypatch, lambda px: 1e-9 * px)
    path = tmp_path / "tile-times.json"
    tiler = TiledUpscaler(up, tile="auto", times=TileTimes(path), model_id="m",
                          memory_budget=10**12)
    for seed in range(6):  # the last ones add samples of modes already written
        tiler.get(image_of((400, 420, 3), seed=seed))
    name = tiler._key().text(chooser.size_class(400, 420))
    held = tiler.times._entries[name]
    assert TileTimes(path)._entries[name] != held  # not written after every image
    del tiler
    import gc
    gc.collect()
    assert TileTimes(path)._entries[name] == held


def test_a_tile_timed_slow_on_its_first_call_is_tried_again(monkeypatch, tmp_path):
    # each window shape costs much more the first time (libraries set up per shape)
    cost = lambda px: 2e-6 + 1e-14 * px * px  # noqa: E731
    up, costly = cache_speeds(monkeypatch, cost)
    monkeypatch.setattr(chooser, "EXPLORE_SHARE", 1 / 32)
    seen = set()
    original = costly.forward

    def forward(x):
        shape = tuple(x.shape[-2:])
        if shape not in seen:
            seen.add(shape)
            costly.now += 0.5 * true_cost(cost, 0)  # half a whole image's worth
        return original(x)
    monkeypatch.setattr(costly, "forward", forward)
    path = tmp_path / "tile-times.json"
    spent, plan = one_image_runs(up, costly, path, 14)
    modes = [0] + [t for t in chooser.CANDIDATE_TILES if t < 420]
    assert true_cost(cost, plan.mode) <= 1.05 * min(true_cost(cost, mode) for mode in modes)


@pytest.mark.parametrize("height,width,context,tried", [
    (480, 640, 10, 256),  # the tile nearest 256 px is within the limit: it is tried
    # a 640x360 frame cannot pay for a 256 px tile's seams (7.9 %), but can for a 384 px
    # column (3.1 %): its rate is measured there, and the rest stands for the whole frame
    (360, 640, 10, 384),
    (480, 640, 64, None),  # ESRGAN's context: no tile is ever within the limit
    (150, 200, 6, None),  # a column of 192 px would only time the image again
])
def test_a_tile_too_dear_to_try_gives_way_to_a_larger_one(height, width, context, tried):
    rules = SizeRequirements()
    tiles = chooser.candidate_tiles(1, 16, max(height, width))
    tile = min(tiles, key=lambda t: (abs(np.log2(t / 256)), -t))
    layout = chooser.explore_layout(height, width, tile, tiles, {}, 0, context,
                                    (height, width), rules)
    if tried is None:
        assert layout is None
        return
    side, cores = layout
    assert side == tried
    cover = np.zeros((height, width), np.int32)
    for core, _ in cores:
        cover[core.y0:core.y1, core.x0:core.x1] += 1
    assert (cover == 1).all()
    assert cores[-1] == (grid.Rect(0, min(side, height), 0, min(side, width)), side)
    assert chooser.PARTIAL in [mode for _, mode in cores]
    limit = chooser.CREDIT_IMAGES * chooser.EXPLORE_SHARE
    assert chooser.explore_extra(cores, height, width, 0, context, (height, width),
                                 rules) <= limit * height * width
