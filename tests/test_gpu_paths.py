"""The CUDA-only paths, through the stand-ins as the real packages behave.

The stand-ins refuse what the real packages refuse (host memory handed to
``cupy.from_dlpack``; ``device_tensors.on_device`` makes a tensor that stands
for a CUDA tensor), follow
nvImageCodec 0.9 (no ``DecodeSource``) and its decode defaults, run out of
device memory at a set size (``CUPY_STANDIN_DEVICE_MEMORY``) and count the
bytes, copies and synchronisations of transfers; PyTorch's CUDA functions are
patched where they cannot run here.
"""

import contextlib
import struct
import sys
import types

import cupy as cp
import cv2
import numpy as np
import pytest
import torch
from nvidia import nvimgcodec

import lumera.io.picload as picload_module
from frame_support import ENTRY, module_entries
from lumera.io.picload import picload
from lumera.io.picsave import picsave
from lumera.upscale.core.torch import TorchUpscaler
from lumera.upscale.reference import nearest_checkpoint
from lumera.upscale.tiled import TiledUpscaler, memory
from lumera.upscale.tiled.precision import choose
from lumera.utils.dlpack import to_cupy
from device_tensors import on_device

counters = sys.modules["cupy._standin"].counters
RNG = np.random.default_rng(22)


@pytest.fixture
def api():
    """Switch the nvImageCodec stand-in's interface for one test."""
    yield nvimgcodec.use_api
    nvimgcodec.use_api("0.9")


@pytest.fixture
def device_memory(monkeypatch):
    """Give the stand-in's device a size; the pool's cache is emptied around the test."""
    pool = cp.get_default_memory_pool()

    def set_size(nbytes):
        monkeypatch.setenv("CUPY_STANDIN_DEVICE_MEMORY", str(nbytes))

    pool.free_all_blocks()
    yield set_size
    monkeypatch.delenv("CUPY_STANDIN_DEVICE_MEMORY", raising=False)
    pool.free_all_blocks()


def nearest_up():
    return TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")


def repeat(image, scale=2):
    return np.repeat(np.repeat(image, scale, 0), scale, 1)


# --- picload's GPU decoder ---------------------------------------------------------


def _png(tmp_path, pixels, name="img.png"):
    path = str(tmp_path / name)
    assert cv2.imwrite(path, pixels)
    return path


@pytest.mark.parametrize("version, used", [("0.9", "CodeStream"), ("0.5", "DecodeSource")])
def test_picload_reads_with_either_nvimgcodec_interface(api, tmp_path, monkeypatch, version, used):
    bgr = RNG.integers(0, 256, (5, 7, 3), dtype=np.uint8)
    path = _png(tmp_path, bgr)
    api(version)
    made = []
    for name in ("CodeStream", "DecodeSource"):
        real = getattr(nvimgcodec, name, None)
        if real is not None:
            monkeypatch.setattr(nvimgcodec, name,
                                lambda *a, _real=real, _name=name: made.append(_name) or _real(*a))
    np.testing.assert_array_equal(picload(path, is_nvimgcodec=True).get(), bgr)
    assert made == [used]


def test_nvimgcodec_failures_at_the_source_step_report_line_62(tmp_path, monkeypatch):
    path = _png(tmp_path, np.zeros((2, 2, 3), np.uint8))
    neither = types.SimpleNamespace(Decoder=nvimgcodec.Decoder)
    monkeypatch.setattr(picload_module, "nvimgcodec", neither)
    with pytest.raises(AttributeError, match="CodeStream"):
        picload(path, is_nvimgcodec=True)

    def broken(path):
        raise OSError("cannot parse")

    monkeypatch.setattr(picload_module, "nvimgcodec",
                        types.SimpleNamespace(Decoder=nvimgcodec.Decoder, CodeStream=broken))
    with pytest.raises(OSError, match="cannot parse") as info:
        picload(path, is_nvimgcodec=True)
    assert module_entries(info.value) == [(ENTRY, 62)]


