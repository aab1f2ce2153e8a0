"""The upscaler module as Python sees it: globals, the class, what binding
lets through to the bodies, import failures and `python -O`."""

import builtins
import io
import json
import types

import cupy
import pytest
import spandrel
import torch

import lumera.color.bgr as bgr
import lumera.transform.resize as resize_module
import lumera.utils.dlpack as dlpack
import lumera.utils.dtypes as dtypes
from upscaler_support import MODULE, TorchUpscaler, at, bare, entries, upscaler

GLOBALS = [
    ("BytesIO", io.BytesIO),
    ("cp", cupy),
    ("torch", torch),
    ("Architecture", spandrel.Architecture),
    ("ImageModelDescriptor", spandrel.ImageModelDescriptor),
    ("ModelLoader", spandrel.ModelLoader),
    ("ModelTiling", spandrel.ModelTiling),
    ("SizeRequirements", spandrel.SizeRequirements),
    ("bgr_to_rgb", bgr.bgr_to_rgb),
    ("rgb_to_bgr", bgr.rgb_to_bgr),
    ("INTER_AUTO", resize_module.INTER_AUTO),
    ("resize", resize_module.resize),
    ("to_cupy", dlpack.to_cupy),
    ("to_tensor", dlpack.to_tensor),
    ("to_float32", dtypes.to_float32),
    ("TorchUpscaler", TorchUpscaler),
]

# The methods in the order of the class namespace.  Their attributes, code
# objects, signatures, binding and argument type tests are checked with
# those of picload, in test_frame_introspection.py and test_frame_binding.py.
METHOD_NAMES = ["__init__", "pre_process", "post_process", "get", "_get"]


# ---------------------------------------------------------------------------
# Module globals


@pytest.mark.parametrize(("name", "expected"), GLOBALS, ids=[g[0] for g in GLOBALS])
def test_module_global(name, expected):
    assert vars(upscaler)[name] is expected


def test_test_global_is_an_empty_dict():
    assert vars(upscaler)["__test__"] == {}
    assert type(vars(upscaler)["__test__"]) is dict


def test_torch_global_is_pytorch_not_this_module():
    mod_torch = upscaler.torch
    assert mod_torch is not upscaler
    assert mod_torch.__name__ == "torch"
    assert all(callable(getattr(mod_torch, n)) for n in ("load", "device", "no_grad"))


def test_module_identity():
    assert upscaler.__name__ == MODULE
    assert upscaler.__package__ == "lumera.upscale.core"
    assert upscaler.__spec__.name == MODULE
    assert upscaler.__builtins__ is builtins


# ---------------------------------------------------------------------------
# The class


def test_class_is_an_ordinary_type_made_class():
    assert type(TorchUpscaler) is type
    assert TorchUpscaler.__bases__ == (object,)
    assert TorchUpscaler.__mro__ == (TorchUpscaler, object)
    assert TorchUpscaler.__name__ == TorchUpscaler.__qualname__ == "TorchUpscaler"
    assert TorchUpscaler.__module__ == MODULE
    assert TorchUpscaler.__doc__ is None
    assert "__slots__" not in vars(TorchUpscaler)
    instance = TorchUpscaler.__new__(TorchUpscaler)
    assert vars(instance) == {}
    instance.anything = 1
    assert vars(instance) == {"anything": 1}


def test_class_namespace_matches_a_type_call_with_the_same_namespace():
    # What `type` keeps of {"__module__", "__qualname__", methods...}, in order.
    def method(self):
        pass

    namespace = {"__module__": MODULE, "__qualname__": "TorchUpscaler"}
    namespace.update((name, method) for name in METHOD_NAMES)
    reference = type("TorchUpscaler", (), namespace)
    keys = list(vars(TorchUpscaler))
    assert keys == list(vars(reference))
    assert keys[:6] == ["__module__", *METHOD_NAMES]
    assert vars(TorchUpscaler)["__module__"] == MODULE
    assert vars(TorchUpscaler)["__doc__"] is None
    kinds = {type(vars(TorchUpscaler)[name]) for name in METHOD_NAMES}
    assert len(kinds) == 1
    assert not kinds & {staticmethod, classmethod, property}


