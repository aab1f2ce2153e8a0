"""Tests of the pure-Python helpers: colour order, float conversion, DLPack, resize.

They run on the NumPy-backed CuPy stand-in with the real (CPU) PyTorch.
"""

import sys
from pathlib import Path

_STANDINS = str(Path(__file__).resolve().parents[1] / "standins")
if _STANDINS not in sys.path:
    sys.path.insert(0, _STANDINS)

import cupy as cp  # noqa: E402  (the stand-in, from the path set above)
import cv2  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402

from lumera.color.bgr import bgr_to_rgb, rgb_to_bgr  # noqa: E402
from lumera.transform.resize import (  # noqa: E402
    INTER_AREA,
    INTER_AUTO,
    INTER_CUBIC,
    INTER_LINEAR,
    INTER_NEAREST,
    resize,
)
from lumera.utils.dlpack import channels_last, to_cupy, to_tensor  # noqa: E402
from lumera.utils.dtypes import to_float32  # noqa: E402
from device_tensors import on_device  # noqa: E402

pytestmark = pytest.mark.python_only

IMAGE_DTYPES = [np.uint8, np.uint16, np.float16, np.float32]
CPU = torch.device("cpu")


def random_image(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return rng.random(shape).astype(dtype)
    if dtype.kind == "b":
        return rng.random(shape) < 0.5
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)


def swapped_reference(a):
    """Channel list written out by hand: colour channels reversed, the rest kept."""
    channels = [a[..., 2], a[..., 1], a[..., 0]] + [a[..., c] for c in range(3, a.shape[-1])]
    return np.stack(channels, axis=-1)


# --- colour order ----------------------------------------------------------


@pytest.mark.parametrize("dtype", IMAGE_DTYPES)
@pytest.mark.parametrize("channels", [3, 4, 5])
@pytest.mark.parametrize("view", ["whole", "strided"])
def test_bgr_swap_reorders_and_round_trips(dtype, channels, view):
    host = random_image((6, 8, channels), dtype)
    image = cp.asarray(host)
    if view == "strided":
        image, host = image[1::2, ::-3], host[1::2, ::-3]

    rgb = bgr_to_rgb(image)
    bgr = rgb_to_bgr(image)

    assert rgb.dtype == image.dtype and rgb.shape == image.shape
    np.testing.assert_array_equal(rgb.get(), swapped_reference(host))
    np.testing.assert_array_equal(bgr.get(), swapped_reference(host))
    np.testing.assert_array_equal(rgb_to_bgr(rgb).get(), host)
    np.testing.assert_array_equal(bgr_to_rgb(bgr).get(), host)


@pytest.mark.parametrize("func", [bgr_to_rgb, rgb_to_bgr])
def test_three_channel_swap_is_a_view(func):
    image = cp.asarray(random_image((4, 5, 3), np.uint8))
    swapped = func(image)
    assert cp.shares_memory(swapped, image)
    swapped[0, 0, 0] = 7  # writes the last channel of the source pixel
    assert int(image[0, 0, 2]) == 7


@pytest.mark.parametrize("func", [bgr_to_rgb, rgb_to_bgr])
@pytest.mark.parametrize("shape", [(4, 5), (4, 5, 1), (4, 5, 2), (7,)])
def test_images_without_colour_order_are_returned_unchanged(func, shape):
    image = cp.asarray(random_image(shape, np.uint8))
    assert func(image) is image


