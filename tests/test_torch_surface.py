"""The upscaler module as Python sees it: globals, the class, its methods,
binding, argument type checks, import failures and `python -O`."""

import builtins
import inspect
import io
import json
import pathlib
import types

import cupy
import pytest
import spandrel
import torch

import lumera.color.bgr as bgr
import lumera.transform.resize as resize_module
import lumera.utils.dlpack as dlpack
import lumera.utils.dtypes as dtypes
from upscaler_support import (
    MODULE, SOURCE, TorchUpscaler, Untouchable, at, bare, entries, upscaler,
)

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

# name, def line, locals after the parameters, defaults, annotations
METHODS = [
    ("__init__", 14, ("self", "model_path", "model_bytes", "device"),
     ("_model_bytes", "state_dict", "e"), (None, None, "cuda"),
     {"model_path": "str | None", "model_bytes": "bytes | None", "device": "str",
      "return": "None"}),
    ("pre_process", 48, ("self", "input_image"), ("required_size", "input_tensor"), None,
     {"input_image": "cp.ndarray", "return": "torch.Tensor"}),
    ("post_process", 65, ("self", "output_tensor"), ("output_image",), None,
     {"output_tensor": "torch.Tensor", "return": "cp.ndarray"}),
    ("get", 75, ("self", "image"), ("img",), None,
     {"image": "cp.ndarray | list[cp.ndarray]", "return": "cp.ndarray | list[cp.ndarray]"}),
    ("_get", 83, ("self", "image"), ("input_tensor", "output_tensor", "output_image"), None,
     {"image": "cp.ndarray", "return": "cp.ndarray"}),
]
METHOD_NAMES = [m[0] for m in METHODS]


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
# Methods and code objects


@pytest.mark.parametrize(
    ("name", "line", "params", "local_names", "defaults", "annotations"), METHODS, ids=METHOD_NAMES
)
def test_method_attributes(name, line, params, local_names, defaults, annotations):
    fn = vars(TorchUpscaler)[name]
    assert getattr(TorchUpscaler, name) is fn
    assert fn.__name__ == name
    assert fn.__qualname__ == f"TorchUpscaler.{name}"
    assert fn.__module__ == MODULE
    assert fn.__doc__ is None
    assert fn.__defaults__ == defaults
    if defaults is not None:
        assert [type(d) for d in fn.__defaults__] == [type(d) for d in defaults]
    assert fn.__kwdefaults__ is None
    assert fn.__closure__ is None
    assert fn.__globals__ is vars(upscaler)
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert all(type(v) is str for v in fn.__annotations__.values())


@pytest.mark.parametrize(
    ("name", "line", "params", "local_names", "defaults", "annotations"), METHODS, ids=METHOD_NAMES
)
def test_code_object(name, line, params, local_names, defaults, annotations):
    code = vars(TorchUpscaler)[name].__code__
    assert type(code) is types.CodeType
    assert code.co_name == code.co_qualname == name
    assert code.co_filename == SOURCE
    assert code.co_firstlineno == line
    assert code.co_argcount == len(params)
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert code.co_varnames == params + local_names
    assert code.co_nlocals == len(params + local_names)
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert code.co_freevars == code.co_cellvars == ()


