"""TorchUpscaler.get, _get, pre_process and post_process: real models end to
end, and the order of every call, scope and failure with recording fakes."""

import sys
import types
import weakref

import cupy
import cv2
import numpy as np
import pytest
import spandrel
import torch

from lumera.color.bgr import bgr_to_rgb, rgb_to_bgr
from lumera.io.picload import picload
from lumera.transform.resize import INTER_AUTO, resize
from lumera.upscale.reference import nearest_checkpoint, random_checkpoint
from lumera.utils.dlpack import to_cupy, to_tensor
from lumera.utils.dtypes import to_float32
from upscaler_support import (
    Item, Manager, TorchUpscaler, Untouchable, at, bare, entries, fake_cp, upscaler,
)

# ---------------------------------------------------------------------------
# Real models


@pytest.fixture(scope="module")
def nearest_up():
    return TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")


@pytest.fixture(scope="module")
def random_up():
    return TorchUpscaler(model_bytes=random_checkpoint(2, seed=3), device="cpu")


def write_png(path, shape, dtype, seed):
    rng = np.random.default_rng(seed)
    pixels = rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)
    assert cv2.imwrite(str(path), pixels)
    return pixels


def nearest_upscale(pixels, scale):
    top = np.float32(np.iinfo(pixels.dtype).max)
    as_float = pixels.astype(np.float32) / top
    return as_float.repeat(scale, axis=0).repeat(scale, axis=1)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("shape", [(5, 7, 3), (8, 3, 3)])
def test_nearest_model_upscales_a_read_image_exactly(nearest_up, tmp_path, dtype, shape):
    pixels = write_png(tmp_path / "in.png", shape, dtype, seed=shape[0])
    image = picload(str(tmp_path / "in.png"))
    assert image.dtype == dtype
    out = nearest_up.get(image)
    assert type(out) is cupy.ndarray
    assert out.dtype == np.float32
    assert out.shape == (shape[0] * 2, shape[1] * 2, 3)
    assert np.array_equal(out.get(), nearest_upscale(pixels, 2))


def test_random_model_agrees_with_the_descriptor_called_directly(random_up, nearest_up,
                                                                 tmp_path):
    write_png(tmp_path / "in.png", (6, 9, 3), np.uint8, seed=5)
    image = picload(str(tmp_path / "in.png"))
    out = random_up.get(image)
    tensor = to_tensor(bgr_to_rgb(to_float32(image)), device=torch.device("cpu"))
    with torch.no_grad():
        expected = rgb_to_bgr(to_cupy(random_up.model(tensor))).get()
    assert out.shape == expected.shape == (12, 18, 3)
    np.testing.assert_allclose(out.get(), expected, rtol=1e-6, atol=1e-6)
    assert not np.allclose(out.get(), nearest_up.get(image).get(), atol=1e-3)


def test_list_of_real_images(nearest_up, tmp_path):
    images = []
    for i, shape in enumerate([(4, 4, 3), (3, 6, 3), (7, 2, 3)]):
        write_png(tmp_path / f"{i}.png", shape, np.uint8, seed=i)
        images.append(picload(str(tmp_path / f"{i}.png")))
    given = list(images)
    out = nearest_up.get(given)
    assert type(out) is list and out is not given
    assert len(given) == 3 and all(a is b for a, b in zip(given, images))
    assert [o.shape for o in out] == [(8, 8, 3), (6, 12, 3), (14, 4, 3)]
    for o, image in zip(out, images):
        assert np.array_equal(o.get(), nearest_up.get(image).get())


def face_descriptor(state_dict, minimum):
    """A hand-made face model that upscales x2 like nearest-neighbour."""
    from spandrel.architectures.Compact import Compact

    return spandrel.ImageModelDescriptor(
        Compact(num_feat=8, num_conv=2, upscale=2), state_dict,
        architecture=spandrel.MAIN_REGISTRY["Compact"].architecture, purpose="FaceSR",
        tags=[], supports_half=True, supports_bfloat16=True, scale=2, input_channels=3,
        output_channels=3, size_requirements=spandrel.SizeRequirements(minimum=minimum),
        tiling=spandrel.ModelTiling.DISCOURAGED)


@pytest.mark.parametrize(("minimum", "shape", "resized"), [
    (16, (10, 12, 3), True), (16, (16, 16, 3), False), (16, (16, 9, 3), True),
    (0, (10, 12, 3), False),  # no minimum: any size goes through as it is
])
def test_real_face_model_gets_its_minimum_square_input(minimum, shape, resized, tmp_path,
                                                       monkeypatch):
    loaded = []

    class Loader:
        def load_from_state_dict(self, state_dict):
            loaded.append(face_descriptor(state_dict, minimum))
            return loaded[-1]

    monkeypatch.setattr(upscaler, "ModelLoader", Loader)
    up = TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")
    assert up.purpose == "FaceSR" and up.size_requirements.minimum == minimum
    assert up.model is loaded[0]
    pixels = write_png(tmp_path / "face.png", shape, np.uint8, seed=1)
    image = picload(str(tmp_path / "face.png"))
    out = up.get(image)
    source = resize(image, (16, 16), interpolation=INTER_AUTO).get() if resized else pixels
    assert out.shape == (source.shape[0] * 2, source.shape[1] * 2, 3)
    assert np.array_equal(out.get(), nearest_upscale(source, 2))


# ---------------------------------------------------------------------------
# Recording fakes for the module's collaborators


def describe(value):
    if isinstance(value, Item):
        return value.tag
    if isinstance(value, dict):
        return {k: describe(v) for k, v in value.items()}
    if isinstance(value, tuple):
        return tuple(describe(v) for v in value)
    return value


class GradManager:
    """torch.no_grad() as seen by the module: records and really disables grad."""

    def __init__(self, log, swallow=False, exit_error=None):
        self.log, self.swallow, self.exit_error = log, swallow, exit_error
        self.real = torch.no_grad()

    def __enter__(self):
        self.log.append(("grad", "enter"))
        self.real.__enter__()

    def __exit__(self, kind, value, tb):
        self.log.append(("grad", "exit", kind, value))
        self.real.__exit__(kind, value, tb)
        if self.exit_error is not None:
            raise self.exit_error
        return self.swallow