# --- float conversion -------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int8, np.int16, np.int32, np.uint32])
def test_to_float32_scales_integers_by_type_maximum(dtype):
    info = np.iinfo(dtype)
    host = np.array([[info.min, 0, 1, info.max // 3, info.max]], dtype=dtype)
    result = to_float32(cp.asarray(host))
    assert result.dtype == np.float32
    expected = host.astype(np.float64) / info.max
    np.testing.assert_allclose(result.get(), expected, rtol=1e-6, atol=0)
    assert float(result[0, -1]) == 1.0


def test_to_float32_returns_float32_input_itself():
    image = cp.asarray(random_image((3, 4, 3), np.float32))
    assert to_float32(image) is image


@pytest.mark.parametrize("dtype", [np.float16, np.float64])
def test_to_float32_casts_other_floats_without_scaling(dtype):
    host = np.array([[-2.5, 0.0, 0.25, 3.0, 300.0]], dtype=dtype)
    result = to_float32(cp.asarray(host))
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result.get(), host.astype(np.float32))


def test_to_float32_bool_and_strided_views():
    flags = cp.asarray(np.array([[True, False, True]]))
    np.testing.assert_array_equal(to_float32(flags).get(), [[1.0, 0.0, 1.0]])
    host = random_image((6, 6, 3), np.uint8)
    result = to_float32(cp.asarray(host)[::2, ::-1])
    np.testing.assert_allclose(result.get(), host[::2, ::-1] / 255.0, rtol=1e-6)


def test_to_float32_leaves_input_untouched_and_refuses_complex():
    host = random_image((3, 3, 3), np.uint16)
    image = cp.asarray(host)
    to_float32(image)
    np.testing.assert_array_equal(image.get(), host)
    with pytest.raises(TypeError, match="complex64"):
        to_float32(cp.asarray(np.zeros((2, 2), np.complex64)))


# --- DLPack exchange --------------------------------------------------------


@pytest.mark.parametrize("shape", [(4, 5, 3), (4, 5, 1), (4, 5)])
def test_to_tensor_layout_and_values(shape):
    host = random_image(shape, np.float32)
    tensor = to_tensor(cp.asarray(host), device=CPU)
    channels = shape[2] if len(shape) == 3 else 1
    assert tuple(tensor.shape) == (1, channels, 4, 5)
    assert tensor.dtype == torch.float32 and tensor.device == CPU
    expected = host.reshape(4, 5, channels).transpose(2, 0, 1)[None]
    np.testing.assert_array_equal(tensor.numpy(), expected)


@pytest.mark.parametrize("select", [np.s_[...], np.s_[1:, ::2], np.s_[:, :, 1:]])
def test_to_tensor_shares_memory_with_positive_strides(select):
    image = cp.asarray(random_image((6, 8, 4), np.float32))[select]
    tensor = to_tensor(image, device=CPU)
    assert tensor.data_ptr() == image.data.ptr
    tensor[0, 0, 0, 0] = 42.0
    assert float(image[0, 0, 0]) == 42.0


@pytest.mark.parametrize("select", [np.s_[..., ::-1], np.s_[::-1], np.s_[:, ::-2]])
def test_to_tensor_copies_negative_strides(select):
    host = random_image((6, 8, 3), np.float32)
    image = cp.asarray(host)
    tensor = to_tensor(image[select], device=CPU)
    np.testing.assert_array_equal(tensor[0].permute(1, 2, 0).numpy(), host[select])
    tensor.fill_(-1.0)
    np.testing.assert_array_equal(image.get(), host)


def test_to_tensor_moves_only_to_another_device():
    image = cp.asarray(random_image((2, 3, 3), np.float32))
    assert to_tensor(image).data_ptr() == image.data.ptr
    assert to_tensor(image, device=CPU).data_ptr() == image.data.ptr
    moved = to_tensor(image, device=torch.device("meta"))
    assert moved.device.type == "meta" and tuple(moved.shape) == (1, 3, 2, 3)


@pytest.mark.parametrize("batched", [True, False])
@pytest.mark.parametrize("on_gpu", [True, False], ids=["device", "host"])
def test_to_cupy_layout_values_and_zero_copy(batched, on_gpu):
    tensor = torch.arange(2 * 3 * 4, dtype=torch.float32).reshape(2, 3, 4)
    source = tensor[None] if batched else tensor
    image = to_cupy(on_device(source) if on_gpu else source)
    assert image.shape == (3, 4, 2)
    np.testing.assert_array_equal(image.get(), tensor.numpy().transpose(1, 2, 0))
    # A device tensor is viewed; CuPy cannot import host memory, so that is copied.
    assert (image.data.ptr == tensor.data_ptr()) is on_gpu


def test_to_cupy_detaches_tensors_that_require_grad():
    weight = torch.ones(1, requires_grad=True)
    output = torch.arange(12, dtype=torch.float32).reshape(1, 3, 2, 2) * weight
    assert output.requires_grad
    image = to_cupy(output)
    np.testing.assert_array_equal(image.get(), output.detach()[0].permute(1, 2, 0).numpy())


@pytest.mark.parametrize("dtype", IMAGE_DTYPES)
def test_tensor_round_trip_is_exact(dtype):
    host = random_image((5, 7, 3), dtype)
    back = to_cupy(to_tensor(cp.asarray(host), device=CPU))
    assert back.dtype == host.dtype
    np.testing.assert_array_equal(back.get(), host)


@pytest.mark.parametrize("shape", [(1, 2, 3, 4, 5), (2, 3, 4, 4), (4, 4)])
def test_to_cupy_refuses_other_layouts(shape):
    with pytest.raises(ValueError, match="to_cupy"):
        to_cupy(torch.zeros(shape))


def test_to_tensor_refuses_other_layouts():
    with pytest.raises(ValueError, match="to_tensor"):
        to_tensor(cp.asarray(np.zeros((2, 2, 2, 2), np.float32)))


def _networks():
    from spandrel.architectures.Compact import Compact
    from spandrel.architectures.ESRGAN import ESRGAN
    from spandrel.architectures.SPAN import SPAN

    return {
        "Compact": lambda: Compact(num_feat=8, num_conv=3, upscale=2),
        "ESRGAN": lambda: ESRGAN(in_nc=3, out_nc=3, num_filters=8, num_blocks=1, scale=2),
        "SPAN": lambda: SPAN(num_in_ch=3, num_out_ch=3, feature_channels=8, upscale=2),
    }


@pytest.mark.parametrize("shape", [(9, 13, 3), (9, 13, 1), (9, 13)])
def test_to_tensor_is_channels_last_with_a_batch_stride(shape):
    channels = shape[2] if len(shape) == 3 else 1
    image = cp.asarray(random_image(shape, np.float32))
    # by default the layout every network takes (batch stride C)
    assert to_tensor(image, device=CPU).stride() == (channels, 1, 13 * channels, channels)
    with channels_last():
        tensor = to_tensor(image, device=CPU)
    assert to_tensor(image, device=CPU).stride()[0] == channels  # only inside the block
    assert tensor.stride() == (9 * 13 * channels, 1, 13 * channels, channels)
    if channels > 1:  # a single channel is both layouts at once
        assert tensor.is_contiguous(memory_format=torch.channels_last)
        assert not tensor.is_contiguous()


@pytest.mark.parametrize("arch", ["Compact", "ESRGAN", "SPAN"])
def test_every_convolution_runs_channels_last_with_the_same_results(arch):
    from spandrel import ModelLoader

    torch.manual_seed(1)
    descriptor = ModelLoader().load_from_state_dict(_networks()[arch]().state_dict())
    descriptor.model.eval()
    host = random_image((21, 27, 3), np.float32)
    # Random weights send outputs far beyond [0, 1]; damp the last convolution so
    # that they land around it, as a trained model's do, and 8 bits say something.
    last = [m for m in descriptor.model.modules() if isinstance(m, torch.nn.Conv2d)][-1]
    with torch.no_grad():
        last.weight /= 8 * float(last.weight.abs().sum(dim=(1, 2, 3)).max())
        last.bias.zero_()
        last.bias += 0.5 - float(descriptor.model(to_tensor(cp.asarray(host), device=CPU)).mean())
    del last
    layouts = []

    def note(module, inputs, output):
        layouts.append((type(module).__name__, output.is_contiguous(memory_format=torch.channels_last)))

    hooks = [m.register_forward_hook(note) for m in descriptor.model.modules()
             if isinstance(m, torch.nn.Conv2d)]
    try:
        with torch.inference_mode(), channels_last():
            output = descriptor(to_tensor(bgr_to_rgb(cp.asarray(host)), device=CPU))
    finally:
        for hook in hooks:
            hook.remove()
    assert layouts and all(last for _, last in layouts), layouts
    # The layout this conversion used to give: batch stride C, channels-first kernels.
    planar = torch.from_numpy(np.ascontiguousarray(host[..., ::-1])).permute(2, 0, 1).unsqueeze(0)
    with torch.inference_mode():
        reference = descriptor(planar)
        with channels_last():
            last = to_tensor(bgr_to_rgb(cp.asarray(host)), device=CPU)
        raw, raw_reference = (descriptor.model(t) for t in (last, planar))
    np.testing.assert_allclose(raw.numpy(), raw_reference.numpy(), rtol=1e-6,
                               atol=1e-6 * float(raw_reference.abs().max()))
    assert 0.05 < float(reference.mean()) < 0.95  # not clamped flat
    eight_bit = [np.rint(t.numpy() * 255).astype(np.uint8) for t in (output, reference)]
    np.testing.assert_array_equal(*eight_bit)


def test_conversion_feeds_a_spandrel_model():
    from spandrel import ModelLoader
    from spandrel.architectures.Compact import Compact

    torch.manual_seed(0)
    state = Compact(num_feat=4, num_conv=1, upscale=2).state_dict()
    descriptor = ModelLoader().load_from_state_dict(state)
    network = descriptor.model.eval()
    host = random_image((6, 7, 3), np.float32)

    with torch.no_grad():
        output = to_cupy(network(to_tensor(bgr_to_rgb(cp.asarray(host)), device=CPU)))
        reference = network(torch.from_numpy(np.ascontiguousarray(host[..., ::-1].transpose(2, 0, 1)[None])))

    assert output.shape == (12, 14, 3)
    np.testing.assert_allclose(output.get(), reference[0].permute(1, 2, 0).numpy(), rtol=1e-5, atol=1e-6)


# --- resize -------------------------------------------------------------------


@pytest.mark.parametrize("dtype", IMAGE_DTYPES + [np.int16, np.int32, np.bool_])
@pytest.mark.parametrize("mode", [INTER_NEAREST, INTER_LINEAR, INTER_CUBIC, INTER_AREA, INTER_AUTO])
@pytest.mark.parametrize("shape", [(9, 12, 3), (9, 12)])
@pytest.mark.parametrize("size", [(5, 4), (20, 17), (6, 15)])
def test_resize_shape_and_dtype(dtype, mode, shape, size):
    image = cp.asarray(random_image(shape, dtype))
    result = resize(image, size, interpolation=mode)
    assert result.shape == (size[1], size[0]) + shape[2:]
    assert result.dtype == image.dtype
    assert result.flags.c_contiguous


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
@pytest.mark.parametrize("size", [(5, 3), (13, 22), (12, 9)])
def test_resize_nearest_matches_index_rule(dtype, size):
    host = random_image((9, 12, 3), dtype)
    width, height = size
    rows = np.arange(height) * host.shape[0] // height
    cols = np.arange(width) * host.shape[1] // width
    result = resize(cp.asarray(host), size, interpolation=INTER_NEAREST)
    np.testing.assert_array_equal(result.get(), host[rows][:, cols])


@pytest.mark.parametrize(
    ("mode", "cv_mode", "shape", "size"),
    [
        (INTER_LINEAR, cv2.INTER_LINEAR, (8, 9, 3), (20, 15)),
        (INTER_CUBIC, cv2.INTER_CUBIC, (8, 9, 3), (20, 15)),
        (INTER_CUBIC, cv2.INTER_CUBIC, (8, 9, 3), (27, 14)),
        (INTER_NEAREST, cv2.INTER_NEAREST, (8, 9, 3), (5, 17)),
        (INTER_AREA, cv2.INTER_AREA, (6, 9, 3), (3, 2)),  # whole-number factors
        (INTER_AREA, cv2.INTER_AREA, (12, 8, 3), (2, 4)),
    ],
)
def test_resize_matches_opencv(mode, cv_mode, shape, size):
    host = random_image(shape, np.float32)
    expected = cv2.resize(host, size, interpolation=cv_mode)
    result = resize(cp.asarray(host), size, interpolation=mode)
    np.testing.assert_allclose(result.get(), expected, rtol=0, atol=2e-6)


@pytest.mark.parametrize(("mode", "pil_mode"), [(INTER_LINEAR, Image.BILINEAR), (INTER_CUBIC, Image.BICUBIC)])
def test_resize_shrinking_is_antialiased(mode, pil_mode):
    host = random_image((40, 50), np.float32)
    expected = np.asarray(Image.fromarray(host, mode="F").resize((13, 11), pil_mode))
    result = resize(cp.asarray(host), (13, 11), interpolation=mode)
    np.testing.assert_allclose(result.get(), expected, rtol=0, atol=2e-6)


@pytest.mark.parametrize(
    ("size", "expected_mode"),
    [((6, 4), INTER_AREA), ((12, 4), INTER_AREA), ((12, 9), INTER_AREA),
     ((24, 18), INTER_CUBIC), ((13, 9), INTER_CUBIC), ((6, 20), INTER_CUBIC)],
)
def test_inter_auto_picks_area_to_shrink_and_cubic_to_enlarge(size, expected_mode):
    image = cp.asarray(random_image((9, 12, 3), np.float32))
    auto = resize(image, size).get()
    area = resize(image, size, interpolation=INTER_AREA).get()
    cubic = resize(image, size, interpolation=INTER_CUBIC).get()
    expected, other = (area, cubic) if expected_mode == INTER_AREA else (cubic, area)
    np.testing.assert_array_equal(auto, expected)
    if size != (12, 9):
        assert not np.array_equal(auto, other)
    else:
        np.testing.assert_array_equal(auto, image.get())


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16])
def test_resize_integer_results_are_rounded_and_clipped(dtype):
    info = np.iinfo(dtype)
    host = np.full((6, 6, 3), info.min, dtype=dtype)
    host[:, 3:] = info.max  # a hard edge makes cubic overshoot both ends
    result = resize(cp.asarray(host), (15, 15), interpolation=INTER_CUBIC)
    floating = resize(cp.asarray(host.astype(np.float32)), (15, 15), interpolation=INTER_CUBIC).get()
    assert floating.max() > info.max and floating.min() < info.min
    expected = np.clip(np.rint(floating), info.min, info.max).astype(dtype)
    np.testing.assert_array_equal(result.get(), expected)


