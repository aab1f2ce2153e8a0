"""``builtin:nearest-xN`` as interpolation: the network's results, without PyTorch.

The reference network (a Compact whose last convolution is zero, run through
the tiler) is what the built-in was; the interpolation must give the same
bits for every kind of input the command takes, and a run with it must not
import PyTorch or spandrel.
"""

import json
import warnings

import av
import cupy as cp
import cv2
import numpy as np
import pytest

from conftest import run_python
from lumera.upscale.nearest import NearestUpscaler, checkpoint, scale_of

RNG = np.random.default_rng(26)


def _floats(dtype, shape):
    x = RNG.normal(0.5, 0.7, shape).astype(dtype)
    x.flat[:4] = [-0.0, 0.0, 1.0, 3.0e4]  # signed zero, the bounds, beyond float16's reach
    return x


INPUTS = {
    "uint8 colour": lambda: RNG.integers(0, 256, (13, 17, 3), dtype=np.uint8),
    "uint8 every value, grey": lambda: np.arange(256, dtype=np.uint8).reshape(16, 16),
    "uint8 grey, one channel": lambda: RNG.integers(0, 256, (9, 11, 1), dtype=np.uint8),
    "uint16 colour": lambda: RNG.integers(0, 65536, (11, 13, 3), dtype=np.uint16),
    "uint16 grey": lambda: RNG.integers(0, 65536, (32, 32), dtype=np.uint16),
    "float16 colour": lambda: _floats(np.float16, (9, 10, 3)),
    "float32 colour": lambda: _floats(np.float32, (9, 10, 3)),
    "float32 grey": lambda: _floats(np.float32, (12, 9)),
    "uint8 with alpha": lambda: RNG.integers(0, 256, (10, 12, 4), dtype=np.uint8),
    "float32 with alpha": lambda: RNG.random((10, 12, 4), dtype=np.float32),
}


@pytest.fixture(scope="module")
def network():
    """The reference network of each scale, through the tiler, at a precision."""
    from lumera.upscale.core.torch import TorchUpscaler
    from lumera.upscale.reference import nearest_checkpoint
    from lumera.upscale.tiled import TiledUpscaler

    made = {}

    def get(scale, precision):
        if scale not in made:
            made[scale] = TorchUpscaler(model_bytes=nearest_checkpoint(scale), device="cpu")
        return TiledUpscaler(made[scale], precision=precision)

    return get


def _bits(array):
    array = cp.asnumpy(array)
    return array.dtype, array.shape, array.view(np.uint32).tobytes()


@pytest.mark.parametrize("precision", ["fp32", "fp16", "bf16"])
@pytest.mark.parametrize("kind", list(INPUTS))
def test_the_same_bits_as_the_network(network, kind, precision):
    image = INPUTS[kind]()
    for scale in (1, 2, 3):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # float16 tiles redone in float32
            expected = network(scale, precision).get(cp.asarray(image))
        got = NearestUpscaler(scale, precision=precision).get(cp.asarray(image))
        assert _bits(got) == _bits(expected), (kind, precision, scale)


def test_equals_nearest_neighbour_interpolation():
    image = RNG.integers(0, 256, (7, 9, 3), dtype=np.uint8)
    out = cp.asnumpy(NearestUpscaler(4).get(cp.asarray(image)))
    expected = np.repeat(np.repeat(image, 4, 0), 4, 1).astype(np.float32) / 255
    assert out.dtype == np.float32 and np.array_equal(out, expected)
    assert np.array_equal(out, cv2.resize(image, (36, 28), interpolation=cv2.INTER_NEAREST)
                          .astype(np.float32) / 255)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("precision", ["fp32", "fp16"])
def test_a_sample_that_is_not_finite_gives_an_output_that_is_not(network, bad, precision):
    image = RNG.random((6, 7, 3), dtype=np.float32)
    image[2, 3, 1] = bad
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = cp.asnumpy(network(2, precision).get(cp.asarray(image)))
    ours = cp.asnumpy(NearestUpscaler(2, precision=precision).get(cp.asarray(image)))
    assert not np.isfinite(theirs).all() and not np.isfinite(ours).all()
    assert np.isfinite(ours[:4, :6]).all()  # only the block of that pixel


