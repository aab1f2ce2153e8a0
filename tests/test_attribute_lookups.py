"""Attribute lookups in the compiled bodies find what a fresh lookup finds.

The reader keeps what a lookup found for the next call.  Here the modules,
classes and instances it reads from change between calls, and during one, and
every call must see exactly what Python's own attribute lookup sees then.
"""

import gc
import tracemalloc
import types

import pytest

import lumera.io.picload as m
from frame_support import last_entry
from lumera.io.picload import picload

PATH = "img.png"


class Array:
    """A decoded image: `shape` comes from the class unless the instance has one."""

    shape = (2, 2, 3)

    def __getitem__(self, key):
        return ("sliced", self)


def returning(value):
    return lambda *args: value


def modules(monkeypatch, image, **extra):
    """picload's globals rebound to plain module objects."""
    path = types.ModuleType("os.path")
    path.exists = returning(True)
    path.splitext = returning(("img", ".png"))
    os_ = types.ModuleType("os")
    os_.path = path
    cv2 = types.ModuleType("cv2")
    cv2.imread = returning("raw")
    cv2.IMREAD_UNCHANGED = -1
    cp = types.ModuleType("cupy")
    cp.asarray = returning(image)
    nv = types.ModuleType("nvimgcodec")
    nv.DecodeSource = returning("source")
    found = dict(os=os_, cv2=cv2, cp=cp, nvimgcodec=nv, rgb_to_bgr=lambda i: i, **extra)
    for name, value in found.items():
        monkeypatch.setattr(m, name, value)
    return types.SimpleNamespace(path=path, **found)


def test_module_attributes_follow_every_change(monkeypatch):
    first, second = Array(), Array()
    mods = modules(monkeypatch, first)
    assert picload(PATH) is first
    mods.cp.asarray = returning(second)
    assert picload(PATH) is second
    del mods.cp.asarray
    with pytest.raises(AttributeError) as info:
        picload(PATH)
    assert last_entry(info.value)[2] == 81
    mods.cp.__getattr__ = lambda name: returning(first)  # the module's own fallback
    assert picload(PATH) is first
    vars(mods.cp).update(asarray=returning(second))
    assert picload(PATH) is second


def test_callers_objects_are_left_as_they_are(monkeypatch):
    """A plain instance keeps its attributes in the object itself until someone
    asks for its __dict__, which then lives as long as the instance: reading
    the instance from the module makes no such dict (measured as the memory
    that stays allocated while the instances live)."""
    images = [Array() for _ in range(200)]
    for image in images:
        image.shape = (4, 4, 3)
    source = iter(images)
    mods = modules(monkeypatch, None)
    mods.cp.asarray = lambda *args: next(source)
    picload(PATH)  # anything made once, on the first call
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        assert [picload(PATH) for _ in images[1:]] == images[1:]
        kept = tracemalloc.get_traced_memory()[0] - before
        # The same instances after asking for their dicts: what the check sees.
        dicts = [vars(image) for image in images[1:]]
        with_dicts = tracemalloc.get_traced_memory()[0] - before - kept
    finally:
        tracemalloc.stop()
    assert len(dicts) == len(images) - 1
    assert kept < with_dicts / 4, (kept, with_dicts)


def test_a_change_made_during_the_call_is_seen_by_its_later_steps(monkeypatch):
    late = Array()
    mods = modules(monkeypatch, Array())

    def exists(path):
        mods.cp.asarray = returning(late)
        return True

    assert picload(PATH) is not late  # warms every lookup up
    mods.path.exists = exists
    assert picload(PATH) is late


def test_each_module_object_gives_its_own_attribute(monkeypatch):
    modules(monkeypatch, Array())
    for _ in range(200):  # fresh modules, often at an address a dead one had
        want = Array()
        cp = types.ModuleType("cupy")
        cp.asarray = returning(want)
        monkeypatch.setattr(m, "cp", cp)
        assert picload(PATH) is want
        del cp, want
        gc.collect()


def test_module_subclass_instances_use_their_own_lookup(monkeypatch):
    class Lazy(types.ModuleType):
        def __getattribute__(self, name):
            return returning(img) if name == "asarray" else super().__getattribute__(name)

    img = Array()
    modules(monkeypatch, Array())
    monkeypatch.setattr(m, "cp", Lazy("cupy"))
    assert picload(PATH) is img


# Instances of a plain class keep their attributes inline; instances of a
# SimpleNamespace subclass keep them in a dict: two ways the reader finds them.
ROOTS = [object, types.SimpleNamespace]


def fresh_classes(root):
    """New classes for each test, since the steps change them."""
    class Base(root):
        shape = (2, 2, 3)

        def __getitem__(self, key):
            return ("sliced", self)

    class Derived(Base):
        pass

    class Slotted:
        __slots__ = ("shape",)

        def __getitem__(self, key):
            return ("sliced", self)

    return types.SimpleNamespace(Base=Base, Derived=Derived, Slotted=Slotted)


