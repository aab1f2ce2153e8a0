"""TorchUpscaler.__init__: loading checkpoints, device strings, failures."""

import builtins
import io
import os
import pickle
import traceback
import types

import pytest
import spandrel
import torch

from lumera.upscale.reference import nearest_checkpoint, random_checkpoint
from upscaler_support import (
    TorchUpscaler, at, bare, entries, masked_registry, upscaler,
)

ATTRIBUTES = ["model", "device_id", "device", "scale", "size_requirements", "tiling",
              "architecture", "purpose"]


@pytest.fixture(scope="module")
def nearest():
    return nearest_checkpoint(2)


@pytest.fixture
def checkpoint_file(tmp_path, nearest):
    path = tmp_path / "nearest_x2.pth"
    path.write_bytes(nearest)
    return str(path)


class RecordingTorch:
    """Stands for the module global `torch`: records `load` and `device`."""

    def __init__(self, device_result=None):
        self.calls = []
        self.device_result = device_result

    def load(self, *args, **kwargs):
        self.calls.append(("load", args, kwargs))
        return torch.load(*args, **kwargs)

    def device(self, *args, **kwargs):
        self.calls.append(("device", args, kwargs))
        if self.device_result is None:
            return torch.device(*args, **kwargs)
        return self.device_result


def init_error(instance=None, error=Exception, **kwargs):
    """Run __init__ (on `instance` when given) and return the exception."""
    with pytest.raises(error) as excinfo:
        if instance is None:
            TorchUpscaler(**kwargs)
        else:
            instance.__init__(**kwargs)
    return excinfo.value


# ---------------------------------------------------------------------------
# Success


@pytest.mark.parametrize("builder", [nearest_checkpoint, random_checkpoint])
@pytest.mark.parametrize("scale", [2, 4])
@pytest.mark.parametrize("source", ["bytes", "path"])
def test_loads_a_real_checkpoint(builder, scale, source, tmp_path):
    data = builder(scale)
    if source == "bytes":
        up = TorchUpscaler(model_bytes=data, device="cpu")
    else:
        path = tmp_path / "model.pth"
        path.write_bytes(data)
        up = TorchUpscaler(model_path=str(path), device="cpu")
    assert list(vars(up)) == ATTRIBUTES
    descriptor = up.model
    assert type(descriptor) is spandrel.ImageModelDescriptor
    assert descriptor.architecture.id == "Compact"
    assert up.device_id == 0 and type(up.device_id) is int
    assert type(up.device) is torch.device and up.device == torch.device("cpu")
    assert up.scale == scale == descriptor.scale
    assert up.size_requirements is descriptor.size_requirements
    assert up.tiling is descriptor.tiling
    assert up.architecture is descriptor.architecture
    assert up.purpose == descriptor.purpose == "SR"
    network = descriptor.model
    assert not any(module.training for module in network.modules())
    assert {p.device for p in network.parameters()} == {torch.device("cpu")}


def test_load_call_forms(nearest, checkpoint_file, monkeypatch):
    fake = RecordingTorch()
    monkeypatch.setattr(upscaler, "torch", fake)
    TorchUpscaler(model_bytes=nearest, device="cpu")
    TorchUpscaler(model_path=checkpoint_file, device="cpu")
    (name1, args1, kwargs1), _, (name2, args2, kwargs2), _ = fake.calls
    assert (name1, name2) == ("load", "load")
    assert len(args1) == 1 and type(args1[0]) is io.BytesIO
    assert args1[0].getvalue() == nearest
    assert args2 == (checkpoint_file,) and args2[0] is checkpoint_file
    assert kwargs1 == kwargs2 == {"weights_only": True}
    assert kwargs1["weights_only"] is True


def test_bytes_win_and_the_path_is_never_opened(nearest, tmp_path, monkeypatch):
    fake = RecordingTorch()
    monkeypatch.setattr(upscaler, "torch", fake)
    missing = str(tmp_path / "missing.pth")
    up = TorchUpscaler(model_path=missing, model_bytes=nearest, device="cpu")
    assert up.scale == 2
    assert [call[0] for call in fake.calls] == ["load", "device"]
    assert type(fake.calls[0][1][0]) is io.BytesIO
    assert not os.path.exists(missing)


