"""Repeated calls leave memory and reference counts flat.

Each case runs a call (successful or failing) many times and checks that
neither the interpreter's allocated-block count nor the memory traced by
tracemalloc grows by anything like one object per call, and that the
arguments and the functions' own constants keep their reference counts.
"""

import functools
import gc
import sys
import threading
import tracemalloc
import types

import cv2
import numpy as np
import pytest

import lumera.io.picload as picload_module
import lumera.upscale.core.torch as upscaler_module
from lumera.upscale.reference import nearest_checkpoint

picload = picload_module.picload
TorchUpscaler = upscaler_module.TorchUpscaler

CHEAP = 20_000  # calls for cases that do no real work
REAL = 2_000  # calls that decode a file or run a network


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def growth(call, n):
    """Allocated blocks and traced bytes left behind by n calls."""
    for _ in range(50):
        call()
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(n):
        call()
    gc.collect()
    block_growth = sys.getallocatedblocks() - blocks
    traced_n = min(n, 2_000)
    tracemalloc.start()
    try:
        for _ in range(traced_n):
            call()
        gc.collect()
        traced_before, _ = tracemalloc.get_traced_memory()
        for _ in range(traced_n):
            call()
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    finally:
        tracemalloc.stop()
    return block_growth, traced_growth


def assert_flat(call, n, watched=(), baseline=None):
    """Run ``call`` n times; memory and refcounts of ``watched`` stay flat.

    ``baseline`` does the same outside work directly, for libraries that
    keep memory of their own on every call; only growth beyond it counts.
    """
    gc.collect()  # garbage of earlier tests may still hold the watched objects
    before_refs = refcounts(watched)
    blocks, traced = growth(call, n)
    if baseline is not None:
        base_blocks, base_traced = growth(baseline, n)
        blocks, traced = blocks - base_blocks, traced - base_traced
    # One leaked object per call would be n blocks and >= 16 bytes a call.
    assert blocks < n // 10, f"{blocks} blocks after {n} calls"
    assert traced < min(n, 2_000) * 4, f"{traced} bytes traced"
    assert refcounts(watched) == before_refs


