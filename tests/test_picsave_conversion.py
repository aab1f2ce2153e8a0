"""picsave's host-side conversion: the same samples as the plain formula, in bounded memory."""

import tracemalloc

import numpy as np
import pytest

from lumera.io import picsave as ps

pytestmark = pytest.mark.python_only

RNG = np.random.default_rng(11)


def samples(dtype, shape):
    if np.issubdtype(dtype, np.integer):
        return RNG.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)
    image = RNG.uniform(-0.25, 1.25, shape).astype(dtype)
    image.reshape(-1)[:4] = [np.nan, np.inf, -np.inf, 0.5 / 255]
    return image


def plain(host, depth):
    """The conversion written as one expression over the whole image."""
    if host.dtype.kind == "u":
        unit = host.astype(np.float64) / np.iinfo(host.dtype).max
    else:
        unit = host.astype(np.float32) if host.dtype == np.float16 and depth == 16 else host
    if depth == 32:
        return unit.astype(np.float32)
    dtype = np.uint8 if depth == 8 else np.uint16
    if host.dtype == dtype:
        return host
    unit = np.nan_to_num(unit, nan=0.0, posinf=1.0, neginf=0.0)
    return np.rint(np.clip(unit, 0.0, 1.0) * np.iinfo(dtype).max).astype(dtype)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float16, np.float32, np.float64])
@pytest.mark.parametrize("depth", [8, 16, 32])
@pytest.mark.parametrize("shape", [(13, 7), (13, 7, 3), (13, 7, 4)])
def test_blockwise_conversion_equals_the_plain_formula(monkeypatch, dtype, depth, shape):
    monkeypatch.setattr(ps, "_BLOCK", 20)  # several blocks, the last one short
    host = samples(dtype, shape)
    kept = host.copy()
    got = ps._quantise(host, depth)
    assert got.dtype == plain(host, depth).dtype
    np.testing.assert_array_equal(got, plain(host, depth))
    np.testing.assert_array_equal(host, kept)  # the input is never changed


def test_half_floats_reach_the_top_of_16_bits():
    half = np.array([[0.0, 0.25, 0.5, 1.0, 2.0]], np.float16)
    assert ps._quantise(half, 16).tolist() == [[0, 16384, 32768, 65535, 65535]]


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_channel_order_never_touches_the_callers_array(monkeypatch, dtype):
    monkeypatch.setattr(ps, "_BLOCK", 30)
    host = samples(dtype, (9, 8, 4))
    kept = host.copy()
    depth = 16 if dtype == np.uint16 else 8
    got = ps._opencv_pixels(host, True, depth)
    np.testing.assert_array_equal(got, plain(host, depth)[:, :, [2, 1, 0, 3]])
    np.testing.assert_array_equal(host, kept)
    assert got.flags.c_contiguous


@pytest.mark.parametrize("dtype,depth", [(np.float32, 8), (np.float32, 16), (np.uint16, 8),
                                         (np.float64, 16), (np.uint8, 16)])
def test_at_most_one_output_buffer_beyond_the_input(dtype, depth):
    host = samples(dtype, (600, 500, 3))
    out_bytes = host.size * (1 if depth == 8 else 2)
    tracemalloc.start()
    try:
        pixels = ps._opencv_pixels(host, True, depth)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The output plus a scratch of a few blocks (float64 at most).
    assert peak <= out_bytes + 4 * ps._BLOCK * 8, (peak, out_bytes)
    assert pixels.nbytes == out_bytes


def test_exr_planes_from_integers_in_bounded_memory():
    host = samples(np.uint16, (400, 300, 3))
    tracemalloc.start()
    try:
        planes = ps._exr_planes(host, False, np.float16)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak <= host.size * 2 + 4 * ps._BLOCK * 8
    np.testing.assert_array_equal(planes["R"], (host[:, :, 2] / 65535).astype(np.float16))
