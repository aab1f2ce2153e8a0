"""lumera's own trained models: shipped weights, their digest, their quality, their training."""

import hashlib
import io
import shutil
import subprocess
import sys

import cv2
import numpy as np
import pytest
import torch

from conftest import ROOT, subprocess_env

from lumera.engine import models, scales
from lumera.engine.checkpoint import read_weights

sys.path.insert(0, str(ROOT / "training"))
import photos  # noqa: E402

TRAINED = [("builtin:lumera-x2", 2), ("builtin:lumera-x4", 4)]


def lumera(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "lumera", *map(str, args)],
                          capture_output=True, text=True, timeout=300,
                          cwd=str(cwd or ROOT), env=subprocess_env())


@pytest.mark.parametrize("name,scale", TRAINED)
def test_shipped_weights_match_their_digest_and_load_as_compact(name, scale):
    path = models.trained_path(name)
    with open(path, "rb") as stream:
        assert hashlib.sha256(stream.read()).hexdigest() == models.TRAINED[name].sha256
    # The same weights-only reader as any model file, and a plain state dict.
    state = read_weights(path)
    assert all(isinstance(v, torch.Tensor) and torch.isfinite(v).all() for v in state.values())
    loaded = models.load_model(name)
    d = loaded.descriptor
    assert (d.architecture.id, d.scale, d.purpose) == ("Compact", scale, "SR")
    handed_on = torch.load(io.BytesIO(loaded.data), weights_only=True)
    assert handed_on.keys() == state.keys()
    assert all(torch.equal(handed_on[k], state[k]) for k in state)
    assert scales.known_scale(name) == scale  # outputs are named before loading


@pytest.mark.parametrize("damage", ["flipped byte", "cut"])
def test_damaged_shipped_weights_are_refused(tmp_path, monkeypatch, damage):
    name = "builtin:lumera-x2"
    copy = tmp_path / "lumera-x2.safetensors"
    shutil.copyfile(models.trained_path(name), copy)
    data = bytearray(copy.read_bytes())
    if damage == "cut":
        del data[len(data) // 2:]
    else:
        data[-7] ^= 0x01  # inside the last tensor: safetensors alone would not notice
    copy.write_bytes(bytes(data))
    monkeypatch.setattr(models, "trained_path", lambda _: str(copy))
    with pytest.raises(models.ModelError, match=r"^builtin:lumera-x2: the shipped weights are "
                                                r"damaged .*reinstall lumera$"):
        models.load_model(name)


@pytest.mark.parametrize("name,scale", TRAINED)
def test_model_beats_bicubic_on_a_held_out_crop(name, scale):
    # A 192 x 192 crop of a photograph the training never saw, with edges and
    # texture where the models gain about 2 dB (bench/sr_quality.py has the
    # means); a damaged file, a wrong loader or swapped channels lose that.
    margin = 1.0
    hr = photos.load("coins")[:192, :192]
    lr = photos.area_downscale(hr, scale)
    bicubic = cv2.resize(lr, hr.shape[1::-1], interpolation=cv2.INTER_CUBIC)
    d = models.load_model(name).descriptor
    x = torch.from_numpy(lr).permute(2, 0, 1)[None].float() / 255.0
    out = np.rint(d(x)[0].permute(1, 2, 0).numpy() * 255.0).astype(np.uint8)
    assert out.shape == hr.shape
    gain = photos.luma_psnr(out, hr, scale) - photos.luma_psnr(bicubic, hr, scale)
    assert gain > margin, f"{name}: {gain:+.2f} dB over bicubic"


def test_upscale_without_a_model_uses_the_default(tmp_path):
    hr = photos.load("rocket")[100:196, 200:296]
    lr = photos.area_downscale(hr, 2)
    cv2.imwrite(str(tmp_path / "p.png"), cv2.cvtColor(lr, cv2.COLOR_RGB2BGR))
    proc = lumera("upscale", tmp_path / "p.png", "-o", tmp_path / "o", "--device", "cpu", "-q")
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    out = cv2.cvtColor(cv2.imread(str(tmp_path / "o" / "p_x2.png")), cv2.COLOR_BGR2RGB)
    # What the default model gives, through the library.
    d = models.load_model(models.DEFAULT_MODEL).descriptor
    x = torch.from_numpy(lr).permute(2, 0, 1)[None].float() / 255.0
    expected = np.rint(d(x)[0].permute(1, 2, 0).numpy() * 255.0).astype(np.uint8)
    assert np.abs(out.astype(int) - expected).max() <= 1


@pytest.mark.parametrize("name,scale", TRAINED)
def test_info_describes_a_trained_model(name, scale):
    proc = lumera("info", name)
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(":", 1) for line in proc.stdout.splitlines())
    assert lines["architecture"].strip() == "RealESRGAN Compact"
    assert lines["scale"].strip() == str(scale)
    params = sum(v.numel() for v in read_weights(models.trained_path(name)).values())
    assert lines["parameters"].strip() == f"{params:,}"
    assert "scikit-image" in lines["training data"] and "CC0" in lines["training data"]
    assert "MIT" in lines["licence"]


def test_models_lists_the_builtins(tmp_path):
    env = subprocess_env(HF_HOME=str(tmp_path / "empty-hf"))
    proc = subprocess.run([sys.executable, "-m", "lumera", "models"], capture_output=True,
                          text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    for name in models.BUILTINS:
        assert name in proc.stdout
    assert "(default)" in proc.stdout.split("builtin:lumera-x2", 1)[1].splitlines()[0]
    assert "in the hub cache: none" in proc.stdout


@pytest.mark.parametrize("scale", [2, 4])
def test_training_script_runs_deterministically_and_spandrel_reads_its_output(tmp_path, scale):
    outs = []
    for run in ("a", "b"):
        out = tmp_path / run / f"x{scale}.safetensors"
        proc = subprocess.run(
            [sys.executable, str(ROOT / "training" / "train.py"), "--scale", str(scale),
             "--out", str(out), "--steps", "3", "--batch", "2", "--crop", "12",
             "--features", "4", "--convolutions", "1", "--threads", "1",
             "--report-every", "0"],
            capture_output=True, text=True, timeout=600, env=subprocess_env())
        assert proc.returncode == 0, proc.stderr
        assert not list(out.parent.glob(".*")), "a temporary file was left behind"
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]
    loaded = models.load_model(tmp_path / "a" / f"x{scale}.safetensors")
    assert (loaded.descriptor.architecture.id, loaded.scale) == ("Compact", scale)
