"""picload on real files: OpenCV, OpenEXR and the nvImageCodec stand-in."""

import struct
import zlib

import cupy
import cv2
import Imath
import numpy as np
import OpenEXR
import pytest

import lumera.io.picload as picload_module
from frame_support import ENTRY, SOURCE, last_entry, module_entries
from lumera.io.picload import picload

H, W = 6, 9
RNG = np.random.default_rng(20240611)


def _png_grey_alpha(path, pixels):
    """A grey + alpha PNG (colour type 4), which OpenCV cannot write."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + pixels[y].tobytes() for y in range(pixels.shape[0]))
    head = struct.pack(">IIBBBBB", pixels.shape[1], pixels.shape[0], 8, 4, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows))
                     + chunk(b"IEND", b""))


_PIXEL_TYPES = {np.dtype(np.float16): "HALF", np.dtype(np.float32): "FLOAT", np.dtype(np.uint32): "UINT"}


def write_exr(path, planes, window=None):
    """Write {channel name: H x W array} with each array's pixel type."""
    h, w = next(iter(planes.values())).shape
    x0, y0 = window or (0, 0)
    header = OpenEXR.Header(w, h)
    header["dataWindow"] = Imath.Box2i(Imath.V2i(x0, y0), Imath.V2i(x0 + w - 1, y0 + h - 1))
    header["displayWindow"] = Imath.Box2i(Imath.V2i(0, 0), Imath.V2i(x0 + w - 1, y0 + h - 1))
    header["channels"] = {
        name: Imath.Channel(Imath.PixelType(getattr(Imath.PixelType, _PIXEL_TYPES[a.dtype])))
        for name, a in planes.items()
    }
    out = OpenEXR.OutputFile(str(path), header)
    out.writePixels({name: np.ascontiguousarray(a).tobytes() for name, a in planes.items()})
    out.close()


def rgb_planes(dtype, h=H, w=W):
    if np.dtype(dtype).kind == "u":
        return {c: RNG.integers(0, 1 << 20, (h, w)).astype(dtype) for c in "RGB"}
    return {c: RNG.uniform(-4, 4, (h, w)).astype(dtype) for c in "RGB"}


