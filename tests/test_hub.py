"""Models by name from the Hugging Face Hub: the real client against a local hub.

The command runs in a child process with ``HF_ENDPOINT`` pointed at the small
server of ``hub_server.py`` and ``HF_HOME`` at a fresh folder, so each test
sees the client's own behaviour: its cache layout, offline mode and errors.
"""

import os
import subprocess
import sys

import cv2
import numpy as np
import pytest
import torch
from safetensors.torch import save as save_safetensors

from conftest import ROOT, subprocess_env
from hub_server import COMMIT, HubServer, Repo

from lumera.engine import hub

REPO = "lumera-test/tiny-sr"
REF = f"hf:{REPO}/x2/model.safetensors"


def tiny_sr() -> bytes:
    from spandrel.architectures.Compact import Compact

    torch.manual_seed(0)
    net = Compact(num_in_ch=3, num_out_ch=3, num_feat=4, num_conv=1, upscale=2)
    return save_safetensors({k: v.contiguous() for k, v in net.state_dict().items()})


def code_pickle(marker) -> bytes:
    """A checkpoint whose unpickling would create ``marker``."""
    import io

    class Evil:
        def __reduce__(self):
            return (os.mkdir, (str(marker),))

    buffer = io.BytesIO()
    torch.save({"body.0.weight": Evil()}, buffer)
    return buffer.getvalue()


@pytest.fixture
def server(tmp_path):
    repos = {
        REPO: Repo({"x2/model.safetensors": tiny_sr(),
                    "classifier.safetensors": save_safetensors(
                        {"fc.weight": torch.zeros(10, 4), "fc.bias": torch.zeros(10)}),
                    "code.pth": code_pickle(tmp_path / "ran"),
                    "cut.safetensors": tiny_sr()[:200]},
                   revisions=("main", "v1")),
        "lumera-test/gated": Repo({"model.safetensors": tiny_sr()}, access="gated"),
        "lumera-test/private": Repo({"model.safetensors": tiny_sr()}, access="private"),
        "lumera-test/forbidden": Repo({"model.safetensors": tiny_sr()}, access="forbidden"),
    }
    with HubServer(repos) as running:
        yield running