INTER = object()  # the fake interpolation constant


class Pipeline:
    """Replaces cp, torch and the helpers with fakes that log every call.

    Every fake returns a new Item tagged with the call, so the log shows the
    data flow; `errors[name]` makes that fake raise instead.
    """

    HELPERS = ("resize", "bgr_to_rgb", "to_float32", "to_tensor", "to_cupy", "rgb_to_bgr")

    def __init__(self, monkeypatch, **manager_options):
        self.log, self.errors, self.grad, self.refs, self.hooks = [], {}, {}, [], {}
        self.grad_options = {}
        self.monkeypatch = monkeypatch
        monkeypatch.setattr(upscaler, "cp", self._cp(**manager_options))
        monkeypatch.setattr(upscaler, "torch", types.SimpleNamespace(no_grad=self._no_grad))
        for name in self.HELPERS:
            monkeypatch.setattr(upscaler, name, self._fake(name))
        self.network = self._fake("network")
        monkeypatch.setattr(upscaler, "INTER_AUTO", INTER)

    def _cp(self, **options):
        cp = fake_cp(self.log, **options)
        device = cp.cuda.Device

        def tracked(*args, **kwargs):
            if "Device" in self.errors:
                raise self.errors["Device"]
            manager = device(*args, **kwargs)
            self.refs.append(weakref.ref(manager))
            return manager

        cp.cuda.Device = tracked
        return cp

    def _no_grad(self, *args):
        self.log.append(("no_grad", args))
        manager = GradManager(self.log, **self.grad_options)
        self.refs.append(weakref.ref(manager))
        return manager

    def _fake(self, name):
        def fake(*args, **kwargs):
            self.log.append((name, describe(args), describe(kwargs)))
            self.grad[name] = torch.is_grad_enabled()
            if name in self.hooks:
                self.hooks[name](*args)
            if name in self.errors:
                raise self.errors[name]
            result = Item(f"{name}({describe(args[0])})")
            self.refs.append(weakref.ref(result))
            return result

        return fake

    def upscaler(self, **attributes):
        values = {"device_id": 3, "purpose": "SR", "size_requirements": Untouchable("req"),
                  "device": Item("DEV"), "model": self.network}
        values.update(attributes)
        return bare(**values)


@pytest.fixture
def pipe(monkeypatch):
    return Pipeline(monkeypatch)


def scope(n):
    return [("Device", (n,), {}), (f"device{n}", "enter")]


def leave(n, kind=None, value=None):
    return [(f"device{n}", "exit", kind, value)]


def pre_log(image, n=3, resized=None):
    source = image if resized is None else resized
    rgb = f"bgr_to_rgb({source})"
    return [*scope(n),
            *([] if resized is None else [("resize", (image, (16, 16)), {"interpolation": INTER})]),
            ("bgr_to_rgb", (source,), {}), ("to_float32", (rgb,), {}),
            ("to_tensor", (f"to_float32({rgb})",), {"device": "DEV"}), *leave(n)]


def post_log(tensor, n=3):
    return [*scope(n), ("to_cupy", (tensor,), {}), ("rgb_to_bgr", (f"to_cupy({tensor})",), {}),
            *leave(n)]


def chain(image):
    return f"to_tensor(to_float32(bgr_to_rgb({image})))"


def get_log(image, n=3):
    tensor = chain(image)
    return [*scope(n), *pre_log(image, n), ("no_grad", ()), ("grad", "enter"),
            ("network", (tensor,), {}), ("grad", "exit", None, None),
            *post_log(f"network({tensor})", n), *leave(n)]


def result_of(image):
    return f"rgb_to_bgr(to_cupy(network({chain(image)})))"


# ---------------------------------------------------------------------------
# The order of calls


def test_get_one_image(pipe):
    up = pipe.upscaler()
    out = up.get(Item("img"))
    assert out.tag == result_of("img")
    assert pipe.log == get_log("img")


def test_pre_and_post_process_called_directly(pipe):
    up = pipe.upscaler(device_id=0)
    assert up.pre_process(Item("img")).tag == chain("img")
    assert up.post_process(Item("out")).tag == "rgb_to_bgr(to_cupy(out))"
    assert pipe.log == pre_log("img", 0) + post_log("out", 0)


def test_get_a_list_processes_one_image_after_another(pipe):
    up = pipe.upscaler()
    images = [Item("a"), Item("b"), Item("c")]
    given = list(images)
    out = up.get(given)
    assert type(out) is list and out is not given
    assert [o.tag for o in out] == [result_of(t) for t in "abc"]
    assert pipe.log == get_log("a") + get_log("b") + get_log("c")
    assert len(given) == 3 and all(g is i for g, i in zip(given, images))


def test_gradient_mode_is_off_only_for_the_network(pipe):
    up = pipe.upscaler()
    up.get(Item("img"))
    assert pipe.grad == {"bgr_to_rgb": True, "to_float32": True, "to_tensor": True,
                         "network": False, "to_cupy": True, "rgb_to_bgr": True}
    assert torch.is_grad_enabled()
    with torch.no_grad():
        up.get(Item("img"))
    assert set(pipe.grad.values()) == {False}
    assert torch.is_grad_enabled()


def test_the_real_no_grad_scope(pipe, monkeypatch):
    monkeypatch.setattr(upscaler, "torch", torch)
    up = pipe.upscaler()
    up.get(Item("img"))
    assert pipe.grad["network"] is False and pipe.grad["to_tensor"] is True
    assert torch.is_grad_enabled()