def test_init_order_of_calls_and_attribute_accesses(monkeypatch):
    log = []

    class Moved:
        def eval(self, *args):
            log.append(("eval", args))
            return "discarded"

    moved = Moved()

    def prop(name, value):
        return property(lambda self: log.append(("read", name)) or value)

    class Descriptor:
        scale = prop("scale", 3)
        size_requirements = prop("size_requirements", "req")
        tiling = prop("tiling", "tiling")
        architecture = prop("architecture", "arch")
        purpose = prop("purpose", "SR")

        def to(self, *args):
            log.append(("to", args))
            return moved

    descriptor = Descriptor()

    class Loader:
        def __init__(self, *args, **kwargs):
            log.append(("ModelLoader", args, kwargs))

        def load_from_state_dict(self, *args, **kwargs):
            log.append(("load_from_state_dict", args, kwargs))
            return descriptor

    class Checked(type):
        def __instancecheck__(cls, obj):
            log.append(("isinstance", obj))
            return True

    stream, state, device = object(), object(), object()

    def bytes_io(*args, **kwargs):
        log.append(("BytesIO", args, kwargs))
        return stream

    def load(*args, **kwargs):
        log.append(("load", args, kwargs))
        return state

    def make_device(*args, **kwargs):
        log.append(("device", args, kwargs))
        return device

    class Recorded(TorchUpscaler):
        def __getattribute__(self, name):
            log.append(("get", name))
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            log.append(("set", name, value))
            super().__setattr__(name, value)

    monkeypatch.setattr(upscaler, "BytesIO", bytes_io)
    monkeypatch.setattr(upscaler, "torch", types.SimpleNamespace(load=load, device=make_device))
    monkeypatch.setattr(upscaler, "ModelLoader", Loader)
    monkeypatch.setattr(upscaler, "ImageModelDescriptor", Checked("IMD", (), {}))
    data = b"checkpoint"
    text = "cuda:1"
    up = Recorded(model_path="ignored.pth", model_bytes=data, device=text)
    copies = []
    for name, value in [("scale", 3), ("size_requirements", "req"), ("tiling", "tiling"),
                        ("architecture", "arch"), ("purpose", "SR")]:
        copies += [("get", "model"), ("read", name), ("set", name, value)]
    assert log == [
        ("BytesIO", (data,), {}),
        ("load", (stream,), {"weights_only": True}),
        ("ModelLoader", (), {}),
        ("load_from_state_dict", (state,), {}),
        ("set", "model", descriptor),
        ("get", "model"),
        ("isinstance", descriptor),
        ("set", "device_id", 1),
        ("device", (text,), {}),
        ("set", "device", device),
        ("get", "model"),
        ("get", "device"),
        ("to", (device,)),
        ("eval", ()),
        *copies,
    ]
    assert log[0][1][0] is data and log[8][1][0] is text
    assert object.__getattribute__(up, "model") is descriptor


def test_model_is_the_loader_result_whatever_to_returns(nearest, monkeypatch):
    returned = []
    real_loader = spandrel.ModelLoader

    class Loader:
        def load_from_state_dict(self, state_dict):
            descriptor = real_loader().load_from_state_dict(state_dict)
            returned.append(descriptor)
            return descriptor

    monkeypatch.setattr(upscaler, "ModelLoader", Loader)
    up = TorchUpscaler(model_bytes=nearest, device="cpu")
    assert up.model is returned[0]
    assert up.model.model.training is False


def test_each_instance_loads_its_own_model(nearest):
    a = TorchUpscaler(model_bytes=nearest, device="cpu")
    b = TorchUpscaler(model_bytes=nearest, device="cpu")
    assert a.model is not b.model and a.model.model is not b.model.model
    assert all(torch.equal(p, q) for p, q in zip(a.model.model.parameters(),
                                                  b.model.model.parameters()))


def test_calling_init_again_reloads_and_overwrites_in_place(nearest):
    up = TorchUpscaler(model_bytes=nearest, device="cpu")
    first = up.model
    up.__init__(model_bytes=nearest_checkpoint(4), device="cpu")
    assert up.model is not first
    assert up.scale == 4
    assert list(vars(up)) == ATTRIBUTES


