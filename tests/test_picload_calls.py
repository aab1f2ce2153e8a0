"""The outside calls of picload, in order and with their arguments.

Every module global that picload uses is rebound to a recording fake; the
fakes log attribute reads, calls and truth tests as readable events.
"""

import builtins
import os

import pytest

import lumera.io.picload as m
from frame_support import ENTRY, SOURCE, last_entry, module_entries
from lumera.io.picload import picload

H, W = 4, 5
DROP_ALPHA = (slice(None, None, None), slice(None, None, None), slice(None, 3, None))


class Boom(Exception):
    """Raised by a fake at the event a test picks."""


class World:
    def __init__(self):
        self.log = []
        self.calls = {}
        self.fail = None  # (event, occurrence)
        self.hooks = {}  # event -> callable run once right after it

    def note(self, event):
        self.log.append(event)
        if self.fail == (event, self.log.count(event)):
            raise Boom(event)
        hook = self.hooks.pop(event, None)
        if hook:
            hook()


class Fake:
    """Logs `label.attr` reads and `label(args)` calls."""

    def __init__(self, world, label, result=None, effect=None, **attrs):
        vars(self).update(_w=world, _label=label, _result=result, _effect=effect, _attrs=attrs)

    def __repr__(self):
        return self._label

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self._w.note(f"{self._label}.{name}")
        try:
            return self._attrs[name]
        except KeyError:
            raise AttributeError(name) from None

    def __call__(self, *args, **kwargs):
        text = ", ".join([repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()])
        self._w.calls.setdefault(self._label, []).append((args, kwargs))
        self._w.note(f"{self._label}({text})")
        return self._effect(*args, **kwargs) if self._effect else self._result


class Image(Fake):
    def __getitem__(self, key):
        self._w.note(f"{self._label}[{key!r}]")
        return self._attrs["item"]


class Flag:
    """A truth value whose test is logged."""

    def __init__(self, world, label, value):
        self.world, self.label, self.value = world, label, value

    def __bool__(self):
        self.world.note(f"bool({self.label})")
        return self.value


class Scene:
    """Fakes for every global picload uses; knobs for one decoding path."""

    def __init__(self, monkeypatch, kind="cv2", shape=(H, W, 3), rgb=False, r_header="HALF (1, 1)"):
        self.w = w = World()
        self.path = "img.exr" if kind == "exr" else "img.png"
        self.img3 = Image(w, "img3")
        self.img = Image(w, "img", shape=shape, item=self.img3)
        self.result = Fake(w, "final")
        self.grey3 = Fake(w, "grey3")
        self.header = {
            "channels": {"R": r_header},
            "dataWindow": Fake(w, "dw", min=Fake(w, "dw.min", x=10, y=20), max=Fake(w, "dw.max", x=109, y=69)),
        }
        self.exr = Fake(w, "exr", header=Fake(w, "exr.header", result=self.header),
                        channels=Fake(w, "exr.channels", result=(b"r", b"g", b"b")))
        self.decoder = Fake(w, "decoder", read=Fake(w, "decoder.read", result=Fake(w, "nvimg")))
        self.planes = {b"r": Fake(w, "red"), b"g": Fake(w, "green"), b"b": Fake(w, "blue")}
        self.stacked = Image(w, "stacked", reshape=Fake(w, "stacked.reshape", result=self.result))
        self.globals = self.build("")
        self.globals["bgr_to_rgb"] = Fake(w, "bgr_to_rgb", result=self.result)
        self.globals["rgb_to_bgr"] = Fake(w, "rgb_to_bgr", result=self.result)
        for name, fake in self.globals.items():
            monkeypatch.setattr(m, name, fake)
        self.args = (self.path, Flag(w, "is_rgb", rgb), Flag(w, "is_nv", kind == "gpu"))

    def build(self, s):
        """Module fakes labelled os<s>, cp<s>, ...; a second set can replace the first."""
        w = self.w

        def ext_of(path):
            ext = os.path.splitext(path)[1].lower()
            return ("name", Fake(w, "ext", lower=Fake(w, "ext.lower", result=ext)))

        path = Fake(w, f"os{s}.path", exists=Fake(w, f"os{s}.path.exists", result=Flag(w, "exists", True)),
                    splitext=Fake(w, f"os{s}.path.splitext", effect=ext_of))
        pixel_type = Fake(w, f"Imath{s}.PixelType", result=Fake(w, "pixeltype"),
                          HALF=Fake(w, f"HALF{s}"), FLOAT=Fake(w, f"FLOAT{s}"))
        return {
            "os": Fake(w, f"os{s}", path=path),
            "cv2": Fake(w, f"cv2{s}", imread=Fake(w, f"cv2{s}.imread", result=Fake(w, "raw")),
                        IMREAD_UNCHANGED=Fake(w, f"FLAG{s}")),
            "cp": Fake(w, f"cp{s}", asarray=Fake(w, f"cp{s}.asarray", result=self.img),
                       stack=Fake(w, f"cp{s}.stack", result=self.grey3),
                       frombuffer=Fake(w, f"cp{s}.frombuffer", effect=lambda buf, dtype: self.planes[buf]),
                       dstack=Fake(w, f"cp{s}.dstack", result=self.stacked)),
            "OpenEXR": Fake(w, f"OpenEXR{s}", InputFile=Fake(w, f"OpenEXR{s}.InputFile", result=self.exr)),
            "Imath": Fake(w, f"Imath{s}", PixelType=pixel_type),
            "nvimgcodec": Fake(w, f"nvimgcodec{s}", Decoder=Fake(w, f"nvimgcodec{s}.Decoder", result=self.decoder),
                               DecodeSource=Fake(w, f"nvimgcodec{s}.DecodeSource", result=Fake(w, "source"))),
        }

    def run(self):
        return picload(*self.args)


