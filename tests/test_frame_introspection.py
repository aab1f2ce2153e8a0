"""What introspection sees of the compiled modules, functions and code objects."""

import builtins
import importlib.util
import inspect
import sys
import traceback
import types

import numpy
import pytest

import lumera.color.bgr
import lumera.io.picload as m
from frame_support import ENTRY, SOURCE
from lumera.io.picload import picload
from lumera.upscale.core.torch import TorchUpscaler

DOC_LINES = [
    "",
    "    Read an image from a file into a CuPy array.",
    "",
    "    Args:",
    "        input_path (str): Path to the image file.",
    "        is_rgb (bool): If True, the image will be read in RGB format. Default is False (BGR).",
    "        is_nvimgcodec (bool): If True, use NVIDIA's nvimgcodec for reading the image. Default is False.",
    "    Returns:",
    "        cp.ndarray: The image as a CuPy array.",
    "    Raises:",
    "        FileNotFoundError: If the image file does not exist.",
    "    ",
]

PICLOAD_LOCALS = ("input_path", "is_rgb", "is_nvimgcodec", "filename", "ext", "image_exr", "r_header",
                  "pixeltype", "dtype", "r_str", "g_str", "b_str", "red", "green", "blue", "dw", "size",
                  "image", "decoder", "nv_image", "cv2_image")

# name -> (function, qualified name, first line, variable names, defaults, annotations)
FUNCTIONS = {
    "picload": (picload, "picload", 13, PICLOAD_LOCALS, (False, False),
                {"input_path": "str", "return": "cp.ndarray"}),
    "__init__": (TorchUpscaler.__init__, "TorchUpscaler.__init__", 14,
                 ("self", "model_path", "model_bytes", "device", "_model_bytes", "state_dict", "e"),
                 (None, None, "cuda"),
                 {"model_path": "str | None", "model_bytes": "bytes | None", "device": "str", "return": "None"}),
    "pre_process": (TorchUpscaler.pre_process, "TorchUpscaler.pre_process", 48,
                    ("self", "input_image", "required_size", "input_tensor"), None,
                    {"input_image": "cp.ndarray", "return": "torch.Tensor"}),
    "post_process": (TorchUpscaler.post_process, "TorchUpscaler.post_process", 65,
                     ("self", "output_tensor", "output_image"), None,
                     {"output_tensor": "torch.Tensor", "return": "cp.ndarray"}),
    "get": (TorchUpscaler.get, "TorchUpscaler.get", 75, ("self", "image", "img"), None,
            {"image": "cp.ndarray | list[cp.ndarray]", "return": "cp.ndarray | list[cp.ndarray]"}),
    "_get": (TorchUpscaler._get, "TorchUpscaler._get", 83,
             ("self", "image", "input_tensor", "output_tensor", "output_image"), None,
             {"image": "cp.ndarray", "return": "cp.ndarray"}),
}


METHOD_NAMES = [name for name in FUNCTIONS if name != "picload"]
TORCH_SOURCE = "lumera/upscale/core/torch"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(name):
    func, qualname, _, _, defaults, annotations = FUNCTIONS[name]
    module = sys.modules["lumera.io.picload" if name == "picload" else "lumera.upscale.core.torch"]
    if name != "picload":
        assert func is vars(TorchUpscaler)[name]
        assert func.__doc__ is None
    assert func.__name__ == name
    assert func.__qualname__ == qualname
    assert func.__module__ == module.__name__
    assert func.__globals__ is vars(module)
    assert func.__closure__ is None
    assert func.__kwdefaults__ is None
    assert func.__defaults__ == defaults
    if defaults is not None:
        assert [type(d) for d in func.__defaults__] == [type(d) for d in defaults]
    assert type(func.__annotations__) is dict
    assert list(func.__annotations__.items()) == list(annotations.items())
    assert all(type(v) is str for v in func.__annotations__.values())