def test_replaced_globals_are_used_by_later_calls(pipe, monkeypatch):
    up = pipe.upscaler(purpose="FaceSR", size_requirements=types.SimpleNamespace(minimum=16))
    first = up.pre_process(Item("img", shape=(8, 8, 3)))
    monkeypatch.setattr(upscaler, "resize", lambda image, size, interpolation: Item("other"))
    monkeypatch.setattr(upscaler, "to_tensor", lambda image, device: Item(f"T[{image.tag}]"))
    second = up.pre_process(Item("img", shape=(8, 8, 3)))
    assert first.tag == "to_tensor(to_float32(bgr_to_rgb(resize(img))))"
    assert second.tag == "T[to_float32(bgr_to_rgb(other))]"


def test_methods_are_looked_up_on_the_instance(pipe):
    class Sub(TorchUpscaler):
        def pre_process(self, image):
            return Item(f"sub({image.tag})")

    up = Sub.__new__(Sub)
    vars(up).update(vars(pipe.upscaler()))
    up.post_process = lambda tensor: Item(f"inst({tensor.tag})")
    assert up.get(Item("img")).tag == "inst(network(sub(img)))"


def test_method_and_attribute_changes_between_calls_are_seen(pipe):
    up = pipe.upscaler()
    assert up.get(Item("img")).tag == result_of("img")
    up.post_process = lambda tensor: Item(f"inst({tensor.tag})")
    assert up.get(Item("img")).tag == f"inst(network({chain('img')}))"
    del up.post_process
    original = vars(TorchUpscaler)["pre_process"]
    TorchUpscaler.pre_process = lambda self, image: Item("cls")
    try:
        assert up.get(Item("img")).tag == result_of("img").replace(chain("img"), "cls")
    finally:
        TorchUpscaler.pre_process = original
    assert up.get(Item("img")).tag == result_of("img")


def test_instance_attributes_follow_the_instance_and_the_class_between_calls(pipe):
    class Sub(TorchUpscaler):
        pass

    up = Sub.__new__(Sub)
    vars(up).update(vars(pipe.upscaler(size_requirements=types.SimpleNamespace(minimum=16))))
    small = Item("img", shape=(8, 8, 3))

    def resized():
        del pipe.log[:]
        up.pre_process(small)
        return any(entry[0] == "resize" for entry in pipe.log)

    assert not resized()  # every attribute read once already
    up.purpose = "FaceSR"
    assert resized()
    vars(up)["purpose"] = "SR"
    assert not resized()
    Sub.purpose = property(lambda self: "FaceSR")  # a data descriptor wins over the instance
    assert resized()
    Sub.purpose = "FaceSR"  # a plain class attribute does not
    assert not resized()
    del up.purpose
    assert resized()  # the class attribute, now that the instance has none
    up.__dict__ = {**vars(up), "purpose": "SR"}  # a new dict altogether
    assert not resized()


# ---------------------------------------------------------------------------
# The face-model size rule


@pytest.mark.parametrize(("shape", "resized"), [
    ((16, 16, 3), False), ((16, 16), False), ((16, 16, 4, 1), False),
    ((16, 17, 3), True), ((17, 16, 3), True), ((15, 15, 3), True), ((16,), True),
    ([16, 16, 3], True),  # a list never equals the tuple
])
def test_face_model_resizes_unless_already_minimum_square(pipe, shape, resized, monkeypatch):
    up = pipe.upscaler(purpose="FaceSR", size_requirements=types.SimpleNamespace(minimum=16))
    image = Item("img", shape=shape)
    if not resized:  # not even looked up
        monkeypatch.delattr(upscaler, "resize")
        monkeypatch.delattr(upscaler, "INTER_AUTO")
    up.pre_process(image)
    calls = [entry for entry in pipe.log if entry[0] == "resize"]
    if resized:
        assert pipe.log == pre_log("img", resized="resize(img)")
        assert calls[0][2]["interpolation"] is INTER
    else:
        assert pipe.log == pre_log("img")


class Shapeless(Item):
    """An image whose shape must not be read."""

    def __init__(self, tag):
        self.tag = tag

    @property
    def shape(self):
        raise AssertionError("shape was read")


@pytest.mark.parametrize("minimum", [0, False])
def test_face_model_without_a_minimum_is_never_resized(pipe, monkeypatch, minimum):
    monkeypatch.delattr(upscaler, "resize")
    monkeypatch.delattr(upscaler, "INTER_AUTO")
    up = pipe.upscaler(purpose="FaceSR",
                       size_requirements=types.SimpleNamespace(minimum=minimum))
    up.pre_process(Shapeless("img"))
    assert pipe.log == pre_log("img")


class Truth:
    def __init__(self, result):
        self.result = result

    def __bool__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def test_minimum_truth_failure(pipe):
    up = pipe.upscaler(purpose="FaceSR",
                       size_requirements=types.SimpleNamespace(minimum=Truth(ZeroDivisionError())))
    with pytest.raises(ZeroDivisionError) as excinfo:
        up.pre_process(Shapeless("img"))
    assert entries(excinfo.value) == [at(PRE, 52), at(PRE, 55)]


def test_resize_gets_the_caller_image_a_new_tuple_and_the_current_constant(pipe, monkeypatch):
    seen = []
    marker = object()
    monkeypatch.setattr(upscaler, "INTER_AUTO", marker)
    monkeypatch.setattr(upscaler, "resize", lambda *a, **k: seen.append((a, k)) or Item("r"))
    up = pipe.upscaler(purpose="FaceSR", size_requirements=types.SimpleNamespace(minimum=24))
    image = Item("img", shape=(3, 3, 3))
    up.pre_process(image)
    ((args, kwargs),) = seen
    assert args[0] is image
    assert type(args[1]) is tuple and args[1] == (24, 24)
    assert list(kwargs) == ["interpolation"] and kwargs["interpolation"] is marker


@pytest.mark.parametrize("purpose", [None, "SR", "Restoration", "facesr", "FaceSR ", 0])
def test_other_purposes_never_read_size_requirements(pipe, monkeypatch, purpose):
    monkeypatch.setattr(upscaler, "resize", Untouchable("resize"))
    up = pipe.upscaler(purpose=purpose)
    del up.size_requirements  # reading it would fail
    up.pre_process(Item("img", shape=(1, 2, 3)))
    assert pipe.log == pre_log("img")


