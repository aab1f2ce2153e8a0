"""TiledUpscaler: tiles equal the whole-image run, the hint and size rules,
alpha and grey, out-of-memory splitting, progress and precision."""

import io
import warnings

import cupy
import numpy as np
import pytest
import spandrel
import torch
from spandrel import ImageModelDescriptor, ModelTiling, SizeRequirements

from lumera.transform.resize import INTER_AUTO, resize
from lumera.upscale.core.torch import TorchUpscaler
from lumera.upscale.reference import nearest_checkpoint, random_checkpoint
from lumera.upscale.tiled import TiledUpscaler
from lumera.upscale.tiled import grid
from lumera.upscale.tiled.precision import choose
from lumera.utils.dtypes import to_float32

# ---------------------------------------------------------------------------
# Models and images


def upscaler_from(net):
    """A CPU TorchUpscaler loaded through spandrel from ``net``'s weights."""
    buffer = io.BytesIO()
    torch.save(dict(net.state_dict()), buffer)
    return TorchUpscaler(model_bytes=buffer.getvalue(), device="cpu")


def with_descriptor(up, network=None, **options):
    """Give ``up`` a new descriptor around ``network`` with changed metadata."""
    old = up.model
    settings = dict(purpose=old.purpose, tags=[], supports_half=old.supports_half,
                    supports_bfloat16=old.supports_bfloat16, scale=old.scale,
                    input_channels=old.input_channels, output_channels=old.output_channels,
                    size_requirements=old.size_requirements, tiling=old.tiling)
    settings.update(options)
    network = network or old.model
    descriptor = ImageModelDescriptor(network, network.state_dict(), old.architecture, **settings)
    up.model = descriptor
    up.tiling = descriptor.tiling
    up.size_requirements = descriptor.size_requirements
    up.purpose = descriptor.purpose
    return up


class Shared(list):
    """A list that copies of a network share (they record into the same log)."""

    def __deepcopy__(self, memo):
        return self


class Recorder(torch.nn.Module):
    """Wraps a network; records input shapes and dtypes, fails above a size."""

    def __init__(self, inner, fail_above=None, error=None):
        super().__init__()
        self.inner = inner
        self.shapes = Shared()
        self.dtypes = Shared()
        self.fail_above = fail_above
        self.error = error or (lambda: torch.OutOfMemoryError("CUDA out of memory. Tried to allocate"))

    def forward(self, x):
        self.shapes.append(tuple(x.shape))
        self.dtypes.append(x.dtype)
        if self.fail_above is not None and max(x.shape[-2:]) > self.fail_above:
            raise self.error()
        return self.inner(x)


def image_of(shape, dtype=np.uint8, seed=0):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        host = rng.random(shape, dtype=np.float32).astype(dtype)
    else:
        host = rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)
    return host, cupy.asarray(host)


def nearest_expected(host, scale):
    values = host.astype(np.float32)
    if host.dtype.kind == "u":
        values /= np.float32(np.iinfo(host.dtype).max)
    return values.repeat(scale, axis=0).repeat(scale, axis=1)


def spandrel_whole(up, image):
    """What spandrel's descriptor makes of the whole image, as BGR float32 (given
    channels-last, as the tiler gives it)."""
    from lumera.utils.dlpack import channels_last

    with channels_last():
        tensor = up.pre_process(image)
    with torch.inference_mode():
        return up.post_process(up.model(tensor)).get()


@pytest.fixture(scope="module", autouse=True)
def few_threads():
    # Tiny networks on a shared machine: many intra-op threads only contend.
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    yield
    torch.set_num_threads(before)


@pytest.fixture(scope="module")
def nearest_up():
    return TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")


@pytest.fixture
def random_up():
    return TorchUpscaler(model_bytes=random_checkpoint(2, num_conv=4, seed=3), device="cpu")