SIGNATURES = {
    "__init__": "(self, model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, "
    "device: 'str' = 'cuda') -> 'None'",
    "pre_process": "(self, input_image: 'cp.ndarray') -> 'torch.Tensor'",
    "post_process": "(self, output_tensor: 'torch.Tensor') -> 'cp.ndarray'",
    "get": "(self, image: 'cp.ndarray | list[cp.ndarray]') -> 'cp.ndarray | list[cp.ndarray]'",
    "_get": "(self, image: 'cp.ndarray') -> 'cp.ndarray'",
}


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_signature(name):
    signature = inspect.signature(getattr(TorchUpscaler, name))
    assert str(signature) == SIGNATURES[name]
    kinds = {p.kind for p in signature.parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    bound = getattr(bare(), name)
    assert str(inspect.signature(bound)) == "(" + SIGNATURES[name].split(", ", 1)[1]


def test_class_signature():
    assert str(inspect.signature(TorchUpscaler)) == (
        "(model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, "
        "device: 'str' = 'cuda') -> 'None'"
    )


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_binding_through_an_instance(name):
    instance = bare()
    method = getattr(instance, name)
    assert type(method) is types.MethodType
    assert method.__self__ is instance
    assert method.__func__ is vars(TorchUpscaler)[name]
    assert vars(TorchUpscaler)[name].__get__(None, TorchUpscaler) is vars(TorchUpscaler)[name]


def test_get_is_called_with_self_positionally_or_by_keyword():
    calls = []
    instance = bare(_get=lambda image: calls.append(image) or ("done", image))
    assert instance.get(1) == ("done", 1)
    assert TorchUpscaler.get(instance, 2) == ("done", 2)
    assert TorchUpscaler.get(instance, image=3) == ("done", 3)
    assert TorchUpscaler.get(image=4, self=instance) == ("done", 4)
    assert calls == [1, 2, 3, 4]


def test_defaults_used_by_calls_are_fixed_at_import(monkeypatch):
    recorded = []
    monkeypatch.setattr(TorchUpscaler.__init__, "__defaults__", ("x.pth", b"", "cpu"))

    def load(source, **kwargs):
        recorded.append(source)
        raise RuntimeError("stop")

    monkeypatch.setattr(upscaler, "torch", types.SimpleNamespace(load=load))
    with pytest.raises(ValueError, match="^Model or model_path must be provided$"):
        TorchUpscaler()
    assert recorded == []
    assert TorchUpscaler.__init__.__defaults__ == ("x.pth", b"", "cpu")


# ---------------------------------------------------------------------------
# Binding errors: the message, and one entry at the def line

INSTANCE = object()  # placeholder: replaced by a bare instance in the test

BINDING_ERRORS = [
    ("get", (INSTANCE,), {}, "get() takes exactly 2 positional arguments (1 given)", 75),
    ("get", (INSTANCE, 1, 2), {}, "get() takes exactly 2 positional arguments (3 given)", 75),
    ("get", (), {}, "get() takes exactly 2 positional arguments (0 given)", 75),
    ("get", (), {"image": 1}, "get() takes exactly 2 positional arguments (0 given)", 75),
    ("get", (INSTANCE,), {"self": 1}, "get() got multiple values for keyword argument 'self'", 75),
    ("get", (INSTANCE, 1), {"img": 1}, "get() got an unexpected keyword argument 'img'", 75),
    ("get", (INSTANCE, 1, 2), {"image": 1},
     "get() takes exactly 2 positional arguments (3 given)", 75),
    ("_get", (INSTANCE,), {}, "_get() takes exactly 2 positional arguments (1 given)", 83),
    ("pre_process", (INSTANCE,), {},
     "pre_process() takes exactly 2 positional arguments (1 given)", 48),
    ("pre_process", (INSTANCE,), {"image": 1},
     "pre_process() got an unexpected keyword argument 'image'", 48),
    ("post_process", (INSTANCE, 1, 2), {},
     "post_process() takes exactly 2 positional arguments (3 given)", 65),
    ("post_process", (INSTANCE, 1), {"output_tensor": 2},
     "post_process() got multiple values for keyword argument 'output_tensor'", 65),
    ("__init__", (), {}, "__init__() takes at least 1 positional argument (0 given)", 14),
    ("__init__", (INSTANCE, None, None, "cuda", 1), {},
     "__init__() takes at most 4 positional arguments (5 given)", 14),
    ("__init__", (INSTANCE, "a"), {"model_path": "b"},
     "__init__() got multiple values for keyword argument 'model_path'", 14),
    ("__init__", (INSTANCE,), {"path": "b"},
     "__init__() got an unexpected keyword argument 'path'", 14),
    ("__init__", (), {"device": "cpu"},
     "__init__() takes at least 1 positional argument (0 given)", 14),
]


@pytest.mark.parametrize(("name", "args", "kwargs", "message", "line"), BINDING_ERRORS)
def test_binding_error(name, args, kwargs, message, line):
    instance = bare()
    args = tuple(instance if a is INSTANCE else a for a in args)
    with pytest.raises(TypeError) as excinfo:
        getattr(TorchUpscaler, name)(*args, **kwargs)
    assert str(excinfo.value) == message
    assert entries(excinfo.value) == [at(name, line)]
    assert vars(instance) == {}


def test_class_call_with_too_many_arguments():
    with pytest.raises(TypeError) as excinfo:
        TorchUpscaler(None, None, "cuda", 1)
    assert str(excinfo.value) == "__init__() takes at most 4 positional arguments (5 given)"
    assert entries(excinfo.value) == [at("__init__", 14)]


def test_keyword_dict_with_a_non_string_key():
    with pytest.raises(TypeError) as excinfo:
        TorchUpscaler.get(bare(), **{1: 2})
    assert "keywords must be strings" in str(excinfo.value)
    assert entries(excinfo.value) == []


# ---------------------------------------------------------------------------
# Argument type checks of __init__: no entry of __init__, a note for subclasses


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


TYPE_ERRORS = [
    ({"model_path": pathlib.Path("/nonexistent/model.pth")}, "model_path", "str", "PosixPath"),
    ({"model_path": b"model.pth"}, "model_path", "str", "bytes"),
    ({"model_path": 1}, "model_path", "str", "int"),
    ({"model_bytes": bytearray(b"PK")}, "model_bytes", "bytes", "bytearray"),
    ({"model_bytes": memoryview(b"PK")}, "model_bytes", "bytes", "memoryview"),
    ({"model_bytes": "PK"}, "model_bytes", "bytes", "str"),
    ({"device": None}, "device", "str", "NoneType"),
    ({"model_path": 1, "model_bytes": 2, "device": None}, "model_path", "str", "int"),
    ({"model_bytes": 2, "device": None}, "model_bytes", "bytes", "int"),
]
SUBCLASS_ERRORS = [
    ({"model_path": StrSub("model.pth")}, "model_path", "str", "StrSub"),
    ({"model_bytes": BytesSub(b"PK")}, "model_bytes", "bytes", "BytesSub"),
    ({"model_path": "m.pth", "device": StrSub("cpu")}, "device", "str", "StrSub"),
]


def raise_type_error(kwargs, monkeypatch):
    monkeypatch.setattr(upscaler, "torch", Untouchable("torch"))
    monkeypatch.setattr(upscaler, "BytesIO", Untouchable("BytesIO"))
    with pytest.raises(TypeError) as excinfo:
        TorchUpscaler(**kwargs)
    assert entries(excinfo.value) == []
    return excinfo.value


@pytest.mark.parametrize(("kwargs", "param", "expected", "got"), TYPE_ERRORS)
def test_argument_type_error(kwargs, param, expected, got, monkeypatch):
    exc = raise_type_error(kwargs, monkeypatch)
    assert str(exc) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    assert not hasattr(exc, "__notes__")


@pytest.mark.parametrize(("kwargs", "param", "expected", "got"), SUBCLASS_ERRORS)
def test_argument_subclass_error_has_a_note(kwargs, param, expected, got, monkeypatch):
    exc = raise_type_error(kwargs, monkeypatch)
    assert str(exc) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    assert len(exc.__notes__) == 1
    assert "PEP 484" in exc.__notes__[0]
    assert "subclass" in exc.__notes__[0]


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