def test_globals_fall_back_to_builtins(nearest, monkeypatch):
    monkeypatch.delattr(upscaler, "BytesIO")
    seen = []

    def bytes_io(data):
        seen.append(data)
        return io.BytesIO(data)

    monkeypatch.setattr(builtins, "BytesIO", bytes_io, raising=False)
    assert TorchUpscaler(model_bytes=nearest, device="cpu").scale == 2
    assert seen == [nearest]


# ---------------------------------------------------------------------------
# Device strings

DEVICE_IDS = [
    ("cpu", 0), ("cuda", 0), ("cuda:1", 1), ("cuda:0:1", 1), ("mycuda:2", 2), ("CUDA:1", 0),
    ("cuda: 3 ", 3), ("cuda:1_0", 10), ("cuda:+2", 2), ("cuda:-1", -1), ("a:cuda:b:5", 5),
    ("cuda:\u0663", 3), ("Cuda:7", 0),
]


@pytest.mark.parametrize(("text", "expected"), DEVICE_IDS)
def test_device_id_from_the_device_string(text, expected, nearest, monkeypatch):
    cpu = torch.device("cpu")
    fake = RecordingTorch(device_result=cpu)
    monkeypatch.setattr(upscaler, "torch", fake)
    up = TorchUpscaler(model_bytes=nearest, device=text)
    assert up.device_id == expected and type(up.device_id) is int
    device_calls = [call for call in fake.calls if call[0] == "device"]
    assert device_calls == [("device", (text,), {})]
    assert device_calls[0][1][0] is text
    assert up.device is cpu


@pytest.mark.parametrize(("text", "message"), [
    ("cuda:", "invalid literal for int() with base 10: ''"),
    ("cuda:x", "invalid literal for int() with base 10: 'x'"),
    ("cuda:1.5", "invalid literal for int() with base 10: '1.5'"),
    ("cuda:1:", "invalid literal for int() with base 10: ''"),
])
def test_bad_device_index(text, message, nearest, monkeypatch):
    fake = RecordingTorch(device_result=torch.device("cpu"))
    monkeypatch.setattr(upscaler, "torch", fake)
    instance = bare()
    exc = init_error(instance, ValueError, model_bytes=nearest, device=text)
    assert str(exc) == message
    assert entries(exc) == [at("__init__", 46), at("__init__", 33)]
    assert [call[0] for call in fake.calls] == ["load"]
    assert list(vars(instance)) == ["model"]


@pytest.mark.skipif(torch.cuda.is_available(), reason="moving to CUDA would succeed")
def test_default_device_is_cuda(nearest):
    # Without CUDA the device is made and moving the network fails.
    instance = bare()
    exc = init_error(instance, Exception, model_bytes=nearest)
    assert entries(exc) == [at("__init__", 46), at("__init__", 38)]
    assert list(vars(instance)) == ["model", "device_id", "device"]
    assert instance.device_id == 0 and instance.device == torch.device("cuda")


def test_device_refused_by_pytorch(nearest):
    instance = bare()
    exc = init_error(instance, RuntimeError, model_bytes=nearest, device="bogus")
    assert "bogus" in str(exc)
    assert entries(exc) == [at("__init__", 46), at("__init__", 37)]
    assert list(vars(instance)) == ["model", "device_id"] and instance.device_id == 0


# ---------------------------------------------------------------------------
# Failures: two entries, the handler's line 46 outermost


def save(obj):
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    return buffer.getvalue()


@pytest.mark.parametrize(("kwargs", "error", "line"), [
    ({}, ValueError, 27),
    ({"model_path": None, "model_bytes": None, "device": "cpu"}, ValueError, 27),
    ({"model_bytes": b""}, EOFError, 23),
    ({"model_bytes": b"", "model_path": "VALID"}, EOFError, 23),
    ({"model_bytes": b"not a checkpoint"}, pickle.UnpicklingError, 23),
    ({"model_path": "/nonexistent/x.pth"}, FileNotFoundError, 25),
    ({"model_path": ""}, FileNotFoundError, 25),
    ({"model_bytes": save({"foo": torch.zeros(1)})}, spandrel.UnsupportedModelError, 29),
    ({"model_bytes": save({})}, spandrel.UnsupportedModelError, 29),
    ({"model_bytes": save(torch.zeros(3))}, RuntimeError, 29),
])
def test_load_failure(kwargs, error, line, checkpoint_file):
    if kwargs.get("model_path") == "VALID":
        kwargs = {**kwargs, "model_path": checkpoint_file}
    exc = init_error(error=error, **kwargs)
    assert type(exc) is error
    assert entries(exc) == [at("__init__", 46), at("__init__", line)]
    if error is ValueError:
        assert exc.args == ("Model or model_path must be provided",)
    if error is spandrel.UnsupportedModelError:
        assert exc.args == ()
    if error is FileNotFoundError:
        assert exc.filename == kwargs["model_path"]