# ---------------------------------------------------------------------------
# Tiles equal the whole image


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("shape,tile", [((37, 53, 3), 16), ((64, 64, 3), 32), ((5, 90, 3), 24)])
def test_nearest_model_through_tiles_is_exactly_np_repeat(nearest_up, shape, tile, dtype):
    host, image = image_of(shape, dtype, seed=shape[1])
    out = TiledUpscaler(nearest_up, tile=tile).get(image)
    assert type(out) is cupy.ndarray and out.dtype == np.float32
    assert np.array_equal(out.get(), nearest_expected(host, 2))


@pytest.mark.parametrize("tile,context", [(16, "auto"), (8, 6), (40, "auto")])
def test_random_compact_tiles_match_the_whole_image(random_up, tile, context):
    _, image = image_of((45, 71, 3), seed=1)
    whole = spandrel_whole(random_up, image)
    tiled = TiledUpscaler(random_up, tile=tile, context=context).get(image).get()
    np.testing.assert_allclose(tiled, whole, atol=1e-5, rtol=0)
    assert np.array_equal(TiledUpscaler(random_up, tile=0).get(image).get(), whole)


def test_too_little_context_shows_at_the_seams(random_up):
    # The receptive radius of this network is 6 px; 1 px of context is not enough.
    _, image = image_of((40, 40, 3), seed=2)
    whole = spandrel_whole(random_up, image)
    tiled = TiledUpscaler(random_up, tile=10, context=1).get(image).get()
    assert np.abs(tiled - whole).max() > 1e-4


@pytest.mark.parametrize("arch", ["ESRGAN", "SPAN"])
def test_auto_context_is_exact_for_other_convolutional_architectures(arch):
    torch.manual_seed(0)
    if arch == "ESRGAN":
        from spandrel.architectures.ESRGAN import ESRGAN
        net = ESRGAN(in_nc=3, out_nc=3, num_filters=8, num_blocks=1, scale=2)
    else:
        from spandrel.architectures.SPAN import SPAN
        net = SPAN(num_in_ch=3, num_out_ch=3, feature_channels=8, upscale=2)
    up = upscaler_from(net)
    assert up.architecture.id == arch
    _, image = image_of((50, 61, 3), seed=4)
    tiled = TiledUpscaler(up, tile=16).get(image).get()
    np.testing.assert_allclose(tiled, spandrel_whole(up, image), atol=1e-5, rtol=0)


@pytest.mark.parametrize("num_conv", [0, 3, 9])
def test_auto_context_is_the_receptive_radius_of_a_plain_conv_stack(num_conv):
    up = TorchUpscaler(model_bytes=random_checkpoint(2, num_conv=num_conv), device="cpu")
    tiler = TiledUpscaler(up, tile=16)
    # first conv, num_conv body convs and the last conv, each 3x3
    assert tiler._context_for(1) == num_conv + 2


# ---------------------------------------------------------------------------
# Size requirements


@pytest.mark.parametrize("requirements", [
    SizeRequirements(multiple_of=8),
    SizeRequirements(minimum=48),
    SizeRequirements(multiple_of=4, square=True),
    SizeRequirements(minimum=24, multiple_of=8, square=True),
], ids=["multiple", "minimum", "square", "all"])
@pytest.mark.parametrize("shape", [(37, 53, 3), (9, 70, 3), (3, 3, 3)])
def test_tiles_meet_size_requirements_and_match_spandrel_padding(random_up, requirements, shape):
    recorder = Recorder(random_up.model.model)
    up = with_descriptor(random_up, recorder, size_requirements=requirements)
    _, image = image_of(shape, seed=shape[0])
    whole = spandrel_whole(up, image)
    recorder.shapes.clear()
    tiled = TiledUpscaler(up, tile=16, context=8).get(image).get()
    assert tiled.shape == (shape[0] * 2, shape[1] * 2, 3)
    np.testing.assert_allclose(tiled, whole, atol=1e-5, rtol=0)
    for _, _, h, w in recorder.shapes:
        assert requirements.check(w, h), (w, h)