def raises(exc, fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except exc:
            return
        raise AssertionError(f"{fn} did not raise {exc.__name__}")
    return call


class StrSub(str):
    pass


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("leaks")
    png = str(d / "small.png")
    cv2.imwrite(png, np.arange(4 * 5 * 4, dtype=np.uint8).reshape(4, 5, 4))
    grey = str(d / "grey.png")
    cv2.imwrite(grey, np.arange(20, dtype=np.uint8).reshape(4, 5))
    damaged = str(d / "damaged.png")
    with open(damaged, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\nnot really")
    return types.SimpleNamespace(png=png, grey=grey, damaged=damaged, missing=str(d / "nope.png"),
                                 directory=str(d))


def picload_cases(f):
    sub = StrSub(f.png)
    return {
        "opencv rgba": (lambda: picload(f.png), REAL, [f.png]),
        "opencv grey rgb": (lambda: picload(f.grey, True), REAL, [f.grey]),
        "nvimgcodec": (lambda: picload(f.png, is_nvimgcodec=True), REAL, [f.png]),
        "missing file": (raises(FileNotFoundError, picload, f.missing), CHEAP, [f.missing]),
        "damaged file": (raises(RuntimeError, picload, f.damaged), REAL, [f.damaged]),
        "directory": (raises(RuntimeError, picload, f.directory), REAL, [f.directory]),
        "no arguments": (raises(TypeError, picload), CHEAP, []),
        "too many": (raises(TypeError, picload, f.png, 1, 2, 3), CHEAP, [f.png]),
        "unexpected keyword": (raises(TypeError, picload, f.png, colour=1), CHEAP, [f.png]),
        "multiple values": (raises(TypeError, picload, f.png, input_path=f.png), CHEAP, [f.png]),
        "wrong type": (raises(TypeError, picload, b"x.png"), CHEAP, []),
        "str subclass (note)": (raises(TypeError, picload, sub), CHEAP, [sub]),
        "keywords not strings": (raises(TypeError, lambda: picload(f.png, **{1: 2})), CHEAP, [f.png]),
    }


PICLOAD_CASES = list(picload_cases(types.SimpleNamespace(
    png="", grey="", damaged="", missing="", directory="")))


@pytest.mark.parametrize("case", PICLOAD_CASES)
def test_picload_calls_do_not_leak(case, files):
    call, n, args = picload_cases(files)[case]
    globals_used = [getattr(picload_module, name) for name in
                    ("os", "cp", "cv2", "Imath", "OpenEXR", "nvimgcodec", "bgr_to_rgb",
                     "rgb_to_bgr")]
    watched = args + globals_used + [picload, picload.__defaults__, picload.__code__,
                                     picload.__annotations__]
    assert_flat(call, n, watched)


def test_picload_exr_and_failing_globals_do_not_leak(files, monkeypatch, tmp_path):
    import OpenEXR

    exr = str(tmp_path / "small.exr")
    with OpenEXR.File({"compression": OpenEXR.NO_COMPRESSION, "type": OpenEXR.scanlineimage},
                      {"RGB": np.zeros((3, 4, 3), np.float16)}) as out:
        out.write(exr)
    import Imath

    def by_hand():  # OpenEXR's binding keeps a little memory per file opened
        f = OpenEXR.InputFile(exr)
        f.header()["channels"]["R"]
        f.channels("RGB", Imath.PixelType(Imath.PixelType.HALF))
        f.header()["dataWindow"]

    assert_flat(lambda: picload(exr), REAL, [exr], baseline=by_hand)

    # A splitext that returns something of the wrong length, and a missing global.
    fake_path = types.SimpleNamespace(exists=bool, splitext=lambda p: (p,))
    monkeypatch.setattr(picload_module, "os", types.SimpleNamespace(path=fake_path))
    assert_flat(raises(ValueError, picload, files.png), CHEAP, [files.png])
    monkeypatch.undo()
    monkeypatch.delattr(picload_module, "cv2")
    assert_flat(raises(NameError, picload, files.png), REAL, [files.png])


# ---------------------------------------------------------------------------
# The upscaler, with cheap stand-ins for the model and the helpers so that
# tens of thousands of calls stay fast; then a few real ones.

class Manager:
    def __init__(self, swallow=False):
        self.swallow = swallow

    def __call__(self, *args):
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.swallow


def fake_upscaler_globals(monkeypatch, *, network=str.upper, swallow=False):
    # Calling the descriptor runs the network.
    descriptor = functools.partial(network)
    vars(descriptor).update(scale=2, size_requirements=None, tiling=None, architecture=None,
                            purpose="SR", to=lambda device: types.SimpleNamespace(eval=int))
    lock = threading.RLock()
    fakes = dict(
        cp=types.SimpleNamespace(cuda=types.SimpleNamespace(
            Device=Manager(swallow) if swallow else (lambda i: lock))),
        torch=types.SimpleNamespace(load=lambda src, weights_only: "state", device=str,
                                    no_grad=threading.Lock),
        ModelLoader=lambda: types.SimpleNamespace(load_from_state_dict=lambda sd: descriptor),
        ImageModelDescriptor=functools.partial,
        bgr_to_rgb=str.strip, to_float32=str.strip, to_tensor=lambda im, device: im,
        to_cupy=str.lower, rgb_to_bgr=str.strip,
    )
    for k, v in fakes.items():
        monkeypatch.setattr(upscaler_module, k, v, raising=False)
    return fakes


def test_upscaler_calls_do_not_leak(monkeypatch):
    fakes = fake_upscaler_globals(monkeypatch)
    up = TorchUpscaler(model_bytes=b"checkpoint", device="cpu")
    data, image, batch = b"checkpoint", "image", ["a", "b", "c"]
    methods = [TorchUpscaler.__init__, TorchUpscaler.get, TorchUpscaler._get,
               TorchUpscaler.pre_process, TorchUpscaler.post_process]
    constants = [TorchUpscaler, TorchUpscaler.__init__.__defaults__] + methods + [
        m.__code__ for m in methods]
    cases = [
        (lambda: TorchUpscaler(model_bytes=data, device="cpu"), [data]),
        (lambda: TorchUpscaler("model.pth", device="cuda:1"), []),
        (lambda: up.get(image), [image, up]),
        (lambda: up.get(batch), [batch] + batch),
        (lambda: up.get([]), []),
        (lambda: up.pre_process(image), [image]),
        (lambda: up.post_process(image), [image]),
        (raises(ValueError, TorchUpscaler), []),  # caught and re-raised
        (raises(ValueError, TorchUpscaler, device="cuda:x", model_bytes=data), [data]),
        (raises(TypeError, TorchUpscaler, None, None, "cuda", 1), []),
        (raises(TypeError, TorchUpscaler, device=None), []),
        (raises(TypeError, TorchUpscaler, model_bytes=bytearray(b"x")), []),
        (raises(TypeError, up.get), [up]),
        (raises(TypeError, up.get, image, image=image), [image]),
    ]
    for call, args in cases:
        assert_flat(call, CHEAP, args + constants + list(fakes.values()))


def test_upscaler_failures_inside_scopes_do_not_leak(monkeypatch):
    def broken(tensor):
        raise RuntimeError("network failed")

    fake_upscaler_globals(monkeypatch, network=broken)
    up = TorchUpscaler(model_bytes=b"x", device="cpu")
    assert_flat(raises(RuntimeError, up.get, "image"), CHEAP, ["image", up])
    assert_flat(raises(RuntimeError, up.get, ["a", "b"]), CHEAP, [up])
    monkeypatch.delattr(upscaler_module, "to_cupy")
    assert_flat(raises(NameError, up.post_process, "t"), CHEAP, [up])

    # A device scope whose __exit__ swallows: the methods return None.
    fake_upscaler_globals(monkeypatch, network=broken, swallow=True)
    up = TorchUpscaler(model_bytes=b"x", device="cpu")
    assert up.get("image") is None
    assert_flat(lambda: up.get("image"), CHEAP, ["image", up])


def test_real_model_calls_do_not_leak():
    # Construction with a real checkpoint is left to the stand-in cases above:
    # PyTorch's own per-load allocations vary by a few hundred blocks.
    import cupy as cp

    up = TorchUpscaler(model_bytes=nearest_checkpoint(), device="cpu")
    image = cp.asarray(np.zeros((4, 4, 3), np.uint8))
    assert_flat(lambda: up.get(image), 300, [up, image, up.model])
    assert_flat(lambda: up.get([image, image]), 150, [up, image])
