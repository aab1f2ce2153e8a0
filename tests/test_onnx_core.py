"""The ONNX Runtime core on real spandrel architectures: each network is
exported, run by ONNX Runtime's CPU provider through the tiler, and must give
the PyTorch path's 8-bit result within one code value; a network that does
not export runs on PyTorch with one note.  The export cache is checked as an
attacker and a crash would leave it."""

import hashlib
import io
import json
import os
import types
import warnings

import cupy
import numpy as np
import pytest
import torch

from lumera.upscale.core import onnx_export
from lumera.upscale.core.onnx import OnnxUpscaler
from lumera.upscale.core.torch import TorchUpscaler
from lumera.upscale.reference import random_checkpoint
from lumera.upscale.tiled import TiledUpscaler
from test_torch_architectures import ARCHITECTURES, checkpoint

# Architectures of the test set and whether they export (GFPGAN is left out:
# spandrel knows only its full-size network, too large to export in a test).
EXPORTS = {"ESRGAN": True, "SPAN": True, "SAFMN": False, "DRUNet": True, "FDnCNN": True,
           "RestoreFormer": True, "Compact": True}


def build(name, seed=0):
    if name == "Compact":
        return random_checkpoint(2, seed=seed)
    return checkpoint(ARCHITECTURES[name][0], seed=seed)


def image(height, width, seed=1):
    rng = np.random.default_rng(seed)
    return cupy.asarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8))


def eight_bit(result):
    return np.rint(np.clip(cupy.asnumpy(result), 0, 1) * 255).astype(np.int16)


@pytest.fixture(scope="module", params=list(EXPORTS))
def pair(request, tmp_path_factory):
    cache = tmp_path_factory.mktemp("cache")
    old = os.environ.get("XDG_CACHE_HOME")
    os.environ["XDG_CACHE_HOME"] = str(cache)
    try:
        data = build(request.param)
        torch_up = TorchUpscaler(model_bytes=data, device="cpu")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            onnx_up = OnnxUpscaler(torch_up, data)
            onnx_up.onnx_runner(torch.float32)
        yield request.param, torch_up, onnx_up, caught
    finally:
        if old is None:
            os.environ.pop("XDG_CACHE_HOME", None)
        else:
            os.environ["XDG_CACHE_HOME"] = old


@pytest.mark.parametrize("tile", [0, 24])
def test_results_within_one_code_value_of_pytorch(pair, tile):
    name, torch_up, onnx_up, _ = pair
    height, width = ARCHITECTURES[name][-2:] if name in ARCHITECTURES else (13, 18)
    picture = image(height * 2, width * 2)
    got = TiledUpscaler(onnx_up, tile=tile, context=16).get(picture)
    want = TiledUpscaler(torch_up, tile=tile, context=16).get(picture)
    assert got.shape == want.shape
    assert np.abs(eight_bit(got) - eight_bit(want)).max() <= 1
    if not EXPORTS[name]:
        # Ran on PyTorch: the very same result.
        np.testing.assert_array_equal(cupy.asnumpy(got), cupy.asnumpy(want))


def test_a_network_runs_on_onnx_runtime_exactly_when_it_exports(pair):
    name, _, onnx_up, caught = pair
    runner = onnx_up.onnx_runner(torch.float32)
    notes = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    if EXPORTS[name]:
        assert runner is not None and onnx_up.note is None and notes == []
    else:
        assert runner is None
        assert notes == [onnx_up.note]
        assert onnx_up.note.startswith(f"{name} runs on PyTorch: it does not export to ONNX (")
        assert "\n" not in onnx_up.note
        # The runner it gives is the caller's own PyTorch one.
        default = object()
        assert onnx_up.runner(torch.float32, lambda: default) is default


# ------------------------------------------------------------------ the cache


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    return tmp_path / "lumera" / "onnx"


def compact(seed=0):
    data = random_checkpoint(2, seed=seed)
    return data, TorchUpscaler(model_bytes=data, device="cpu")


def no_export(*_args):
    raise AssertionError("exported again")


