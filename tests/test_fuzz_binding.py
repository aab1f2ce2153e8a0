"""Differential fuzzing of the argument binder of both extension modules.

Hypothesis generates calls (0 to 6 positional arguments, keywords with real,
unknown, non-interned, ``str``-subclass and non-``str`` names, values of many
types), and every generated call is made to every function: ``picload``;
``TorchUpscaler`` through the class call and ``__init__`` through an existing
instance; the four other methods through an instance and through the class.
Each of these calls is made twice over:

* from Python (``f(*args, **kwargs)``), where the interpreter itself refuses a
  keyword dict with a non-``str`` key before the callee runs;
* from C through ``PyObject_Vectorcall`` (ctypes), which hands any keyword
  names tuple to the callee unchanged, non-``str`` names included.

Every outcome (exception type, exact message, notes and the traceback entries
that the extension added, or the value returned) is compared with a small
pure-Python model of the binding rules below.  The module globals that the
bodies use are replaced by fakes, so a call that binds ends quickly in a known
exception or a known result that shows which values were bound.

Repeated keyword names (which Python delivers too, through two dict keys of
the same text, see ``SameTextOtherKey``) are left out of the generated calls:
the binder and the rules disagree on them, which
``test_repeated_keyword_name_fills_the_parameter_again`` shows.

``LUMERA_FUZZ_EXAMPLES`` sets the number of generated calls (default 2000,
each made 21 ways), for example ``LUMERA_FUZZ_EXAMPLES=200000`` for a long run.
"""

import contextlib
import ctypes
import io
import os
import pathlib
import types
from dataclasses import dataclass

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lumera.io.picload as picload_mod
import lumera.upscale.core.torch as torch_mod