def test_progress_output_placement_and_refusals(monkeypatch):
    seen = []
    up = NearestUpscaler(2, progress=lambda done, total: seen.append((done, total)))
    image = RNG.integers(0, 256, (20, 30, 3), dtype=np.uint8)
    on_device = up.get(cp.asarray(image))
    assert seen == [(0, 1), (1, 1)] and isinstance(on_device, cp.ndarray)
    # An output beyond a quarter of the device's memory is assembled in host memory.
    monkeypatch.setenv("CUPY_STANDIN_DEVICE_MEMORY", str(4 * on_device.nbytes - 1))
    on_host = up.get(cp.asarray(image))
    assert isinstance(on_host, np.ndarray) and np.array_equal(on_host, cp.asnumpy(on_device))
    with pytest.raises(TypeError, match="CuPy array"):
        up.get(image)
    for bad, message in [(cp.zeros((4, 4, 2), cp.uint8), "C 1, 3 or 4"),
                         (cp.zeros((0, 4, 3), cp.uint8), "empty"),
                         (cp.zeros((4, 4, 3), cp.int32), "element type")]:
        with pytest.raises(ValueError, match=message):
            up.get(bad)
    with pytest.raises(ValueError, match="precision"):
        NearestUpscaler(2, precision="fp8")


def test_out_of_memory_is_one_line(monkeypatch):
    image = cp.asarray(RNG.integers(0, 256, (64, 64, 3), dtype=np.uint8))
    monkeypatch.setenv("CUPY_STANDIN_DEVICE_MEMORY", str(image.nbytes * 2))
    with pytest.raises(MemoryError, match=r"^out of memory upscaling a 64x64 image on cpu"):
        NearestUpscaler(2).get(image)


def test_the_bytes_that_stand_for_it():
    from lumera.engine.models import load_model, prepare_model

    assert [scale_of(checkpoint(s)) for s in range(1, 9)] == list(range(1, 9))
    loaded = prepare_model("builtin:nearest-x3")
    assert loaded.data == checkpoint(3) and loaded.scale == 3
    # Callers that build a network from the bytes still get the reference network's.
    network = load_model("builtin:nearest-x3")
    assert scale_of(network.data) is None and network.scale == 3
    assert network.descriptor.architecture.id == "Compact"
    for other in [b"", checkpoint(2)[:-1], checkpoint(2) + b"x", b"PK\x03\x04", None, "x"]:
        assert scale_of(other) is None
    with pytest.raises(ValueError):
        checkpoint(9)


# --- runs of the command, in a child: what they import ----------------------------

_RUN = """
import json, sys, warnings
from lumera.cli.command import main
with warnings.catch_warnings():
    code = main(sys.argv[1:])
print(json.dumps({"code": code, "modules": sorted(m for m in sys.modules
      if m.split(".")[0] in ("torch", "spandrel", "torchvision"))}))
"""


def _clip(path, frames=6, size=(32, 24), alpha=False):
    with av.open(str(path), "w") as out:
        codec = "libvpx-vp9" if alpha else "libx264"
        stream = out.add_stream(codec, rate=12)
        context = stream.codec_context
        context.width, context.height = size
        context.pix_fmt = "yuva420p" if alpha else "yuv420p"
        for i in range(frames):
            pixels = np.full((size[1], size[0], 4 if alpha else 3), 20 * i, np.uint8)
            frame = av.VideoFrame.from_ndarray(pixels, format="rgba" if alpha else "rgb24")
            out.mux(stream.encode(frame))
        out.mux(stream.encode())


