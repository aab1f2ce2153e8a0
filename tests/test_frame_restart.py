"""Both modules in a process that finalises its interpreter and starts another.

A small embedding program (tests/embed/restart.c), compiled with the
interpreter's own build settings, runs one script in a fresh interpreter
several times over.  Each round must get a module of its own that works as
the first one did; the frame's one-interpreter-at-a-time rule still holds
within a round.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import subprocess_env

HERE = Path(__file__).resolve().parent


def link_flags():
    """How to link a program against this interpreter's libpython."""
    var = sysconfig.get_config_var
    libdir = var("LIBDIR")
    if var("Py_ENABLE_SHARED"):
        name = var("LDLIBRARY")  # libpython3.13.so
        return [f"-L{libdir}", f"-Wl,-rpath,{libdir}", "-l" + name[3:].split(".so")[0]]
    # A static libpython: export its symbols, or the extension modules the
    # program loads cannot resolve them.
    static = Path(var("LIBPL") or libdir) / var("LIBRARY")
    return ([str(static)] + shlex.split(var("LINKFORSHARED") or "") + shlex.split(var("LIBS") or "")
            + shlex.split(var("SYSLIBS") or ""))


@pytest.fixture(scope="module")
def restart(tmp_path_factory):
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    if not shutil.which(cc[0]):
        pytest.skip(f"no C compiler ({cc[0]}) to build the embedding program")
    program = tmp_path_factory.mktemp("embed") / "restart"
    command = cc + ["-O1", "-I" + sysconfig.get_paths()["include"], str(HERE / "embed" / "restart.c"),
                    "-o", str(program)] + link_flags()
    # The compiler is nobody's to sanitize: no preloaded runtime for it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    subprocess.run(command, check=True, capture_output=True, text=True, timeout=120, env=env)
    return program


# numpy (which the stand-ins import) refuses to load twice in one process, so
# every package the module bodies import is a plain module here.
SCRIPT = r'''
import json, os, sys, types

def fake(name, *names):
    module = sys.modules[name] = types.ModuleType(name)
    for n in names:
        setattr(module, n, None)
    return module

for name in ["cupy", "cv2", "Imath", "numpy", "OpenEXR", "torch"]:
    fake(name)
fake("nvidia", "nvimgcodec")
fake("spandrel", "Architecture", "ImageModelDescriptor", "ModelLoader", "ModelTiling", "SizeRequirements")
fake("lumera.color.bgr", "bgr_to_rgb", "rgb_to_bgr")
fake("lumera.transform.resize", "INTER_AUTO", "resize")
fake("lumera.utils.dlpack", "to_cupy", "to_tensor")
fake("lumera.utils.dtypes", "to_float32")

import lumera.io.picload as reader
import lumera.upscale.core.torch as upscaler

def failure(call):
    try:
        call()
    except Exception as exc:
        entries, tb = [], exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename.startswith("lumera/"):
                entries.append([code.co_name, tb.tb_lineno])
            tb = tb.tb_next
        return [type(exc).__name__, str(exc), entries]

def in_second_interpreter():
    import _interpreters
    interp = _interpreters.create(_interpreters.new_config("legacy"))
    try:
        err = _interpreters.run_string(interp, "import lumera.upscale.core.torch")
        return None if err is None else [err.type.__name__, err.msg]
    finally:
        _interpreters.destroy(interp)

out = {
    "fresh": [not hasattr(m, "left_by_an_earlier_round") for m in (reader, upscaler)],
    "bound": [reader.picload is not None, upscaler.TorchUpscaler is not None,
              reader.picload.__globals__ is vars(reader)],
    "missing file": failure(lambda: reader.picload("/nonexistent/image.png")),
    "no model": failure(lambda: upscaler.TorchUpscaler(device="cpu")),
    "binding": failure(lambda: reader.picload()),
    "second interpreter": in_second_interpreter(),
}
reader.left_by_an_earlier_round = upscaler.left_by_an_earlier_round = True

print(json.dumps(out), flush=True)
'''


def test_restarted_interpreter_gets_fresh_working_modules(restart, tmp_path):
    script = tmp_path / "round.py"
    script.write_text(SCRIPT)
    env = subprocess_env()
    env["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p and os.path.isdir(p)])
    env["PYTHONHOME"] = sys.base_prefix
    proc = subprocess.run([str(restart), str(script), "3"], capture_output=True, text=True, env=env,
                          timeout=300, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    rounds = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(rounds) == 3
    first = rounds[0]
    assert first == {
        "fresh": [True, True],
        "bound": [True, True, True],
        "missing file": ["FileNotFoundError", "Image not found at /nonexistent/image.png",
                         [["lumera.io.picload.picload", 27]]],
        "no model": ["ValueError", "Model or model_path must be provided",
                     [["lumera.upscale.core.torch.TorchUpscaler.__init__", 46],
                      ["lumera.upscale.core.torch.TorchUpscaler.__init__", 27]]],
        "binding": ["TypeError", "picload() takes at least 1 positional argument (0 given)",
                    [["lumera.io.picload.picload", 13]]],
        "second interpreter": ["ImportError", "Interpreter change detected - this module can only be "
                                              "loaded into one interpreter per process."],
    }
    assert rounds[1:] == [first, first]