def test_padding_index_matches_spandrel_reflect_then_replicate():
    for size in (1, 2, 5):
        for pad in (0, 1, 4, 11):
            row = torch.arange(float(size)).view(1, 1, 1, size)
            reflect = min(pad, size - 1)
            expected = torch.nn.functional.pad(row, (0, reflect, 0, 0), "reflect")
            expected = torch.nn.functional.pad(expected, (0, pad - reflect, 0, 0), "replicate")
            index = grid.pad_index(0, size + pad, size)
            got = np.arange(size)[index]
            assert got.tolist() == expected.flatten().long().tolist()


# ---------------------------------------------------------------------------
# The tiling hint


def calls_for(up, recorder, image, **options):
    recorder.shapes.clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        TiledUpscaler(up, **options).get(image)
    return list(recorder.shapes), [w for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("tiling,options,tiled,warned", [
    (ModelTiling.INTERNAL, dict(tile=16), False, False),
    (ModelTiling.INTERNAL, dict(memory_budget=1), False, False),
    (ModelTiling.DISCOURAGED, dict(), False, False),
    (ModelTiling.DISCOURAGED, dict(memory_budget=200_000), True, True),
    (ModelTiling.DISCOURAGED, dict(tile=16), True, True),
    (ModelTiling.DISCOURAGED, dict(tile=128), False, False),
    (ModelTiling.SUPPORTED, dict(), False, False),
    (ModelTiling.SUPPORTED, dict(memory_budget=200_000), True, False),
    (ModelTiling.SUPPORTED, dict(tile=16), True, False),
    (ModelTiling.SUPPORTED, dict(tile=128), False, False),
    (ModelTiling.SUPPORTED, dict(tile=0, memory_budget=1), False, False),
])
def test_hint_decides_whether_to_tile(random_up, tiling, options, tiled, warned):
    recorder = Recorder(random_up.model.model)
    up = with_descriptor(random_up, recorder, tiling=tiling)
    _, image = image_of((100, 120, 3), seed=5)
    shapes, caught = calls_for(up, recorder, image, **options)
    probes = [s for s in shapes if s[-2:] == (128, 128)]  # the one trial run
    runs = [s for s in shapes if s[-2:] != (128, 128)]
    assert len(probes) <= 1
    if tiled:
        assert len(runs) > 1 and all(s[-1] < 120 for s in runs)
    else:
        assert runs == [(1, 3, 100, 120)]
    assert len(caught) == (1 if warned else 0)


def test_auto_tile_fits_the_budget_and_keeps_multiple_of(random_up):
    recorder = Recorder(random_up.model.model)
    up = with_descriptor(random_up, recorder, size_requirements=SizeRequirements(multiple_of=8))
    _, image = image_of((100, 130, 3), seed=6)
    whole = spandrel_whole(up, image)
    recorder.shapes.clear()
    tiler = TiledUpscaler(up, memory_budget=2_000_000)
    out = tiler.get(image).get()
    cost = tiler._probe(up.model, up.device).bytes_per_pixel
    runs = [s for s in recorder.shapes if s[-2:] != (128, 128)]
    assert len(runs) > 1
    for _, _, h, w in runs:
        assert h % 8 == 0 and w % 8 == 0
        assert h * w * cost <= 2_000_000
    np.testing.assert_allclose(out, whole, atol=1e-5, rtol=0)


def test_face_model_runs_whole_at_its_input_size(random_up):
    up = with_descriptor(random_up, purpose="FaceSR", size_requirements=SizeRequirements(minimum=32))
    _, image = image_of((50, 20, 4), seed=7)
    out = TiledUpscaler(up, tile=16).get(image)
    expected = spandrel_whole(up, image[..., :3])
    assert out.shape == (64, 64, 4)
    np.testing.assert_allclose(out[..., :3].get(), expected, atol=1e-6)


# ---------------------------------------------------------------------------
# Alpha, grey and 16-bit input


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float16])
def test_alpha_is_resized_and_colour_matches_three_channels(random_up, dtype):
    host, image = image_of((33, 47, 4), dtype, seed=8)
    tiler = TiledUpscaler(random_up, tile=16)
    out = tiler.get(image).get()
    assert out.shape == (66, 94, 4)
    colour = tiler.get(cupy.ascontiguousarray(image[..., :3])).get()
    assert np.array_equal(out[..., :3], colour)
    alpha = resize(to_float32(image[..., 3]), (94, 66), interpolation=INTER_AUTO).get()
    np.testing.assert_allclose(out[..., 3], alpha.clip(0, 1), atol=1e-6, rtol=0)
    assert 0.0 <= out[..., 3].min() and out[..., 3].max() <= 1.0


