"""The stand-ins against the real CuPy and nvImageCodec wheels.

The wheels (``cupy-cuda13x``, ``nvidia-nvimgcodec-cu13``) import without a
GPU.  ``scripts/gpu-wheels`` installs them into an environment of their own
(CI runs it first); the probe runs there and with the stand-ins, each in a
process of its own, and the two reports must agree on every name, keyword,
error class and failure lumera relies on (see the probe).  Without the
wheels the test skips and says why, unless ``LUMERA_GPU_WHEELS_REQUIRED`` is
set (CI sets it once the wheels are installed): then it fails.

PyTorch is real here: its side of the DLPack exchange (the keywords of
``Tensor.__dlpack__``, its stream rules, the device codes) is checked against
lumera's constants and the tests' stand-in for CUDA tensors
(``device_tensors``) without the wheels.
"""

import inspect
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy
import pytest

from conftest import ROOT, subprocess_env

pytestmark = pytest.mark.python_only

PROBE = ROOT / "tests" / "gpu_conformance_probe.py"
DEFAULT = Path.home() / ".cache" / "lumera" / "venv-gpu-wheels" / "bin" / "python"

# Each name lumera uses, with the keywords it passes (positional uses are
# covered by the name's existence and lumera's own tests on the stand-ins).
USES = {
    "cupy.ndarray": [], "cupy.ndarray.get": ["stream", "out", "blocking"],
    "cupy.asarray": [], "cupy.ascontiguousarray": [], "cupy.empty": ["dtype"],
    "cupy.stack": ["axis"], "cupy.dstack": [], "cupy.frombuffer": ["dtype"],
    "cupy.from_dlpack": [], "cupy.nan_to_num": ["copy", "nan", "posinf", "neginf"],
    "cupy.clip": ["out"], "cupy.rint": ["out"], "cupy.get_default_memory_pool": [],
    "cupy.cuda.Device": [], "cupy.cuda.get_current_stream": [],
    "cupy.cuda.Stream": ["non_blocking"], "cupy.cuda.ExternalStream": [],
    "cupy.cuda.Event": ["disable_timing"], "cupy.cuda.Event.record": [],
    "cupy.cuda.Stream.wait_event": [], "cupy.cuda.Stream.synchronize": [],
    "cupy.cuda.alloc_pinned_memory": [], "cupy.cuda.memory.OutOfMemoryError": [],
    "cupy.cuda.memory.MemoryPool.free_all_blocks": [],
    "cupy.cuda.runtime.getDeviceCount": [], "cupy.cuda.runtime.getDevice": [],
    "cupy.cuda.runtime.setDevice": [], "cupy.cuda.runtime.memGetInfo": [],
    "cupy.cuda.runtime.CUDARuntimeError": [],
    "cupy.cuda.runtime.deviceCanAccessPeer": [], "cupy.cuda.runtime.deviceEnablePeerAccess": [],
    "cupy.cuda.Stream.null": [], "cupy.cuda.Stream.ptds": [],
    "cupy._util.PerformanceWarning": [], "cupy.get_default_pinned_memory_pool": [],
    "cupy.cuda.PinnedMemoryPool.free_all_blocks": [], "cupy.cuda.PinnedMemoryPool.n_free_blocks": [],
    "cupy.cuda.PinnedMemoryPointer.size": [],
    "nvimgcodec.Decoder": [], "nvimgcodec.Decoder.read": ["params"],
    "nvimgcodec.CodeStream": [], "nvimgcodec.DecodeParams":
        ["apply_exif_orientation", "color_spec", "allow_any_depth"],
    "nvimgcodec.ColorSpec": [],
}


# Real functions that take ``**kwargs`` and hand them on: the keywords are
# checked against the function they go to.
FORWARDED = {"cupy.frombuffer": numpy.frombuffer}


def _unavailable(reason):
    """Skip, or fail where the wheels are required (CI, once they are installed)."""
    if os.environ.get("LUMERA_GPU_WHEELS_REQUIRED"):
        pytest.fail(f"{reason} (LUMERA_GPU_WHEELS_REQUIRED is set)")
    pytest.skip(reason)


def _real_python():
    python = os.environ.get("LUMERA_GPU_WHEELS_PYTHON") or str(DEFAULT)
    if not Path(python).is_file():
        _unavailable(f"the real CuPy and nvImageCodec wheels are not installed ({python} is "
                     "missing; run scripts/gpu-wheels)")
    return python