# ---------------------------------------------------------------------------
# What binding lets through to the bodies


def test_other_methods_do_not_check_their_annotations():
    seen = []
    instance = bare(_get=seen.append)
    for value in (None, 1, "text", b"bytes", object()):
        instance.get(value)
    assert len(seen) == 5


def test_no_arguments_pass_binding_and_fail_in_the_body():
    with pytest.raises(ValueError) as excinfo:
        TorchUpscaler()
    assert entries(excinfo.value) == [at("__init__", 46), at("__init__", 27)]


def test_debug_flag_is_captured_at_import(monkeypatch):
    # Turning __debug__ off after import changes nothing: the assertion stays on.
    class NotAnImageDescriptor:
        pass

    class Loader:
        def load_from_state_dict(self, state_dict):
            return NotAnImageDescriptor()

    monkeypatch.setitem(vars(builtins), "__debug__", False)
    monkeypatch.setattr(upscaler, "ModelLoader", Loader)
    monkeypatch.setattr(upscaler, "torch", types.SimpleNamespace(load=lambda *a, **k: {}))
    with pytest.raises(AssertionError) as excinfo:
        TorchUpscaler(model_bytes=b"x")
    assert excinfo.value.args == ()
    assert entries(excinfo.value) == [at("__init__", 46), at("__init__", 30)]


# ---------------------------------------------------------------------------
# Fresh interpreters: import failures and retry, `python -O`

IMPORT_CHILD = r"""
import importlib, json, sys, traceback

class Blocker:
    blocked = None
    def find_spec(self, name, path=None, target=None):
        if name == self.blocked:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

blocker = Blocker()
sys.meta_path.insert(0, blocker)
report = []
# each attempt blocks a module, or takes a name away from an imported one
for action, name in [("block", "cupy"), ("block", "torch"), ("block", "spandrel"),
                     ("drop", "spandrel.ModelTiling"), ("block", "lumera.color.bgr"),
                     ("drop", "lumera.transform.resize.INTER_AUTO"),
                     ("block", "lumera.utils.dlpack"), ("block", "lumera.utils.dtypes"),
                     (None, None)]:
    blocker.blocked = name if action == "block" else None
    dropped = None
    if action == "drop":
        owner, attr = name.rsplit(".", 1)
        owner = importlib.import_module(owner)
        dropped = (owner, attr, getattr(owner, attr))
        delattr(owner, attr)
    try:
        import lumera.upscale.core.torch as mod
    except BaseException as exc:
        frames = [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
                  if f.filename == "lumera/upscale/core/torch"]
        report.append([type(exc).__name__, str(exc), frames,
                       "lumera.upscale.core.torch" in sys.modules])
    else:
        from lumera.upscale.reference import nearest_checkpoint
        up = mod.TorchUpscaler(model_bytes=nearest_checkpoint(), device="cpu")
        # once initialised, the module is kept: removing and re-importing it or
        # reloading it gives the same object and runs nothing again
        mod.marker = "kept"
        del sys.modules["lumera.upscale.core.torch"]
        again = importlib.import_module("lumera.upscale.core.torch")
        reloaded = importlib.reload(again)
        report.append({"torch_is_pytorch": mod.torch is sys.modules["torch"],
                       "cp_is_cupy": mod.cp is sys.modules["cupy"], "scale": up.scale,
                       "globals": list(vars(mod)),
                       "kept": [again is mod, reloaded is mod, mod.marker,
                                again.TorchUpscaler is mod.TorchUpscaler],
                       "registered": sys.modules["lumera.upscale.core.torch"] is mod})
    if dropped:
        setattr(*dropped)
print(json.dumps(report))
"""