@pytest.mark.parametrize("content, message", [
    ("not an image", "Failed to get image info"),  # raised by read
    ("", "Failed to create code stream"),  # raised by CodeStream(...)
])
def test_nvimgcodecs_own_failures_pass_through_with_the_path_as_a_note(tmp_path, content,
                                                                       message):
    path = tmp_path / "notes.png"
    path.write_text(content)
    with pytest.raises(RuntimeError) as info:
        picload(str(path), is_nvimgcodec=True)
    assert type(info.value) is RuntimeError and info.value.args == (message,)
    assert info.value.__notes__ == [f"while reading {str(path)!r} with nvImageCodec"]
    assert module_entries(info.value) == [(ENTRY, 62)]


def _with_orientation(jpeg: bytes, orientation: int) -> bytes:
    """A JPEG with an EXIF block that holds only the Orientation tag."""
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1)
    tiff += struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack("<I", 0)
    exif = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif + jpeg[2:]


def test_nvimgcodec_defaults_give_8_bits_and_apply_the_exif_orientation(tmp_path):
    deep = RNG.integers(0, 65536, (4, 6, 3), dtype=np.uint16)
    deep_path = _png(tmp_path, deep, "deep.png")
    assert picload(deep_path).dtype == np.uint16
    reduced = picload(deep_path, is_nvimgcodec=True).get()
    np.testing.assert_array_equal(reduced, (deep >> 8).astype(np.uint8))
    kept = nvimgcodec.Decoder().read(nvimgcodec.CodeStream(deep_path),
                                     params=nvimgcodec.DecodeParams(allow_any_depth=True))
    np.testing.assert_array_equal(cp.asarray(kept).get(), deep[..., ::-1])

    ok, jpeg = cv2.imencode(".jpg", np.full((4, 10, 3), 128, np.uint8))
    rotated_path = tmp_path / "rotated.jpg"
    rotated_path.write_bytes(_with_orientation(jpeg.tobytes(), 6))  # 90° clockwise
    assert picload(str(rotated_path)).shape == (4, 10, 3)
    assert picload(str(rotated_path), is_nvimgcodec=True).shape == (10, 4, 3)
    stored = nvimgcodec.DecodeParams(apply_exif_orientation=False)
    image = nvimgcodec.Decoder().read(nvimgcodec.CodeStream(str(rotated_path)), params=stored)
    assert image.shape == (4, 10, 3)


# --- DLPack ------------------------------------------------------------------------


def test_host_tensors_reach_cupy_by_an_explicit_copy():
    tensor = torch.arange(24, dtype=torch.float32).reshape(1, 2, 3, 4)
    with pytest.raises(TypeError, match="CPU arrays cannot be directly imported to CuPy"):
        cp.from_dlpack(tensor[0].permute(1, 2, 0))
    before = counters["h2d_copies"]
    image = to_cupy(tensor)
    assert counters["h2d_copies"] == before + 1
    np.testing.assert_array_equal(image.get(), tensor[0].permute(1, 2, 0).numpy())
    viewed = to_cupy(on_device(tensor))
    assert counters["h2d_copies"] == before + 1 and viewed.data.ptr == tensor.data_ptr()


class _PinnedTensor(torch.Tensor):
    """A CPU tensor that reports pinned host memory (kDLCUDAHost), as a pinned tensor does."""

    def __dlpack_device__(self):
        return (3, 0)


@pytest.mark.parametrize("variable", [None, "1"])
@pytest.mark.parametrize("kind", ["cpu", "pinned", "device 0", "device 1"])
def test_to_cupy_takes_host_pinned_and_device_tensors_on_either_default_stream(
        monkeypatch, variable, kind):
    import device_tensors

    monkeypatch.setenv("CUPY_STANDIN_DEVICE_COUNT", "2")
    if variable is None:
        monkeypatch.delenv("CUPY_CUDA_PER_THREAD_DEFAULT_STREAM", raising=False)
    else:
        monkeypatch.setenv("CUPY_CUDA_PER_THREAD_DEFAULT_STREAM", variable)
    plain = torch.arange(24, dtype=torch.float32).reshape(1, 2, 3, 4)
    tensor = {"cpu": plain, "pinned": plain.as_subclass(_PinnedTensor),
              "device 0": on_device(plain, 0), "device 1": on_device(plain, 1)}[kind]
    if kind == "pinned":
        with pytest.raises(TypeError, match="Unsupported array type: 3"):
            cp.from_dlpack(tensor[0].permute(1, 2, 0))
    device_tensors.streams.clear()
    before = counters["h2d_copies"]
    image = to_cupy(tensor)
    np.testing.assert_array_equal(image.get(), plain[0].permute(1, 2, 0).numpy())
    on_host = kind in ("cpu", "pinned")
    assert counters["h2d_copies"] - before == (1 if on_host else 0)
    assert image.device.id == (1 if kind == "device 1" else 0)
    assert cp.cuda.runtime.getDevice() == 0
    # PyTorch was never handed the per-thread default stream it refuses.
    assert 2 not in device_tensors.streams and len(device_tensors.streams) == (0 if on_host else 1)