def bgr_of(planes, dtype):
    return np.dstack([planes[c] for c in "BGR"]).astype(dtype)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """name -> (path, expected blue-green-red result)."""
    d = tmp_path_factory.mktemp("images")
    out = {}

    def put(name, pixels, expected, fmt=".png"):
        ok, data = cv2.imencode(fmt, pixels)
        assert ok
        (d / name).write_bytes(data.tobytes())
        out[name] = (str(d / name), expected)

    bgr8 = RNG.integers(0, 256, (H, W, 3), dtype=np.uint8)
    bgr16 = RNG.integers(0, 65536, (H, W, 3), dtype=np.uint16)
    grey8 = RNG.integers(0, 256, (H, W), dtype=np.uint8)
    grey16 = RNG.integers(0, 65536, (H, W), dtype=np.uint16)
    bgra8 = RNG.integers(0, 256, (H, W, 4), dtype=np.uint8)
    bgra16 = RNG.integers(0, 65536, (H, W, 4), dtype=np.uint16)
    put("bgr8.png", bgr8, bgr8)
    put("bgr16.png", bgr16, bgr16)
    put("grey8.png", grey8, np.dstack([grey8] * 3))
    put("grey16.png", grey16, np.dstack([grey16] * 3))
    put("bgra8.png", bgra8, bgra8[:, :, :3])
    put("bgra16.png", bgra16, bgra16[:, :, :3])
    put("bgr.exr.png", bgr8, bgr8)
    put(".exr", bgr8, bgr8)  # no extension for os.path.splitext
    ga = RNG.integers(0, 256, (H, W, 2), dtype=np.uint8)
    _png_grey_alpha(d / "ga8.png", ga)
    out["ga8.png"] = (str(d / "ga8.png"), np.dstack([ga[:, :, 0]] * 3))
    # JPEG is lossy: the reference is OpenCV's own decoding of the file.
    put("bgr.jpg", bgr8, None, ".jpg")
    out["bgr.jpg"] = (str(d / "bgr.jpg"), cv2.imread(str(d / "bgr.jpg"), cv2.IMREAD_UNCHANGED))
    (d / "damaged.png").write_bytes(b"\x89PNG\r\n\x1a\n this is not an image")
    (d / "damaged.exr").write_bytes(b"v/1\x01 this is not an EXR file")
    (d / "folder.png").mkdir()

    for dtype in (np.float16, np.float32):
        planes = rgb_planes(dtype)
        name = f"rgb_{np.dtype(dtype).name}.exr"
        write_exr(d / name, planes)
        out[name] = (str(d / name), bgr_of(planes, dtype))
    planes = rgb_planes(np.uint32)
    write_exr(d / "rgb_uint.exr", planes)
    out["rgb_uint.exr"] = (str(d / "rgb_uint.exr"), bgr_of(planes, np.float32))
    planes = rgb_planes(np.float16)
    write_exr(d / "rgba.exr", {**planes, "A": np.full((H, W), 7, np.float16)})
    out["rgba.exr"] = (str(d / "rgba.exr"), bgr_of(planes, np.float16))
    for name in ("upper.EXR", "mixed.Exr"):
        write_exr(d / name, planes)
        out[name] = (str(d / name), bgr_of(planes, np.float16))
    # Only R's type counts: G and B are requested in R's pixel type.
    mixed = {"R": planes["R"], "G": planes["G"].astype(np.float32), "B": planes["B"].astype(np.float32)}
    write_exr(d / "r_half.exr", mixed)
    out["r_half.exr"] = (str(d / "r_half.exr"), bgr_of(planes, np.float16))
    mixed = {"R": planes["R"].astype(np.float32), "G": planes["G"], "B": planes["B"]}
    write_exr(d / "r_float.exr", mixed)
    out["r_float.exr"] = (str(d / "r_float.exr"), bgr_of(mixed, np.float32))
    planes = rgb_planes(np.float32, h=50, w=100)
    write_exr(d / "window.exr", planes, window=(10, 20))
    out["window.exr"] = (str(d / "window.exr"), bgr_of(planes, np.float32))
    write_exr(d / "luma.exr", {"Y": np.zeros((H, W), np.float16)})
    write_exr(d / "no_green.exr", {"R": np.zeros((H, W), np.float16), "B": np.zeros((H, W), np.float16)})
    for name in ("luma.exr", "no_green.exr", "damaged.png", "damaged.exr", "folder.png"):
        out.setdefault(name, (str(d / name), None))
    out["missing"] = (str(d / "missing"), None)
    return out


@pytest.fixture
def spies(monkeypatch):
    """Wrap the module's colour functions; record which one ran."""
    calls = []
    for name in ("bgr_to_rgb", "rgb_to_bgr"):
        real = getattr(picload_module, name)

        def spy(image, _real=real, _name=name):
            calls.append(_name)
            return _real(image)

        monkeypatch.setattr(picload_module, name, spy)
    return calls


OPENCV_FILES = ["bgr8.png", "bgr16.png", "grey8.png", "grey16.png", "bgra8.png", "bgra16.png",
                "ga8.png", "bgr.jpg", "bgr.exr.png", ".exr"]
EXR_FILES = ["rgb_float16.exr", "rgb_float32.exr", "rgb_uint.exr", "rgba.exr", "upper.EXR",
             "mixed.Exr", "r_half.exr", "r_float.exr", "window.exr"]