def prefix(path):
    return ["os.path", "os.path.exists", f"os.path.exists({path!r})", "bool(exists)",
            "os.path", "os.path.splitext", f"os.path.splitext({path!r})", "ext.lower", "ext.lower()"]


DROP = f"img[{DROP_ALPHA!r}]"
CV2 = prefix("img.png") + ["bool(is_nv)", "cv2.imread", "cv2.IMREAD_UNCHANGED", "cv2.imread('img.png', FLAG)",
                           "cp.asarray", "cp.asarray(raw)"]
GPU = prefix("img.png") + ["bool(is_nv)", "nvimgcodec.Decoder", "nvimgcodec.Decoder()",
                           "nvimgcodec.DecodeSource", "nvimgcodec.DecodeSource('img.png')",
                           "decoder.read", "decoder.read(source)", "cp.asarray", "cp.asarray(nvimg)"]
STACK = ["img.shape", "cp.stack", "cp.stack([img, img, img], axis=-1)"]


def exr_events(kind, dtype, order):
    return prefix("img.exr") + [
        "OpenEXR.InputFile", "OpenEXR.InputFile('img.exr')", "exr.header", "exr.header()",
        "Imath.PixelType", "Imath.PixelType", f"Imath.PixelType.{kind}", f"Imath.PixelType({kind})",
        "exr.channels", "exr.channels('RGB', pixeltype)",
        "cp.frombuffer", f"cp.frombuffer(b'r', dtype={dtype!r})",
        "cp.frombuffer", f"cp.frombuffer(b'g', dtype={dtype!r})",
        "cp.frombuffer", f"cp.frombuffer(b'b', dtype={dtype!r})",
        "exr.header", "exr.header()",
        "dw.max", "dw.max.x", "dw.min", "dw.min.x", "dw.max", "dw.max.y", "dw.min", "dw.min.y",
        "bool(is_rgb)", "cp.dstack", f"cp.dstack([{order}])", "stacked.reshape", "stacked.reshape(50, 100, 3)",
    ]