@pytest.mark.parametrize("shape", [(21, 34), (21, 34, 1)])
def test_grey_stays_grey(nearest_up, random_up, shape):
    host, image = image_of(shape, seed=9)
    out = TiledUpscaler(nearest_up, tile=16).get(image)
    assert out.shape == (42, 68, *shape[2:])
    np.testing.assert_allclose(out.get(), nearest_expected(host, 2), atol=1e-6, rtol=0)
    # a colour network on three equal channels, brought back to its luma
    three = cupy.asarray(np.repeat(host.reshape(21, 34, 1), 3, axis=2))
    bgr = spandrel_whole(random_up, three)
    luma = bgr @ np.array([0.114, 0.587, 0.299], dtype=np.float32)
    grey = TiledUpscaler(random_up, tile=16).get(image).get()
    np.testing.assert_allclose(grey.reshape(42, 68), luma, atol=1e-5, rtol=0)


def test_sixteen_bit_input_is_scaled_like_float(random_up):
    host, image = image_of((30, 41, 3), np.uint16, seed=10)
    as_float = cupy.asarray(host.astype(np.float32) / 65535)
    tiler = TiledUpscaler(random_up, tile=16)
    np.testing.assert_allclose(tiler.get(image).get(), tiler.get(as_float).get(), atol=1e-6, rtol=0)


# ---------------------------------------------------------------------------
# Out of memory


