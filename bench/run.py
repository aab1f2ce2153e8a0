"""Benchmarks: every figure is a ratio of two timings taken side by side.

    python bench/run.py [--quick] [--frame]

Each row times two runs of calls interleaved (A, B, A, B, ...) over several
repetitions and prints the median of the per-repetition ratios A / B, so
machine load cancels out.  Calls that return are driven from C (`calls`), so
the timing holds no Python frame of the benchmark's own; calls that raise
are caught in a plain loop (`failing`), the same for both sides.  Groups:

frame   the compiled modules against ``bench/plain_*.py``, the same statements
        as plain Python, with the module globals of both rebound to the same
        cheap stand-ins (C-implemented where possible) so that the frame's own
        work dominates.  The stand-ins still cost something: what they do
        is part of both timings, so no frame can take a row below their
        share of the plain module's time;
floor   bench/floor.c, the OpenCV path hand-written in C with every global and
        attribute looked up once in advance, against the plain module: what
        the stand-ins, the calls into them and the reference counting cost
        when lookups, binding and bookkeeping cost nothing (left out when no
        C compiler is at hand);
work    real decoding and inference against calling OpenCV / OpenEXR /
        CuPy / the network directly with the same steps;
growth  how the cost grows with the number of images and the image size.

The CuPy stand-in (``standins/``) is used on machines without CUDA.
"""

import argparse
import collections
import functools
import itertools
import operator
import os
import statistics
import sys
import tempfile
import threading
import time
import types
from pathlib import Path

# Idle BLAS threads spinning next to the timed loop only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))


def _need_standins():
    try:
        import cupy

        return cupy.cuda.runtime.getDeviceCount() <= 0
    except Exception:
        return True


if _need_standins():
    for name in [m for m in sys.modules if m == "cupy" or m.startswith("cupy.")]:
        del sys.modules[name]
    sys.path.insert(0, str(ROOT / "standins"))

import numpy as np  # noqa: E402

import plain_picload  # noqa: E402
import plain_upscaler  # noqa: E402
import lumera.io.picload as c_picload  # noqa: E402
import lumera.upscale.core.torch as c_upscaler  # noqa: E402


def timed(run, number):
    start = time.perf_counter()
    run(number)
    return time.perf_counter() - start


def ratio(a, b, *, number, repeat):
    """Median over `repeat` interleaved runs of time(a) / time(b).

    `a` and `b` take the number of calls to make (see `calls` and `failing`).
    """
    a(1), b(1)  # warm up
    ratios = []
    for _ in range(repeat):
        ta = timed(a, number)
        tb = timed(b, number)
        ratios.append(ta / tb)
    return statistics.median(ratios)


def calls(fn, *args, **kwargs):
    """A run of fn(*args, **kwargs) calls driven from C (starmap into a
    zero-length deque), so no Python frame of the benchmark's own is timed
    along with the function."""
    target = functools.partial(fn, **kwargs) if kwargs else fn

    def run(number):
        collections.deque(itertools.starmap(target, itertools.repeat(args, number)), maxlen=0)
    return run


def failing(exc, fn, *args, **kwargs):
    """A run of calls that each raise `exc`, caught in a plain loop."""
    def run(number):
        for _ in range(number):
            try:
                fn(*args, **kwargs)
            except exc:
                pass
    return run


class Globals:
    """Rebind module globals for the duration of a block."""

    def __init__(self, modules, **values):
        self.modules, self.values, self.saved = modules, values, []

    def __enter__(self):
        for m in self.modules:
            for k, v in self.values.items():
                self.saved.append((m, k, m.__dict__.get(k, Globals)))
                setattr(m, k, v)
        return self

    def __exit__(self, *exc):
        for m, k, v in reversed(self.saved):
            if v is Globals:
                delattr(m, k)
            else:
                setattr(m, k, v)


# ---------------------------------------------------------------------------
# Cheap stand-ins for the frame rows.

def module(name, **attrs):
    """A module object: what the real globals are, and what the interpreter
    and the frame both have their fast attribute paths for."""
    m = types.ModuleType(name)
    m.__dict__.update(attrs)
    return m


PATH = "/bench/image.png"
EXR_PATH = "/bench/image.exr"
NV_PATH = "/bench/image.jpg"


class Image:
    """Stands for a decoded array: a shape and nothing else, read through a
    descriptor of the type as CuPy's arrays have it (no instance dict)."""
    __slots__ = ("shape",)

    def __init__(self, shape=(2, 2, 3)):
        self.shape = shape