# (path, knobs, events, what picload returns)
SEQUENCES = {
    "cv2 bgr": ("cv2", {}, CV2 + ["img.shape", "img.shape", "bool(is_rgb)"], "img"),
    "cv2 rgb alpha": ("cv2", dict(shape=(H, W, 4), rgb=True),
                      CV2 + ["img.shape", "img.shape", DROP, "bool(is_rgb)", "bgr_to_rgb(img3)"], "final"),
    "cv2 grey": ("cv2", dict(shape=(H, W)), CV2 + STACK + ["bool(is_rgb)"], "grey3"),
    "cv2 two channels": ("cv2", dict(shape=(H, W, 2)), CV2 + ["img.shape", "img.shape", "bool(is_rgb)"], "img"),
    "cv2 one channel rgb": ("cv2", dict(shape=(H, W, 1), rgb=True),
                            CV2 + ["img.shape", "img.shape", "bool(is_rgb)", "bgr_to_rgb(img)"], "final"),
    "cv2 five channels": ("cv2", dict(shape=(H, W, 5)), CV2 + ["img.shape", "img.shape", "bool(is_rgb)"], "img"),
    "gpu bgr alpha": ("gpu", dict(shape=(H, W, 4)),
                      GPU + ["img.shape", "img.shape", DROP, "bool(is_rgb)", "rgb_to_bgr(img3)"], "final"),
    "gpu rgb": ("gpu", dict(rgb=True), GPU + ["img.shape", "img.shape", "bool(is_rgb)"], "img"),
    "gpu grey bgr": ("gpu", dict(shape=(H, W)), GPU + STACK + ["bool(is_rgb)", "rgb_to_bgr(grey3)"], "final"),
    "exr half bgr": ("exr", {}, exr_events("HALF", "float16", "blue, green, red"), "final"),
    "exr float rgb": ("exr", dict(rgb=True, r_header="FLOAT (1, 1)"),
                      exr_events("FLOAT", "float32", "red, green, blue"), "final"),
    "exr uint": ("exr", dict(r_header="UINT (1, 1)"), exr_events("FLOAT", "float32", "blue, green, red"), "final"),
}


@pytest.mark.parametrize("case", SEQUENCES)
def test_call_sequence(monkeypatch, case):
    kind, knobs, events, result = SEQUENCES[case]
    scene = Scene(monkeypatch, kind, **knobs)
    assert scene.run() is {"img": scene.img, "grey3": scene.grey3, "final": scene.result}[result]
    assert scene.w.log == events


def test_argument_objects_are_passed_as_is(monkeypatch):
    scene = Scene(monkeypatch, "cv2", shape=(H, W))
    scene.run()
    calls, cv2 = scene.w.calls, scene.globals["cv2"]
    assert calls["cv2.imread"] == [((scene.path, cv2._attrs["IMREAD_UNCHANGED"]), {})]
    assert calls["cv2.imread"][0][0][0] is scene.path
    assert calls["cp.asarray"][0][0][0] is cv2._attrs["imread"]._result
    (args, kwargs), = calls["cp.stack"]
    assert len(args) == 1 and type(args[0]) is list and len(args[0]) == 3
    assert all(x is scene.img for x in args[0])
    assert kwargs == {"axis": -1} and type(kwargs["axis"]) is int

    scene = Scene(monkeypatch, "gpu", shape=(H, W, 4))
    scene.run()
    calls, nv = scene.w.calls, scene.globals["nvimgcodec"]
    assert calls["nvimgcodec.Decoder"] == [((), {})]
    assert calls["nvimgcodec.DecodeSource"][0][0][0] is scene.path
    assert calls["decoder.read"] == [((nv._attrs["DecodeSource"]._result,), {})]
    assert calls["cp.asarray"] == [((scene.decoder._attrs["read"]._result,), {})]
    assert calls["rgb_to_bgr"] == [((scene.img3,), {})]

    scene = Scene(monkeypatch, "exr", rgb=True)
    scene.run()
    calls, pixel_type = scene.w.calls, scene.globals["Imath"]._attrs["PixelType"]
    assert calls["OpenEXR.InputFile"][0][0][0] is scene.path
    assert calls["Imath.PixelType"] == [((pixel_type._attrs["HALF"],), {})]
    assert calls["exr.channels"] == [(("RGB", pixel_type._result), {})]
    assert [type(kw["dtype"]) for _, kw in calls["cp.frombuffer"]] == [str, str, str]
    (args, kwargs), = calls["cp.dstack"]
    assert kwargs == {} and len(args) == 1 and type(args[0]) is list
    assert [id(x) for x in args[0]] == [id(scene.planes[b]) for b in (b"r", b"g", b"b")]
    (args, _), = calls["stacked.reshape"]
    assert args == (50, 100, 3) and all(type(a) is int for a in args)


