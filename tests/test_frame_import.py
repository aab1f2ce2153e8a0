"""Loading lumera.io.picload: failed and repeated imports, guards, version check.

Each test runs a fresh interpreter, since the module's frame state lives for
the whole process.  The children report what they saw as JSON.
"""

import glob
import importlib.util
import json
import os
import shutil
import subprocess

import pytest

from conftest import subprocess_env

NAME = "lumera.io.picload"


@pytest.fixture
def child(python_run):
    """python_run with the search path made absolute (the children run in tests/)."""
    env = subprocess_env()
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    return lambda code, *args, **kwargs: python_run(code, *args, env=env, **kwargs)

# Shared by the children: import the module, describe the failure if any.
ATTEMPT = r'''
import builtins, importlib, importlib.util, json, sys, traceback, types
NAME = "lumera.io.picload"
out, failed_globals = {}, []

def attempt(label):
    try:
        import lumera.io.picload
    except BaseException as exc:
        entries, globs, tb = [], None, exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename == "lumera/io/picload":
                entries.append([code.co_name, tb.tb_lineno])
                globs = tb.tb_frame.f_globals
            tb = tb.tb_next
        if globs is not None:
            failed_globals.append(globs)
        out[label] = {"error": [type(exc).__name__, str(exc)], "entries": entries,
                      "registered": NAME in sys.modules,
                      "bound": sorted(k for k in (globs or {}) if not k.startswith("__"))}
    else:
        out[label] = "imported"
'''

LIFECYCLE = ATTEMPT + r'''
# The create step on its own, with hand-made specs.
real = importlib.util.find_spec(NAME)

class Spec:
    def __init__(self, **attrs):
        self.__dict__.update(attrs, name="elsewhere.picload", origin=real.origin)

class Refusing(Spec):
    @property
    def parent(self):
        raise KeyError("parent")

locations = ["somewhere"]
created = []
for spec in (Spec(loader="the loader", parent="elsewhere", submodule_search_locations=None),
             Spec(parent=None, submodule_search_locations=locations), Spec(), Refusing()):
    try:
        module = real.loader.create_module(spec)
    except Exception as exc:
        created.append([type(exc).__name__, str(exc)])
    else:
        entries = dict(vars(module))
        entries["__file__"] = entries["__file__"] == real.origin
        if "__path__" in entries:
            entries["__path__"] = entries["__path__"] is locations
        created.append(entries)
out["create"] = created

sys.modules["cupy"] = None
attempt("no cupy")
del sys.modules["cupy"]

sys.path.insert(0, FAKES)
attempt("cv2 refuses")
sys.path.remove(FAKES)

for name in ("FileNotFoundError", "RuntimeError"):
    saved = getattr(builtins, name)
    delattr(builtins, name)
    attempt("no " + name)
    setattr(builtins, name, saved)

sys.modules["nvidia.nvimgcodec"] = None
attempt("no nvimgcodec")
del sys.modules["nvidia.nvimgcodec"]

# A package "nvidia" without the attribute: the submodule is taken from
# sys.modules when it is there, else the name cannot be imported.
import nvidia.nvimgcodec as nv
sys.modules["nvidia"] = types.ModuleType("nvidia")
del sys.modules["nvidia.nvimgcodec"]
attempt("nvimgcodec nowhere")
sys.modules["nvidia.nvimgcodec"] = nv

import lumera.color.bgr as bgr
saved = bgr.rgb_to_bgr
del bgr.rgb_to_bgr
attempt("no rgb_to_bgr")
bgr.rgb_to_bgr = saved

spec = importlib.util.find_spec(NAME)
stale = importlib.util.module_from_spec(spec)  # created, never executed
fresh = importlib.util.module_from_spec(spec)
other = types.ModuleType("other")
sys.modules[NAME] = other
spec.loader.exec_module(fresh)
out["existing entry kept"] = sys.modules[NAME] is other
del sys.modules[NAME]

import lumera.io.picload as first
out["import gives the executed module"] = first is fresh and stale is not fresh
out["from-import fallback"] = first.nvimgcodec is nv
out["fresh after failures"] = [first.__dict__ is g for g in failed_globals]
out["function globals"] = first.picload.__globals__ is first.__dict__
out["namespace"] = list(vars(first))

first.marker = "changed"
func, test_dict = first.picload, first.__test__
del sys.modules[NAME]
import lumera.io.picload as again
reloaded = importlib.reload(first)
spec.loader.exec_module(first)
out["same object"] = [again is first, reloaded is first, importlib.util.module_from_spec(spec) is first]
out["nothing rerun"] = [first.marker, first.picload is func, first.__test__ is test_dict]

try:
    spec.loader.exec_module(stale)
except RuntimeError as exc:
    out["stale"] = [str(exc), [t.name for t in traceback.extract_tb(exc.__traceback__)
                               if t.filename == "lumera/io/picload"]]
print(json.dumps(out))
'''

