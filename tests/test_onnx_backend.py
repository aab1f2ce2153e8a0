"""Choosing the back end: ``auto``'s measured choice and its cache, and
``--backend`` through the command, its workers and a Ray cluster."""

import io
import json
import os
import subprocess
import sys

import cupy
import cv2
import numpy as np
import pytest
import torch

from conftest import ROOT, subprocess_env
from lumera.upscale import backend as backends
from lumera.upscale.backend import AutoUpscaler, with_backend
from lumera.upscale.core.onnx import OnnxUpscaler
from lumera.upscale.core.torch import TorchUpscaler
from lumera.upscale.reference import random_checkpoint
from lumera.upscale.tiled import TiledUpscaler
from test_torch_architectures import ARCHITECTURES, checkpoint


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "lumera"


def picture(height=40, width=56, seed=2):
    rng = np.random.default_rng(seed)
    return cupy.asarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8))


def run(upscaler, tile=24):
    return cupy.asnumpy(TiledUpscaler(upscaler, tile=tile, context=8).get(picture()))


# ------------------------------------------------------------ auto, measured


def test_auto_keeps_its_choice_and_runs_what_the_cache_says(cache):
    data = random_checkpoint(2)
    up = TorchUpscaler(model_bytes=data, device="cpu")
    by_torch, by_onnx = run(up), run(OnnxUpscaler(up, data))
    assert not np.array_equal(by_torch, by_onnx)  # the two are told apart below

    first = AutoUpscaler(up, data)
    measured = run(first)
    choices = json.loads((cache / "backend-choice.json").read_text())
    assert choices and set(choices.values()) <= {"onnx", "torch"}
    assert set(first.choices().values()) <= {"onnx", "torch"}
    # Each tile's result is the chosen back end's own.
    winner = {"onnx": by_onnx, "torch": by_torch}
    if len(set(first.choices().values())) == 1:
        np.testing.assert_array_equal(measured, winner[next(iter(first.choices().values()))])
    for forced in ("torch", "onnx"):
        (cache / "backend-choice.json").write_text(json.dumps(dict.fromkeys(choices, forced)))
        np.testing.assert_array_equal(run(AutoUpscaler(up, data)), winner[forced])


@pytest.mark.parametrize("content", ["{broken", "[1, 2]", '{"x": "tensorflow"}'])
def test_an_unreadable_choice_file_is_measured_again_and_rewritten(cache, content):
    data = random_checkpoint(2)
    up = TorchUpscaler(model_bytes=data, device="cpu")
    cache.mkdir(parents=True)
    (cache / "backend-choice.json").write_text(content)
    auto = AutoUpscaler(up, data)
    got = run(auto)
    assert np.isfinite(got).all()
    kept = json.loads((cache / "backend-choice.json").read_text())
    assert set(kept.values()) <= {"onnx", "torch"} and len(kept) >= len(auto.choices()) > 0


def test_auto_on_a_network_that_does_not_export_is_pytorch(cache):
    data = checkpoint(ARCHITECTURES["SAFMN"][0])
    up = TorchUpscaler(model_bytes=data, device="cpu")
    with pytest.warns(RuntimeWarning, match="SAFMN runs on PyTorch"):
        got = run(AutoUpscaler(up, data))
    np.testing.assert_array_equal(got, run(up))
    assert not (cache / "backend-choice.json").exists()


@pytest.mark.parametrize(("name", "kind"), [("torch", TorchUpscaler), ("onnx", OnnxUpscaler),
                                            ("auto", AutoUpscaler)])
def test_with_backend_gives_each_kind(cache, name, kind):
    data = random_checkpoint(2)
    up = TorchUpscaler(model_bytes=data, device="cpu")
    assert type(with_backend(up, data, name)) is kind


def test_an_unknown_backend_is_refused(cache):
    data = random_checkpoint(2)
    with pytest.raises(ValueError, match="backend must be one of torch, onnx, auto"):
        with_backend(TorchUpscaler(model_bytes=data, device="cpu"), data, "tensorrt")


# ---------------------------------------------------------------- the command


def lumera(*args, env=None, cwd=None):
    return subprocess.run([sys.executable, "-m", "lumera", *map(str, args)],
                          capture_output=True, text=True, timeout=600, cwd=str(cwd or ROOT),
                          env=env)


def child_env(tmp_path, **extra):
    return subprocess_env(XDG_CACHE_HOME=str(tmp_path / "cache"), OMP_NUM_THREADS="4", **extra)


def write_model(path, state_bytes):
    path.write_bytes(state_bytes)
    return path


def write_images(folder):
    folder.mkdir()
    rng = np.random.default_rng(5)
    shapes = {"a.png": (30, 26, 3), "b.png": (17, 40, 3), "grey.png": (20, 12)}
    for name, shape in shapes.items():
        assert cv2.imwrite(str(folder / name), rng.integers(0, 256, shape, dtype=np.uint8))
    return sorted(shapes)


def outputs(folder):
    return {p.name: cv2.imread(str(p), cv2.IMREAD_UNCHANGED).astype(np.int16)
            for p in sorted(folder.iterdir())}