def test_data_window_arithmetic_is_python_arithmetic(monkeypatch):
    class Num:
        def __init__(self, log, v):
            self.log, self.v = log, v

        def __sub__(self, other):
            self.log.append(("-", self.v, other.v))
            return Num(self.log, self.v - other.v)

        def __add__(self, other):
            self.log.append(("+", self.v, other))
            return self.v + other

    scene = Scene(monkeypatch, "exr")
    ops = []
    dw = scene.header["dataWindow"]
    dw._attrs.update(min=Fake(scene.w, "dw.min", x=Num(ops, 10), y=Num(ops, 20)),
                     max=Fake(scene.w, "dw.max", x=Num(ops, 109), y=Num(ops, 69)))
    scene.run()
    assert ops == [("-", 109, 10), ("+", 99, 1), ("-", 69, 20), ("+", 49, 1)]
    assert scene.w.calls["stacked.reshape"] == [((50, 100, 3), {})]


# (path, knobs, failing event, occurrence, line)
FAILURES = [
    ("cv2", {}, "os.path", 1, 26),
    ("cv2", {}, "os.path.exists", 1, 26),
    ("cv2", {}, "os.path.exists('img.png')", 1, 26),
    ("cv2", {}, "bool(exists)", 1, 26),
    ("cv2", {}, "os.path", 2, 29),
    ("cv2", {}, "os.path.splitext", 1, 29),
    ("cv2", {}, "os.path.splitext('img.png')", 1, 29),
    ("cv2", {}, "ext.lower", 1, 30),
    ("cv2", {}, "ext.lower()", 1, 30),
    ("cv2", {}, "bool(is_nv)", 1, 60),
    ("cv2", {}, "cv2.imread", 1, 78),
    ("cv2", {}, "cv2.IMREAD_UNCHANGED", 1, 78),
    ("cv2", {}, "cv2.imread('img.png', FLAG)", 1, 78),
    ("cv2", {}, "cp.asarray", 1, 81),
    ("cv2", {}, "cp.asarray(raw)", 1, 81),
    ("cv2", {}, "img.shape", 1, 83),
    ("cv2", dict(shape=(H, W)), "cp.stack", 1, 85),
    ("cv2", dict(shape=(H, W)), "cp.stack([img, img, img], axis=-1)", 1, 85),
    ("cv2", {}, "img.shape", 2, 86),
    ("cv2", dict(shape=(H, W, 4)), DROP, 1, 88),
    ("cv2", {}, "bool(is_rgb)", 1, 90),
    ("cv2", dict(rgb=True), "bgr_to_rgb(img)", 1, 91),
    ("exr", {}, "OpenEXR.InputFile", 1, 33),
    ("exr", {}, "OpenEXR.InputFile('img.exr')", 1, 33),
    ("exr", {}, "exr.header", 1, 36),
    ("exr", {}, "exr.header()", 1, 36),
    ("exr", {}, "Imath.PixelType", 1, 38),
    ("exr", {}, "Imath.PixelType", 2, 38),
    ("exr", {}, "Imath.PixelType.HALF", 1, 38),
    ("exr", {}, "Imath.PixelType(HALF)", 1, 38),
    ("exr", dict(r_header="FLOAT"), "Imath.PixelType", 2, 41),
    ("exr", dict(r_header="FLOAT"), "Imath.PixelType.FLOAT", 1, 41),
    ("exr", {}, "exr.channels", 1, 43),
    ("exr", {}, "exr.channels('RGB', pixeltype)", 1, 43),
    ("exr", {}, "cp.frombuffer", 1, 46),
    ("exr", {}, "cp.frombuffer(b'r', dtype='float16')", 1, 46),
    ("exr", {}, "cp.frombuffer", 2, 47),
    ("exr", {}, "cp.frombuffer(b'g', dtype='float16')", 1, 47),
    ("exr", {}, "cp.frombuffer", 3, 48),
    ("exr", {}, "cp.frombuffer(b'b', dtype='float16')", 1, 48),
    ("exr", {}, "exr.header", 2, 49),
    ("exr", {}, "exr.header()", 2, 49),
    ("exr", {}, "dw.max", 1, 50),
    ("exr", {}, "dw.min.y", 1, 50),
    ("exr", {}, "bool(is_rgb)", 1, 52),
    ("exr", dict(rgb=True), "cp.dstack", 1, 53),
    ("exr", {}, "cp.dstack", 1, 55),
    ("exr", {}, "cp.dstack([blue, green, red])", 1, 55),
    ("exr", {}, "stacked.reshape", 1, 57),
    ("exr", {}, "stacked.reshape(50, 100, 3)", 1, 57),
    ("gpu", {}, "bool(is_nv)", 1, 60),
    ("gpu", {}, "nvimgcodec.Decoder", 1, 61),
    ("gpu", {}, "nvimgcodec.Decoder()", 1, 61),
    ("gpu", {}, "nvimgcodec.DecodeSource", 1, 62),
    ("gpu", {}, "nvimgcodec.DecodeSource('img.png')", 1, 62),
    ("gpu", {}, "decoder.read", 1, 62),
    ("gpu", {}, "decoder.read(source)", 1, 62),
    ("gpu", {}, "cp.asarray", 1, 65),
    ("gpu", {}, "cp.asarray(nvimg)", 1, 65),
    ("gpu", {}, "img.shape", 1, 67),
    ("gpu", dict(shape=(H, W)), "cp.stack([img, img, img], axis=-1)", 1, 69),
    ("gpu", {}, "img.shape", 2, 70),
    ("gpu", dict(shape=(H, W, 4)), DROP, 1, 72),
    ("gpu", {}, "bool(is_rgb)", 1, 74),
    ("gpu", {}, "rgb_to_bgr(img)", 1, 75),
]