@pytest.mark.parametrize("error", [
    lambda: torch.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB"),
    lambda: RuntimeError("[enforce fail at alloc_cpu.cpp:117] . DefaultCPUAllocator: "
                         "can't allocate memory: you tried to allocate 123456789 bytes."),
    MemoryError,
], ids=["cuda", "cpu-allocator", "MemoryError"])
def test_out_of_memory_halves_the_tile_and_keeps_finished_tiles(nearest_up, error):
    # windows: 68, 72, 72, 12 px wide; the second one fails
    recorder = Recorder(nearest_up.model.model, fail_above=70, error=error)
    up = with_descriptor(TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu"), recorder)
    host, image = image_of((32, 200, 3), seed=11)
    progress = []
    out = TiledUpscaler(up, tile=64, context=4, progress=lambda *a: progress.append(a)).get(image)
    assert np.array_equal(out.get(), nearest_expected(host, 2))
    widths = [s[-1] for s in recorder.shapes]
    # one tile at 64, the failed one, then the rest of the image at 32 (5 tiles)
    assert widths == [68, 72, 40, 40, 40, 40, 12]
    assert progress == [(0, 4), (1, 4), (2, 6), (3, 6), (4, 6), (5, 6), (6, 6)]


def test_after_out_of_memory_the_result_equals_a_run_at_the_smaller_tile(random_up):
    recorder = Recorder(random_up.model.model, fail_above=70)
    up = with_descriptor(random_up, recorder)
    _, image = image_of((40, 200, 3), seed=12)
    split = TiledUpscaler(up, tile=64, context=6).get(image).get()
    recorder.fail_above = None
    smaller = TiledUpscaler(up, tile=32, context=6).get(image).get()
    # the first tile ran at 64 px: equal up to rounding; the rest bit for bit
    np.testing.assert_allclose(split, smaller, atol=1e-5, rtol=0)
    assert np.array_equal(split[:, 128:], smaller[:, 128:])


def test_out_of_memory_of_the_whole_image_falls_back_to_tiles(random_up):
    # the budget lets the whole image run (which then runs out of memory)
    recorder = Recorder(random_up.model.model, fail_above=140)
    up = with_descriptor(random_up, recorder)
    _, image = image_of((150, 200, 3), seed=13)
    out = TiledUpscaler(up, memory_budget=10**12).get(image).get()
    assert max(recorder.shapes[1][-2:]) == 200  # the whole image was tried first
    assert len(recorder.shapes) > 3
    recorder.fail_above = None
    np.testing.assert_allclose(out, spandrel_whole(up, image), atol=1e-5, rtol=0)


def test_out_of_memory_below_the_floor_is_a_clear_error(random_up):
    recorder = Recorder(random_up.model.model, fail_above=0)
    up = with_descriptor(random_up, recorder)
    _, image = image_of((40, 40, 3), seed=14)
    with pytest.raises(MemoryError, match="out of memory upscaling .* tiles below 16 px") as info:
        TiledUpscaler(up, tile=32, context=2).get(image)
    assert isinstance(info.value.__cause__, torch.OutOfMemoryError)


@pytest.mark.parametrize("tiling,tile", [(ModelTiling.SUPPORTED, 0), (ModelTiling.INTERNAL, "auto")])
def test_out_of_memory_is_not_retried_when_tiling_is_off(random_up, tiling, tile):
    recorder = Recorder(random_up.model.model, fail_above=10)
    up = with_descriptor(random_up, recorder, tiling=tiling)
    _, image = image_of((40, 40, 3), seed=15)
    with pytest.raises(torch.OutOfMemoryError):
        TiledUpscaler(up, tile=tile).get(image)
    assert len(recorder.shapes) == 1


def test_other_errors_are_not_retried(random_up):
    recorder = Recorder(random_up.model.model, fail_above=10, error=lambda: ValueError("broken"))
    up = with_descriptor(random_up, recorder)
    _, image = image_of((40, 40, 3), seed=16)
    with pytest.raises(ValueError, match="broken"):
        TiledUpscaler(up, tile=16, context=2).get(image)
    assert len(recorder.shapes) == 1


# ---------------------------------------------------------------------------
# Progress and lists


def test_progress_shows_the_total_first_then_each_tile(nearest_up):
    _, image = image_of((33, 50, 3), seed=17)
    seen = []
    TiledUpscaler(nearest_up, tile=16, progress=lambda *a: seen.append(a)).get(image)
    assert seen == [(i, 12) for i in range(0, 13)]
    seen.clear()
    TiledUpscaler(nearest_up, tile=0, progress=lambda *a: seen.append(a)).get(image)
    assert seen == [(0, 1), (1, 1)]


def test_list_gives_a_new_list(nearest_up):
    images = [image_of((8 + i, 9, 3), seed=i)[1] for i in range(3)]
    tiler = TiledUpscaler(nearest_up, tile=8)
    out = tiler.get(images)
    assert type(out) is list and len(out) == 3 and out is not images
    assert [o.shape for o in out] == [(16 + 2 * i, 18, 3) for i in range(3)]
    assert tiler.get([]) == []


# ---------------------------------------------------------------------------
# Precision


@pytest.mark.parametrize("precision,dtype", [
    ("auto", torch.float32), ("fp32", torch.float32),
    ("fp16", torch.float16), ("bf16", torch.bfloat16),
])
def test_precision_sets_the_network_dtype(random_up, precision, dtype):
    recorder = Recorder(random_up.model.model)
    up = with_descriptor(random_up, recorder)
    _, image = image_of((20, 30, 3), seed=18)
    out = TiledUpscaler(up, tile=16, precision=precision).get(image).get()
    assert set(recorder.dtypes) == {dtype}
    np.testing.assert_allclose(out, spandrel_whole(up, image), atol=0.02)
    # the upscaler's own network stays float32
    assert next(up.model.model.parameters()).dtype == torch.float32


@pytest.mark.parametrize("flags,precision", [
    (dict(supports_half=False), "fp16"),
    (dict(supports_bfloat16=False), "bf16"),
])
def test_unsupported_precision_is_refused(random_up, flags, precision):
    up = with_descriptor(random_up, **flags)
    with pytest.raises(ValueError, match=f"does not support {precision}"):
        TiledUpscaler(up, precision=precision)


@pytest.mark.parametrize("half,bf16,device_bf16,expected", [
    (True, True, True, torch.float16),
    (False, True, True, torch.bfloat16),
    (False, True, False, torch.float32),
    (False, False, True, torch.float32),
])
def test_auto_precision_on_cuda(monkeypatch, random_up, half, bf16, device_bf16, expected):
    up = with_descriptor(random_up, supports_half=half, supports_bfloat16=bf16)
    monkeypatch.setattr(torch.cuda, "is_bf16_supported", lambda *a, **k: device_bf16)
    cuda = torch.device("cuda", 0)
    assert choose("auto", up.model, cuda) is expected
    assert choose("auto", up.model, torch.device("cpu")) is torch.float32
    if bf16 and not device_bf16:
        with pytest.raises(ValueError, match="does not support bf16"):
            choose("bf16", up.model, cuda)


class NanInHalf(torch.nn.Module):
    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, x):
        y = self.inner(x)
        return y * torch.inf if x.dtype == torch.float16 else y