class Stacked(tuple):
    """Stands for the interleaved EXR array; `reshape` is a C function that
    takes any number of arguments (a built-in function does not bind)."""
    __slots__ = ()
    reshape = max


def picload_fakes():
    img = Image()
    same = {img: img}.get  # a C-level identity for the array functions
    # What the channel buffers are matters only to `frombuffer`, which here
    # is `dict`: dict({}, dtype=...) takes the call as it is made, through
    # the vectorcall protocol like CuPy's own function.
    half = {}
    window = types.SimpleNamespace(max=types.SimpleNamespace(x=1, y=1),
                                   min=types.SimpleNamespace(x=0, y=0))
    exr = types.SimpleNamespace(
        header=itertools.repeat({"channels": {"R": "HALF"}, "dataWindow": window}).__next__,
        channels={"RGB": (half, half, half)}.get)

    # Callable, with the two constants as attributes: int() behind a partial.
    PixelType = functools.partial(int)
    PixelType.HALF, PixelType.FLOAT = 1, 2

    return dict(
        os=module("os", path=module(
            "os.path", exists=bool,
            splitext={PATH: ("/bench/image", ".png"), EXR_PATH: ("/bench/image", ".exr"),
                      NV_PATH: ("/bench/image", ".jpg"), "": ("", "")}.get)),
        cv2=module("cv2", imread={PATH: img}.get, IMREAD_UNCHANGED=-1),
        cp=module("cupy", asarray=same, frombuffer=dict, dstack=Stacked,
                  stack=np.stack),
        OpenEXR=module("OpenEXR", InputFile={EXR_PATH: exr}.get),
        Imath=module("Imath", PixelType=PixelType),
        nvimgcodec=module("nvimgcodec",
            Decoder=itertools.repeat(types.SimpleNamespace(read={NV_PATH: img}.get)).__next__,
            DecodeSource=str),
        bgr_to_rgb=same, rgb_to_bgr=same,
    )


def upscaler_fakes():
    # The descriptor runs the network when called: a partial of `len` is a
    # C-implemented callable that takes the descriptor's attributes.
    descriptor = functools.partial(len)
    vars(descriptor).update(scale=2, size_requirements=None, tiling=None, architecture=None,
                            purpose="SR", to={"cpu": types.SimpleNamespace(eval=int)}.get)
    lock = threading.RLock()  # scopes nest
    # The data that flows: the image is (), which `tuple` hands back as it
    # is (the colour and dtype helpers); `dict` takes to_tensor's and
    # torch.load's keyword arguments through the vectorcall protocol; the
    # network (`len`) gives an int, which `int` hands back as it is.  The
    # checkpoint "stream" is a dict holding the descriptor, which torch.load
    # (`dict`) copies and the loader (`itemgetter`) takes out again.
    return dict(
        cp=module("cupy", cuda=module("cupy.cuda", Device={0: lock}.get)),
        torch=module("torch", load=dict, device=str, no_grad=threading.Lock),
        ModelLoader=itertools.repeat(types.SimpleNamespace(
            load_from_state_dict=operator.itemgetter("descriptor"))).__next__,
        ImageModelDescriptor=functools.partial,
        BytesIO={b"x": {"descriptor": descriptor}}.get,
        bgr_to_rgb=tuple, to_float32=tuple, to_tensor=dict,
        to_cupy=int, rgb_to_bgr=int,
    )


IMAGE = ()  # what the upscaler stand-ins above take as an image
TENSOR = 1  # ... and as a network output


def build_floor(tmp):
    """bench/floor.c compiled with the interpreter's own compiler settings;
    None (and the row left out) when it cannot be built here."""
    import importlib.util
    import shlex
    import subprocess
    import sysconfig

    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    target = os.path.join(tmp, "floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = cc + ["-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                    str(HERE / "floor.c"), "-o", target]
    try:
        subprocess.run(command, check=True, capture_output=True, timeout=120)
    except (OSError, subprocess.SubprocessError) as e:
        print(f"# floor row left out: {e}", file=sys.stderr)
        return None
    spec = importlib.util.spec_from_file_location("floor", target)
    floor = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(floor)
    return floor