class Equal:
    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class StrSub(str):
    pass


@pytest.mark.parametrize("purpose", [StrSub("FaceSR"), Equal(True), Equal(1)])
def test_purpose_compared_by_equality(pipe, purpose):
    up = pipe.upscaler(purpose=purpose, size_requirements=types.SimpleNamespace(minimum=16))
    up.pre_process(Item("img", shape=(2, 2, 3)))
    assert pipe.log == pre_log("img", resized="resize(img)")


# ---------------------------------------------------------------------------
# Failures: lines of every step


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Shape:
    """A shape whose slice gives an object that cannot be compared."""

    def __getitem__(self, key):
        return Equal(ZeroDivisionError("no comparison"))


def face(pipe, **kw):
    values = {"purpose": "FaceSR", "size_requirements": types.SimpleNamespace(minimum=16)}
    values.update(kw)
    return pipe.upscaler(**values)


# Each setup takes (pipe, upscaler, image) and may return a replacement image.


def fail_helper(name):
    def setup(pipe, up, image):
        pipe.errors[name] = ZeroDivisionError(name)
    return setup


def delete_attribute(name):
    def setup(pipe, up, image):
        delattr(up, name)
    return setup


def delete_global(name):
    def setup(pipe, up, image):
        pipe.monkeypatch.delattr(upscaler, name)
    return setup


def set_global(name, value):
    def setup(pipe, up, image):
        pipe.monkeypatch.setattr(upscaler, name, value)
    return setup


def set_attribute(name, value):
    def setup(pipe, up, image):
        setattr(up, name, value)
    return setup


def no_shape(pipe, up, image):
    return types.SimpleNamespace(tag="img")


def uncomparable_shape(pipe, up, image):
    image.shape = Shape()


PRE, POST, GET, _GET = "pre_process", "post_process", "get", "_get"

STEP_FAILURES = [
    # (id, face model, setup, method, error, entries)
    ("device-refused", False, fail_helper("Device"), PRE, ZeroDivisionError, [(PRE, 52)]),
    ("cp-deleted", False, delete_global("cp"), PRE, NameError, [(PRE, 52)]),
    ("device_id-missing", False, delete_attribute("device_id"), PRE, AttributeError, [(PRE, 52)]),
    ("purpose-missing", False, delete_attribute("purpose"), PRE, AttributeError,
     [(PRE, 52), (PRE, 53)]),
    ("purpose-eq-raises", False, set_attribute("purpose", Equal(ZeroDivisionError("eq"))), PRE,
     ZeroDivisionError, [(PRE, 52), (PRE, 53)]),
    ("purpose-truth-raises", False, set_attribute("purpose", Equal(Truthless())), PRE,
     ZeroDivisionError, [(PRE, 52), (PRE, 53)]),
    ("size_requirements-missing", True, delete_attribute("size_requirements"), PRE,
     AttributeError, [(PRE, 52), (PRE, 54)]),
    ("minimum-missing", True, set_attribute("size_requirements", object()), PRE, AttributeError,
     [(PRE, 52), (PRE, 54)]),
    ("shape-missing", True, no_shape, PRE, AttributeError, [(PRE, 52), (PRE, 55)]),
    ("shape-compare-raises", True, uncomparable_shape, PRE, ZeroDivisionError,
     [(PRE, 52), (PRE, 55)]),
    ("resize-raises", True, fail_helper("resize"), PRE, ZeroDivisionError, [(PRE, 52), (PRE, 56)]),
    ("resize-deleted", True, delete_global("resize"), PRE, NameError, [(PRE, 52), (PRE, 56)]),
    ("INTER_AUTO-deleted", True, delete_global("INTER_AUTO"), PRE, NameError,
     [(PRE, 52), (PRE, 56)]),
    ("bgr_to_rgb-raises", False, fail_helper("bgr_to_rgb"), PRE, ZeroDivisionError,
     [(PRE, 52), (PRE, 58)]),
    ("bgr_to_rgb-deleted", False, delete_global("bgr_to_rgb"), PRE, NameError,
     [(PRE, 52), (PRE, 58)]),
    ("to_float32-raises", False, fail_helper("to_float32"), PRE, ZeroDivisionError,
     [(PRE, 52), (PRE, 59)]),
    ("to_float32-deleted", False, delete_global("to_float32"), PRE, NameError,
     [(PRE, 52), (PRE, 59)]),
    ("to_tensor-raises", False, fail_helper("to_tensor"), PRE, ZeroDivisionError,
     [(PRE, 52), (PRE, 61)]),
    ("to_tensor-deleted", False, delete_global("to_tensor"), PRE, NameError,
     [(PRE, 52), (PRE, 61)]),
    ("device-missing", False, delete_attribute("device"), PRE, AttributeError,
     [(PRE, 52), (PRE, 61)]),
    ("post-device-refused", False, fail_helper("Device"), POST, ZeroDivisionError, [(POST, 69)]),
    ("to_cupy-raises", False, fail_helper("to_cupy"), POST, ZeroDivisionError,
     [(POST, 69), (POST, 70)]),
    ("to_cupy-deleted", False, delete_global("to_cupy"), POST, NameError,
     [(POST, 69), (POST, 70)]),
    ("rgb_to_bgr-raises", False, fail_helper("rgb_to_bgr"), POST, ZeroDivisionError,
     [(POST, 69), (POST, 71)]),
    ("rgb_to_bgr-deleted", False, delete_global("rgb_to_bgr"), POST, NameError,
     [(POST, 69), (POST, 71)]),
    ("get-device-refused", False, fail_helper("Device"), GET, ZeroDivisionError,
     [(GET, 81), (_GET, 87)]),
    ("get-pre_process", False, fail_helper("bgr_to_rgb"), GET, ZeroDivisionError,
     [(GET, 81), (_GET, 87), (_GET, 88), (PRE, 52), (PRE, 58)]),
    ("get-torch-deleted", False, delete_global("torch"), GET, NameError,
     [(GET, 81), (_GET, 87), (_GET, 90)]),
    ("get-no_grad-missing", False, set_global("torch", types.SimpleNamespace()), GET,
     AttributeError, [(GET, 81), (_GET, 87), (_GET, 90)]),
    ("get-network-raises", False, fail_helper("network"), GET, ZeroDivisionError,
     [(GET, 81), (_GET, 87), (_GET, 90), (_GET, 91)]),
    ("get-model-missing", False, delete_attribute("model"), GET, AttributeError,
     [(GET, 81), (_GET, 87), (_GET, 90), (_GET, 91)]),
    ("get-model-not-callable", False, set_attribute("model", object()), GET, TypeError,
     [(GET, 81), (_GET, 87), (_GET, 90), (_GET, 91)]),
    ("get-post_process", False, fail_helper("rgb_to_bgr"), GET, ZeroDivisionError,
     [(GET, 81), (_GET, 87), (_GET, 93), (POST, 69), (POST, 71)]),
    ("list-network-raises", False, fail_helper("network"), "get-list", ZeroDivisionError,
     [(GET, 80), (_GET, 87), (_GET, 90), (_GET, 91)]),
    ("_get-network-raises", False, fail_helper("network"), _GET, ZeroDivisionError,
     [(_GET, 87), (_GET, 90), (_GET, 91)]),
]


