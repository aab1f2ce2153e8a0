"""Work on device 1 of two: every allocation and every kernel on the job's device.

PyTorch runs on the CPU; the upscaler's ``device_id`` (which names the device
CuPy works on) is 1, as an upscaler built for "cuda:1" has.  The CuPy
stand-in enforces CuPy's rules: a kernel whose operand lives on another
device than the current one raises CuPy's ValueError, or, where the devices
can reach each other's memory, warns with CuPy's PerformanceWarning (made an
error here: such a read has no ordering against the other device's work).
"""

import sys
import warnings

import av
import cupy as cp
import cv2
import numpy as np
import OpenEXR
import pytest

from lumera.batch import Job, Worker, load_model
from lumera.image.pipeline import run_jobs
from lumera.io.picsave import picsave
from lumera.upscale.core.torch import TorchUpscaler
from lumera.upscale.reference import nearest_checkpoint
from lumera.upscale.tiled import TiledUpscaler
from lumera.video.segment_encoder import UpscaleFilter
from video_segment_support import make_clip

standin = sys.modules["cupy._standin"]
RNG = np.random.default_rng(41)


@pytest.fixture(params=["no peer access", "peer access"])
def device_one(request, monkeypatch):
    """Two stand-in devices, the allocations counted from here on."""
    monkeypatch.setenv("CUPY_STANDIN_DEVICE_COUNT", "2")
    monkeypatch.setenv("CUPY_STANDIN_PEER_ACCESS", "1" if request.param == "peer access" else "0")
    cp.cuda.runtime._reset_peer_access()
    with warnings.catch_warnings():
        warnings.simplefilter("error", cp._util.PerformanceWarning)
        standin.reset()
        yield
    cp.cuda.runtime._reset_peer_access()
    assert cp.cuda.runtime.getDevice() == 0


def _on_device_one(model_bytes, device):
    """TorchUpscaler for "cuda:1" here: the network on the CPU, CuPy's work on device 1."""
    up = TorchUpscaler(model_bytes=model_bytes, device="cpu")
    up.device_id = int(device.partition(":")[2] or 0)
    return up


@pytest.fixture
def worker_on_one(monkeypatch):
    import lumera.engine.device
    import lumera.upscale.core.torch

    real = lumera.engine.device.resolve_device
    monkeypatch.setattr(lumera.engine.device, "resolve_device",
                        lambda device: device if device.startswith("cuda") else real(device))
    monkeypatch.setattr(lumera.upscale.core.torch, "TorchUpscaler",
                        lambda model_bytes, device: _on_device_one(model_bytes, device))
    data = load_model("builtin:nearest-x2").data

    def make(**options):
        return Worker(data, device="cuda:1", **options)

    return make


def _only_device_one(some=True):
    """Every device allocation since the last reset was on device 1 (and there were some)."""
    assert set(standin.allocations) <= {1}, standin.allocations
    assert bool(standin.allocations) == some


def test_the_tiled_upscaler_works_on_its_device(device_one):
    host = RNG.integers(0, 256, (24, 20, 4), dtype=np.uint8)
    with cp.cuda.Device(1):
        image = cp.asarray(host)
    standin.reset()
    up = _on_device_one(nearest_checkpoint(2), "cuda:1")
    out = TiledUpscaler(up, tile=8, context=2).get(image)
    assert out.device.id == 1
    _only_device_one()
    expected = np.repeat(np.repeat(host[..., :3] / 255.0, 2, 0), 2, 1)
    np.testing.assert_allclose(out.get()[..., :3], expected, atol=1e-6)


@pytest.mark.parametrize("ext, bit_depth", [(".png", 8), (".png", 16), (".tif", 8), (".exr", 16)])
def test_picsave_works_on_the_images_device(device_one, tmp_path, ext, bit_depth):
    host = RNG.random((6, 5, 3), dtype=np.float32)
    with cp.cuda.Device(1):
        image = cp.asarray(host)
    standin.reset()
    target = tmp_path / f"one{ext}"
    picsave(target, image, bit_depth=bit_depth)
    _only_device_one(some=ext != ".exr")  # integer formats: quantised on the device
    reference = tmp_path / f"reference{ext}"
    picsave(reference, host, bit_depth=bit_depth)
    assert target.read_bytes() == reference.read_bytes()


