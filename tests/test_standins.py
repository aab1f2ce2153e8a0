"""Tests of the CuPy and nvImageCodec stand-ins: the behaviour other tests rely on."""

import sys
import threading
from pathlib import Path

_STANDINS = str(Path(__file__).resolve().parents[1] / "standins")
if _STANDINS not in sys.path:
    sys.path.insert(0, _STANDINS)

import cupy as cp  # noqa: E402  (the stand-in, from the path set above)
import cv2  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402
from nvidia import nvimgcodec  # noqa: E402

import device_tensors  # noqa: E402
from device_tensors import on_device  # noqa: E402

pytestmark = pytest.mark.python_only

INVALID = "cudaErrorInvalidDevice: invalid device ordinal"


@pytest.fixture
def two_devices(monkeypatch):
    monkeypatch.setenv("CUPY_STANDIN_DEVICE_COUNT", "2")
    assert cp.cuda.runtime.getDevice() == 0
    yield
    assert cp.cuda.runtime.getDevice() == 0


def test_stand_ins_are_the_ones_imported():
    assert Path(cp.__file__).is_relative_to(_STANDINS)
    assert Path(nvimgcodec.__file__).is_relative_to(_STANDINS)


# --- devices --------------------------------------------------------------------


def test_device_count_comes_from_the_environment(monkeypatch):
    monkeypatch.delenv("CUPY_STANDIN_DEVICE_COUNT", raising=False)
    assert cp.cuda.runtime.getDeviceCount() == 1
    monkeypatch.setenv("CUPY_STANDIN_DEVICE_COUNT", "3")
    assert cp.cuda.runtime.getDeviceCount() == 3


def test_device_scopes_nest_and_restore(two_devices):
    assert cp.cuda.Device().id == 0
    with cp.cuda.Device(1) as outer:
        assert outer.id == 1
        assert cp.cuda.runtime.getDevice() == 1 and cp.cuda.Device().id == 1
        with cp.cuda.Device(0):
            assert cp.cuda.runtime.getDevice() == 0
            with cp.cuda.Device(0):
                assert cp.cuda.runtime.getDevice() == 0
            assert cp.cuda.runtime.getDevice() == 0
        assert cp.cuda.runtime.getDevice() == 1
    assert cp.cuda.runtime.getDevice() == 0


def test_device_scope_restores_after_an_exception(two_devices):
    with pytest.raises(KeyError):
        with cp.cuda.Device(1):
            raise KeyError("boom")
    assert cp.cuda.runtime.getDevice() == 0


def test_current_device_is_per_thread(two_devices):
    seen = {}
    inside = threading.Event()
    release = threading.Event()

    def worker():
        seen["start"] = cp.cuda.runtime.getDevice()
        with cp.cuda.Device(1):
            seen["inside"] = cp.cuda.runtime.getDevice()
            inside.set()
            release.wait(5)
        seen["after"] = cp.cuda.runtime.getDevice()

    thread = threading.Thread(target=worker)
    thread.start()
    assert inside.wait(5)
    seen["main while worker inside"] = cp.cuda.runtime.getDevice()
    release.set()
    thread.join(5)
    assert seen == {"start": 0, "inside": 1, "main while worker inside": 0, "after": 0}


@pytest.mark.parametrize("ordinal", [2, 7, -1])
def test_entering_an_invalid_ordinal_raises_like_cupy(two_devices, ordinal):
    device = cp.cuda.Device(ordinal)
    with pytest.raises(cp.cuda.runtime.CUDARuntimeError, match=INVALID) as caught:
        with device:
            pytest.fail("the block must not run")
    assert caught.value.status == cp.cuda.runtime.errorInvalidDevice
    assert cp.cuda.runtime.getDevice() == 0
    with pytest.raises(cp.cuda.runtime.CUDARuntimeError, match=INVALID):
        cp.cuda.runtime.setDevice(ordinal)


@pytest.mark.parametrize(("ordinal", "error"), [("one", ValueError), (object(), TypeError), (2**40, OverflowError)])
def test_non_integer_ordinals_are_refused(ordinal, error):
    with pytest.raises(error):
        cp.cuda.Device(ordinal)


def test_arrays_remember_the_device_they_were_made_on(two_devices):
    with cp.cuda.Device(1):
        made = cp.asarray(np.zeros(3))
    assert made.device.id == 1 and made[1:].device.id == 1
    assert cp.zeros(3).device.id == 0


# --- host conversions -------------------------------------------------------------