def frame_rows(number, repeat, tmp):
    rows = []
    fakes = picload_fakes()
    floor = build_floor(tmp)
    if floor:
        ospath, cv2 = fakes["os"].path, fakes["cv2"]
        floor.setup(ospath.exists, ospath.splitext, str.lower, cv2.imread, cv2.IMREAD_UNCHANGED,
                    fakes["cp"].asarray, Image.__dict__["shape"], fakes["bgr_to_rgb"])
    with Globals([c_picload, plain_picload], **fakes):
        if floor:
            assert floor.picload(PATH) is c_picload.picload(PATH) is plain_picload.picload(PATH)
            rows.append(("floor", "picload: OpenCV path in C with every lookup made in advance",
                         ratio(calls(floor.picload, PATH), calls(plain_picload.picload, PATH),
                               number=number, repeat=repeat), "floor"))
        cases = [
            ("picload: OpenCV path", "main", lambda f: calls(f, PATH)),
            ("picload: OpenCV path, is_rgb by keyword", "main",
             lambda f: calls(f, PATH, is_rgb=True)),
            ("picload: EXR path", "main", lambda f: calls(f, EXR_PATH)),
            ("picload: nvImageCodec path", "main", lambda f: calls(f, NV_PATH, is_nvimgcodec=True)),
            ("picload: binding error", "error", lambda f: failing(TypeError, f)),
            ("picload: type error", "error", lambda f: failing(TypeError, f, 1)),
            ("picload: missing file", "error", lambda f: failing(FileNotFoundError, f, "")),
        ]
        for label, kind, case in cases:
            r = ratio(case(c_picload.picload), case(plain_picload.picload),
                      number=number, repeat=repeat)
            rows.append(("frame", label, r, kind))

    fakes = upscaler_fakes()
    with Globals([c_upscaler, plain_upscaler], **fakes):
        C, P = c_upscaler.TorchUpscaler, plain_upscaler.TorchUpscaler
        uc = C(model_bytes=b"x", device="cpu")
        up = P(model_bytes=b"x", device="cpu")
        batch = [IMAGE] * 10
        cases = [
            ("TorchUpscaler(): construct", "construct",
             lambda cls, u: calls(cls, model_bytes=b"x", device="cpu")),
            ("get: one image", "main", lambda cls, u: calls(u.get, IMAGE)),
            ("get: list of 10", "main", lambda cls, u: calls(u.get, batch)),
            ("pre_process", "main", lambda cls, u: calls(u.pre_process, IMAGE)),
            ("post_process", "main", lambda cls, u: calls(u.post_process, TENSOR)),
            ("TorchUpscaler(): binding error", "error",
             lambda cls, u: failing(TypeError, cls, 1, 2, 3, 4)),
            ("TorchUpscaler(): type error", "error",
             lambda cls, u: failing(TypeError, cls, device=None)),
            ("TorchUpscaler(): no model (re-raised)", "error",
             lambda cls, u: failing(ValueError, cls)),
            ("get: binding error", "error", lambda cls, u: failing(TypeError, u.get)),
        ]
        for label, kind, case in cases:
            r = ratio(case(C, uc), case(P, up), number=number, repeat=repeat)
            rows.append(("frame", label, r, kind))
    return rows


# ---------------------------------------------------------------------------
# Real work.