def _run_in_child(*args):
    code = _RUN.replace("sys.argv[1:]", repr([str(a) for a in args]))
    proc = run_python(code, timeout=240)
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("options", [
    [],
    ["--tile", "16", "--precision", "fp16", "--threads", "2", "--device", "cpu"],
    ["--tile", "0", "--precision", "bf16", "--backend", "torch"],
])
def test_a_run_imports_neither_pytorch_nor_spandrel(tmp_path, options):
    photo = RNG.integers(0, 256, (20, 26, 3), dtype=np.uint8)
    grey16 = RNG.integers(0, 65536, (9, 8), dtype=np.uint16)
    assert cv2.imwrite(str(tmp_path / "a.png"), photo)
    assert cv2.imwrite(str(tmp_path / "g.tif"), grey16)
    _clip(tmp_path / "v.mp4")
    report = _run_in_child("upscale", tmp_path / "a.png", tmp_path / "g.tif",
                           tmp_path / "v.mp4", "-m", "builtin:nearest-x2",
                           "-o", tmp_path / "o", *options)
    assert report == {"code": 0, "modules": []}
    assert np.array_equal(cv2.imread(str(tmp_path / "o/a_x2.png")),
                          np.repeat(np.repeat(photo, 2, 0), 2, 1))
    if "--precision" not in options:  # fp16 and bf16 round 16-bit samples, as the network did
        assert np.array_equal(cv2.imread(str(tmp_path / "o/g_x2.tif"), cv2.IMREAD_UNCHANGED),
                              np.repeat(np.repeat(grey16, 2, 0), 2, 1))
    with av.open(str(tmp_path / "o/v_x2.mp4")) as video:
        frames = [f.to_ndarray(format="rgb24") for f in video.decode(video=0)]
    assert len(frames) == 6 and frames[0].shape == (48, 64, 3)


def test_the_streamed_route_of_a_video_with_alpha_imports_neither(tmp_path):
    _clip(tmp_path / "a.mkv", alpha=True)
    report = _run_in_child("upscale", tmp_path / "a.mkv", "-m", "builtin:nearest-x2",
                           "-o", tmp_path / "o", "--alpha", "model")
    assert report == {"code": 0, "modules": []}
    assert (tmp_path / "o/a_x2.mkv").stat().st_size > 0


@pytest.mark.parametrize("args, wanted", [
    (["info", "builtin:nearest-x2"], ["nearest-neighbour interpolation (no network)",
                                       "scale:           2", "parameters:      0"]),
    (["models"], ["builtin:nearest-x3", "nearest-neighbour interpolation, no network"]),
])
def test_info_and_models_say_what_it_is_without_pytorch(args, wanted):
    code = (_RUN.replace("sys.argv[1:]", repr(args))
            .replace('print(json.dumps', 'print("\\x00"); print(json.dumps'))
    proc = run_python(code, timeout=120)
    text, _, last = proc.stdout.rpartition("\x00\n")
    assert json.loads(last) == {"code": 0, "modules": []}
    for line in wanted:
        assert line in text


def test_a_worker_on_the_interpolation_imports_neither():
    code = """
import json, sys
import cupy as cp, numpy as np
from lumera.image.worker import Worker
from lumera.upscale.nearest import checkpoint
w = Worker(checkpoint(2), device="auto", tile=64, precision="fp16", backend="auto")
out = w.upscale(cp.asarray(np.full((5, 6, 3), 128, np.uint8)))
print(json.dumps([w.device, w.scale, list(out.shape),
      sorted(m for m in sys.modules if m.split(".")[0] in ("torch", "spandrel"))]))
"""
    proc = run_python(code)
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == ["cpu", 2, [10, 12, 3], []]


@pytest.mark.parametrize("options, message", [
    ({"tile": -1}, "tile must be"), ({"tile": True}, "tile must be"),
    ({"precision": "fp8"}, "precision must be"), ({"backend": "tvm"}, "backend must be"),
    ({"alpha": "keep"}, "alpha must be"),
])
def test_a_worker_on_the_interpolation_refuses_what_a_network_worker_refuses(options, message):
    from lumera.image.worker import Worker

    with pytest.raises(ValueError, match=message):
        Worker(checkpoint(2), device="cpu", **options)