@pytest.mark.parametrize(("face_model", "setup", "method", "error", "expected"),
                         [case[1:] for case in STEP_FAILURES], ids=[c[0] for c in STEP_FAILURES])
def test_step_failure(pipe, face_model, setup, method, error, expected):
    up = face(pipe) if face_model else pipe.upscaler()
    image = Item("img", shape=(2, 2, 3))
    image = setup(pipe, up, image) or image
    with pytest.raises(error) as excinfo:
        if method == "get-list":
            up.get([Item("a"), image])
        else:
            getattr(up, method)(image)
    assert entries(excinfo.value) == [at(name, line) for name, line in expected]


def test_unsliceable_shape(pipe):
    up = face(pipe)
    with pytest.raises(TypeError) as excinfo:
        up.pre_process(Item("img", shape=object()))
    assert str(excinfo.value) == "'object' object is unsliceable"
    assert entries(excinfo.value) == [at(PRE, 52), at(PRE, 55)]


@pytest.mark.parametrize(("globals_", "attributes", "message"), [
    (["resize", "INTER_AUTO"], [], "name 'resize' is not defined"),
    (["INTER_AUTO"], [], "name 'INTER_AUTO' is not defined"),
    (["to_tensor"], ["device"], "name 'to_tensor' is not defined"),
])
def test_lookup_order_within_a_statement(pipe, monkeypatch, globals_, attributes, message):
    up = face(pipe)
    for name in globals_:
        monkeypatch.delattr(upscaler, name)
    for name in attributes:
        delattr(up, name)
    with pytest.raises(NameError) as excinfo:
        up.pre_process(Item("img", shape=(3, 3, 3)))
    assert str(excinfo.value) == message
    if "INTER_AUTO" in globals_:
        assert not any(e[0] == "resize" for e in pipe.log)


def test_deleted_global_message(pipe, monkeypatch):
    monkeypatch.delattr(upscaler, "to_float32")
    with pytest.raises(NameError) as excinfo:
        pipe.upscaler().pre_process(Item("img"))
    assert str(excinfo.value) == "name 'to_float32' is not defined"
    monkeypatch.setattr("builtins.to_float32", lambda image: Item("builtin"), raising=False)
    assert pipe.upscaler().pre_process(Item("img")).tag == "to_tensor(builtin)"


def test_a_failing_body_passes_through_the_device_exit(pipe):
    error = ZeroDivisionError("helper")
    pipe.errors["to_float32"] = error
    with pytest.raises(ZeroDivisionError) as excinfo:
        pipe.upscaler().get(Item("img"))
    assert excinfo.value is error
    exits = [e for e in pipe.log if e[1] == "exit"]
    assert exits == [("device3", "exit", ZeroDivisionError, error)] * 2


def test_failure_before_the_scope_touches_nothing():
    # The real stand-in refuses device 5; purpose and the image stay untouched.
    up = bare(device_id=5)
    with pytest.raises(cupy.cuda.runtime.CUDARuntimeError) as excinfo:
        up.pre_process(Untouchable("image"))
    assert "invalid device ordinal" in str(excinfo.value)
    assert entries(excinfo.value) == [at(PRE, 52)]


# ---------------------------------------------------------------------------
# The device scope


def test_device_id_is_read_before_device_is_looked_up(monkeypatch):
    monkeypatch.setattr(upscaler, "cp", types.SimpleNamespace(cuda=types.SimpleNamespace()))
    with pytest.raises(AttributeError) as excinfo:
        bare().pre_process(Untouchable("image"))
    assert "device_id" in str(excinfo.value)
    with pytest.raises(AttributeError) as excinfo:
        bare(device_id=0).pre_process(Untouchable("image"))
    assert "Device" in str(excinfo.value)


def test_device_scope_uses_the_current_device_id(pipe):
    up = pipe.upscaler(device_id=3)
    up.pre_process(Item("a"))
    up.device_id = 7
    up.pre_process(Item("b"))
    assert [e for e in pipe.log if e[0] == "Device"] == [("Device", (3,), {}),
                                                         ("Device", (7,), {})]