def test_images_come_back_from_pytorch_without_a_host_copy_when_on_the_device(monkeypatch):
    from lumera.image import pixels
    from lumera.transform.resize import INTER_CUBIC, resize

    colour = cp.asarray(RNG.random((4, 6, 3), dtype=np.float32) * 4 - 1)  # outside [0, 1]
    grey = cp.asarray(RNG.integers(0, 256, (4, 6), dtype=np.uint8))
    alpha = cp.asarray(RNG.random((4, 6, 4), dtype=np.float32))

    def run():
        before = counters["h2d_copies"]
        mapped, mapping = pixels.hdr_map(colour)
        results = [resize(colour, (12, 8), INTER_CUBIC), resize(grey, (3, 2)), mapped,
                   pixels.hdr_unmap(mapped, mapping), pixels.convert_alpha(alpha, "a.png", "a.exr")]
        return [result.get() for result in results], counters["h2d_copies"] - before, results

    on_host, host_copies, host_results = run()
    real = torch.from_dlpack
    monkeypatch.setattr(torch, "from_dlpack", lambda array: on_device(real(array)))
    on_gpu, gpu_copies, gpu_results = run()
    # Tensors in host memory are copied to CuPy explicitly, device tensors are not.
    assert (host_copies, gpu_copies) == (len(on_host), 0)
    for host, device in zip(on_host, on_gpu, strict=True):
        np.testing.assert_array_equal(host, device)
    assert all(result.flags.c_contiguous for result in host_results + gpu_results)
    assert on_host[1].dtype == np.uint8 and on_host[1].shape == (2, 3)
    np.testing.assert_allclose(on_host[3], colour.get(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(on_host[4][..., :3], alpha.get()[..., :3] * alpha.get()[..., 3:],
                               rtol=1e-6)


def test_an_upscaler_on_the_cpu_works_with_a_cupy_that_refuses_host_memory():
    image = RNG.integers(0, 256, (5, 6, 3), dtype=np.uint8)
    out = TiledUpscaler(nearest_up(), tile=0).get(cp.asarray(image))
    np.testing.assert_allclose(out.get(), repeat(image / 255.0), atol=1e-6)


class _CudaArray:
    """A producer that says its memory is on CUDA device ``index``."""

    def __init__(self, index):
        self.index = index

    def __dlpack_device__(self):
        return (2, self.index)


@pytest.mark.parametrize("index", [0, 1])
def test_to_tensor_exchanges_on_pytorchs_stream_of_the_arrays_device(monkeypatch, index):
    from lumera.utils import dlpack

    monkeypatch.setenv("CUPY_STANDIN_DEVICE_COUNT", "2")
    seen, asked = [], []
    torch_stream = types.SimpleNamespace(cuda_stream=0x5000)
    monkeypatch.setattr(torch.cuda, "current_stream",
                        lambda device=None: asked.append(device) or torch_stream)

    def from_dlpack(array):
        seen.append((cp.cuda.runtime.getDevice(), cp.cuda.get_current_stream().ptr))
        return torch.zeros(2, 3, 1)

    monkeypatch.setattr(dlpack.torch, "from_dlpack", from_dlpack)
    with cp.cuda.Device(index):
        mine = cp.cuda.Stream(non_blocking=True)  # CuPy's stream on the array's device
    waited = []
    monkeypatch.setattr(cp.cuda.ExternalStream, "wait_event",
                        lambda self, event: waited.append((self.ptr, event.stream.ptr)))
    fake = _CudaArray(index)
    fake.ndim, fake.strides = 3, (3, 1, 1)
    with mine:
        dlpack.to_tensor(fake)
        assert cp.cuda.get_current_stream() is mine
    # CuPy's current stream was PyTorch's, on the array's device, during the exchange
    assert seen == [(index, 0x5000)] and asked == [torch.device("cuda", index)]
    assert waited == [(0x5000, mine.ptr)]  # after waiting for the work on CuPy's stream
    assert cp.cuda.runtime.getDevice() == 0


# --- where CuPy is checked ------------------------------------------------------


def test_a_ray_run_checks_cupy_on_the_workers_not_on_the_driver(monkeypatch, capfd):
    from lumera.batch import run
    from lumera.engine import device
    from lumera.image import worker
    from lumera.batch.cluster import ClusterError
    from lumera.cli import command

    monkeypatch.setattr(device, "cupy_problem", lambda: "CuPy cannot reach a CUDA GPU: no driver")

    def cluster(*args, **kwargs):
        raise ClusterError("reached the cluster")

    monkeypatch.setattr(run, "upscale_files", cluster)
    assert command.main(["upscale", "in.png", "-m", "builtin:nearest-x2", "--ray"]) != 0
    assert "reached the cluster" in capfd.readouterr().err
    assert command.main(["upscale", "in.png", "-m", "builtin:nearest-x2"]) != 0
    assert "CuPy cannot reach a CUDA GPU" in capfd.readouterr().err
    with pytest.raises(device.DeviceError, match="CuPy cannot reach"):
        worker.Worker(nearest_checkpoint(2), device="cpu")


@pytest.mark.parametrize("standin, device, refused", [
    (False, "cpu", True), (False, "cuda", False), (False, "auto", False), (True, "cpu", False)])
def test_a_ray_run_on_the_cpu_with_the_real_cupy_is_refused_at_start(
        monkeypatch, capfd, standin, device, refused):
    from lumera.batch import run
    from lumera.batch.cluster import ClusterError
    from lumera.cli import command
    from lumera.engine import device as device_module

    monkeypatch.setattr(device_module, "is_standin", lambda: standin)
    monkeypatch.setattr(run, "upscale_files",
                        lambda *a, **k: (_ for _ in ()).throw(ClusterError("reached the cluster")))
    code = command.main(["upscale", "in.png", "-m", "builtin:nearest-x2", "--ray",
                         "--device", device])
    err = capfd.readouterr().err
    assert code != 0
    assert ("use --device cuda" in err) == refused and ("reached the cluster" in err) != refused
    assert len(err.strip().splitlines()) == 1


class _RuntimeError(RuntimeError):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


@pytest.mark.parametrize("outcome, visible, expected", [
    (_RuntimeError(35, "cudaErrorInsufficientDriver: CUDA driver version is insufficient for "
                       "CUDA runtime version"), None, "lumera[cuda12]"),
    (_RuntimeError(100, "cudaErrorNoDevice: no CUDA-capable device is detected"), "",
     "CUDA_VISIBLE_DEVICES='' hides them all"),
    (0, None, "run on a machine with an NVIDIA GPU and lumera[cuda]"),
    (2, None, None),
])
def test_a_cupy_without_a_usable_gpu_is_refused_in_one_line_that_says_what_to_do(
        monkeypatch, outcome, visible, expected):
    from lumera.engine import device

    def count():
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    monkeypatch.setattr(device, "is_standin", lambda: False)
    monkeypatch.setattr(cp.cuda.runtime, "getDeviceCount", count)
    if visible is None:
        monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    else:
        monkeypatch.setenv("CUDA_VISIBLE_DEVICES", visible)
    problem = device.cupy_problem()
    if expected is None:
        assert problem is None
    else:
        assert expected in problem and "\n" not in problem


# --- out of memory ----------------------------------------------------------------


@pytest.mark.parametrize("error, expected", [
    (torch.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB"), True),
    (torch.AcceleratorError("CUDA error: out of memory"), True),
    (RuntimeError("CUDA error: CUBLAS_STATUS_ALLOC_FAILED when calling `cublasCreate(handle)`"), True),
    (RuntimeError("cuDNN error: CUDNN_STATUS_ALLOC_FAILED"), True),
    (cp.cuda.memory.OutOfMemoryError(1 << 30, 1 << 31), True),
    (MemoryError(), True),
    (torch.AcceleratorError("CUDA error: an illegal memory access was encountered"), False),
    (RuntimeError("size mismatch"), False),
    (ValueError("out of memory"), False),
])
def test_every_out_of_memory_form_is_recognised(error, expected):
    assert memory.is_out_of_memory(error) is expected


def test_release_empties_cupys_pool_too(device_memory):
    device_memory(1 << 20)
    pool = cp.get_default_memory_pool()
    array = cp.zeros(1000, dtype=cp.float32)
    assert pool.used_bytes() == 4000
    del array
    assert pool.used_bytes() == 0 and pool.total_bytes() == 4000
    memory.release(torch.device("cpu"))
    assert pool.total_bytes() == 0


def test_a_tile_out_of_memory_is_split_and_memory_released_outside_the_handler(monkeypatch):
    tiler = TiledUpscaler(nearest_up(), tile=32, context=0)
    real_network = tiler._deferred
    failures, released = [], []

    def network(tensor, fp32):
        if tensor.shape[-1] > 16 and not failures:
            failures.append(tensor.shape)
            raise torch.AcceleratorError("CUDA error: out of memory")
        return real_network(tensor, fp32)

    monkeypatch.setattr(tiler, "_deferred", network)
    monkeypatch.setattr(memory, "release", lambda device: released.append(sys.exc_info()))
    image = RNG.integers(0, 256, (32, 32, 3), dtype=np.uint8)
    out = tiler.get(cp.asarray(image))
    np.testing.assert_allclose(out.get(), repeat(image / 255.0), atol=1e-6)
    assert failures and released == [(None, None, None)]


# 4 tiles of 16 x 16 output pixels: 3072 bytes of colour and 1024 of alpha each.
# Staging buffers of the default size hold either in one piece; buffers of 2048
# bytes take the colour in two.
@pytest.mark.parametrize("staging, copies", [(None, 4 * 2), (2048, 4 * 3)])
def test_a_large_output_is_assembled_on_the_host_through_bounded_pinned_buffers(
        device_memory, monkeypatch, staging, copies):
    from lumera.io import transfer

    if staging is not None:
        monkeypatch.setattr(transfer, "STAGING_BYTES", staging)
        monkeypatch.setattr(transfer._local, "staging", {}, raising=False)
    image = RNG.integers(0, 256, (16, 16, 4), dtype=np.uint8)
    device = cp.asarray(image)
    device_memory(4 * 32 * 32 * 4 * 3)  # the output is a third of the device
    standin = sys.modules["cupy._standin"]
    pinned = standin.pinned_bytes()
    before = dict(counters)
    out = TiledUpscaler(nearest_up(), tile=8, context=0).get(device)
    # Each tile's output goes to the host as it is made, through pinned buffers:
    # the output's bytes, once, none of them into pageable memory.
    assert counters["d2h_bytes"] - before["d2h_bytes"] == out.nbytes
    assert counters["d2h_pageable_bytes"] == before["d2h_pageable_bytes"]
    assert isinstance(out, np.ndarray) and out.dtype == np.float32
    assert not sys.modules["cupy.cuda.memory"].is_pinned(out)
    assert counters["d2h_copies"] - before["d2h_copies"] == copies
    # Pinned memory: the two staging buffers, whatever the output's size.
    assert 0 <= standin.pinned_bytes() - pinned <= 2 * transfer.STAGING_BYTES
    np.testing.assert_allclose(out[..., :3], repeat(image[..., :3] / 255.0), atol=1e-6)


def test_an_output_the_device_cannot_hold_goes_to_the_host(device_memory, monkeypatch):
    device_memory(1 << 20)
    held = cp.zeros((1 << 20) - 30000, dtype=cp.uint8)
    released = []
    real_release = memory.release
    monkeypatch.setattr(memory, "release", lambda device: released.append(1) or real_release(device))
    out = memory.allocate_output((50, 50, 4), torch.device("cpu"))  # 40 000 bytes: fits the share
    assert isinstance(out, np.ndarray) and out.shape == (50, 50, 4) and released == [1]
    del held
    assert isinstance(memory.allocate_output((50, 50, 4), torch.device("cpu")), cp.ndarray)


# --- precision ---------------------------------------------------------------------


def test_bf16_is_asked_without_emulation_on_the_target_device(monkeypatch):
    asked, entered = [], []
    monkeypatch.setattr(torch.cuda, "is_bf16_supported",
                        lambda including_emulation=True: asked.append(including_emulation) or False)
    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)

    @contextlib.contextmanager
    def device(target):
        entered.append(target)
        yield

    monkeypatch.setattr(torch.cuda, "device", device)
    descriptor = types.SimpleNamespace(supports_half=False, supports_bfloat16=True)
    target = torch.device("cuda", 1)
    assert choose("auto", descriptor, target) is torch.float32
    assert asked == [False] and entered == [target]


# --- writing: quantised on the device, copied on a stream into pinned memory --------


SPECIAL = np.array([np.nan, np.inf, -np.inf, -0.5, 0.0, 0.5 / 255, 1.5 / 255, 0.5,
                    1 - 0.5 / 255, 1.0, 2.0, 0.5 / 65535], dtype=np.float32)


@pytest.mark.parametrize("ext, bit_depth, per_sample", [
    (".png", None, 1), (".png", 16, 2), (".jpg", None, 1), (".tif", 32, 4), (".exr", None, 4)])
def test_device_writes_match_host_writes_and_move_fewer_bytes(tmp_path, ext, bit_depth, per_sample):
    host = RNG.random((6, 8, 3), dtype=np.float32)
    host.reshape(-1)[: SPECIAL.size] = SPECIAL
    picsave(tmp_path / f"host{ext}", host, bit_depth=bit_depth)
    device = cp.asarray(host)
    before = dict(counters)
    picsave(tmp_path / f"device{ext}", device, bit_depth=bit_depth)
    moved = {name: counters[name] - before[name] for name in counters}
    assert (tmp_path / f"host{ext}").read_bytes() == (tmp_path / f"device{ext}").read_bytes()
    assert moved["d2h_bytes"] == host.size * per_sample
    assert moved["d2h_copies"] == 1 and moved["d2h_pageable_bytes"] == 0
    assert moved["syncs"] == 1


def _hdr_exr(path, shape):
    import OpenEXR

    pixels = (RNG.random((*shape, 3), dtype=np.float32) * 3).astype(np.float32)
    with OpenEXR.File({"compression": OpenEXR.ZIP_COMPRESSION,
                       "type": OpenEXR.scanlineimage}, {"RGB": pixels}) as exr:
        exr.write(str(path))


@pytest.mark.parametrize("source, target, options", [
    ("a.png", "a.png", {"alpha": "model"}),
    ("a.png", "a.exr", {"alpha": "resize"}),
    ("a.exr", "a.exr", {"hdr": True}),
    ("a.exr", "a.png", {"hdr": True}),
], ids=["alpha model", "alpha resize to exr", "hdr to exr", "hdr to png"])
def test_the_command_finishes_outputs_kept_on_the_host_without_a_copy_back(
        tmp_path, device_memory, monkeypatch, source, target, options):
    from lumera.batch import Job, Worker, load_model

    shape = (300, 320)  # a 600 x 640 float32 output: beyond a quarter of 16 MiB
    if source.endswith(".png"):
        assert cv2.imwrite(str(tmp_path / source),
                           RNG.integers(0, 256, (*shape, 4), dtype=np.uint8))
    else:
        _hdr_exr(tmp_path / source, shape)
    worker = Worker(load_model("builtin:nearest-x2").data, device="cpu", tile=64, **options)
    standin = sys.modules["cupy._standin"]
    real_count = standin.count_h2d
    written, uploads = {}, []
    monkeypatch.setattr(standin, "count_h2d", lambda n: uploads.append(n) or real_count(n))
    for size in (1 << 30, 16 << 20):
        device_memory(size)
        uploads.clear()
        result = worker(Job(str(tmp_path / source), str(tmp_path / str(size) / target)))
        assert (result.status, result.error) == ("done", None)
        written[size] = (tmp_path / str(size) / target).read_bytes()
    # Kept on the host, the output was finished there: nothing as large as
    # the output's colour (4.6 MB) went to the device, only the input (at
    # most 1.2 MB) and, with PyTorch on the CPU here, each tile's result.
    assert max(uploads) <= 300 * 320 * 3 * 4
    assert written[16 << 20] == written[1 << 30]


@pytest.mark.parametrize("target, bit_depth, per_sample", [
    ("a.png", None, 1), ("a.png", 16, 2), ("a.jpg", None, 1), ("a.tif", 32, 4),
    ("a.exr", None, 4)])
@pytest.mark.parametrize("overlap", [False, True], ids=["one thread", "pipeline"])
def test_the_commands_copies_are_quantised_on_the_device(tmp_path, target, bit_depth,
                                                         per_sample, overlap):
    from lumera.batch import Job, Worker, load_model
    from lumera.image.pipeline import run_jobs

    assert cv2.imwrite(str(tmp_path / "a.png"), RNG.integers(0, 256, (30, 40, 3), dtype=np.uint8))
    worker = Worker(load_model("builtin:nearest-x2").data, device="cpu", tile=0)
    job = Job(str(tmp_path / "a.png"), str(tmp_path / "out" / target), bit_depth)
    before = dict(counters)
    [result] = run_jobs([job], worker, overlap=overlap)
    assert result.status == "done"
    # One copy of the output, at the depth written (picsave's own figure).
    assert counters["d2h_bytes"] - before["d2h_bytes"] == 60 * 80 * 3 * per_sample
    assert counters["d2h_pageable_bytes"] == before["d2h_pageable_bytes"]
    reference = tmp_path / "reference" / target
    reference.parent.mkdir()
    picsave(reference, worker.upscale(worker.read(job)), bit_depth=bit_depth or
            (16 if target.endswith(".exr") else None))
    assert (tmp_path / "out" / target).read_bytes() == reference.read_bytes()


# --- reduced precision: one read of the finiteness flags per image, no fp32 copy ----


class InfInHalf(torch.nn.Module):
    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, x):
        y = self.inner(x)
        return y * torch.inf if x.dtype == torch.float16 else y


def test_finiteness_is_read_once_per_image_and_the_half_copy_is_made_directly(monkeypatch):
    from spandrel import ImageModelDescriptor

    from lumera.upscale.reference import random_checkpoint

    up = TorchUpscaler(model_bytes=random_checkpoint(2, num_conv=2, seed=5), device="cpu")
    old = up.model
    network = InfInHalf(old.model)
    up.model = ImageModelDescriptor(
        network, network.state_dict(), old.architecture, purpose=old.purpose, tags=[],
        supports_half=True, supports_bfloat16=old.supports_bfloat16, scale=old.scale,
        input_channels=old.input_channels, output_channels=old.output_channels,
        size_requirements=old.size_requirements, tiling=old.tiling)
    copied = []
    real_deepcopy = torch.nn.Parameter.__deepcopy__
    monkeypatch.setattr(torch.nn.Parameter, "__deepcopy__",
                        lambda self, memo: copied.append(self.dtype) or real_deepcopy(self, memo))
    reads = {"bool": 0, "tolist": 0, "item": 0}
    for name in reads:
        real = getattr(torch.Tensor, "__bool__" if name == "bool" else name)

        def counting(self, *args, _real=real, _name=name):
            reads[_name] += 1
            return _real(self, *args)

        monkeypatch.setattr(torch.Tensor, "__bool__" if name == "bool" else name, counting)
    image = cp.asarray(RNG.random((20, 30, 3), dtype=np.float32))
    tiler = TiledUpscaler(up, tile=10, context=4, precision="fp16")
    with pytest.warns(RuntimeWarning, match="6 tile.* redone in float32"):
        out = tiler.get(image)
    assert reads == {"bool": 0, "tolist": 1, "item": 0}
    assert copied == []  # no parameter was deep-copied in float32
    half = tiler._reduced[1].descriptor.model
    assert {p.dtype for p in half.parameters()} == {torch.float16}
    assert {p.dtype for p in up.model.model.parameters()} == {torch.float32}
    assert bool(np.isfinite(out.get()).all())