def test_resize_float16_is_computed_in_float32():
    host = random_image((7, 9, 3), np.float16)
    result = resize(cp.asarray(host), (15, 10), interpolation=INTER_LINEAR)
    reference = resize(cp.asarray(host.astype(np.float32)), (15, 10), interpolation=INTER_LINEAR)
    np.testing.assert_array_equal(result.get(), reference.get().astype(np.float16))


@pytest.mark.parametrize("select", [np.s_[..., ::-1], np.s_[::-1, 1:], np.s_[::2, ::-1]])
def test_resize_views_like_their_copies(select):
    host = random_image((10, 12, 3), np.uint8)
    image = cp.asarray(host)
    result = resize(image[select], (7, 9))
    expected = resize(cp.asarray(np.ascontiguousarray(host[select])), (7, 9))
    np.testing.assert_array_equal(result.get(), expected.get())
    np.testing.assert_array_equal(image.get(), host)


@pytest.mark.parametrize(
    "size", [(0, 5), (5, -1), (5,), (5, 5, 5), (5.0, 5), (True, 5), "ab", None, 5, (None, 3)]
)
def test_resize_rejects_bad_sizes(size):
    image = cp.asarray(random_image((4, 4, 3), np.uint8))
    with pytest.raises(ValueError, match="size"):
        resize(image, size)


@pytest.mark.parametrize("interpolation", [4, 7, "cubic", None, True, [1], 1.5])
def test_resize_rejects_unknown_interpolation(interpolation):
    image = cp.asarray(random_image((4, 4, 3), np.uint8))
    with pytest.raises(ValueError, match="interpolation"):
        resize(image, (3, 3), interpolation=interpolation)


@pytest.mark.parametrize("shape", [(5,), (2, 3, 4, 3), (0, 4, 3)])
def test_resize_rejects_images_it_cannot_resize(shape):
    with pytest.raises(ValueError, match="resize"):
        resize(cp.asarray(np.zeros(shape, np.uint8)), (3, 3))
