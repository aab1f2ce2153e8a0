"""The main job (scripts/demo) and the Python example, run as users run them."""

import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

from conftest import ROOT, STANDINS, subprocess_env

SCRIPT = ROOT / "examples" / "upscale.py"
SAMPLE = ROOT / "examples" / "sample.png"


def nearest(image, scale=2):
    return np.repeat(np.repeat(image, scale, 0), scale, 1)


def read(path):
    return cv2.imread(str(path), cv2.IMREAD_UNCHANGED)


def demo_env():
    """The caller's environment without the stand-ins: the demo adds them itself."""
    env = subprocess_env(LUMERA_VENV=sys.prefix, LUMERA_INSTALLED="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in env["PYTHONPATH"].split(os.pathsep)
                                        if os.path.abspath(p) != str(STANDINS))
    return env


def demo(*args, cwd):
    return subprocess.run(["bash", str(ROOT / "scripts" / "demo"), *map(str, args)],
                          capture_output=True, text=True, timeout=300, cwd=str(cwd),
                          env=demo_env())


def area_mean_error(result, source, scale=2):
    """How far ``result`` reduced by area averaging is from ``source`` (mean, in levels)."""
    h, w = source.shape[:2]
    reduced = cv2.resize(result, (w, h), interpolation=cv2.INTER_AREA)
    return float(np.abs(reduced.astype(float) - source.astype(float)).mean())


def test_demo_upscales_the_sample_with_the_default_model_and_says_how_to_go_on(tmp_path):
    proc = demo(cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    source, result = read(SAMPLE), read(tmp_path / "sample_x2.png")
    assert result.shape == (source.shape[0] * 2, source.shape[1] * 2, 3)
    # A real upscale: not pixel repetition, and faithful to the input.
    assert not np.array_equal(result, nearest(source))
    assert area_mean_error(result, source) < 3.0
    import torch

    hint = proc.stdout.splitlines()
    if not torch.cuda.is_available():
        assert "no CUDA GPU found" in proc.stderr
        assert f"PYTHONPATH={STANDINS}" in proc.stdout
    command = [line for line in hint if "upscale YOUR_PHOTOS -o upscaled" in line]
    assert len(command) == 1 and sys.prefix in command[0], proc.stdout
    again = demo(cwd=tmp_path)  # a second run redoes the job rather than skipping it
    assert again.returncode == 0 and "1 done" in again.stderr, again.stderr


def test_demo_takes_relative_paths_from_the_callers_folder_and_passes_options(tmp_path):
    (tmp_path / "pics").mkdir()
    pixels = np.random.default_rng(5).integers(0, 65535, (5, 6, 3)).astype(np.uint16)
    cv2.imwrite(str(tmp_path / "pics" / "p.png"), pixels)
    proc = demo("pics/p.png", "results", "--", "-m", "builtin:nearest-x4", "--suffix", "_big",
                cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    result = read(tmp_path / "results" / "p_big.png")
    assert result.dtype == np.uint16 and np.array_equal(result, nearest(pixels, 4))


def test_demo_reports_a_missing_input(tmp_path):
    proc = demo("absent.png", cwd=tmp_path)
    assert proc.returncode == 1
    assert "absent.png" in proc.stderr and "Traceback" not in proc.stderr


@pytest.mark.parametrize("dtype,name", [(np.uint8, "out.png"), (np.uint16, "out.TIF")])
def test_python_example_reads_upscales_and_writes(tmp_path, dtype, name):
    source = tmp_path / "in.png"
    pixels = np.random.default_rng(3).integers(0, np.iinfo(dtype).max, (9, 13, 3), dtype=dtype)
    cv2.imwrite(str(source), pixels)
    proc = subprocess.run([sys.executable, str(SCRIPT), str(source), str(tmp_path / name),
                           "builtin:nearest-x2"],
                          capture_output=True, text=True, timeout=300, env=subprocess_env())
    assert proc.returncode == 0, proc.stderr
    result = read(tmp_path / name)
    assert result.dtype == dtype
    assert np.array_equal(result, nearest(pixels))


def test_python_example_uses_the_trained_default(tmp_path):
    source, target = SAMPLE, tmp_path / "out.png"
    proc = subprocess.run([sys.executable, str(SCRIPT), str(source), str(target)],
                          capture_output=True, text=True, timeout=300, env=subprocess_env())
    assert proc.returncode == 0, proc.stderr
    image, result = read(source), read(target)
    assert result.shape == (image.shape[0] * 2, image.shape[1] * 2, 3)
    assert not np.array_equal(result, nearest(image))
    assert area_mean_error(result, image) < 3.0