def test_callee_entries_follow_the_two_init_entries():
    exc = init_error(error=FileNotFoundError, model_path="/nonexistent/x.pth")
    frames = traceback.extract_tb(exc.__traceback__)
    names = [frame.name for frame in frames]
    first = names.index(at("__init__", 46)[0])
    assert [f.lineno for f in frames[first:first + 2]] == [46, 25]
    assert frames[first + 2].filename.endswith(os.path.join("torch", "serialization.py"))
    assert all(f.filename != "lumera/upscale/core/torch" for f in frames[first + 2:])


def test_the_same_exception_object_is_raised_again(monkeypatch):
    class Custom(Exception):
        pass

    prepared = Custom("one", 2)

    def load(*args, **kwargs):
        raise prepared

    monkeypatch.setattr(upscaler, "torch", types.SimpleNamespace(load=load))
    exc = init_error(error=Custom, model_path="x.pth")
    assert exc is prepared and exc.args == ("one", 2)
    assert exc.__context__ is None and exc.__cause__ is None
    assert entries(exc) == [at("__init__", 46), at("__init__", 25)]


@pytest.mark.parametrize(("error", "kwargs", "line"), [
    (KeyboardInterrupt, {"model_bytes": b"x"}, 23),
    (KeyboardInterrupt, {"model_path": "x.pth"}, 25),
    (SystemExit, {"model_path": "x.pth"}, 25),
    (GeneratorExit, {"model_bytes": b"x"}, 23),
])
def test_non_exception_passes_the_handler(error, kwargs, line, monkeypatch):
    def load(*args, **kw):
        raise error("stop")

    monkeypatch.setattr(upscaler, "torch", types.SimpleNamespace(load=load))
    exc = init_error(error=error, **kwargs)
    assert entries(exc) == [at("__init__", line)]


def test_non_image_descriptor_fails_the_assertion(monkeypatch):
    registry, checkpoint = masked_registry()
    assert len(spandrel.MAIN_REGISTRY) < len(registry)
    with pytest.raises(spandrel.UnsupportedModelError):
        TorchUpscaler(model_bytes=checkpoint, device="cpu")
    monkeypatch.setattr(upscaler, "ModelLoader", lambda: spandrel.ModelLoader(registry=registry))
    instance = bare()
    exc = init_error(instance, AssertionError, model_bytes=checkpoint, device="cpu")
    assert type(exc) is AssertionError and exc.args == ()
    assert entries(exc) == [at("__init__", 46), at("__init__", 30)]
    assert list(vars(instance)) == ["model"]
    assert type(instance.model) is spandrel.MaskedImageModelDescriptor


def test_the_assertion_uses_the_current_global(nearest, monkeypatch):
    class Other:
        pass

    monkeypatch.setattr(upscaler, "ImageModelDescriptor", Other)
    exc = init_error(error=AssertionError, model_bytes=nearest, device="cpu")
    assert entries(exc) == [at("__init__", 46), at("__init__", 30)]


class FakeDescriptor:
    def __init__(self, missing=(), fail=None):
        for name in ("scale", "size_requirements", "tiling", "architecture", "purpose"):
            if name not in missing:
                setattr(self, name, name)
        self.fail = fail

    def to(self, device):
        if self.fail == "to":
            raise RuntimeError("no such device")
        return self

    def eval(self):
        if self.fail == "eval":
            raise RuntimeError("eval failed")
        return self


def fake_loading(monkeypatch, descriptor):
    class Loader:
        def load_from_state_dict(self, state_dict):
            return descriptor

    monkeypatch.setattr(upscaler, "ModelLoader", Loader)
    monkeypatch.setattr(upscaler, "ImageModelDescriptor", FakeDescriptor)
    monkeypatch.setattr(upscaler, "torch", types.SimpleNamespace(
        load=lambda *a, **k: {}, device=torch.device))


