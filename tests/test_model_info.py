"""`lumera info`: built-ins described without PyTorch, files remembered."""

import dataclasses
import json
import subprocess
import sys

import pytest
import torch

from lumera.engine import models
from lumera.engine.models import BUILTINS, describe
from conftest import subprocess_env


@pytest.mark.parametrize("name", [n for n in BUILTINS if "nearest" not in n])
def test_a_builtin_is_described_as_spandrel_sees_it(name):
    if name in models.TRAINED:
        seen = models._info(name, models.load_model(name).descriptor)
        seen = dataclasses.replace(seen, about=models.TRAINED[name].about)
    else:
        kind, scale = models._BUILTIN.fullmatch(name).groups()
        state = models._builtin_state_dict(kind, int(scale))
        seen = models._info(name, models._recognise(name, state))
    assert describe(name) == seen


@pytest.mark.parametrize("scale", range(1, 9))
def test_the_nearest_builtins_are_described_as_what_they_do(scale):
    import cupy as cp
    import numpy as np

    from lumera.upscale.nearest import NearestUpscaler

    info = describe(f"builtin:nearest-x{scale}")
    loaded = models.load_model(f"builtin:nearest-x{scale}")
    out = NearestUpscaler(loaded.scale).get(cp.zeros((3, 5, 3), cp.uint8))
    assert (info.scale, loaded.scale, out.shape) == (scale, scale, (3 * scale, 5 * scale, 3))
    assert info.architecture == "nearest-neighbour interpolation (no network)"
    assert info.parameters == 0 and info.purpose == ("SR" if scale > 1 else "Restoration")
    assert f"each pixel becomes a block of {scale}x{scale}, exactly" in "\n".join(info.lines())


def _info_without_torch(path, cwd):
    """Run `lumera info` in a child; report its output and whether PyTorch was imported."""
    code = ("import sys, io, contextlib\n"
            "from lumera.cli.command import main\n"
            "sys.argv = ['lumera', 'info', sys.argv[1]]\n"
            "out = io.StringIO()\n"
            "with contextlib.redirect_stdout(out):\n"
            "    status = main()\n"
            "print(status, 'torch' in sys.modules)\n"
            "print(out.getvalue(), end='')\n")
    done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True,
                          text=True, cwd=cwd, env=subprocess_env())
    assert done.returncode == 0, done.stderr
    first, _, rest = done.stdout.partition("\n")
    status, imported = first.split()
    return int(status), imported == "True", rest


def test_builtins_and_known_files_answer_without_torch(tmp_path):
    from spandrel.architectures.Compact import Compact

    status, imported, text = _info_without_torch("builtin:random-x3", tmp_path)
    assert (status, imported) == (0, False) and "scale:           3" in text
    status, imported, text = _info_without_torch("builtin:lumera-x4", tmp_path)
    assert (status, imported) == (0, False) and "scale:           4" in text
    torch.save(Compact(num_feat=4, num_conv=1, upscale=2).state_dict(), tmp_path / "m.pth")
    first = _info_without_torch(tmp_path / "m.pth", tmp_path)
    again = _info_without_torch(tmp_path / "m.pth", tmp_path)
    assert first[:2] == (0, True) and again[:2] == (0, False)
    assert first[2] == again[2] and "RealESRGAN Compact" in again[2]
    # a changed file is read again
    torch.save(Compact(num_feat=4, num_conv=1, upscale=4).state_dict(), tmp_path / "m.pth")
    changed = _info_without_torch(tmp_path / "m.pth", tmp_path)
    assert changed[1] is True and "scale:           4" in changed[2]


@pytest.mark.parametrize("content", ["not json", "[]", '{"k": {"name": 1}}'])
def test_a_damaged_info_cache_is_ignored(tmp_path, content):
    from spandrel.architectures.Compact import Compact

    torch.save(Compact(num_feat=4, num_conv=1, upscale=2).state_dict(), tmp_path / "m.pth")
    path = models._info_path()
    import os

    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as stream:
        stream.write(content)
    assert describe(tmp_path / "m.pth").scale == 2
    kept = json.load(open(path))
    assert any(entry["scale"] == 2 for entry in kept.values())


def test_a_forged_cache_entry_of_wrong_types_is_not_shown(tmp_path):
    from spandrel.architectures.Compact import Compact

    model = tmp_path / "m.pth"
    torch.save(Compact(num_feat=4, num_conv=1, upscale=2).state_dict(), model)
    info = describe(model)
    path = models._info_path()
    data = json.load(open(path))
    for entry in data.values():
        entry["scale"] = "2; rm -rf /"
    json.dump(data, open(path, "w"))
    assert describe(model) == info  # read again from the file, the entry dropped