EXAMPLES = int(os.environ.get("LUMERA_FUZZ_EXAMPLES", "2000"))
FUZZ = settings(
    max_examples=EXAMPLES,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

# ---------------------------------------------------------------------------
# Signatures as the binder sees them.


@dataclass(frozen=True)
class Sig:
    name: str
    params: tuple
    required: int
    defaults: tuple
    checks: dict  # parameter -> (exact type, None allowed)
    line: int  # line of the def
    entry: str  # traceback entry name


PICLOAD = Sig(
    "picload", ("input_path", "is_rgb", "is_nvimgcodec"), 1, (False, False),
    {"input_path": (str, False)}, 13, "lumera.io.picload.picload")
INIT = Sig(
    "__init__", ("self", "model_path", "model_bytes", "device"), 1, (None, None, "cuda"),
    {"model_path": (str, True), "model_bytes": (bytes, True), "device": (str, False)},
    14, "lumera.upscale.core.torch.TorchUpscaler.__init__")
TORCH_ENTRY = "lumera.upscale.core.torch.TorchUpscaler."
METHODS = {
    name: Sig(name, ("self", arg), 2, (), {}, line, TORCH_ENTRY + name)
    for name, arg, line in [("pre_process", "input_image", 48),
                            ("post_process", "output_tensor", 65),
                            ("get", "image", 75), ("_get", "image", 83)]
}


class Predicted(Exception):
    """The outcome the model expects: an exception and the extension's entries."""

    def __init__(self, exc_type, message, entries, note=False):
        super().__init__(exc_type, message, entries, note)
        self.exc_type, self.message, self.entries, self.note = exc_type, message, entries, note


# ---------------------------------------------------------------------------
# The model of the binder.

MISSING = object()


def count_error(sig, given):
    n = len(sig.params)
    if sig.required == n:
        word, number = "exactly", n
    elif given < sig.required:
        word, number = "at least", sig.required
    else:
        word, number = "at most", n
    plural = "" if number == 1 else "s"
    return Predicted(TypeError, f"{sig.name}() takes {word} {number} positional argument{plural} "
                     f"({given} given)", [(sig.entry, sig.line)])


def bind(sig, args, keywords):
    """Bound values in parameter order, or raise Predicted."""
    n, p = len(sig.params), len(args)
    values = list(args) + [MISSING] * (n - p)
    if not keywords:
        if not sig.required <= p <= n:
            raise count_error(sig, p)
    else:
        if p > n:
            raise count_error(sig, p)
        for name, value in keywords:
            if not isinstance(name, str):
                raise Predicted(TypeError, f"{sig.name}() keywords must be strings",
                                [(sig.entry, sig.line)])
            text = str.__str__(name)
            at = [i for i in range(p, n) if sig.params[i] == text]
            if at:
                values[at[0]] = value
            elif text in sig.params[:p]:
                raise Predicted(TypeError, f"{sig.name}() got multiple values for keyword "
                                f"argument '{text}'", [(sig.entry, sig.line)])
            else:
                raise Predicted(TypeError, f"{sig.name}() got an unexpected keyword "
                                f"argument '{text}'", [(sig.entry, sig.line)])
        for i in range(p, n):
            if values[i] is MISSING and i < sig.required:
                raise count_error(sig, i)
    for i in range(p, n):
        if values[i] is MISSING:
            values[i] = sig.defaults[i - sig.required]
    for name, value in zip(sig.params, values):
        if name not in sig.checks:
            continue
        expected, none_ok = sig.checks[name]
        if type(value) is expected or (none_ok and value is None):
            continue
        raise Predicted(TypeError, f"Argument '{name}' has incorrect type (expected "
                        f"{expected.__name__}, got {type(value).__name__})", [],
                        note=isinstance(value, expected))
    return values


def model_call(sig, body, args, keywords, from_python):
    """The value a call should return; raises Predicted for an exception."""
    if from_python and any(not isinstance(name, str) for name, _ in keywords):
        # The interpreter refuses the dict before the callee sees anything.
        raise Predicted(TypeError, "keywords must be strings", [])
    return body(*bind(sig, args, keywords))


# ---------------------------------------------------------------------------
# Fakes for the globals the bodies use, and the model of the bodies with them.


class FakeDescriptor:
    scale = 3
    size_requirements = "size-requirements"
    tiling = "tiling"
    architecture = "architecture"
    purpose = "SR"

    def __init__(self, state):
        self.state = state
        self.calls = []

    def __call__(self, tensor):
        return ("net", tensor)

    def to(self, device):
        self.calls.append(("to", device))
        return self

    def eval(self):
        self.calls.append(("eval",))
        return self


class FakeLoader:
    def load_from_state_dict(self, state):
        return FakeDescriptor(state)


def fake_load(source, weights_only=None):
    if isinstance(source, io.BytesIO):
        return ("bytes", source.getvalue())
    return ("path", source)


class FakeDevice:
    def __init__(self, ordinal):
        self.ordinal = ordinal

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


FAKE_TORCH = types.SimpleNamespace(load=fake_load, device=lambda text: ("device", text),
                                   no_grad=contextlib.nullcontext)
FAKE_CP = types.SimpleNamespace(cuda=types.SimpleNamespace(Device=FakeDevice))
FAKE_HELPERS = {
    "bgr_to_rgb": lambda image: ("rgb", image),
    "to_float32": lambda image: ("f32", image),
    "to_tensor": lambda image, device: ("tensor", image, device),
    "to_cupy": lambda tensor: ("cupy", tensor),
    "rgb_to_bgr": lambda image: ("bgr", image),
}
FAKE_OS = types.SimpleNamespace(path=types.SimpleNamespace(exists=lambda path: False))

STATE = {}  # the upscaler made under the fakes, shared by the method tests


def expected_picload(input_path, is_rgb, is_nvimgcodec):
    raise Predicted(FileNotFoundError, "Image not found at " + input_path, [(PICLOAD.entry, 27)])


def expected_init(self, model_path, model_bytes, device):
    entry = INIT.entry
    if model_bytes is not None:
        state = ("bytes", model_bytes)
    elif model_path is not None:
        state = ("path", model_path)
    else:
        raise Predicted(ValueError, "Model or model_path must be provided",
                        [(entry, 46), (entry, 27)])
    device_id, message = 0, None
    if "cuda:" in device:
        try:
            device_id = int(device.split(":")[-1])
        except ValueError as exc:
            message = str(exc)
    if message is not None:
        raise Predicted(ValueError, message, [(entry, 46), (entry, 33)])
    return {"state": state, "calls": [("to", ("device", device)), ("eval",)],
            "device_id": device_id, "device": ("device", device)}


def attribute(obj, name, entries):
    try:
        return getattr(obj, name)
    except AttributeError as exc:
        message = str(exc)
    raise Predicted(AttributeError, message, entries)


def expected_pre_process(self, input_image):
    attribute(self, "device_id", [(TORCH_ENTRY + "pre_process", 52)])
    return ("tensor", ("f32", ("rgb", input_image)), self.device)


def expected_post_process(self, output_tensor):
    attribute(self, "device_id", [(TORCH_ENTRY + "post_process", 69)])
    return ("bgr", ("cupy", output_tensor))


def expected__get(self, image):
    attribute(self, "device_id", [(TORCH_ENTRY + "_get", 87)])
    tensor = expected_pre_process(self, image)
    return expected_post_process(self, ("net", tensor))


def expected_get(self, image):
    if isinstance(image, list):
        results = []
        for item in image:
            attribute(self, "_get", [(TORCH_ENTRY + "get", 80)])
            results.append(expected__get(self, item))
        return results
    attribute(self, "_get", [(TORCH_ENTRY + "get", 81)])
    return expected__get(self, image)


EXPECTED_METHOD = {"pre_process": expected_pre_process, "post_process": expected_post_process,
                   "get": expected_get, "_get": expected__get}


@pytest.fixture(scope="module", autouse=True)
def fakes():
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(picload_mod, "os", FAKE_OS)
        for name, value in {"torch": FAKE_TORCH, "cp": FAKE_CP, "ModelLoader": FakeLoader,
                            "ImageModelDescriptor": FakeDescriptor, **FAKE_HELPERS}.items():
            mp.setattr(torch_mod, name, value)
        STATE["instance"] = torch_mod.TorchUpscaler(model_bytes=b"fixture", device="cpu")
        yield
        STATE.clear()


# ---------------------------------------------------------------------------
# Calls.

_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
# The names go as a raw pointer: the protocol wants NULL, not None, for "no keywords".
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                        ctypes.c_void_p]