@pytest.mark.parametrize("kind, knobs, event, nth, line", FAILURES)
def test_failure_line(monkeypatch, kind, knobs, event, nth, line):
    scene = Scene(monkeypatch, kind, **knobs)
    scene.w.fail = (event, nth)
    with pytest.raises(Boom) as info:
        scene.run()
    assert info.value.args == (event,)
    assert module_entries(info.value) == [(ENTRY, line)]
    assert scene.w.log.count(event) == nth and scene.w.log[-1] == event


@pytest.mark.parametrize(
    "kind, at, name, expect",
    [
        ("cv2", "bool(exists)", "os", "os2.path"),
        ("cv2", "cv2.imread", "cv2", "cv2b.IMREAD_UNCHANGED"),
        ("cv2", "cv2.imread('img.png', FLAG)", "cp", "cp2.asarray"),
        ("exr", "Imath.PixelType", "Imath", "Imath2.PixelType"),
        ("exr", "cp.frombuffer(b'r', dtype='float16')", "cp", "cp2.frombuffer"),
        ("gpu", "nvimgcodec.Decoder()", "nvimgcodec", "nvimgcodec2.DecodeSource"),
    ],
)
def test_globals_are_looked_up_at_each_use(monkeypatch, kind, at, name, expect):
    scene = Scene(monkeypatch, kind)
    second = scene.build("b" if name == "cv2" else "2")
    scene.w.hooks[at] = lambda: monkeypatch.setattr(m, name, second[name])
    scene.run()
    log = scene.w.log
    assert log[log.index(at) + 1] == expect