INTERPRETERS = ATTEMPT + r'''
import _interpreters
sys.modules["cupy"] = None
attempt("main, no cupy")
del sys.modules["cupy"]
interp = _interpreters.create(_interpreters.new_config("legacy"))

def in_sub(script):
    err = _interpreters.run_string(interp, script)
    return None if err is None else [err.type.__name__, err.msg, "init lumera.io.picload" in err.errdisplay]

out["sub after failed import"] = in_sub("import lumera.io.picload")
attempt("main")
out["sub after import"] = in_sub("import lumera.io.picload")
out["sub has no module"] = in_sub("import sys\nassert 'lumera.io.picload' not in sys.modules")
_interpreters.destroy(interp)
print(json.dumps(out))
'''

INIT = "init lumera.io.picload"
BOUND = ["Imath", "OpenEXR", "cp", "cv2", "np", "os"]


def failure(error, line, bound):
    return {"error": error, "entries": [[INIT, line]], "registered": False, "bound": bound}


def test_failed_imports_retry_and_repeated_imports(child, tmp_path):
    (tmp_path / "cv2").mkdir()
    (tmp_path / "cv2" / "__init__.py").write_text('raise ImportError("cv2 refuses to load")\n')
    proc = child(f"FAKES = {str(tmp_path)!r}\n" + LIFECYCLE)
    out = json.loads(proc.stdout)
    plain = {"__name__": "elsewhere.picload", "__doc__": None, "__package__": None, "__loader__": None,
             "__spec__": None, "__file__": True}
    assert out["create"] == [
        dict(plain, __package__="elsewhere", __loader__="the loader"),
        dict(plain, __path__=True),
        plain,
        ["KeyError", "'parent'"],
    ]
    assert out["no cupy"] == failure(["ModuleNotFoundError", "import of cupy halted; None in sys.modules"], 3,
                                     ["os"])
    assert out["cv2 refuses"] == failure(["ImportError", "cv2 refuses to load"], 4, ["cp", "os"])
    for name in ("FileNotFoundError", "RuntimeError"):
        assert out["no " + name] == failure(["NameError", f"name '{name}' is not defined"], 1, [])
    assert out["no nvimgcodec"] == failure(
        ["ModuleNotFoundError", "import of nvidia.nvimgcodec halted; None in sys.modules"], 8, BOUND)
    assert out["nvimgcodec nowhere"] == failure(["ImportError", "cannot import name nvimgcodec"], 8, BOUND)
    assert out["no rgb_to_bgr"]["error"] == ["ImportError", "cannot import name rgb_to_bgr"]
    assert out["no rgb_to_bgr"]["entries"] == [[INIT, 10]]
    assert {"nvimgcodec", "bgr_to_rgb"} <= set(out["no rgb_to_bgr"]["bound"])
    assert "picload" not in out["no rgb_to_bgr"]["bound"]

    assert out["existing entry kept"] is True
    assert out["import gives the executed module"] is True
    assert out["from-import fallback"] is True
    assert out["fresh after failures"] == [False] * 7
    assert out["function globals"] is True
    assert out["namespace"] == ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                                "__builtins__", "os", "cp", "cv2", "Imath", "np", "OpenEXR", "nvimgcodec",
                                "bgr_to_rgb", "rgb_to_bgr", "picload", "__test__"]
    assert out["same object"] == [True, True, True]
    assert out["nothing rerun"] == ["changed", True, True]
    assert out["stale"] == ["Module 'picload' has already been imported. Re-initialisation is not supported.",
                            []]


def test_second_interpreter_is_refused(child):
    out = json.loads(child(INTERPRETERS).stdout)
    refused = ["ImportError",
               "Interpreter change detected - this module can only be loaded into one interpreter per process.",
               False]
    assert out["main, no cupy"]["entries"] == [[INIT, 3]]
    assert out["sub after failed import"] == refused
    assert out["main"] == "imported"
    assert out["sub after import"] == refused
    assert out["sub has no module"] is None