def test_real_stand_in_device_is_current_only_inside(monkeypatch):
    monkeypatch.setenv("CUPY_STANDIN_DEVICE_COUNT", "3")
    seen = {}

    def watch(name, real):
        def helper(*args, **kwargs):
            seen[name] = cupy.cuda.runtime.getDevice()
            return real(*args, **kwargs)
        return helper

    for name, real in [("bgr_to_rgb", bgr_to_rgb), ("to_float32", to_float32),
                       ("to_tensor", to_tensor), ("to_cupy", to_cupy), ("rgb_to_bgr", rgb_to_bgr)]:
        monkeypatch.setattr(upscaler, name, watch(name, real))

    def network(tensor):
        seen["network"] = cupy.cuda.runtime.getDevice()
        return tensor

    up = bare(device_id=2, purpose="SR", device=torch.device("cpu"),
              model=network)
    with cupy.cuda.Device(2):  # the upscaler's device: CuPy's kernels refuse others' arrays
        image = cupy.asarray(np.arange(12, dtype=np.uint8).reshape(2, 2, 3))
    with cupy.cuda.Device(1):
        out = up.get(image)
        assert cupy.cuda.runtime.getDevice() == 1
    assert cupy.cuda.runtime.getDevice() == 0
    assert set(seen.values()) == {2} and len(seen) == 6
    assert np.array_equal(out.get(), image.get().astype(np.float32) / 255)


class ExitOnly:
    def __exit__(self, *args):
        raise AssertionError("__exit__ called")


class EnterOnly:
    def __enter__(self):
        raise AssertionError("__enter__ called")


class Neither:
    pass


class InstanceOnly:
    def __init__(self):
        self.__enter__ = lambda: None
        self.__exit__ = lambda *a: None


@pytest.mark.parametrize(("manager", "missing"), [
    (ExitOnly, "__enter__"), (EnterOnly, "__exit__"), (Neither, "__exit__"),
    (InstanceOnly, "__exit__"),
])
@pytest.mark.parametrize(("method", "line"), [(PRE, 52), (POST, 69), (_GET, 87)])
def test_manager_without_a_method(monkeypatch, manager, missing, method, line):
    monkeypatch.setattr(upscaler, "cp", types.SimpleNamespace(
        cuda=types.SimpleNamespace(Device=lambda n: manager())))
    up = bare(device_id=0)
    with pytest.raises(AttributeError) as excinfo:
        getattr(up, method)(Untouchable("image"))
    assert excinfo.value.args == (missing,)
    assert entries(excinfo.value) == [at(method, line)]


def test_exit_is_looked_up_and_bound_before_enter(monkeypatch):
    log = []

    class Recorded:
        def __init__(self, name):
            self.name = name

        def __get__(self, obj, owner):
            log.append(("bind", self.name, type(obj).__name__))
            return lambda *args: log.append((self.name, len(args)))

    class Ordered:
        __enter__ = Recorded("__enter__")
        __exit__ = Recorded("__exit__")

    monkeypatch.setattr(upscaler, "cp", types.SimpleNamespace(
        cuda=types.SimpleNamespace(Device=lambda n: Ordered())))
    monkeypatch.setattr(upscaler, "to_cupy", lambda tensor: tensor)
    monkeypatch.setattr(upscaler, "rgb_to_bgr", lambda image: "done")
    assert bare(device_id=0).post_process(Item("t")) == "done"
    assert log == [("bind", "__exit__", "Ordered"), ("bind", "__enter__", "Ordered"),
                   ("__enter__", 0), ("__exit__", 3)]


def test_enter_failure_skips_exit(monkeypatch):
    log = []

    class Refusing(Manager):
        def __enter__(self):
            raise ZeroDivisionError("enter")

    monkeypatch.setattr(upscaler, "cp", types.SimpleNamespace(
        cuda=types.SimpleNamespace(Device=lambda n: Refusing(log, "d"))))
    with pytest.raises(ZeroDivisionError) as excinfo:
        bare(device_id=0).get(Untouchable("image"))
    assert log == []
    assert entries(excinfo.value) == [at(GET, 81), at(_GET, 87)]


def test_scope_methods_changed_on_the_class_between_calls(monkeypatch):
    log = []

    class Scope(Manager):
        pass

    monkeypatch.setattr(upscaler, "cp", types.SimpleNamespace(
        cuda=types.SimpleNamespace(Device=lambda n: Scope(log, "d"))))
    monkeypatch.setattr(upscaler, "to_cupy", lambda t: t)
    monkeypatch.setattr(upscaler, "rgb_to_bgr", lambda i: i)
    up = bare(device_id=0)
    assert up.post_process("t") == "t"
    Scope.__exit__ = lambda self, *exc: log.append("new exit")
    Scope.__enter__ = lambda self: log.append("new enter")
    assert up.post_process("t") == "t"
    del Scope.__exit__  # Manager's again
    assert up.post_process("t") == "t"
    assert log == [("d", "enter"), ("d", "exit", None, None), "new enter", "new exit",
                   "new enter", ("d", "exit", None, None)]


@pytest.mark.parametrize(("method", "fail", "arg"), [
    (PRE, "to_tensor", Item("img")), (POST, "rgb_to_bgr", Item("t")), (_GET, "network", Item("i")),
])
def test_swallowing_exit_makes_the_method_return_none(monkeypatch, method, fail, arg):
    pipe = Pipeline(monkeypatch, swallow=True)
    error = ZeroDivisionError(fail)
    pipe.errors[fail] = error
    assert getattr(pipe.upscaler(), method)(arg) is None
    assert pipe.log[-1] == ("device3", "exit", ZeroDivisionError, error)


def test_swallowing_exit_gives_none_to_get_and_its_list(monkeypatch):
    pipe = Pipeline(monkeypatch, swallow=True)
    pipe.errors["network"] = ZeroDivisionError("network")
    up = pipe.upscaler()
    assert up.get(Item("a")) is None
    assert up.get([Item("a"), Item("b")]) == [None, None]


def test_exit_result_is_ignored_on_success(monkeypatch):
    pipe = Pipeline(monkeypatch, exit_result=Truthless())
    assert pipe.upscaler().get(Item("img")).tag == result_of("img")


def test_exit_result_truth_failure_on_error(monkeypatch):
    pipe = Pipeline(monkeypatch, exit_result=Truthless())
    pipe.errors["to_cupy"] = KeyError("body")
    with pytest.raises(ZeroDivisionError) as excinfo:
        pipe.upscaler().post_process(Item("t"))
    assert entries(excinfo.value) == [at(POST, 69)]