def work_rows(tmp, repeat, quick):
    import cv2
    import cupy as cp
    import Imath
    import OpenEXR
    import torch

    from lumera.color.bgr import bgr_to_rgb, rgb_to_bgr
    from lumera.upscale.reference import random_checkpoint
    from lumera.utils.dlpack import to_cupy, to_tensor
    from lumera.utils.dtypes import to_float32

    rows = []
    h, w = (750, 1000) if quick else (3000, 4000)
    rng = np.random.default_rng(0)
    for bits, dtype in ((8, np.uint8), (16, np.uint16)):
        path = os.path.join(tmp, f"big{bits}.png")
        info = np.iinfo(dtype)
        cv2.imwrite(path, rng.integers(0, info.max, (h, w, 3), dtype=dtype),
                    [cv2.IMWRITE_PNG_COMPRESSION, 1])

        def direct(path=path):
            return cp.asarray(cv2.imread(path, cv2.IMREAD_UNCHANGED))

        rows.append(("work", f"picload {w}x{h} {bits}-bit PNG vs cv2.imread + cp.asarray",
                     ratio(calls(c_picload.picload, path), calls(direct, path), number=1,
                           repeat=2 * repeat + 1), "work"))

    exr_path = os.path.join(tmp, "big.exr")
    pixels = rng.random((h, w, 3), dtype=np.float32).astype(np.float16)
    channels = {"RGB": pixels}
    header = {"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage}
    with OpenEXR.File(header, channels) as f:
        f.write(exr_path)

    def direct_exr():
        exr = OpenEXR.InputFile(exr_path)
        pt = Imath.PixelType(Imath.PixelType.HALF)
        r, g, b = exr.channels("RGB", pt)
        dw = exr.header()["dataWindow"]
        planes = [cp.frombuffer(x, dtype="float16") for x in (b, g, r)]
        return cp.dstack(planes).reshape(dw.max.y - dw.min.y + 1, dw.max.x - dw.min.x + 1, 3)

    rows.append(("work", f"picload {w}x{h} half EXR vs OpenEXR + cp.frombuffer/dstack",
                 ratio(calls(c_picload.picload, exr_path), calls(direct_exr), number=1,
                       repeat=2 * repeat + 1), "work"))

    up = c_upscaler.TorchUpscaler(model_bytes=random_checkpoint(scale=2, num_feat=16,
                                                                num_conv=4), device="cpu")
    net = up.model
    img = cp.asarray(rng.integers(0, 255, (128, 128, 3), dtype=np.uint8))
    device = torch.device("cpu")

    def by_hand():
        with cp.cuda.Device(0):
            t = to_tensor(to_float32(bgr_to_rgb(img)), device=device)
            with torch.no_grad():
                out = net(t)
            return rgb_to_bgr(to_cupy(out))

    torch.set_num_threads(1)
    rows.append(("work", "get 128x128 (Compact x2) vs helpers + network by hand",
                 ratio(calls(up.get, img), calls(by_hand), number=4, repeat=2 * repeat + 1), "work"))
    return rows, up


def growth_rows(tmp, up, repeat, quick):
    import cupy as cp
    import cv2

    rows = []
    small = cp.asarray(np.zeros((8, 8, 3), np.uint8))
    sizes = (1, 10, 100) if quick else (1, 10, 100, 1000)
    # Each repetition times every list length in turn, so a slow stretch of
    # the machine falls on all of them alike.
    times = {n: [] for n in sizes}
    for _ in range(repeat):
        for n in sizes:
            images = [small] * n
            lists = max(1, 1000 // n)  # about a thousand images per repetition
            start = time.perf_counter()
            for _ in range(lists):
                up.get(images)
            times[n].append((time.perf_counter() - start) / (n * lists))
    one = statistics.median(times[1])
    for n in sizes:
        rows.append(("growth", f"get over {n} images: time per image / time for 1",
                     statistics.median(times[n]) / one, "growth"))

    rng = np.random.default_rng(1)
    for side in (250, 500, 1000) if quick else (500, 1000, 2000):
        path = os.path.join(tmp, f"grow{side}.png")
        cv2.imwrite(path, rng.integers(0, 255, (side, side, 3), dtype=np.uint8))
        r = ratio(calls(c_picload.picload, path),
                  calls(lambda: cp.asarray(cv2.imread(path, cv2.IMREAD_UNCHANGED))),
                  number=max(4, 16_000_000 // side**2), repeat=repeat)
        rows.append(("growth", f"picload {side}x{side} PNG vs decoder alone", r, "work"))
    return rows


# Every frame row below the interpreter: the constructor (whose body is
# mostly attribute stores, where the interpreter's specialised instructions
# are at their best) under 1, every other main path at most 0.9.
LIMITS = {"main": ("<=", 0.9), "construct": ("<", 1.0), "error": ("<=", 1.0), "work": ("<=", 1.02)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller images, fewer repetitions")
    parser.add_argument("--frame", action="store_true", help="only the frame rows")
    args = parser.parse_args()
    repeat = 5 if args.quick else 11
    number = 2000 if args.quick else 20000

    with tempfile.TemporaryDirectory() as tmp:
        rows = frame_rows(number, repeat, tmp)
        if not args.frame:
            work, up = work_rows(tmp, repeat, args.quick)
            rows += work
            rows += growth_rows(tmp, up, repeat, args.quick)

    print(f"# {os.cpu_count()} cores, Python {sys.version.split()[0]}, "
          f"median of {repeat} interleaved repetitions")
    print("| group | case | ratio | limit |")
    print("|---|---|---|---|")
    for group, label, r, kind in rows:
        mark = ""
        if kind in LIMITS:
            op, limit = LIMITS[kind]
            met = r < limit if op == "<" else r <= limit
            mark = f"{op} {limit}" + ("" if met else " (over)")
        print(f"| {group} | {label} | {r:.3f} | {mark} |")


if __name__ == "__main__":
    main()