def test_non_finite_reduced_precision_tiles_are_redone_in_fp32(random_up):
    up = with_descriptor(random_up, NanInHalf(random_up.model.model))
    _, image = image_of((20, 30, 3), seed=19)
    with pytest.warns(RuntimeWarning, match="6 tile.* redone in float32"):
        out = TiledUpscaler(up, tile=10, context=6, precision="fp16").get(image).get()
    np.testing.assert_allclose(out, spandrel_whole(up, image), atol=1e-5, rtol=0)


class NanInHalfOutOfMemoryInFloat(NanInHalf):
    """NaN in half precision; float32 windows wider than ``limit`` run out of memory."""

    def __init__(self, inner, limit):
        super().__init__(inner)
        self.limit = limit
        self.float_widths = []

    def forward(self, x):
        if x.dtype == torch.float32:
            if x.shape[-1] > self.limit:
                raise torch.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB")
            self.float_widths.append(x.shape[-1])
        return super().forward(x)


def test_float32_redos_are_split_on_out_of_memory_like_any_tile(random_up):
    # fp16 tiles of 32 px (windows up to 48 px) all give NaN; their float32 redos
    # run out of memory beyond 32 px and go on in 16 px tiles (windows of 32).
    _, image = image_of((64, 64, 3), seed=23)
    expected = spandrel_whole(random_up, image)
    network = NanInHalfOutOfMemoryInFloat(random_up.model.model, limit=32)
    up = with_descriptor(random_up, network)
    steps = []
    tiler = TiledUpscaler(up, tile=32, context=8, precision="fp16",
                          progress=lambda done, total: steps.append((done, total)))
    with pytest.warns(RuntimeWarning, match="4 tile.* redone in float32"):
        out = tiler.get(image).get()
    np.testing.assert_allclose(out, expected, atol=1e-5, rtol=0)
    assert network.float_widths and max(network.float_widths) <= 32
    assert steps[-1][0] == steps[-1][1] == 4 + 16  # 4 fp16 tiles, then 16 float32 pieces


def test_float32_redos_of_budgeted_tiles_are_sized_for_float32(random_up, monkeypatch):
    from spandrel import ModelTiling

    from lumera.upscale.tiled.probe import Probe

    _, image = image_of((256, 256, 3), seed=29)
    expected = spandrel_whole(random_up, image)
    network = NanInHalfOutOfMemoryInFloat(random_up.model.model, limit=10**6)
    up = with_descriptor(random_up, network, tiling=ModelTiling.DISCOURAGED)
    # 100 bytes per pixel measured in fp16, a budget of 2.1 MB: 128 px tiles
    # (144 px windows with the context); float32's 200 bytes per pixel fit
    # only 64 px tiles (80 px windows).
    monkeypatch.setattr(TiledUpscaler, "_probe", lambda self, d, device: Probe(4, 100.0))
    tiler = TiledUpscaler(up, tile="auto", context=8, precision="fp16", memory_budget=2_100_000)
    with pytest.warns(RuntimeWarning, match="4 tile.* redone in float32"):
        out = tiler.get(image).get()
    np.testing.assert_allclose(out, expected, atol=1e-5, rtol=0)
    assert max(network.float_widths) == 80 and len(network.float_widths) == 16


