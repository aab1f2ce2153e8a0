"""The main job, examples/upscale.py, run as users run it."""

import subprocess
import sys

import cv2
import numpy as np
import pytest

from conftest import ROOT, subprocess_env

SCRIPT = ROOT / "examples" / "upscale.py"


def upscale(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True,
                          text=True, timeout=300, cwd=str(ROOT), env=subprocess_env())


def nearest(image, scale=2):
    return np.repeat(np.repeat(image, scale, 0), scale, 1)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_default_model_upscales_like_nearest_neighbour(tmp_path, dtype):
    source = tmp_path / "in.png"
    pixels = np.random.default_rng(3).integers(0, np.iinfo(dtype).max, (9, 13, 3), dtype=dtype)
    cv2.imwrite(str(source), pixels)
    out = tmp_path / "out.png"
    proc = upscale(source, out, "--device", "cpu")
    assert proc.returncode == 0, proc.stderr
    result = cv2.imread(str(out), cv2.IMREAD_UNCHANGED)
    assert result.dtype == dtype
    assert np.array_equal(result, nearest(pixels))


def test_shipped_sample_runs_and_reports_the_cpu_fallback(tmp_path):
    out = tmp_path / "sample_x2.png"
    proc = upscale(ROOT / "examples" / "sample.png", out)
    assert proc.returncode == 0, proc.stderr
    sample = cv2.imread(str(ROOT / "examples" / "sample.png"), cv2.IMREAD_UNCHANGED)
    assert np.array_equal(cv2.imread(str(out), cv2.IMREAD_UNCHANGED), nearest(sample))
    import torch

    if not torch.cuda.is_available():
        assert "no CUDA GPU found" in proc.stderr


def test_missing_input_is_a_clear_error(tmp_path):
    proc = upscale(tmp_path / "absent.png", tmp_path / "out.png")
    assert proc.returncode == 1
    assert "absent.png" in proc.stderr and "Traceback" not in proc.stderr