def test_import_failures_and_retry(python_run):
    report = json.loads(python_run(IMPORT_CHILD).stdout)
    init = "init lumera.upscale.core.torch"
    missing = "ModuleNotFoundError"
    assert report[:-1] == [
        [missing, "No module named 'cupy'", [[init, 3]], False],
        [missing, "No module named 'torch'", [[init, 4]], False],
        [missing, "No module named 'spandrel'", [[init, 5]], False],
        ["ImportError", "cannot import name ModelTiling", [[init, 5]], False],
        [missing, "No module named 'lumera.color.bgr'", [[init, 7]], False],
        ["ImportError", "cannot import name INTER_AUTO", [[init, 8]], False],
        [missing, "No module named 'lumera.utils.dlpack'", [[init, 9]], False],
        [missing, "No module named 'lumera.utils.dtypes'", [[init, 10]], False],
    ]
    success = report[-1]
    # the module's own globals, in the order of binding
    order = [name for name, _ in GLOBALS] + ["__test__"]
    assert [name for name in success.pop("globals") if name in order] == order
    assert success == {"torch_is_pytorch": True, "cp_is_cupy": True, "scale": 2,
                       "registered": True, "kept": [True, True, "kept", True]}


# The child stubs PyTorch and spandrel: under -O nothing of them has a cached
# byte code, and the assertion switch does not depend on them.
OPTIMISED_CHILD = r"""
import json, sys, types

log = []

def stub(name, **attrs):
    module = types.ModuleType(name)
    vars(module).update(attrs)
    sys.modules[name] = module
    return module

class Checked(type):
    def __instancecheck__(cls, obj):
        log.append("isinstance")
        return False

class Descriptor:
    def __init__(self):
        self.scale, self.size_requirements, self.tiling = 1, "req", "tiling"
        self.architecture, self.purpose = "arch", "Inpainting"
    def to(self, device):
        log.append(("to", device))
        return self
    def eval(self):
        log.append("eval")
        return self

descriptor = Descriptor()

class Loader:
    def load_from_state_dict(self, state_dict):
        log.append(("load_from_state_dict", state_dict))
        return descriptor

functional = stub("torch.nn.functional")
nn = stub("torch.nn", functional=functional)
stub("torch", nn=nn, load=lambda source, **kw: log.append(("load", kw)) or "sd",
     device=lambda text: ("device", text), no_grad=None)
stub("spandrel", Architecture=object, ImageModelDescriptor=Checked("IMD", (), {}),
     ModelLoader=Loader, ModelTiling=object, SizeRequirements=object)

import lumera.upscale.core.torch as mod
up = mod.TorchUpscaler.__new__(mod.TorchUpscaler)
try:
    up.__init__(model_bytes=b"checkpoint", device="cpu")
except AssertionError as exc:
    error = [type(exc).__name__, exc.args]
else:
    error = None
print(json.dumps({"debug": __debug__, "error": error, "keys": list(vars(up)),
                  "same": up.model is descriptor, "log": log,
                  "values": [getattr(up, k) for k in list(vars(up))[1:]]}))
"""


LOADED = [["load", {"weights_only": True}], ["load_from_state_dict", "sd"]]
OPTIMISED_RESULTS = [
    # without -O: the instance test runs and fails, only `model` is set
    ([], {"debug": True, "error": ["AssertionError", []], "keys": ["model"], "same": True,
          "values": [], "log": [*LOADED, "isinstance"]}),
    # with -O: no instance test at all, the properties are copied
    (["-O"], {"debug": False, "error": None, "same": True,
              "keys": ["model", "device_id", "device", "scale", "size_requirements", "tiling",
                       "architecture", "purpose"],
              "values": [0, ["device", "cpu"], 1, "req", "tiling", "arch", "Inpainting"],
              "log": [*LOADED, ["to", ["device", "cpu"]], "eval"]}),
]


@pytest.mark.parametrize(("flags", "expected"), OPTIMISED_RESULTS, ids=["plain", "-O"])
def test_optimised_interpreter_skips_the_assertion(python_run, flags, expected):
    assert json.loads(python_run(OPTIMISED_CHILD, *flags).stdout) == expected