# ---------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize("options,error", [
    (dict(tile=-1), ValueError), (dict(tile=True), ValueError), (dict(tile="big"), ValueError),
    (dict(context=2.5), ValueError), (dict(precision="fp8"), ValueError),
    (dict(memory_budget=0), ValueError), (dict(progress=5), TypeError),
])
def test_bad_options_are_refused(nearest_up, options, error):
    with pytest.raises(error):
        TiledUpscaler(nearest_up, **options)


@pytest.mark.parametrize("image,error,match", [
    (np.zeros((4, 4, 3), np.uint8), TypeError, "CuPy array"),
    (cupy.zeros((4, 4, 2), cupy.uint8), ValueError, "C 1, 3 or 4"),
    (cupy.zeros((4, 4, 3), cupy.int32), ValueError, "element type"),
    (cupy.zeros((0, 4, 3), cupy.uint8), ValueError, "empty"),
    (cupy.zeros((4,), cupy.uint8), ValueError, "H x W x C"),
])
def test_bad_images_are_refused(nearest_up, image, error, match):
    with pytest.raises(error, match=match):
        TiledUpscaler(nearest_up).get(image)


class FlattensFeatures(torch.nn.Module):
    """A network that views its features as rows, as GFPGAN's does: it refuses the
    channels-last layout the tiles are given."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.layouts = []

    def forward(self, x):
        self.layouts.append(x.is_contiguous())
        x.view(x.shape[0], -1)  # raises for a channels-last tensor
        return self.inner(x)


def test_a_network_that_refuses_channels_last_runs_channels_first(nearest_up):
    flat = FlattensFeatures(nearest_up.model.model)
    up = with_descriptor(TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu"), flat)
    host, image = image_of((40, 72, 3), seed=21)
    out = TiledUpscaler(up, tile=32, context=4).get(image)
    assert np.array_equal(out.get(), nearest_expected(host, 2))
    # the first window was tried channels-last, then again channels-first, as all later ones
    assert flat.layouts[:2] == [False, True] and all(flat.layouts[1:])


def test_tiles_are_given_channels_last(random_up):
    seen = []
    recorder = Recorder(random_up.model.model)
    up = with_descriptor(random_up, recorder)
    hook = recorder.register_forward_pre_hook(
        lambda module, args: seen.append(args[0].is_contiguous(memory_format=torch.channels_last)
                                         and not args[0].is_contiguous()))
    try:
        _, image = image_of((40, 72, 3), seed=22)
        TiledUpscaler(up, tile=32, context=4).get(image)
    finally:
        hook.remove()
    assert seen and all(seen)


@pytest.mark.parametrize("shape,precision", [
    ((40, 72, 3), "fp32"), ((40, 72), "fp32"), ((40, 72, 4), "fp32"), ((40, 72, 3), "bf16"),
])
def test_host_outputs_are_copied_in_place_as_post_process_would(random_up, monkeypatch, shape,
                                                                precision):
    # On the CPU the tiler copies each window's planes into the output itself;
    # the result must be what the upscaler's post_process makes of them, seams
    # and channel order included.
    from lumera.upscale.tiled import upscaler as tiled_module

    _, image = image_of(shape, seed=23)
    taken = []
    real = tiled_module._store_planes
    monkeypatch.setattr(tiled_module, "_store_planes",
                        lambda *args: taken.append(real(*args)) or taken[-1])
    direct = TiledUpscaler(random_up, tile=32, context=4, precision=precision).get(image).get()
    assert len(taken) == 6 and all(taken)
    monkeypatch.setattr(tiled_module, "_plain_post", lambda up: False)
    through = TiledUpscaler(random_up, tile=32, context=4, precision=precision).get(image).get()
    assert direct.shape == through.shape == (80, 144, *shape[2:])
    np.testing.assert_array_equal(direct, through)