@pytest.mark.parametrize(("missing", "line"), [
    ("scale", 39), ("size_requirements", 40), ("tiling", 41), ("architecture", 42),
    ("purpose", 43),
])
def test_missing_descriptor_property(missing, line, monkeypatch):
    fake_loading(monkeypatch, FakeDescriptor(missing=(missing,)))
    instance = bare()
    exc = init_error(instance, AttributeError, model_bytes=b"x", device="cpu")
    assert entries(exc) == [at("__init__", 46), at("__init__", line)]
    assert list(vars(instance)) == ATTRIBUTES[:ATTRIBUTES.index(missing)]


@pytest.mark.parametrize("step", ["to", "eval"])
def test_moving_the_network_fails(step, monkeypatch):
    fake_loading(monkeypatch, FakeDescriptor(fail=step))
    exc = init_error(error=RuntimeError, model_bytes=b"x", device="cpu")
    assert entries(exc) == [at("__init__", 46), at("__init__", 38)]


@pytest.mark.parametrize(("name", "kwargs", "line"), [
    ("BytesIO", {"model_bytes": b"x"}, 22),
    ("torch", {"model_bytes": b"x"}, 23),
    ("torch", {"model_path": "x.pth"}, 25),
    ("ModelLoader", {"model_path": "x.pth"}, 29),
    ("ImageModelDescriptor", {"model_path": "x.pth"}, 30),
])
def test_deleted_global(name, kwargs, line, monkeypatch):
    fake_loading(monkeypatch, FakeDescriptor())
    monkeypatch.delattr(upscaler, name)
    exc = init_error(error=NameError, device="cpu", **kwargs)
    assert str(exc) == f"name '{name}' is not defined"
    assert entries(exc) == [at("__init__", 46), at("__init__", line)]


def test_torch_deleted_before_the_device_is_made(monkeypatch):
    fake_loading(monkeypatch, FakeDescriptor())

    class Loader:
        def load_from_state_dict(self, state_dict):
            monkeypatch.delattr(upscaler, "torch")
            return FakeDescriptor()

    monkeypatch.setattr(upscaler, "ModelLoader", Loader)
    instance = bare()
    exc = init_error(instance, NameError, model_bytes=b"x", device="cuda:2")
    assert str(exc) == "name 'torch' is not defined"
    assert entries(exc) == [at("__init__", 46), at("__init__", 37)]
    assert list(vars(instance)) == ["model", "device_id"] and instance.device_id == 2


# ---------------------------------------------------------------------------
# The restricted unpickler


class WritesMarker:
    """Pickles as a call of `open(path, "w")`."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def marker_checkpoint(marker, nearest):
    state_dict = torch.load(io.BytesIO(nearest), weights_only=True)
    return save({"params_ema": state_dict, "note": WritesMarker(str(marker))})


def test_marker_checkpoint_would_run_code_under_unrestricted_loading(tmp_path, nearest):
    # Guards the next test: the checkpoint is a valid model that runs code
    # when unpickled without restrictions.
    marker = tmp_path / "ran"
    loaded = torch.load(io.BytesIO(marker_checkpoint(marker, nearest)), weights_only=False)
    loaded["note"].close()
    assert marker.exists()
    descriptor = spandrel.ModelLoader().load_from_state_dict(loaded)
    assert type(descriptor) is spandrel.ImageModelDescriptor and descriptor.scale == 2


@pytest.mark.parametrize("source", ["bytes", "path"])
def test_checkpoint_that_calls_a_function_is_refused(source, tmp_path, nearest):
    marker = tmp_path / "ran"
    data = marker_checkpoint(marker, nearest)
    if source == "bytes":
        kwargs, line = {"model_bytes": data}, 23
    else:
        path = tmp_path / "evil.pth"
        path.write_bytes(data)
        kwargs, line = {"model_path": str(path)}, 25
    exc = init_error(error=pickle.UnpicklingError, device="cpu", **kwargs)
    assert type(exc) is pickle.UnpicklingError
    assert str(exc).startswith("Weights only load failed.")
    assert "_io.open" in str(exc) or "builtins.open" in str(exc)
    assert entries(exc) == [at("__init__", 46), at("__init__", line)]
    assert not marker.exists()