@pytest.mark.parametrize("name", FUNCTIONS)
def test_code_object(name):
    func, _, first_line, varnames, _, _ = FUNCTIONS[name]
    code = func.__code__
    assert type(code) is types.CodeType
    nparams = len(inspect.signature(func).parameters)
    assert code.co_argcount == nparams == {"picload": 3, "__init__": 4}.get(name, 2)
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_varnames == varnames
    assert code.co_nlocals == len(varnames)
    assert code.co_firstlineno == first_line
    assert code.co_name == code.co_qualname == name
    assert code.co_filename == (SOURCE if name == "picload" else TORCH_SOURCE)
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert code.co_freevars == code.co_cellvars == ()


def test_picload_docstring():
    assert picload.__doc__ == "\n".join(DOC_LINES)
    assert len(picload.__doc__) == 446
    assert type(picload.__doc__) is str


SIGNATURES = {
    "picload": "(input_path: 'str', is_rgb=False, is_nvimgcodec=False) -> 'cp.ndarray'",
    "__init__": "(self, model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, "
    "device: 'str' = 'cuda') -> 'None'",
    "pre_process": "(self, input_image: 'cp.ndarray') -> 'torch.Tensor'",
    "post_process": "(self, output_tensor: 'torch.Tensor') -> 'cp.ndarray'",
    "get": "(self, image: 'cp.ndarray | list[cp.ndarray]') -> 'cp.ndarray | list[cp.ndarray]'",
    "_get": "(self, image: 'cp.ndarray') -> 'cp.ndarray'",
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature(name):
    signature = inspect.signature(FUNCTIONS[name][0])
    assert str(signature) == SIGNATURES[name]
    kinds = {p.kind for p in signature.parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    if name != "picload":  # through an instance, without self
        bound = getattr(TorchUpscaler.__new__(TorchUpscaler), name)
        assert str(inspect.signature(bound)) == "(" + SIGNATURES[name].split(", ", 1)[1]


def test_class_signature():
    assert str(inspect.signature(TorchUpscaler)) == (
        "(model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, "
        "device: 'str' = 'cuda') -> 'None'")


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_methods_bind_like_python_functions(name):
    func = vars(TorchUpscaler)[name]
    upscaler = TorchUpscaler.__new__(TorchUpscaler)
    bound = getattr(upscaler, name)
    assert type(bound) is types.MethodType
    assert bound.__self__ is upscaler and bound.__func__ is func
    assert getattr(TorchUpscaler, name) is func
    assert func.__get__(None, TorchUpscaler) is func
    assert inspect.isroutine(func) and callable(func)


def test_module_namespace():
    import cupy
    import cv2
    import Imath
    import OpenEXR
    import nvidia.nvimgcodec

    expected = {
        "os": sys.modules["os"], "cp": cupy, "cv2": cv2, "Imath": Imath, "np": numpy, "OpenEXR": OpenEXR,
        "nvimgcodec": nvidia.nvimgcodec, "bgr_to_rgb": lumera.color.bgr.bgr_to_rgb,
        "rgb_to_bgr": lumera.color.bgr.rgb_to_bgr, "picload": picload,
    }
    # (The binding order is checked on a fresh import in test_frame_import.)
    assert {k for k in vars(m) if not k.startswith("__")} == set(expected)
    assert all(vars(m)[k] is v for k, v in expected.items())
    assert m.__test__ == {} and type(m.__test__) is dict
    assert m.__doc__ is None
    assert m.__builtins__ is builtins
    spec = importlib.util.find_spec("lumera.io.picload")
    assert m.__name__ == "lumera.io.picload" and m.__package__ == "lumera.io"
    assert m.__file__ == spec.origin and m.__spec__.origin == spec.origin
    assert m.__loader__ is m.__spec__.loader
    assert not hasattr(m, "__path__")


def test_traceback_printing_shows_the_entry_without_source():
    with pytest.raises(FileNotFoundError) as info:
        picload("no/such/file.png")
    text = "".join(traceback.format_exception(info.value))
    entry = f'  File "{SOURCE}", line 27, in {ENTRY}\n'
    assert text.endswith(entry + "FileNotFoundError: Image not found at no/such/file.png\n")
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_globals is vars(m) and tb.tb_frame.f_code.co_name == ENTRY
    summary = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (summary.filename, summary.lineno, summary.name, summary.line) == (SOURCE, 27, ENTRY, "")