# The exec step given a module its create step never made, as C code may do
# with PyModule_ExecDef: refused by the re-initialisation guard.
FOREIGN_EXEC = r'''
import ctypes, importlib, json, sys, traceback, types
get_def = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(("PyModule_GetDef", ctypes.pythonapi))
exec_def = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p)(("PyModule_ExecDef", ctypes.pythonapi))
real = importlib.import_module(MODULE)
foreign = types.ModuleType(real.__name__)
try:
    exec_def(foreign, get_def(real))
except BaseException as exc:
    entries = [t.name for t in traceback.extract_tb(exc.__traceback__) if t.filename.startswith("lumera/")]
    print(json.dumps([type(exc).__name__, str(exc), entries, sorted(vars(foreign)),
                      sys.modules[real.__name__] is real]))
'''


@pytest.mark.parametrize("name, short", [(NAME, "picload"), ("lumera.upscale.core.torch", "torch")])
def test_exec_step_on_a_module_it_did_not_create(child, name, short):
    out = json.loads(child(f"MODULE = {name!r}\n" + FOREIGN_EXEC).stdout)
    assert out == ["RuntimeError",
                   f"Module '{short}' has already been imported. Re-initialisation is not supported.",
                   [], ["__doc__", "__loader__", "__name__", "__package__", "__spec__"], True]


OLD_PYTHON = r'''
import importlib.machinery, importlib.util, json, sys, traceback, types, warnings
NAME = "lumera.io.picload"
for name in ("cupy", "cv2", "Imath", "numpy", "OpenEXR", "nvidia", "nvidia.nvimgcodec",
             "lumera", "lumera.io", "lumera.color", "lumera.color.bgr"):
    sys.modules[name] = types.ModuleType(name)
for name in ("nvidia", "lumera", "lumera.io", "lumera.color"):
    sys.modules[name].__path__ = []
sys.modules["nvidia"].nvimgcodec = sys.modules["nvidia.nvimgcodec"]
sys.modules["lumera.color.bgr"].bgr_to_rgb = sys.modules["lumera.color.bgr"].rgb_to_bgr = len
loader = importlib.machinery.ExtensionFileLoader(NAME, ORIGIN)
spec = importlib.util.spec_from_file_location(NAME, ORIGIN, loader=loader)
out = {"version": list(sys.version_info[:2])}
try:
    with warnings.catch_warnings(record=True) as caught:
        if not sys.warnoptions:
            warnings.simplefilter("always")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
except RuntimeWarning as exc:
    names = [t.name for t in traceback.extract_tb(exc.__traceback__)]
    out["raised"] = [type(exc).__name__, str(exc), "init lumera.io.picload" in names, NAME in sys.modules]
else:
    out["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
    out["registered"] = sys.modules.get(NAME) is module
    try:
        module.picload("/no/such/image.png")
    except FileNotFoundError as exc:
        out["call"] = str(exc)
print(json.dumps(out))
'''

VERSION_TEXT = "compile time Python version 3.13 of module 'lumera.io.picload' does not match runtime version 3.12"


@pytest.fixture(scope="module")
def python312():
    candidates = []
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        root = ""
    if root:
        candidates += sorted(glob.glob(os.path.join(root, "versions", "3.12*", "bin", "python3.12")))
    if shutil.which("python3.12"):
        candidates.append(shutil.which("python3.12"))
    for python in candidates:
        try:
            probe = subprocess.run([python, "-c", "import sys; print(sys.version_info[:2] == (3, 12))"],
                                   capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.SubprocessError):
            continue
        if probe.stdout.strip() == "True":
            return python
    pytest.skip("no Python 3.12 interpreter found")


@pytest.mark.parametrize("warn_option", [(), ("-W", "error::RuntimeWarning")])
def test_version_warning_under_python_312(child, python312, warn_option):
    origin = importlib.util.find_spec(NAME).origin
    proc = child(f"ORIGIN = {origin!r}\n" + OLD_PYTHON, "-I", *warn_option, python=python312)
    out = json.loads(proc.stdout)
    assert out["version"] == [3, 12]
    if warn_option:
        assert out["raised"] == ["RuntimeWarning", VERSION_TEXT, False, False]
    else:
        assert out["warnings"] == [["RuntimeWarning", VERSION_TEXT]]
        assert out["registered"] is True
        assert out["call"] == "Image not found at /no/such/image.png"