@pytest.mark.parametrize(
    "kind, knobs, name, after, line",
    [
        ("cv2", {}, "os", None, 26),
        ("cv2", {}, "os", "bool(exists)", 29),
        ("cv2", {}, "cv2", None, 78),
        ("cv2", {}, "cp", None, 81),
        ("cv2", dict(shape=(H, W)), "cp", "cp.asarray(raw)", 85),
        ("cv2", dict(rgb=True), "bgr_to_rgb", None, 91),
        ("exr", {}, "OpenEXR", None, 33),
        ("exr", {}, "Imath", None, 38),
        ("exr", dict(r_header="FLOAT"), "Imath", None, 41),
        ("exr", {}, "cp", None, 46),
        ("exr", {}, "cp", "cp.frombuffer(b'r', dtype='float16')", 47),
        ("exr", {}, "cp", "cp.frombuffer(b'b', dtype='float16')", 55),
        ("exr", dict(rgb=True), "cp", "cp.frombuffer(b'b', dtype='float16')", 53),
        ("gpu", {}, "nvimgcodec", None, 61),
        ("gpu", {}, "nvimgcodec", "nvimgcodec.Decoder()", 62),
        ("gpu", {}, "cp", None, 65),
        ("gpu", dict(shape=(H, W)), "cp", "cp.asarray(nvimg)", 69),
        ("gpu", {}, "rgb_to_bgr", None, 75),
    ],
)
def test_deleted_global_is_a_name_error(monkeypatch, kind, knobs, name, after, line):
    scene = Scene(monkeypatch, kind, **knobs)
    if after:
        scene.w.hooks[after] = lambda: monkeypatch.delattr(m, name)
    else:
        monkeypatch.delattr(m, name)
    with pytest.raises(NameError) as info:
        scene.run()
    assert type(info.value) is NameError
    assert info.value.args == (f"name '{name}' is not defined",)
    assert last_entry(info.value) == (ENTRY, SOURCE, line)


def test_builtins_are_the_fallback_for_globals(monkeypatch):
    scene = Scene(monkeypatch, "cv2")
    fake_cv2 = scene.globals["cv2"]
    monkeypatch.delattr(m, "cv2")
    monkeypatch.setattr(builtins, "cv2", fake_cv2, raising=False)
    assert scene.run() is scene.img
    assert "cv2.imread('img.png', FLAG)" in scene.w.log


def test_fallback_is_the_builtins_module_taken_at_import(monkeypatch):
    scene = Scene(monkeypatch, "cv2")
    monkeypatch.setitem(vars(m), "__builtins__", {"cv2": scene.globals["cv2"]})
    monkeypatch.delattr(m, "cv2")
    with pytest.raises(NameError, match="^name 'cv2' is not defined$") as info:
        scene.run()
    assert last_entry(info.value) == (ENTRY, SOURCE, 78)


@pytest.mark.parametrize(
    "exists, error, message, line",
    [(False, FileNotFoundError, "Image not found at img.png", 27),
     (True, RuntimeError, "Failed to read image from img.png", 80)],
)
def test_raised_classes_are_the_ones_captured_at_import(monkeypatch, exists, error, message, line):
    class Other(Exception):
        pass

    scene = Scene(monkeypatch, "cv2")
    scene.globals["os"].path._attrs["exists"]._result = exists
    scene.globals["cv2"]._attrs["imread"]._result = None
    for name in ("FileNotFoundError", "RuntimeError"):
        monkeypatch.setattr(builtins, name, Other)
        monkeypatch.setattr(m, name, Other, raising=False)
    caught = None
    try:
        scene.run()
    except BaseException as exc:  # noqa: BLE001  (pytest.raises would see the patched names)
        caught = exc
    monkeypatch.undo()
    assert type(caught) is error and caught.args == (message,)
    assert last_entry(caught) == (ENTRY, SOURCE, line)


class Raises:
    """An object whose truth test, comparison and str() raise."""

    def __bool__(self):
        raise ZeroDivisionError("truth")

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    def __str__(self):
        raise ZeroDivisionError("str")

    __hash__ = object.__hash__


class EqualsAnything:
    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        return self.result

    __hash__ = object.__hash__


class Shape:
    """A shape that is no tuple: length 3, third item as given."""

    def __init__(self, third):
        self.third = third

    def __len__(self):
        return 3

    def __getitem__(self, i):
        return (H, W, self.third)[i]


def splitext_gives(make):
    def change(scene):
        scene.globals["os"].path._attrs["splitext"]._effect = lambda p: make()

    return change


def ext_is(make):
    return splitext_gives(lambda: ("name", make()))


def lower_gives(make):
    def change(scene):
        ext = Fake(scene.w, "ext", lower=lambda: make())
        scene.globals["os"].path._attrs["splitext"]._effect = lambda p: ("name", ext)

    return change


class Shaped:
    """Has a shape and nothing else: not subscriptable."""

    def __init__(self, shape):
        self.shape = shape


def asarray_gives(make):
    return lambda scene: setattr(scene.globals["cp"]._attrs["asarray"], "_result", make())