def hub_env(tmp_path, endpoint, **extra):
    env = subprocess_env(HF_ENDPOINT=endpoint, HF_HOME=str(tmp_path / "hf-home"),
                         HF_HUB_DISABLE_XET="1", HF_HUB_DISABLE_TELEMETRY="1", **extra)
    for name in ("HF_TOKEN", "HF_HUB_OFFLINE", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"):
        if name not in extra:
            env.pop(name, None)
    return env


def lumera(*args, env, cwd=None):
    return subprocess.run([sys.executable, "-m", "lumera", *map(str, args)],
                          capture_output=True, text=True, timeout=300,
                          cwd=str(cwd or ROOT), env=env)


@pytest.fixture
def photo(tmp_path):
    path = tmp_path / "in.png"
    rng = np.random.default_rng(3)
    cv2.imwrite(str(path), rng.integers(0, 256, (6, 5, 3), dtype=np.uint8))
    return path


@pytest.mark.parametrize("text,expected", [
    ("hf:a/b/model.safetensors", ("a/b", "model.safetensors", None)),
    ("hf:a-1/b.c_d/sub/dir/w.pth@v1.0", ("a-1/b.c_d", "sub/dir/w.pth", "v1.0")),
    (f"hf:a/b/m.ckpt@{COMMIT}", ("a/b", "m.ckpt", COMMIT)),
    ("hf:a/b/m.safetensors@refs/pr/3", ("a/b", "m.safetensors", "refs/pr/3")),
])
def test_reference_is_parsed(text, expected):
    ref = hub.parse(text)
    assert (ref.repo_id, ref.filename, ref.revision) == expected
    assert str(ref) == text


@pytest.mark.parametrize("text,reason", [
    ("hf:a/model.safetensors", "OWNER/REPO/FILE"),
    ("hf:a/b/model.onnx", "not a model file"),
    ("hf:a/b/../../etc/passwd.pth", "malformed file path"),
    ("hf:a/b//m.pth", "malformed file path"),
    ("hf:../b/m.pth", "not a valid repository name"),
    ("hf:a/b/m.pth@", "revision"),
    ("hf:a/b/m.pth@x/../y", "revision"),
])
def test_malformed_reference_is_refused(text, reason):
    with pytest.raises(hub.HubError, match="^" + "hf:") as caught:
        hub.parse(text)
    assert reason in str(caught.value) and "\n" not in str(caught.value)


def test_hub_model_upscales_then_works_offline_from_the_cache(tmp_path, server, photo):
    env = hub_env(tmp_path, server.endpoint)
    first = lumera("upscale", photo, "-m", REF, "-o", tmp_path / "a", "--device", "cpu", "-q",
                   env=env)
    assert first.returncode == 0, first.stderr
    assert first.stderr == "" and first.stdout == ""
    out = cv2.imread(str(tmp_path / "a" / "in_x2.png"))
    assert out.shape == (12, 10, 3)
    cached = list((tmp_path / "hf-home" / "hub").glob(
        "models--lumera-test--tiny-sr/snapshots/*/x2/model.safetensors"))
    assert len(cached) == 1

    # The server is gone for the second run: offline mode reads the cache.
    offline = hub_env(tmp_path, "http://127.0.0.1:9", HF_HUB_OFFLINE="1")
    again = lumera("upscale", photo, "-m", REF, "-o", tmp_path / "b", "--device", "cpu", "-q",
                   env=offline)
    assert again.returncode == 0, again.stderr
    assert np.array_equal(cv2.imread(str(tmp_path / "b" / "in_x2.png")), out)

    listed = lumera("models", env=offline)
    assert listed.returncode == 0, listed.stderr
    assert "builtin:lumera-x2" in listed.stdout
    (line,) = [line for line in listed.stdout.splitlines() if REF in line]
    assert line.endswith("RealESRGAN Compact")


def test_pinned_revision_and_info(tmp_path, server):
    env = hub_env(tmp_path, server.endpoint)
    proc = lumera("info", REF + "@v1", env=env)
    assert proc.returncode == 0, proc.stderr
    assert "scale:           2" in proc.stdout and "RealESRGAN Compact" in proc.stdout


@pytest.mark.parametrize("model,reason", [
    ("hf:lumera-test/nobody/model.safetensors", "no such repository 'lumera-test/nobody'"),
    ("hf:lumera-test/private/model.safetensors", "no such repository"),
    ("hf:lumera-test/gated/model.safetensors", "gated repository"),
    ("hf:lumera-test/forbidden/model.safetensors", "refused access (HTTP 403)"),
    (f"hf:{REPO}/missing.safetensors", "no file 'missing.safetensors'"),
    (f"hf:{REPO}/x2/model.safetensors@v9", "no revision 'v9'"),
    (f"hf:{REPO}/classifier.safetensors", "not a super-resolution model"),
    (f"hf:{REPO}/cut.safetensors", "not a safetensors"),
    (f"hf:{REPO}/code.pth", "refused"),
    ("hf:a/b/m.onnx", "not a model file"),
])
def test_hub_problem_is_one_line_and_exit_2(tmp_path, server, photo, model, reason):
    env = hub_env(tmp_path, server.endpoint)
    for args in (("upscale", photo, "-m", model, "-o", tmp_path / "o", "--device", "cpu", "-q"),
                 ("info", model)):
        proc = lumera(*args, env=env)
        assert proc.returncode == 2, proc.stderr
        lines = proc.stderr.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith(f"lumera: error: {model}: "), lines
        assert reason in lines[0]
    assert not (tmp_path / "ran").exists()  # the pickle's code never ran
    assert not (tmp_path / "o").exists() or not any((tmp_path / "o").iterdir())


@pytest.mark.parametrize("setting,reason", [
    ({"HF_HUB_OFFLINE": "1"}, "HF_HUB_OFFLINE is set"),
    ({}, "cannot reach the hub at http://127.0.0.1:"),
])
def test_no_network_is_one_line_and_exit_2(tmp_path, setting, reason):
    # A port that was just free: nothing answers there.
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        endpoint = "http://127.0.0.1:%d" % probe.getsockname()[1]
    proc = lumera("info", REF, env=hub_env(tmp_path, endpoint, **setting))
    assert proc.returncode == 2
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and reason in lines[0], lines


def test_real_hub_cache_refuses_a_classifier(tmp_path):
    """A model the machine's hub cache serves, which is not a super-resolution model."""
    model = "hf:timm/resnet18.a1_in1k/model.safetensors"
    env = subprocess_env(HF_HOME=str(tmp_path / "hf-home"))
    env.pop("HF_HUB_OFFLINE", None)
    env.pop("HF_ENDPOINT", None)
    proc = lumera("info", model, env=env)
    if "cannot reach the hub" in proc.stderr or "refused access" in proc.stderr:
        pytest.skip(f"the hub does not answer here: {proc.stderr.strip()}")
    assert proc.returncode == 2
    assert proc.stderr.strip() == (f"lumera: error: {model}: not a super-resolution model "
                                   "(spandrel recognises no model architecture in this "
                                   "checkpoint)")
    # Now in the cache, the listing shows it for what it is.
    listed = lumera("models", env=dict(env, HF_HUB_OFFLINE="1"))
    (line,) = [line for line in listed.stdout.splitlines() if model in line]
    assert line.endswith("not a super-resolution model")