def _report(python, env):
    proc = subprocess.run([python, str(PROBE)], capture_output=True, text=True, timeout=300,
                          env=env, cwd=str(ROOT / "tests"))
    return proc


@pytest.fixture(scope="module")
def reports():
    python = _real_python()
    clean = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    real = _report(python, clean)
    if real.returncode != 0:
        last = (real.stderr.strip().splitlines() or ["(no output)"])[-1]
        _unavailable(f"the real wheels do not import here: {last}")
    standin = _report(sys.executable, subprocess_env())
    assert standin.returncode == 0, standin.stderr
    return json.loads(real.stdout), json.loads(standin.stdout)


def test_every_name_and_keyword_lumera_uses_exists_in_both(reports):
    real, standin = (report["names"] for report in reports)
    for name, keywords in USES.items():
        assert real[name] != "missing", f"{name} is not in the real package"
        assert standin[name] != "missing", f"{name} is not in the stand-in"
        if keywords:
            assert real[name] is not None, f"the real {name} shows no parameters to check"
        taken = real[name]
        if taken == ["**kwargs"] and keywords:
            assert name in FORWARDED, f"the real {name} takes **kwargs: say where they go"
            taken = list(inspect.signature(FORWARDED[name]).parameters)
        for keyword in keywords:
            assert keyword in taken, f"the real {name} takes no {keyword}="
            assert standin[name] is not None and keyword in standin[name], \
                f"the stand-in's {name} takes no {keyword}="


def test_decode_source_is_gone_from_both(reports):
    # nvImageCodec 0.6 and later read a CodeStream; picload uses DecodeSource
    # only where the package has it.
    assert [report["names"]["nvimgcodec.DecodeSource"] for report in reports] == ["missing"] * 2


def test_behaviour_without_a_gpu_agrees(reports):
    real, standin = (report["facts"] for report in reports)
    assert real == standin


@pytest.mark.parametrize("fact", ["decode failures", "16-bit image interface",
                                  "from_dlpack of pinned host memory"])
def test_failures_and_image_layout_agree(reports, fact):
    # Named separately so that a difference says which fact it is.
    real, standin = (report["facts"] for report in reports)
    assert real[fact] == standin[fact]


# --- PyTorch's side of DLPack (real here) --------------------------------------------


def test_pytorchs_device_codes_are_lumeras_and_the_stand_ins():
    import cupy
    from torch.utils.dlpack import DLDeviceType

    from lumera.utils import dlpack

    codes = (DLDeviceType.kDLCPU, DLDeviceType.kDLCUDA, DLDeviceType.kDLCUDAHost)
    assert tuple(int(code) for code in codes) == (
        dlpack._DLPACK_CPU, dlpack._DLPACK_CUDA, dlpack._DLPACK_CUDA_HOST)
    assert (cupy._DLPACK_CPU, cupy._DLPACK_CUDA) == tuple(int(code) for code in codes[:2])


def test_pytorchs_dlpack_keywords_and_stream_rules_are_the_stand_ins():
    import inspect

    import torch

    import device_tensors

    real = inspect.signature(torch.Tensor.__dlpack__).parameters
    mine = inspect.signature(device_tensors.DeviceTensor.__dlpack__).parameters
    for name in ("stream", "max_version", "dl_device", "copy"):
        assert real[name].kind is inspect.Parameter.KEYWORD_ONLY
        assert mine[name].kind is inspect.Parameter.KEYWORD_ONLY
        assert mine[name].default == real[name].default, name
    # The rules lumera works around, as PyTorch states them (a CUDA tensor
    # cannot be made here: its source is the record).
    source = inspect.getsource(torch.Tensor.__dlpack__)
    rules = {2: "per-thread default stream is not supported.",
             "device": "Can't export tensors on a different CUDA device index."}
    assert "stream == 2" in source and rules[2] in source and rules["device"] in source
    tensor = device_tensors.on_device(torch.zeros(1, 2, 2))
    with pytest.raises(BufferError, match=f"^{rules[2]}$"):
        tensor.__dlpack__(stream=2)
    with pytest.raises(BufferError, match=rules["device"]):
        device_tensors.on_device(torch.zeros(1), 1).__dlpack__(stream=1)
    # PyTorch's from_dlpack hands the producer 1 for its legacy default stream.
    consumer = inspect.getsource(torch.utils.dlpack.from_dlpack)
    assert "stream_ptr = 1 if is_cuda and stream.cuda_stream == 0" in consumer