# Each step changes something; one call then shows whether `shape` had three
# channels (the image comes back) or four (it comes back sliced).
@pytest.mark.parametrize("cls, steps", [
    ("Derived", [
        (None, 3),
        (lambda k, img: setattr(k.Base, "shape", (2, 2, 4)), 4),  # a base class changes
        (lambda k, img: setattr(k.Derived, "shape", (2, 2, 3)), 3),  # the class itself
        (lambda k, img: setattr(img, "shape", (2, 2, 4)), 4),  # the instance shadows it
        (lambda k, img: delattr(img, "shape"), 3),
        (lambda k, img: setattr(img, "shape", (2, 2, 3)), 3),
        # a data descriptor on the class wins over the instance's own entry
        (lambda k, img: setattr(k.Derived, "shape", property(lambda self: (2, 2, 4))), 4),
        (lambda k, img: delattr(k.Derived, "shape"), 3),
        (lambda k, img: delattr(img, "shape"), 4),  # the base class's, changed above
    ]),
    ("Slotted", [
        (lambda k, img: setattr(img, "shape", (2, 2, 3)), 3),
        (lambda k, img: setattr(img, "shape", (2, 2, 4)), 4),
        # the slot replaced on the class: by a property, then by a plain value
        (lambda k, img: setattr(k.Slotted, "shape", property(lambda self: (2, 2, 3))), 3),
        (lambda k, img: setattr(k.Slotted, "shape", (2, 2, 4)), 4),
    ]),
])
@pytest.mark.parametrize("root", ROOTS)
def test_instance_and_class_attributes_follow_every_change(monkeypatch, cls, steps, root):
    k = fresh_classes(root)
    img = getattr(k, cls)()
    modules(monkeypatch, img)
    for step, channels in steps:
        if step:
            step(k, img)
        expected = ("sliced", img) if channels == 4 else img
        assert picload(PATH) == expected, channels


def test_objects_of_other_types_take_turns(monkeypatch):
    # `shape` as a slot of two classes, a getter of a C type (NumPy's), and a
    # class attribute, read in turn through the same step of the body.
    import numpy as np

    k, other = fresh_classes(object), fresh_classes(object)
    a, b = k.Slotted(), other.Slotted()
    a.shape, b.shape = (2, 2, 4), (2, 2, 3)
    grey_alpha = np.zeros((2, 2, 4))
    plain = Array()
    mods = modules(monkeypatch, None)
    for _ in range(2):
        for img, expected in [(a, ("sliced", a)), (b, b), (grey_alpha, (2, 2, 3)), (plain, plain)]:
            mods.cp.asarray = returning(img)
            got = picload(PATH)
            assert (got.shape if expected == (2, 2, 3) else got) == expected


def test_missing_attribute_of_an_instance_reports_it(monkeypatch):
    class Shapeless:
        pass

    modules(monkeypatch, Shapeless())
    with pytest.raises(AttributeError) as info:
        picload(PATH)
    assert "'Shapeless' object has no attribute 'shape'" in str(info.value)
    assert last_entry(info.value)[2] == 83


@pytest.mark.parametrize("root", ROOTS)
def test_method_calls_follow_the_class_and_the_instance(monkeypatch, root):
    first, second, third, fourth = Array(), Array(), Array(), Array()

    class Decoder(root):
        def read(self, source):
            assert source == "source"
            return first

    decoder = Decoder()
    mods = modules(monkeypatch, None)
    mods.nvimgcodec.Decoder = returning(decoder)
    mods.cp.asarray = lambda image: image

    def run():
        return picload(PATH, is_nvimgcodec=True)

    assert run() is first
    Decoder.read = lambda self, source: second
    assert run() is second
    decoder.read = returning(third)  # the instance's own attribute, called unbound
    assert run() is third
    del decoder.read
    Decoder.read = staticmethod(returning(fourth))
    assert run() is fourth
    Decoder.read = property(lambda self: returning(first))
    assert run() is first
    del Decoder.read
    with pytest.raises(AttributeError) as info:
        run()
    assert last_entry(info.value)[2] == 62


def test_a_class_changed_during_the_lookup_itself(monkeypatch):
    # The instance dict holds a key that compares with "read" by running
    # code, and that code deletes the method: as in Python, the method found
    # before is still the one called, and the next call finds none.
    img = Array()

    class Decoder(types.SimpleNamespace):
        def read(self, source):
            return img

    class Collides:
        def __hash__(self):
            return hash("read")

        def __eq__(self, other):
            if "read" in vars(Decoder):
                del Decoder.read
            return False

    decoder = Decoder()
    vars(decoder)[Collides()] = None
    mods = modules(monkeypatch, None)
    mods.nvimgcodec.Decoder = returning(decoder)
    mods.cp.asarray = lambda image: image
    assert picload(PATH, is_nvimgcodec=True) is img
    with pytest.raises(AttributeError):
        picload(PATH, is_nvimgcodec=True)