def test_exit_raising_after_success_drops_the_result(monkeypatch):
    error = ZeroDivisionError("exit")
    pipe = Pipeline(monkeypatch, exit_error=error)
    with pytest.raises(ZeroDivisionError) as excinfo:
        pipe.upscaler().pre_process(Item("img"))
    assert excinfo.value is error and excinfo.value.__context__ is None
    assert entries(excinfo.value) == [at(PRE, 52)]
    assert [e[0] for e in pipe.log][-2:] == ["to_tensor", "device3"]


def test_exit_raising_after_a_failure_replaces_it(monkeypatch):
    error = ZeroDivisionError("exit")
    pipe = Pipeline(monkeypatch, exit_error=error)
    body_error = KeyError("body")
    pipe.errors["bgr_to_rgb"] = body_error
    with pytest.raises(ZeroDivisionError) as excinfo:
        pipe.upscaler().pre_process(Item("img"))
    assert excinfo.value is error and excinfo.value.__context__ is body_error
    assert entries(excinfo.value) == [at(PRE, 52)]
    assert entries(body_error) == [at(PRE, 58)]


def test_handled_exception_inside_and_after_the_scope(monkeypatch):
    seen = {}

    class Watching(Manager):
        def __exit__(self, kind, value, tb):
            seen.setdefault("exit", []).append((sys.exception(), value, tb))
            return self.swallow

    pipe = Pipeline(monkeypatch)
    monkeypatch.setattr(upscaler, "cp", types.SimpleNamespace(
        cuda=types.SimpleNamespace(Device=lambda n: Watching(pipe.log, "d", swallow=True))))
    body_error = KeyError("body")
    pipe.errors["to_float32"] = body_error
    pipe.hooks["bgr_to_rgb"] = lambda *a: seen.setdefault("body", sys.exception())
    outer = ValueError("outer")
    try:
        raise outer
    except ValueError:
        assert pipe.upscaler().pre_process(Item("img")) is None
        seen["after"] = sys.exception()
    assert seen["body"] is outer and seen["after"] is outer
    ((handled, value, tb),) = seen["exit"]
    assert handled is body_error and value is body_error
    assert tb is body_error.__traceback__
    assert entries(body_error) == [at(PRE, 59)]
    assert sys.exception() is None


# ---------------------------------------------------------------------------
# The gradient scope


def test_swallowing_gradient_exit_leaves_output_tensor_unbound(pipe):
    pipe.grad_options["swallow"] = True
    error = ZeroDivisionError("network")
    pipe.errors["network"] = error
    with pytest.raises(UnboundLocalError) as excinfo:
        pipe.upscaler().get(Item("img"))
    assert str(excinfo.value) == "local variable 'output_tensor' referenced before assignment"
    assert entries(excinfo.value) == [at(GET, 81), at(_GET, 87), at(_GET, 93)]
    assert ("grad", "exit", ZeroDivisionError, error) in pipe.log
    assert pipe.log[-1] == ("device3", "exit", UnboundLocalError, excinfo.value)
    assert excinfo.value.__context__ is None
    assert not any(e[0] == "to_cupy" for e in pipe.log)


@pytest.mark.parametrize("swallow", [False, True])
def test_a_failed_model_lookup_inside_the_gradient_scope_runs_its_exit(pipe, swallow):
    # The lookup that ends the block early still leaves it through __exit__.
    pipe.grad_options["swallow"] = swallow
    up = pipe.upscaler()
    del vars(up)["model"]
    expected = UnboundLocalError if swallow else AttributeError
    with pytest.raises(expected) as excinfo:
        up.get(Item("img"))
    (grad_exit,) = [e for e in pipe.log if e[:2] == ("grad", "exit")]
    assert grad_exit[2] is AttributeError
    if swallow:
        assert entries(excinfo.value) == [at(GET, 81), at(_GET, 87), at(_GET, 93)]
    else:
        assert grad_exit[3] is excinfo.value
        assert entries(excinfo.value) == [at(GET, 81), at(_GET, 87), at(_GET, 90), at(_GET, 91)]
    assert pipe.log[-1] == ("device3", "exit", expected, excinfo.value)
    assert not any(e[0] == "to_cupy" for e in pipe.log)


def test_gradient_exit_raising_after_success(pipe):
    error = ZeroDivisionError("grad exit")
    pipe.grad_options["exit_error"] = error
    with pytest.raises(ZeroDivisionError) as excinfo:
        pipe.upscaler().get(Item("img"))
    assert excinfo.value is error
    assert entries(error) == [at(GET, 81), at(_GET, 87), at(_GET, 90)]
    assert not any(e[0] == "to_cupy" for e in pipe.log)
    assert torch.is_grad_enabled()


def test_gradient_manager_without_enter(pipe, monkeypatch):
    monkeypatch.setattr(upscaler, "torch", types.SimpleNamespace(no_grad=ExitOnly))
    with pytest.raises(AttributeError) as excinfo:
        pipe.upscaler().get(Item("img"))
    assert excinfo.value.args == ("__enter__",)
    assert entries(excinfo.value) == [at(GET, 81), at(_GET, 87), at(_GET, 90)]


def test_no_grad_is_called_without_arguments(pipe):
    pipe.upscaler().get(Item("img"))
    assert ("no_grad", ()) in pipe.log


# ---------------------------------------------------------------------------
# get with lists and other containers


def recording_get(results=None):
    calls = []

    def _get(image):
        calls.append(image)
        return ("out", image) if results is None else results(image)

    return bare(_get=_get), calls


def test_empty_list_does_no_work(monkeypatch):
    monkeypatch.setattr(upscaler, "cp", Untouchable("cp"))
    monkeypatch.setattr(upscaler, "torch", Untouchable("torch"))
    up = bare(model=Untouchable("model"), device_id=Untouchable("device_id"))
    given = []
    out = up.get(given)
    assert out == [] and type(out) is list and out is not given