@pytest.mark.parametrize("convert", [np.asarray, np.array, lambda x: np.ones(3) + x, lambda x: x * np.ones(3)])
def test_implicit_conversion_to_numpy_is_refused(convert):
    with pytest.raises(TypeError, match="Implicit conversion|Unsupported type"):
        convert(cp.arange(3))


def test_explicit_transfers_copy():
    host = np.arange(6, dtype=np.int32).reshape(2, 3)
    device = cp.asarray(host)
    host[0, 0] = 99
    assert int(device[0, 0]) == 0
    fetched = device.get()
    fetched[0, 1] = 99
    assert int(device[0, 1]) == 1
    np.testing.assert_array_equal(cp.asnumpy(device), [[0, 1, 2], [3, 4, 5]])
    assert not hasattr(device, "__cuda_array_interface__")


def test_indexing_gives_views_with_the_expected_strides():
    base = cp.asarray(np.arange(2 * 3 * 4, dtype=np.uint16).reshape(2, 3, 4))
    view = base[:, ::-1, 1:3]
    assert view.shape == (2, 3, 2) and view.strides == (24, -8, 2)
    assert cp.shares_memory(view, base) and not view.flags.c_contiguous
    assert view.data.ptr == base.data.ptr + 2 * 8 + 1 * 2
    view[0, 0, 0] = 500
    assert int(base[0, 2, 1]) == 500
    assert base[0, 0, 0].shape == () and cp.shares_memory(base[1, 2, 3], base)
    assert len(base) == 2 and base.shape[:2] == (2, 3)
    assert base.reshape(6, 4).shape == (6, 4)


def test_dlpack_is_honest_about_host_memory():
    array = cp.asarray(np.arange(6, dtype=np.float32))
    assert array.__dlpack_device__() == (1, 0)
    tensor = torch.from_dlpack(array)
    assert tensor.device.type == "cpu" and tensor.data_ptr() == array.data.ptr
    assert cp.from_dlpack(array).data.ptr == array.data.ptr


@pytest.mark.parametrize("producer", [torch.arange(4.0), np.arange(4.0)], ids=["tensor", "numpy"])
def test_from_dlpack_refuses_host_memory_as_cupy_does(producer):
    with pytest.raises(TypeError, match="CPU arrays cannot be directly imported to CuPy"):
        cp.from_dlpack(producer)


def test_from_dlpack_adopts_cuda_producers_on_the_current_stream():
    source = torch.arange(6.0).reshape(2, 3)
    before = len(device_tensors.streams)
    adopted = cp.from_dlpack(on_device(source))
    mine = cp.cuda.Stream(non_blocking=True)
    with mine:
        cp.from_dlpack(on_device(source))
    assert adopted.data.ptr == source.data_ptr() and adopted.shape == (2, 3)
    np.testing.assert_array_equal(adopted.get(), source.numpy())
    # The legacy default stream is passed as 1, as CuPy does for its null stream.
    assert device_tensors.streams[before:] == [1, mine.ptr]


def test_frombuffer_takes_the_dtype_as_a_string():
    values = np.array([0.5, -2.0, 3.25], dtype=np.float16)
    array = cp.frombuffer(values.tobytes(), dtype="float16")
    assert array.dtype == np.float16 and array.shape == (3,)
    np.testing.assert_array_equal(array.get(), values)


def test_dstack_and_stack_shapes():
    red, green, blue = (cp.asarray(np.full(5, value, np.float32)) for value in (1, 2, 3))
    stacked = cp.dstack([red, green, blue])
    assert stacked.shape == (1, 5, 3)
    np.testing.assert_array_equal(stacked.get()[0, 2], [1, 2, 3])
    grey = cp.asarray(np.arange(6, dtype=np.uint8).reshape(2, 3))
    three = cp.stack([grey, grey, grey], axis=-1)
    assert three.shape == (2, 3, 3)
    np.testing.assert_array_equal(three.get()[..., 1], grey.get())
    with pytest.raises(TypeError):
        cp.stack([np.zeros(3), np.zeros(3)])


def test_ascontiguousarray_copies_only_when_needed():
    array = cp.asarray(np.arange(12, dtype=np.float32).reshape(3, 4))
    assert cp.ascontiguousarray(array) is array
    flipped = cp.ascontiguousarray(array[:, ::-1])
    assert flipped.flags.c_contiguous and not cp.shares_memory(flipped, array)
    np.testing.assert_array_equal(flipped.get(), array.get()[:, ::-1])


# --- nvImageCodec -------------------------------------------------------------------


def _write(path, pixels):
    assert cv2.imwrite(str(path), pixels)
    return str(path)


@pytest.fixture
def old_api():
    """The stand-in with nvImageCodec 0.5's interface (``DecodeSource``)."""
    nvimgcodec.use_api("0.5")
    yield
    nvimgcodec.use_api("0.9")