def shape_is(make):
    return lambda scene: scene.img._attrs.update(shape=make())


def header_is(make):
    return lambda scene: setattr(scene.exr._attrs["header"], "_result", make())


def channels_give(make):
    return lambda scene: setattr(scene.exr._attrs["channels"], "_result", make())


def exists_gives(make):
    return lambda scene: setattr(scene.globals["os"].path._attrs["exists"], "_result", make())


class StopsEarly:
    """An iterator that ends by raising StopIteration (with a value) itself."""

    def __init__(self):
        self.items = ["name"]

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop()
        raise StopIteration("done")


def fails_inside():
    yield "name"
    raise KeyError("inner")


# (path, change to the scene, exception, str() of it, line)
MISBEHAVING = [
    ("cv2", exists_gives(Raises), ZeroDivisionError, "truth", 26),
    ("cv2", splitext_gives(lambda: ("a", ".png", "")), ValueError, "too many values to unpack (expected 2)", 29),
    ("cv2", splitext_gives(lambda: ["a.png"]), ValueError, "need more than 1 value to unpack", 29),
    ("cv2", splitext_gives(tuple), ValueError, "need more than 0 values to unpack", 29),
    ("cv2", splitext_gives(lambda: iter(["a"])), ValueError, "need more than 1 value to unpack", 29),
    ("cv2", splitext_gives(lambda: (x for x in ())), ValueError, "need more than 0 values to unpack", 29),
    ("cv2", splitext_gives(lambda: (x for x in "abc")), ValueError, "too many values to unpack (expected 2)", 29),
    ("cv2", splitext_gives(StopsEarly), ValueError, "need more than 1 value to unpack", 29),
    ("cv2", splitext_gives(fails_inside), KeyError, "'inner'", 29),
    ("cv2", splitext_gives(lambda: 42), TypeError, "'int' object is not iterable", 29),
    ("cv2", ext_is(lambda: 42), AttributeError, "'int' object has no attribute 'lower'", 30),
    ("cv2", lower_gives(Raises), ZeroDivisionError, "eq", 32),
    ("cv2", lower_gives(lambda: EqualsAnything(Raises())), ZeroDivisionError, "truth", 32),
    ("cv2", shape_is(object), TypeError, "object of type 'object' has no len()", 83),
    ("cv2", shape_is(lambda: (H,)), IndexError, "tuple index out of range", 86),
    ("cv2", shape_is(lambda: Shape(Raises())), ZeroDivisionError, "eq", 86),
    ("cv2", shape_is(lambda: Shape(EqualsAnything(Raises()))), ZeroDivisionError, "truth", 86),
    ("cv2", asarray_gives(lambda: Shaped((H, W, 4))), TypeError, "'Shaped' object is not subscriptable", 88),
    ("gpu", asarray_gives(lambda: Shaped((H, W, 4))), TypeError, "'Shaped' object is not subscriptable", 72),
    ("gpu", shape_is(object), TypeError, "object of type 'object' has no len()", 67),
    ("gpu", shape_is(lambda: [H]), IndexError, "list index out of range", 70),
    ("exr", header_is(dict), KeyError, "'channels'", 36),
    ("exr", header_is(lambda: 5), TypeError, "'int' object is not subscriptable", 36),
    ("exr", header_is(lambda: {"channels": {"G": "HALF"}}), KeyError, "'R'", 36),
    ("exr", header_is(lambda: {"channels": {"R": Raises()}}), ZeroDivisionError, "str", 37),
    ("exr", header_is(lambda: {"channels": {"R": "HALF"}}), KeyError, "'dataWindow'", 49),
    ("exr", channels_give(lambda: (b"r", b"g")), ValueError, "need more than 2 values to unpack", 43),
    ("exr", channels_give(lambda: [b"r", b"g", b"b", b"a"]), ValueError, "too many values to unpack (expected 3)",
     43),
    ("exr", channels_give(lambda: iter([b"r"])), ValueError, "need more than 1 value to unpack", 43),
    ("exr", channels_give(lambda: None), TypeError, "'NoneType' object is not iterable", 43),
]