@pytest.mark.parametrize("choice", ["onnx", "auto"])
def test_the_command_runs_each_backend_within_one_code_value_of_pytorch(tmp_path, choice):
    names = write_images(tmp_path / "in")
    model = write_model(tmp_path / "compact.pth", random_checkpoint(2, seed=4))
    env = child_env(tmp_path)
    torch_run = lumera("upscale", tmp_path / "in", "-m", model, "-o", tmp_path / "torch",
                       "--backend", "torch", "-q", env=env)
    other = lumera("upscale", tmp_path / "in", "-m", model, "-o", tmp_path / choice,
                   "--backend", choice, "-q", env=env)
    assert (torch_run.returncode, other.returncode) == (0, 0), other.stderr
    assert other.stdout == other.stderr == ""  # quiet on success
    want, got = outputs(tmp_path / "torch"), outputs(tmp_path / choice)
    assert sorted(got) == [n.replace(".png", "_x2.png") for n in names]
    for name in want:
        assert got[name].shape == want[name].shape
        assert np.abs(got[name] - want[name]).max() <= 1, name
    exported = list((tmp_path / "cache" / "lumera" / "onnx").glob("*.onnx"))
    assert len(exported) == 1
    if choice == "auto":
        choices = json.loads((tmp_path / "cache" / "lumera" / "backend-choice.json").read_text())
        assert choices and set(choices.values()) <= {"onnx", "torch"}


def test_a_network_that_does_not_export_is_noted_once_and_runs_on_pytorch(tmp_path):
    write_images(tmp_path / "in")
    model = write_model(tmp_path / "safmn.pth", checkpoint(ARCHITECTURES["SAFMN"][0]))
    env = child_env(tmp_path)
    runs = {choice: lumera("upscale", tmp_path / "in", "-m", model, "-o", tmp_path / choice,
                           "--backend", choice, env=env) for choice in ("torch", "onnx")}
    assert [r.returncode for r in runs.values()] == [0, 0], runs["onnx"].stderr
    notes = [line for line in runs["onnx"].stderr.splitlines() if "runs on PyTorch" in line]
    assert len(notes) == 1, runs["onnx"].stderr
    assert notes[0].startswith("lumera: ") and "SAFMN runs on PyTorch: it does not export" in notes[0]
    assert "runs on PyTorch" not in runs["torch"].stderr
    want, got = outputs(tmp_path / "torch"), outputs(tmp_path / "onnx")
    assert want.keys() == got.keys()
    for name in want:
        np.testing.assert_array_equal(got[name], want[name])


def test_a_non_finite_result_is_refused_with_onnx_runtime(tmp_path):
    state = torch.load(io.BytesIO(random_checkpoint(2)), weights_only=True)
    state["body.6.bias"][1] = float("nan")
    buffer = io.BytesIO()
    torch.save(state, buffer)
    model = write_model(tmp_path / "nan.pth", buffer.getvalue())
    write_images(tmp_path / "in")
    proc = lumera("upscale", tmp_path / "in", "-m", model, "-o", tmp_path / "out",
                  "--backend", "onnx", env=child_env(tmp_path))
    assert proc.returncode == 1
    failures = [line for line in proc.stderr.splitlines() if "not finite" in line]
    assert len(failures) == 3, proc.stderr
    assert not (tmp_path / "out").exists() or list((tmp_path / "out").iterdir()) == []
    # It did run on ONNX Runtime: the export is in the cache.
    assert list((tmp_path / "cache" / "lumera" / "onnx").glob("*.onnx"))


def test_without_onnxruntime_onnx_is_refused_and_auto_is_pytorch(tmp_path):
    missing = tmp_path / "missing" / "onnxruntime"
    missing.mkdir(parents=True)
    (missing / "__init__.py").write_text("raise ImportError('not installed here', "
                                         "name='onnxruntime')\n")
    write_images(tmp_path / "in")
    env = child_env(tmp_path)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "missing"), env["PYTHONPATH"]])
    refused = lumera("upscale", tmp_path / "in", "-m", "builtin:random-x2", "-o",
                     tmp_path / "onnx", "--backend", "onnx", env=env)
    assert refused.returncode == 2 and not (tmp_path / "onnx").exists()
    (line,) = [text for text in refused.stderr.splitlines() if "stand-in" not in text]
    assert line.startswith("lumera: error: ") and "onnxruntime is missing" in line and "pip install 'lumera[onnx]'" in line
    auto = lumera("upscale", tmp_path / "in", "-m", "builtin:random-x2", "-o",
                  tmp_path / "auto", "--backend", "auto", "-q", env=env)
    assert auto.returncode == 0 and auto.stderr == "", auto.stderr
    assert len(list((tmp_path / "auto").iterdir())) == 3


def test_an_unknown_backend_is_a_usage_error(tmp_path):
    proc = lumera("upscale", tmp_path, "-m", "builtin:random-x2", "--backend", "tvm",
                  env=child_env(tmp_path))
    assert proc.returncode == 2 and "--backend" in proc.stderr and "tvm" in proc.stderr


@pytest.mark.serial
@pytest.mark.usefixtures("ray_without_memory_monitor")
def test_ray_actors_export_and_run_onnx_runtime_themselves(tmp_path):
    """The driver never builds a worker with --ray: the export in the cache is the actors'."""
    write_images(tmp_path / "in")
    model = write_model(tmp_path / "compact.pth", random_checkpoint(2, seed=6))
    env = child_env(tmp_path)
    local = lumera("upscale", tmp_path / "in", "-m", model, "-o", tmp_path / "torch",
                   "--backend", "torch", "-q", env=env)
    assert local.returncode == 0, local.stderr
    assert not (tmp_path / "cache" / "lumera" / "onnx").exists()
    on_ray = lumera("upscale", tmp_path / "in", "-m", model, "-o", tmp_path / "ray",
                    "--backend", "onnx", "--ray", "-q", env=env, cwd=tmp_path)
    assert on_ray.returncode == 0, on_ray.stderr
    assert list((tmp_path / "cache" / "lumera" / "onnx").glob("*.onnx"))
    want, got = outputs(tmp_path / "torch"), outputs(tmp_path / "ray")
    assert want.keys() == got.keys()
    for name in want:
        assert np.abs(got[name] - want[name]).max() <= 1, name
