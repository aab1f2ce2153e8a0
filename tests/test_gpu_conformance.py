"""The stand-ins against the real CuPy and nvImageCodec wheels.

The wheels (``cupy-cuda13x``, ``nvidia-nvimgcodec-cu13``) import without a
GPU.  ``scripts/gpu-wheels`` installs them into an environment of their own
(CI runs it first); the probe runs there and with the stand-ins, each in a
process of its own, and the two reports must agree on every name, keyword
and error class lumera uses.  Without the wheels the test skips and says why.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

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
    "nvimgcodec.Decoder": [], "nvimgcodec.Decoder.read": ["params"],
    "nvimgcodec.CodeStream": [], "nvimgcodec.DecodeParams":
        ["apply_exif_orientation", "color_spec", "allow_any_depth"],
    "nvimgcodec.ColorSpec": [],
}


def _real_python():
    python = os.environ.get("LUMERA_GPU_WHEELS_PYTHON") or str(DEFAULT)
    if not Path(python).is_file():
        pytest.skip(f"the real CuPy and nvImageCodec wheels are not installed ({python} is "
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
        pytest.skip(f"the real wheels do not import here: {last}")
    standin = _report(sys.executable, subprocess_env())
    assert standin.returncode == 0, standin.stderr
    return json.loads(real.stdout), json.loads(standin.stdout)


def test_every_name_and_keyword_lumera_uses_exists_in_both(reports):
    real, standin = (report["names"] for report in reports)
    for name, keywords in USES.items():
        assert real[name] != "missing", f"{name} is not in the real package"
        assert standin[name] != "missing", f"{name} is not in the stand-in"
        for keyword in keywords:
            if real[name] is not None:
                assert keyword in real[name], f"the real {name} takes no {keyword}="
            assert standin[name] is not None and keyword in standin[name], \
                f"the stand-in's {name} takes no {keyword}="


def test_decode_source_is_gone_from_both(reports):
    # nvImageCodec 0.6 and later read a CodeStream; picload uses DecodeSource
    # only where the package has it.
    assert [report["names"]["nvimgcodec.DecodeSource"] for report in reports] == ["missing"] * 2


def test_behaviour_without_a_gpu_agrees(reports):
    real, standin = (report["facts"] for report in reports)
    assert real == standin