@pytest.mark.parametrize("kind, change, error, message, line", MISBEHAVING)
def test_misbehaving_values(monkeypatch, kind, change, error, message, line):
    scene = Scene(monkeypatch, kind)
    change(scene)
    with pytest.raises(error) as info:
        scene.run()
    assert type(info.value) is error
    assert str(info.value) == message
    assert module_entries(info.value) == [(ENTRY, line)]


@pytest.mark.parametrize("kind, line", [("cv2", 90), ("exr", 52), ("gpu", 74)])
def test_is_rgb_truth_failure(monkeypatch, kind, line):
    scene = Scene(monkeypatch, kind)
    scene.args = (scene.path, Raises(), kind == "gpu")
    with pytest.raises(ZeroDivisionError, match="^truth$") as info:
        scene.run()
    assert module_entries(info.value) == [(ENTRY, line)]


@pytest.mark.parametrize("kind, expected", [("cv2", 3), ("exr", 4)])
def test_unpacking_takes_one_item_more_than_needed(monkeypatch, kind, expected):
    pulled = []

    def endless():
        while True:
            pulled.append(None)
            yield "item"

    scene = Scene(monkeypatch, kind)
    (channels_give if kind == "exr" else splitext_gives)(endless)(scene)
    with pytest.raises(ValueError, match=rf"^too many values to unpack \(expected {expected - 1}\)$"):
        scene.run()
    assert len(pulled) == expected


def test_dropping_alpha_uses_python_subscription(monkeypatch):
    class Generic:
        shape = (H, W, 4)

        def __class_getitem__(cls, key):
            return ("class item", key)

    scene = Scene(monkeypatch, "cv2")
    asarray_gives(lambda: Generic)(scene)
    assert scene.run() == ("class item", DROP_ALPHA)


def test_unpacking_iterates_subclasses(monkeypatch):
    class Pair(tuple):
        def __iter__(self):
            return iter(("name", ".png"))

    scene = Scene(monkeypatch, "cv2")
    splitext_gives(lambda: Pair(("a", "b", "c")))(scene)
    assert scene.run() is scene.img


@pytest.mark.parametrize(
    "ext, decoder",
    [(lambda: EqualsAnything(True), "OpenEXR.InputFile"), (lambda: EqualsAnything(0), "cv2.imread"),
     (lambda: EqualsAnything([1]), "OpenEXR.InputFile"), (lambda: ".EXR", "cv2.imread")],
)
def test_extension_comparison_uses_python_equality(monkeypatch, ext, decoder):
    scene = Scene(monkeypatch, "cv2")
    lower_gives(ext)(scene)
    scene.w.fail = (decoder, 1)
    with pytest.raises(Boom):
        scene.run()


class Described:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Header(str):
    def __str__(self):
        return "FLOAT (1, 1)"


@pytest.mark.parametrize(
    "r_header, kind, dtype",
    [
        ("HALF (1, 1)", "HALF", "float16"),
        ("FLOAT (1, 1)", "FLOAT", "float32"),
        ("UINT (1, 1)", "FLOAT", "float32"),
        ("half", "FLOAT", "float32"),
        (Described("channel of HALF floats"), "HALF", "float16"),
        (Header("HALF (1, 1)"), "FLOAT", "float32"),
    ],
)
def test_pixel_type_follows_the_text_of_r(monkeypatch, r_header, kind, dtype):
    scene = Scene(monkeypatch, "exr", r_header=r_header)
    scene.run()
    pixel_type = scene.globals["Imath"]._attrs["PixelType"]
    assert scene.w.calls["Imath.PixelType"] == [((pixel_type._attrs[kind],), {})]
    assert [kw for _, kw in scene.w.calls["cp.frombuffer"]] == [{"dtype": dtype}] * 3


def test_header_mappings_use_python_subscription(monkeypatch):
    class Channels:
        def __getitem__(self, key):
            return f"{key}: FLOAT"

    class Lazy(dict):
        def __missing__(self, key):
            return {"channels": Channels(), "dataWindow": window}[key]

    scene = Scene(monkeypatch, "exr")
    window = scene.header["dataWindow"]
    header_is(Lazy)(scene)
    assert scene.run() is scene.result
    assert scene.w.calls["cp.frombuffer"][0][1] == {"dtype": "float32"}