@pytest.mark.parametrize("is_rgb", [False, True])
@pytest.mark.parametrize("is_nvimgcodec", [False, True])
@pytest.mark.parametrize("name", OPENCV_FILES + EXR_FILES)
def test_pixels_shape_dtype_and_order(files, spies, name, is_rgb, is_nvimgcodec):
    path, bgr = files[name]
    result = picload(path, is_rgb, is_nvimgcodec)
    assert type(result) is cupy.ndarray
    host = result.get()
    expected = bgr[:, :, ::-1] if is_rgb else bgr
    if is_nvimgcodec and name not in EXR_FILES and expected.dtype == np.uint16:
        # nvImageCodec's default decode parameters give 8 bits per sample.
        expected = (expected >> 8).astype(np.uint8)
    assert host.dtype == expected.dtype
    assert host.shape == expected.shape and host.shape[2] == 3
    np.testing.assert_array_equal(host, expected)
    # Which colour conversion ran: OpenCV's BGR is swapped only for RGB, the
    # GPU decoder's RGB only for BGR, and EXR channels are ordered directly.
    if name in EXR_FILES:
        assert spies == []
    elif is_nvimgcodec:
        assert spies == ([] if is_rgb else ["rgb_to_bgr"])
    else:
        assert spies == (["bgr_to_rgb"] if is_rgb else [])


def test_exr_data_window_gives_height_by_width(files):
    assert picload(files["window.exr"][0]).shape == (50, 100, 3)


@pytest.mark.parametrize("is_nvimgcodec", [False, True])
@pytest.mark.parametrize("name", ["missing", "missing.exr", "missing.EXR", "missing.png"])
def test_missing_path(files, name, is_nvimgcodec):
    path = files["missing"][0] + name[len("missing"):]
    with pytest.raises(FileNotFoundError) as info:
        picload(path, is_nvimgcodec=is_nvimgcodec)
    assert type(info.value) is FileNotFoundError
    assert info.value.args == ("Image not found at " + path,)
    assert last_entry(info.value) == (ENTRY, SOURCE, 27)


@pytest.mark.parametrize(
    "name, is_nvimgcodec, line, message",
    [("damaged.png", False, 80, None), ("folder.png", False, 80, None),
     ("damaged.png", True, 64, None),
     # nvImageCodec 0.9 cannot make a code stream of a folder: its own error
     # passes through, with the path as a note.
     ("folder.png", True, 62, "Failed to create code stream")],
)
def test_unreadable_file(files, name, is_nvimgcodec, line, message):
    path = files[name][0]
    with pytest.raises(RuntimeError) as info:
        picload(path, is_nvimgcodec=is_nvimgcodec)
    assert type(info.value) is RuntimeError
    if message is None:
        assert info.value.args == ("Failed to read image from " + path,)
        assert getattr(info.value, "__notes__", []) == []
    else:
        assert info.value.args == (message,)
        assert info.value.__notes__ == [f"while reading {path!r} with nvImageCodec"]
    assert module_entries(info.value) == [(ENTRY, line)]


@pytest.mark.parametrize(
    "name, error, args, line",
    [
        ("luma.exr", KeyError, ("R",), 36),
        ("no_green.exr", TypeError, None, 43),
        ("damaged.exr", OSError, None, 33),
    ],
)
def test_exr_failures_propagate(files, name, error, args, line):
    with pytest.raises(error) as info:
        picload(files[name][0], is_nvimgcodec=True)
    if args is not None:
        assert info.value.args == args
    assert module_entries(info.value) == [(ENTRY, line)]


@pytest.mark.parametrize("value", [1, "yes", [0], object(), 2.5])
def test_is_rgb_true_values(files, value):
    path, bgr = files["bgr8.png"]
    np.testing.assert_array_equal(picload(path, value).get(), bgr[:, :, ::-1])


@pytest.mark.parametrize("value", [0, "", None, [], 0.0, False])
def test_is_rgb_false_values(files, value):
    path, bgr = files["bgr8.png"]
    np.testing.assert_array_equal(picload(path, is_rgb=value).get(), bgr)


def test_positional_and_keyword_flags_agree(files):
    path = files["bgr16.png"][0]
    a = picload(path, True, False).get()
    b = picload(is_nvimgcodec=False, input_path=path, is_rgb=True).get()
    np.testing.assert_array_equal(a, b)
    first, second = picload(path), picload(path)
    assert first is not second


def test_exr_ignores_nvimgcodec_flag_truth(files):
    class Untestable:
        def __bool__(self):
            raise AssertionError("is_nvimgcodec must not be tested for .exr files")

    path, bgr = files["rgb_float16.exr"]
    np.testing.assert_array_equal(picload(path, False, Untestable()).get(), bgr)