@pytest.mark.parametrize(
    ("shape", "dtype", "expected_order"),
    [((5, 7, 3), np.uint8, [2, 1, 0]), ((5, 7, 4), np.uint8, [2, 1, 0, 3]),
     ((5, 7, 3), np.uint16, [2, 1, 0]), ((5, 7), np.uint8, None)],
)
def test_nvimgcodec_image_reaches_cupy_in_rgb_order(tmp_path, old_api, shape, dtype, expected_order):
    rng = np.random.default_rng(1)
    bgr = rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)
    path = _write(tmp_path / "picture.png", bgr)

    unchanged = nvimgcodec.DecodeParams(color_spec=nvimgcodec.ColorSpec.UNCHANGED)
    decoded = nvimgcodec.Decoder().read(nvimgcodec.DecodeSource(path), params=unchanged)
    interface = decoded.__cuda_array_interface__
    assert interface["version"] == 3 and interface["strides"] is None
    assert tuple(interface["shape"]) == shape

    image = cp.asarray(decoded)
    assert image.data.ptr == interface["data"][0]
    del decoded  # the array keeps the decoded buffer alive
    expected = bgr if expected_order is None else bgr[..., expected_order]
    assert image.dtype == dtype
    np.testing.assert_array_equal(image.get(), expected)


@pytest.mark.parametrize("content, make, made", [
    ("not an image", "path", True), ("not an image", "bytes", True), ("", "bytes", True),
    ("", "path", False),  # nothing to map
    (None, "path", False),  # a folder
    ("missing", "path", False),
])
def test_nvimgcodec_fails_where_0_9_fails(tmp_path, capfd, content, make, made):
    target = tmp_path / "notes.png"
    if content is None:
        target = tmp_path
    elif content != "missing":
        target.write_text(content)
    source = target.read_bytes() if make == "bytes" else str(target)
    if not made:
        # The file cannot be mapped: the code stream is not made, and the
        # library's logger names the file on fd 2.
        with pytest.raises(RuntimeError) as info:
            nvimgcodec.CodeStream(source)
        assert type(info.value) is RuntimeError
        assert info.value.args == ("Failed to create code stream",)
        assert f"[ERROR] \x1b[0m[nvimgcodec] File mapping failed: {source}" in capfd.readouterr().err
        return
    # Data of no known format: the code stream is made; its image information
    # and its decoding are what fail.
    stream = nvimgcodec.CodeStream(source)
    for step in (lambda: stream.width, lambda: repr(stream),
                 lambda: nvimgcodec.Decoder().read(stream)):
        with pytest.raises(RuntimeError) as info:
            step()
        assert info.value.args == ("Failed to get image info",)
    with pytest.raises(RuntimeError, match="^Failed to get code stream info$"):
        stream.num_images
    assert "[ERROR]" not in capfd.readouterr().err


def test_nvimgcodec_returns_none_for_pixels_it_cannot_decode(tmp_path):
    good = cv2.imencode(".png", np.zeros((16, 16, 3), np.uint8))[1].tobytes()
    (tmp_path / "cut.png").write_bytes(good[:40])  # the header parses, the pixels are gone
    stream = nvimgcodec.CodeStream(str(tmp_path / "cut.png"))
    assert nvimgcodec.Decoder().read(stream) is None


def test_decode_source_takes_a_str_path(tmp_path, old_api):
    with pytest.raises(TypeError):
        nvimgcodec.DecodeSource(tmp_path)


# --- CuPy's device rules ------------------------------------------------------------

PEER = "Peer access is unavailable between these devices."


@pytest.fixture
def peers(two_devices, monkeypatch):
    """Two devices; ``peers(True)`` lets them reach each other's memory."""
    def allow(on):
        monkeypatch.setenv("CUPY_STANDIN_PEER_ACCESS", "1" if on else "0")

    cp.cuda.runtime._reset_peer_access()
    allow(False)
    yield allow
    cp.cuda.runtime._reset_peer_access()


KERNELS = [
    ("add", lambda a: a + 1), ("compare", lambda a: a > 0), ("min", lambda a: a.min()),
    ("astype", lambda a: a.astype(cp.float16)), ("fill", lambda a: a.fill(2)),
    ("assign", lambda a: a.__setitem__(slice(None), 1)),
    ("assign from", lambda a: cp.zeros(a.shape, a.dtype).__setitem__(slice(None), a)),
    ("concatenate", lambda a: cp.concatenate([a, a])), ("clip", lambda a: cp.clip(a, 0, 1)),
    ("nan_to_num", lambda a: cp.nan_to_num(a)), ("rint", lambda a: cp.rint(a)),
    ("contiguous", lambda a: cp.ascontiguousarray(a[:, ::2])),
    ("array index", lambda a: a[cp.asarray([0])]),
]


