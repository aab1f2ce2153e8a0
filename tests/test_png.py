"""The banded PNG encoder: files that two decoders read back sample for sample."""

import io
import struct
import zlib

import cv2
import numpy as np
import PIL.Image
import pytest

from lumera.io import png

pytestmark = pytest.mark.python_only

RNG = np.random.default_rng(11)


@pytest.fixture
def small_bands(monkeypatch):
    """Bands of a few rows, so that small images are split many times."""
    monkeypatch.setattr(png, "BAND_BYTES", 700)
    yield
    png.set_threads(None)


def image(dtype, shape):
    top = np.iinfo(dtype).max
    picture = RNG.integers(0, top, shape, dtype=dtype, endpoint=True)
    picture[: shape[0] // 2] //= 64  # flat runs too, where the run-length matches happen
    return picture


def chunks(data):
    """(type, body) of each chunk, checking every CRC."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    found, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(body, zlib.crc32(kind)), kind
        found.append((kind, body))
        at += 12 + length
    return found


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("shape", [(37, 29), (37, 29, 1), (37, 29, 3), (37, 29, 4), (1, 300, 3)])
@pytest.mark.parametrize("is_rgb", [False, True])
def test_files_read_back_and_do_not_depend_on_threads(small_bands, dtype, shape, is_rgb):
    picture = image(dtype, shape)
    files = []
    for count in (1, 3):
        png.set_threads(count)
        files.append(png.encode(picture, is_rgb=is_rgb))
    assert files[0] == files[1]
    data = files[0]
    kinds = [kind for kind, _ in chunks(data)]
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND"
    assert set(kinds[1:-1]) == {b"IDAT"}
    assert len(kinds) > (4 if picture.shape[0] > 1 else 3)  # split in bands, checksum last

    bgr = picture if picture.ndim == 2 or picture.shape[2] == 1 else \
        picture[:, :, [2, 1, 0, 3][: picture.shape[2]]] if is_rgb else picture
    decoded = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    assert decoded.dtype == dtype
    np.testing.assert_array_equal(decoded.reshape(picture.shape), bgr)

    if dtype == np.uint8:  # Pillow: a second decoder, in red-green-blue order
        rgb = PIL.Image.open(io.BytesIO(data))
        rgb.load()
        expected = picture if picture.ndim == 2 or picture.shape[2] == 1 or is_rgb \
            else picture[:, :, [2, 1, 0, 3][: picture.shape[2]]]
        np.testing.assert_array_equal(np.asarray(rgb).reshape(picture.shape), expected)


def test_the_same_samples_and_size_as_opencv():
    picture = image(np.uint8, (400, 700, 3))
    png.set_threads(4)
    try:
        ours = png.encode(picture)
    finally:
        png.set_threads(None)
    ok, theirs = cv2.imencode(".png", picture)
    assert ok
    np.testing.assert_array_equal(cv2.imdecode(np.frombuffer(ours, np.uint8),
                                               cv2.IMREAD_UNCHANGED), picture)
    assert abs(len(ours) - len(theirs)) < 0.01 * len(theirs)
    # One zlib stream over "Sub"-filtered rows, as OpenCV writes.
    stream = zlib.decompress(b"".join(body for kind, body in chunks(ours) if kind == b"IDAT"))
    rows = np.frombuffer(stream, np.uint8).reshape(400, 1 + 700 * 3)
    assert set(rows[:, 0]) == {1}


@pytest.mark.parametrize("lengths", [(0, 5), (1, 70000), (65521, 65521), (200000, 3)])
def test_adler32_of_joined_pieces(lengths):
    first, second = (RNG.integers(0, 256, n, dtype=np.uint8).tobytes() for n in lengths)
    joined = png._adler32_combine(zlib.adler32(first), zlib.adler32(second), len(second))
    assert joined == zlib.adler32(first + second)


@pytest.mark.parametrize("picture,message", [
    (np.zeros((4, 4, 3), np.float32), "uint8 or uint16"),
    (np.zeros((4, 4, 5), np.uint8), "C from 1 to 4"),
    (np.zeros((4,), np.uint8), "C from 1 to 4"),
    (np.zeros((0, 4, 3), np.uint8), "0 x 4"),
])
def test_refused_layouts(picture, message):
    with pytest.raises(ValueError, match=message):
        png.encode(picture)


@pytest.mark.parametrize("count", [0, -1, 2.0, True, "4"])
def test_thread_count_must_be_a_positive_int(count):
    with pytest.raises(ValueError, match="positive int"):
        png.set_threads(count)