def vectorcall(func, args, keywords, empty_names):
    """Call ``func`` from C with exactly these positional values and keyword names."""
    values = [*args, *(value for _, value in keywords)]
    array = (ctypes.py_object * max(1, len(values)))(*values)
    names = tuple(name for name, _ in keywords) if keywords else (() if empty_names else None)
    return _vectorcall(func, array, len(args), None if names is None else id(names))


def invoke(func, args, keywords, path):
    if path == "python":
        return func(*args, **dict(keywords))
    return vectorcall(func, args, keywords, len(args) % 2 == 1)


def extension_entries(exc):
    """(name, line) of the traceback entries the extensions added."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if not code.co_filename.endswith(".py"):
            assert code.co_filename.endswith(("io/picload", "upscale/core/torch")), code.co_filename
            out.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


def outcome(run):
    """('ok', value) or ('raised', type, message, entries, notes) of a call, as plain data
    (keeping no exception alive, so no reference cycles outlive the call)."""
    try:
        return ("ok", run())
    except Exception as exc:  # noqa: BLE001 - every outcome is compared
        return ("raised", type(exc), str(exc), extension_entries(exc),
                getattr(exc, "__notes__", None))


def predicted(predict):
    try:
        return ("ok", predict())
    except Predicted as p:
        return ("raised", p.exc_type, p.message, p.entries, p.note)


def check(label, run, predict):
    """Run the model and the call and compare; return (value, expected) of a success."""
    expected = predicted(predict)
    got = outcome(run)
    if expected[0] == "ok":
        assert got[0] == "ok", f"{label}: expected {expected[1]!r}, got {got[1:3]}"
        return got[1], expected[1]
    _, exc_type, message, entries, note = expected
    assert got[0] == "raised", f"{label}: expected {exc_type.__name__}({message!r}), got {got[1]!r}"
    assert got[1:4] == (exc_type, message, entries), label
    if note:
        assert got[4] is not None and len(got[4]) == 1 and "PEP 484" in got[4][0], (label, got[4])
    else:
        assert got[4] is None, label
    return None


# ---------------------------------------------------------------------------
# Strategies.


class Text(str):
    pass


class Data(bytes):
    pass


class Items(list):
    pass


class Plain:
    pass


def _copy(text):
    return "".join(list(text))  # equal text, a different (non-interned) object


ALL_PARAMS = sorted({p for sig in (PICLOAD, INIT, *METHODS.values()) for p in sig.params})
OTHER_NAMES = st.one_of(
    st.sampled_from(ALL_PARAMS),
    st.sampled_from(["bogus", "", "Self", "is_RGB", "model", "inputpath", "device "]),
    st.sampled_from([1, 2.5, b"self", None, ("device",)]),  # not str
)
FIXED_VALUES = [
    None, True, False, 0, 1, -7, 2**70, 1.5, float("nan"), "", "cuda", "cpu", "cuda:1", "cuda:",
    "cuda:x", "mycuda:2", "cuda:0:1", "CUDA:1", " cuda: 3 ", "cuda:1_0", "cuda:-2", "a.png",
    "/no/such/dir/x.EXR", b"", b"ckpt", bytearray(b"ab"), memoryview(b"ab"), Text("cuda"),
    Text(""), Data(b"x"), pathlib.PurePosixPath("a.png"), pathlib.Path("/tmp/x.exr"), [], [1, "a"],
    [[], ()], Items([2, 3]), Items(), (), (1,), {}, {"device": "cpu"}, frozenset(), Ellipsis,
    Plain(), 1j,
]
VALUES = st.one_of(
    st.sampled_from(FIXED_VALUES),
    st.text(alphabet="cuda:0123 _-x./\u00e9\U0001f600", max_size=8),
    st.binary(max_size=6),
    st.integers(),
    st.sampled_from([Text("cuda"), Text("cpu"), Text("/no/such/file.png"), Data(b"ckpt"), Data()]),
    st.builds(lambda: STATE["instance"]),
)


def _name_key(name):
    return ("str", str.__str__(name)) if isinstance(name, str) else ("other", repr(name))


DEVICE_TEXT = st.text(alphabet="cuda:0123 _-x", max_size=8)
# Values that pass the type tests, for the parameters that have them.
TYPED = {
    "input_path": st.text(max_size=8),
    "model_path": st.one_of(st.none(), st.text(max_size=8)),
    "model_bytes": st.one_of(st.none(), st.binary(max_size=6)),
    "device": st.one_of(
        st.sampled_from(["cuda:0:1", "mycuda:2", "CUDA:1", "cpu", "cuda:1", "cuda:", "cuda"]),
        st.builds(lambda a, b: a + "cuda:" + b, DEVICE_TEXT, DEVICE_TEXT),
        DEVICE_TEXT),
}


def _name_variant(name):
    return st.sampled_from([name, _copy(name), Text(name)])


SHAPES = (PICLOAD, INIT, INIT, INIT, *METHODS.values())  # the constructor has the most body


@st.composite
def calls(draw):
    """Positional values and keyword pairs.

    Half the calls are arbitrary: 0 to 6 positional values, keywords named after any
    function's parameters or not at all, non-str names included.  The other half are shaped
    for one function: the parameters after ``self`` and the positional ones filled by keyword,
    in any order, with values that mostly pass the type tests."""
    sig = draw(st.sampled_from(SHAPES))
    if draw(st.booleans()):
        count = draw(st.one_of(st.integers(0, 6), st.integers(0, len(sig.params))))
        args = tuple(draw(VALUES) for _ in range(count))
        own = st.sampled_from(sig.params)
        names = st.one_of(own, own, own.map(_copy), own.map(Text), OTHER_NAMES)
        keywords = draw(st.lists(st.tuples(names, VALUES), max_size=4,
                                 unique_by=lambda kv: _name_key(kv[0])))
        return args, keywords
    params = sig.params[1:] if sig.params[0] == "self" else sig.params
    count = draw(st.sampled_from(range(len(params), -1, -1)))
    values = [draw(st.one_of(TYPED.get(p, VALUES), TYPED.get(p, VALUES), VALUES)) for p in params]
    rest = draw(st.permutations(range(count, len(params))))
    keep = draw(st.sampled_from(range(len(rest), -1, -1)))
    keywords = [(draw(_name_variant(params[i])), values[i]) for i in rest[:keep]]
    return tuple(values[:count]), keywords


# How a call reaches the callee: from Python with ``**kwargs``, or from C with the keyword
# names as a tuple (without keywords: NULL, or an empty tuple for an odd positional count).
PATHS = ["python", "C"]


def check_picload(args, keywords):
    for path in PATHS:
        check(f"picload from {path}", lambda: invoke(picload_mod.picload, args, keywords, path),
              lambda: model_call(PICLOAD, expected_picload, args, keywords, path == "python"))


def check_made(obj, expected):
    assert {"state": obj.model.state, "calls": obj.model.calls, "device_id": obj.device_id,
            "device": obj.device} == expected
    for name in ("scale", "size_requirements", "tiling", "architecture", "purpose"):
        assert getattr(obj, name) == getattr(FakeDescriptor, name)


def check_init(args, keywords):
    cls = torch_mod.TorchUpscaler
    for path in ["class call", *PATHS]:
        obj = object.__new__(cls)
        if path == "class call":
            run = lambda: cls(*args, **dict(keywords))  # noqa: E731
        else:
            run = lambda: invoke(obj.__init__, args, keywords, path)  # noqa: E731
        outcome = check(f"TorchUpscaler, {path}", run,
                        lambda: model_call(INIT, expected_init, (obj, *args), keywords,
                                           path != "C"))
        if outcome is not None:
            value, expected = outcome
            if path == "class call":
                assert type(value) is cls
                check_made(value, expected)
            else:
                assert value is None
                check_made(obj, expected)


def check_method(method, args, keywords):
    sig, body = METHODS[method], EXPECTED_METHOD[method]
    instance = STATE["instance"]
    for through, func, model_args in [("instance", getattr(instance, method), (instance, *args)),
                                      ("class", getattr(torch_mod.TorchUpscaler, method), args)]:
        for path in PATHS:
            outcome = check(f"{method} through the {through} from {path}",
                            lambda: invoke(func, args, keywords, path),
                            lambda: model_call(sig, body, model_args, keywords, path == "python"))
            if outcome is not None:
                value, expected = outcome
                assert value == expected, method
                if isinstance(value, list):  # get of a list: a new list
                    assert value is not bind(sig, model_args, keywords)[1]


@FUZZ
@given(call=calls())
def test_binding_follows_the_rules(call):
    args, keywords = call
    check_picload(args, keywords)
    check_init(args, keywords)
    for method in METHODS:
        check_method(method, args, keywords)


# ---------------------------------------------------------------------------
# Repeated keyword names.


class SameTextOtherKey(str):
    """A keyword name that a dict keeps apart from the plain str of the same text."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        return self is other


REPEATS = [
    # (positional arguments, keyword pairs, how they reach the callee)
    (("/a",), [(SameTextOtherKey("is_rgb"), 1), ("is_rgb", 2)], "python"),
    ((), [(SameTextOtherKey("input_path"), "/a"), ("input_path", "/b")], "python"),
    ((), [("input_path", "/a"), ("input_path", "/b")], "C"),
    (("/a",), [("is_nvimgcodec", 0), ("is_nvimgcodec", 1)], "C"),
]


@pytest.mark.parametrize("args, keywords, path", REPEATS)
def test_repeated_keyword_name_is_refused(args, keywords, path):
    """A keyword name given twice is refused like a keyword given with its
    positional argument, rather than dropping one of the two values."""
    if path == "python":
        run = lambda: picload_mod.picload(*args, **dict(keywords))  # noqa: E731
        assert len(dict(keywords)) == len(keywords)  # both names reach the callee
    else:
        run = lambda: vectorcall(picload_mod.picload, args, keywords, False)  # noqa: E731
    with pytest.raises(TypeError) as info:
        run()
    name = str(keywords[1][0])
    assert str(info.value) == f"picload() got multiple values for keyword argument '{name}'"