@pytest.mark.parametrize("name, op", KERNELS, ids=[k[0] for k in KERNELS])
def test_kernels_refuse_operands_of_another_device_as_cupy_does(peers, name, op):
    with cp.cuda.Device(1):
        a = cp.ones((2, 4), cp.float32)
    with pytest.raises(ValueError) as info:
        op(a)
    assert str(info.value) == ("The device where the array resides (1) is different from "
                               f"the current device (0). {PEER}")
    with cp.cuda.Device(1):
        op(a)  # on its own device it runs


def test_peer_access_lets_kernels_read_across_devices_with_cupys_warning(peers):
    with cp.cuda.Device(1):
        a = cp.ones((2, 2), cp.float32)
    assert cp.cuda.runtime.deviceCanAccessPeer(0, 1) == 0
    peers(True)
    assert cp.cuda.runtime.deviceCanAccessPeer(0, 1) == 1
    with pytest.warns(cp._util.PerformanceWarning, match="activated automatically"):
        total = a.sum()
    assert total.device.id == 0 and float(total) == 4  # the result is the current device's
    with pytest.raises(cp.cuda.runtime.CUDARuntimeError, match="AlreadyEnabled"):
        cp.cuda.runtime.deviceEnablePeerAccess(1)


def test_what_needs_no_kernel_works_from_any_device(peers):
    with cp.cuda.Device(1):
        a = cp.arange(6, dtype=cp.float32).reshape(2, 3)
    view = a[:, 1:]
    assert view.device.id == 1 and a.T.device.id == 1
    np.testing.assert_array_equal(a.get(), np.arange(6).reshape(2, 3))
    moved = a.copy()  # CuPy copies between devices onto the current one
    assert moved.device.id == 0
    np.testing.assert_array_equal(moved.get(), a.get())


def test_allocations_are_counted_on_the_current_device(peers):
    standin = sys.modules["cupy._standin"]
    standin.reset()
    with cp.cuda.Device(1):
        cp.empty((4, 4), cp.uint8)
        cp.asarray(np.zeros(8, np.float32))
    cp.zeros(3, cp.uint16)
    assert standin.allocations == {1: [2, 48], 0: [1, 6]}


def test_events_record_only_on_their_own_devices_streams(peers):
    with cp.cuda.Device(1):
        stream = cp.cuda.Stream(non_blocking=True)
    event = cp.cuda.Event()
    with pytest.raises(cp.cuda.runtime.CUDARuntimeError, match="invalid resource handle"):
        event.record(stream)
    with cp.cuda.Device(1):
        cp.cuda.Event().record(stream)
        cp.cuda.Event().record(cp.cuda.Stream.null)  # the null stream is each device's own


@pytest.mark.parametrize("value, ptr", [(None, 0), ("0", 0), ("1", 2)])
def test_the_per_thread_default_stream_follows_cupys_variable(monkeypatch, value, ptr):
    if value is None:
        monkeypatch.delenv("CUPY_CUDA_PER_THREAD_DEFAULT_STREAM", raising=False)
    else:
        monkeypatch.setenv("CUPY_CUDA_PER_THREAD_DEFAULT_STREAM", value)
    assert cp.cuda.get_current_stream().ptr == ptr
    with cp.cuda.Stream() as stream:
        assert cp.cuda.get_current_stream() is stream


@pytest.mark.parametrize("request_size, rounded", [(1, 512), (512, 512), (513, 1024),
                                                   (3 * 2**20 + 1, 4 * 2**20)])
def test_the_pinned_pool_rounds_to_powers_of_two_and_keeps_freed_blocks(request_size, rounded):
    standin = sys.modules["cupy._standin"]
    pool = cp.get_default_pinned_memory_pool()
    pool.free_all_blocks()
    before = standin.pinned_bytes()
    pointer = cp.cuda.alloc_pinned_memory(request_size)
    assert pointer.size() == rounded and len(memoryview(pointer)) == rounded
    assert standin.pinned_bytes() - before == rounded
    del pointer
    assert pool.n_free_blocks() == 1 and standin.pinned_bytes() - before == rounded
    again = cp.cuda.alloc_pinned_memory(rounded)  # the kept block serves it
    assert pool.n_free_blocks() == 0 and standin.pinned_bytes() - before == rounded
    del again
    pool.free_all_blocks()
    assert standin.pinned_bytes() == before