def entry(cache):
    (record,) = cache.glob("*.json")
    return record, cache / json.loads(record.read_text())["file"]


def test_an_export_is_kept_and_used_again(cache):
    data, up = compact()
    first = OnnxUpscaler(up, data)
    picture = image(20, 30)
    want = first.get(picture)
    record, model = entry(cache)
    assert json.loads(record.read_text())["sha256"] == hashlib.sha256(model.read_bytes()).hexdigest()
    again = onnx_export.exported(up.model, torch.float32, first.checkpoint_sha256, no_export)
    assert again.cached and again.data == model.read_bytes()
    np.testing.assert_array_equal(cupy.asnumpy(OnnxUpscaler(up, data).get(picture)),
                                  cupy.asnumpy(want))
    assert [p.name for p in cache.iterdir() if p.name.endswith(".part")] == []


def _flip(record, model):
    raw = bytearray(model.read_bytes())
    raw[len(raw) // 2] ^= 0xFF
    model.write_bytes(bytes(raw))


def _truncate(record, model):
    model.write_bytes(model.read_bytes()[:100])


def _link(record, model):
    # A link to a copy of the very bytes: still not a file the cache wrote.
    copy = model.with_name("elsewhere.bin")
    copy.write_bytes(model.read_bytes())
    model.unlink()
    model.symlink_to(copy)


def _garbage_record(record, model):
    record.write_text("{not json")


def _record_outside(record, model):
    outside = model.parent.parent / "outside.onnx"
    outside.write_bytes(model.read_bytes())
    entry_ = json.loads(record.read_text())
    entry_["file"] = "../outside.onnx"
    record.write_text(json.dumps(entry_))


def _model_gone(record, model):
    model.unlink()


@pytest.mark.parametrize("damage", [_flip, _truncate, _link, _garbage_record, _record_outside,
                                    _model_gone])
def test_a_damaged_or_foreign_entry_is_exported_again(cache, damage):
    data, up = compact()
    picture = image(20, 30)
    want = OnnxUpscaler(up, data).get(picture)
    damage(*entry(cache))
    fresh = OnnxUpscaler(up, data)
    # The same ONNX Runtime result (PyTorch's differs in the last bits), no note.
    np.testing.assert_array_equal(cupy.asnumpy(fresh.get(picture)), cupy.asnumpy(want))
    assert fresh.note is None
    record, model = entry(cache)
    assert not model.is_symlink() and model.parent == cache
    sha = hashlib.sha256(data).hexdigest()
    assert onnx_export.exported(up.model, torch.float32, sha, no_export).cached


def test_each_checkpoint_gets_its_own_entry(cache):
    picture = image(20, 30)
    results = []
    for seed in (0, 1):
        data, up = compact(seed)
        got = OnnxUpscaler(up, data).get(picture)
        np.testing.assert_allclose(cupy.asnumpy(got), cupy.asnumpy(up.get(picture)), atol=1e-5)
        results.append(cupy.asnumpy(got))
    assert len(list(cache.glob("*.json"))) == 2 and len(list(cache.glob("*.onnx"))) == 2
    assert np.abs(results[0] - results[1]).max() > 0.01


def test_a_refusal_is_kept_and_noted_again_without_exporting(cache):
    data = build("SAFMN")
    up = TorchUpscaler(model_bytes=data, device="cpu")
    with pytest.warns(RuntimeWarning, match="SAFMN runs on PyTorch"):
        assert OnnxUpscaler(up, data).onnx_runner(torch.float32) is None
    sha = hashlib.sha256(data).hexdigest()
    with pytest.raises(onnx_export.ExportRefused, match="does not export to ONNX"):
        onnx_export.exported(up.model, torch.float32, sha, no_export)


def test_an_export_that_froze_the_input_size_is_refused(cache):
    """A trace that bakes in the size it saw gives wrong results at other sizes."""

    class Frozen(torch.nn.Module):
        def forward(self, x):
            h, w = int(x.shape[2]), int(x.shape[3])  # a Python int: frozen in the trace
            return torch.nn.functional.interpolate(x, size=(2 * h, 2 * w), mode="nearest")

    data, up = compact()
    descriptor = types.SimpleNamespace(model=Frozen(), size_requirements=up.size_requirements,
                                       input_channels=3, output_channels=3)
    upscaler = types.SimpleNamespace(**{name: getattr(up, name) for name in (
        "device", "device_id", "scale", "size_requirements", "tiling", "architecture",
        "purpose")}, model=descriptor)
    onnx_up = OnnxUpscaler(upscaler, data)
    with pytest.warns(RuntimeWarning, match="runs on PyTorch: (ONNX Runtime cannot run its export|its ONNX export differs)"):
        assert onnx_up.onnx_runner(torch.float32) is None


# ------------------------------------------------------- precision and errors


def overflowing(scale_by):
    """A Compact checkpoint whose first convolution overflows float16 (not float32)."""
    state = torch.load(io.BytesIO(random_checkpoint(2)), weights_only=True)
    state["body.0.weight"] = state["body.0.weight"].abs() * scale_by
    state["body.0.bias"] = state["body.0.bias"].abs() * scale_by
    buffer = io.BytesIO()
    torch.save(state, buffer)
    return buffer.getvalue()


def test_float16_tiles_that_overflow_are_redone_in_float32(cache):
    data = overflowing(1e7)
    up = TorchUpscaler(model_bytes=data, device="cpu")
    onnx_up = OnnxUpscaler(up, data)
    picture = image(40, 40)
    want = TiledUpscaler(onnx_up, tile=0, precision="fp32").get(picture)
    with pytest.warns(RuntimeWarning, match="non-finite values in fp16 and were redone in float32"):
        got = TiledUpscaler(onnx_up, tile=20, context=8, precision="fp16").get(picture)
    assert onnx_up.onnx_runner(torch.float16) is not None
    assert np.isfinite(cupy.asnumpy(got)).all()
    assert np.abs(eight_bit(got) - eight_bit(want)).max() <= 1


def test_a_network_that_gives_nan_keeps_it_for_the_caller_to_refuse(cache):
    state = torch.load(io.BytesIO(random_checkpoint(2)), weights_only=True)
    state["body.6.bias"][0] = float("nan")
    buffer = io.BytesIO()
    torch.save(state, buffer)
    data = buffer.getvalue()
    onnx_up = OnnxUpscaler(TorchUpscaler(model_bytes=data, device="cpu"), data)
    out = cupy.asnumpy(TiledUpscaler(onnx_up, tile=0).get(image(16, 16)))
    assert onnx_up.onnx_runner(torch.float32) is not None  # ran on ONNX Runtime
    assert np.isnan(out).any()


def test_out_of_memory_in_onnx_runtime_splits_the_tile(cache):
    """ONNX Runtime's allocation failure is a MemoryError the tiler answers."""
    data, up = compact()
    onnx_up = OnnxUpscaler(up, data)
    runner = onnx_up.onnx_runner(torch.float32)
    real = runner.session

    class FailsOnce:
        """The real session, failing its first run as ONNX Runtime does when memory is short."""

        failed = False

        def __getattr__(self, name):
            return getattr(real, name)

        def run_with_iobinding(self, binding):
            if not self.failed:
                self.failed = True
                raise RuntimeError("[ONNXRuntimeError] : 6 : RUNTIME_EXCEPTION : "
                                   "Failed to allocate memory for requested buffer of size 1")
            return real.run_with_iobinding(binding)

    runner.session = FailsOnce()
    picture = image(64, 64)
    done = []
    got = TiledUpscaler(onnx_up, tile=64, context=8,
                        progress=lambda d, t: done.append((d, t))).get(picture)
    assert runner.session.failed and done[-1] == (4, 4)  # split into four 32 px tiles
    want = TiledUpscaler(up, tile=0).get(picture)
    assert np.abs(eight_bit(got) - eight_bit(want)).max() <= 1