@pytest.mark.parametrize("image", [(1, 2), [[1, 2]], "text", None])
def test_non_lists_and_nested_lists_are_one_image(image):
    up, calls = recording_get()
    out = up.get(image)
    if type(image) is list:
        assert out == [("out", image[0])] and calls[0] is image[0]
    else:
        assert out == ("out", image) and calls[0] is image
    assert len(calls) == 1


def test_one_element_list_gives_a_list():
    up, calls = recording_get()
    assert up.get([7]) == [("out", 7)]


def test_list_subclass_is_iterated_through_its_own_iterator():
    class Reversed(list):
        def __iter__(self):
            return iter(["x", *reversed(list(list.__iter__(self)))])

    up, calls = recording_get()
    given = Reversed([1, 2])
    out = up.get(given)
    assert calls == ["x", 2, 1]
    assert type(out) is list and out == [("out", "x"), ("out", 2), ("out", 1)]


def test_instance_check_hooks_do_not_make_a_list():
    class Pretender:
        __class__ = property(lambda self: list)

    pretender = Pretender()
    assert isinstance(pretender, list)
    up, calls = recording_get()
    assert up.get(pretender) == ("out", pretender)


@pytest.mark.parametrize("where", ["iter", "next"])
def test_list_subclass_iteration_failure(where):
    class Broken(list):
        def __iter__(self):
            if where == "iter":
                raise ZeroDivisionError("iter")
            yield 1
            raise ZeroDivisionError("next")

    up, calls = recording_get()
    with pytest.raises(ZeroDivisionError) as excinfo:
        up.get(Broken([1, 2]))
    assert entries(excinfo.value) == [at(GET, 80)]
    assert calls == ([] if where == "iter" else [1])


@pytest.mark.parametrize(("given", "change", "expected"), [
    ([1, 2], lambda items, image: image == 1 and items.append(3), [1, 2, 3]),
    ([1, 2, 3], lambda items, image: image == 1 and items.pop(), [1, 2]),
    ([1, 2, 3], lambda items, image: image == 2 and items.pop(0), [1, 2]),
])
def test_exact_list_rereads_its_length(given, change, expected):
    up, calls = recording_get(lambda image: change(given, image) and image or image)
    assert up.get(given) == expected
    assert calls == expected


def test_third_image_failure_stops_the_loop(pipe):
    def fail_third(image):
        if image.tag == "c":
            raise ZeroDivisionError("third")

    pipe.hooks["bgr_to_rgb"] = fail_third
    images = [Item("a"), Item("b"), Item("c"), Item("d")]
    given = list(images)
    with pytest.raises(ZeroDivisionError) as excinfo:
        pipe.upscaler().get(given)
    assert entries(excinfo.value) == [at(GET, 80), at(_GET, 87), at(_GET, 88), at(PRE, 52),
                                      at(PRE, 58)]
    processed = [e[1][0] for e in pipe.log if e[0] == "bgr_to_rgb"]
    assert processed == ["a", "b", "c"]
    assert all(g is i for g, i in zip(given, images)) and len(given) == 4


# ---------------------------------------------------------------------------
# Lifetimes


def test_no_intermediate_outlives_its_image(pipe):
    outputs, marks, leaks = [], [], []
    pipe.hooks["rgb_to_bgr"] = lambda *a: marks.append(len(pipe.refs))

    def check(*args):
        if marks:
            alive = [r() for r in pipe.refs[:marks[-1]] if r() is not None]
            leaks.append([a for a in alive if not any(a is o for o in outputs)])

    pipe.hooks["bgr_to_rgb"] = check
    real_rgb_to_bgr = upscaler.rgb_to_bgr

    def keep_output(*args):
        result = real_rgb_to_bgr(*args)
        outputs.append(result)
        return result

    pipe.monkeypatch.setattr(upscaler, "rgb_to_bgr", keep_output)
    images = [Item(t) for t in "abc"]
    out = pipe.upscaler().get(images)
    assert leaks == [[], []]
    alive = [r() for r in pipe.refs if r() is not None]
    assert len(alive) == 3 and all(any(a is o for o in out) for a in alive)
    assert len(pipe.refs) > 20


def test_real_input_tensor_is_released_when_get_returns(nearest_up, monkeypatch):
    refs = []

    def tracked(image, device):
        tensor = to_tensor(image, device=device)
        refs.append(weakref.ref(tensor))
        return tensor

    monkeypatch.setattr(upscaler, "to_tensor", tracked)
    state = []

    class Watched(TorchUpscaler):
        def _get(self, image):
            result = super()._get(image)
            state.append([r() is None for r in refs])
            return result

    up = Watched.__new__(Watched)
    vars(up).update(vars(nearest_up))
    image = cupy.asarray(np.zeros((3, 3, 3), dtype=np.uint8))
    up.get([image, image])
    assert state == [[True], [True, True]]


@pytest.mark.parametrize("case", ["network", "device-swallows", "grad-swallows", "exit-raises",
                                  "third-fails"])
def test_failures_release_every_intermediate(monkeypatch, case):
    options = {"device-swallows": {"swallow": True},
               "exit-raises": {"exit_error": ZeroDivisionError}}.get(case, {})
    pipe = Pipeline(monkeypatch, **options)
    if case == "grad-swallows":
        pipe.grad_options["swallow"] = True
    if case == "third-fails":
        def fail_third(tensor):
            if tensor.tag.endswith("(c)))))"):
                raise ZeroDivisionError("third")

        pipe.hooks["to_cupy"] = fail_third
    else:
        pipe.errors["network"] = ZeroDivisionError("network")
    try:
        pipe.upscaler().get([Item("a"), Item("b"), Item("c")])
    except Exception:
        pass
    pipe.log.clear()
    pipe.errors.clear()
    assert len(pipe.refs) >= 5
    assert [r() for r in pipe.refs if r() is not None] == []