def _png(path, channels, dtype=np.uint8, shape=(20, 24)):
    pixels = RNG.integers(0, np.iinfo(dtype).max, (*shape, channels), dtype=dtype)
    assert cv2.imwrite(str(path), pixels)


def _exr(path):
    pixels = (RNG.random((20, 24, 3), dtype=np.float32) * 3).astype(np.float32)  # beyond 1: HDR
    header = {"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage}
    channels = {"RGB": pixels}
    with OpenEXR.File(header, channels) as exr:
        exr.write(str(path))


CASES = {
    "rgb png": (lambda p: _png(p, 3), "a.png", "a.png", {}),
    "rgba png, alpha through the model": (lambda p: _png(p, 4), "a.png", "a.png",
                                          {"alpha": "model"}),
    "rgba png to exr (premultiplied)": (lambda p: _png(p, 4), "a.png", "a.exr", {}),
    "16-bit png": (lambda p: _png(p, 3, np.uint16), "a.png", "a.png", {}),
    "hdr exr to png": (_exr, "a.exr", "a.png", {"hdr": True}),
    "hdr exr to exr": (_exr, "a.exr", "a.exr", {"hdr": True}),
}


@pytest.mark.parametrize("overlap", [False, True], ids=["one thread", "pipeline"])
@pytest.mark.parametrize("case", list(CASES))
def test_the_commands_worker_works_on_its_device(device_one, worker_on_one, tmp_path, case,
                                                 overlap):
    make, source_name, target_name, options = CASES[case]
    source = tmp_path / source_name
    make(source)
    job = Job(str(source), str(tmp_path / "one" / target_name))
    standin.reset()
    [result] = run_jobs([job], worker_on_one(tile=8, **options), overlap=overlap)
    assert (result.status, result.error) == ("done", None)
    _only_device_one()
    # The same job on device 0 (the only device in use) writes the same file.
    reference = Job(str(source), str(tmp_path / "zero" / target_name))
    [same] = run_jobs([reference], Worker(load_model("builtin:nearest-x2").data, device="cpu",
                                          tile=8, **options), overlap=False)
    assert same.status == "done"
    written = open(result.target, "rb").read()
    assert written == open(same.target, "rb").read()


def test_the_video_path_uploads_frames_to_the_engines_device(device_one, worker_on_one,
                                                             tmp_path):
    clip = tmp_path / "clip.mkv"
    make_clip(clip, frames=4, gop=2, audio=False, size=(16, 12))
    worker = worker_on_one(tile=8)
    standin.reset()
    with av.open(str(clip)) as container:
        stream = container.streams.video[0]
        convert = UpscaleFilter(worker.engine, "yuv420p", stream)
        frames = [convert(frame).to_ndarray() for frame in container.decode(stream)]
    assert len(frames) == 4 and frames[0].shape[1] == 32
    _only_device_one()


@pytest.mark.parametrize("shape", [(9, 11, 3), (9, 11), (9, 11, 4)])
def test_the_interpolation_works_on_its_device(device_one, shape):
    from lumera.upscale.nearest import NearestUpscaler

    pixels = RNG.integers(0, 256, shape, dtype=np.uint8)
    with cp.cuda.Device(1):
        image = cp.asarray(pixels)
    out = NearestUpscaler(2, device="cuda:1", precision="fp32").get(image)  # device 0 current
    assert out.device.id == 1 and cp.cuda.runtime.getDevice() == 0
    expected = np.repeat(np.repeat(pixels, 2, 0), 2, 1).astype(np.float32) / 255
    colour = cp.asnumpy(out)[..., :3] if len(shape) == 3 else cp.asnumpy(out)
    assert np.allclose(colour, expected[..., :3] if len(shape) == 3 else expected, atol=1e-6)
