"""Threads against module globals that change under them, and the import lifecycle.

Both run in child interpreters, so that a crash shows as a negative return code.
"""

import json

import pytest

from conftest import run_python, subprocess_env

# Two threads read a real PNG with picload, two upscale a small image with a real model,
# while a fifth rebinds module globals to broken objects, deletes them and restores them.
# Every call must return the right result or raise a clean Python exception.
THREADS = r"""
import json, os, re, sys, threading, time
import cv2, numpy as np, torch
import cupy as cp
import lumera.io.picload as pic
import lumera.upscale.core.torch as up_mod
from lumera.upscale.reference import nearest_checkpoint

torch.set_num_threads(1)
sys.setswitchinterval(1e-5)
PATH = os.environ["LUMERA_PNG"]
bgr = np.random.default_rng(5).integers(0, 256, (6, 5, 3), dtype=np.uint8)
assert cv2.imwrite(PATH, bgr)
small = cp.asarray(bgr)
upscaler = up_mod.TorchUpscaler(model_bytes=nearest_checkpoint(), device="cpu")
nearest = np.repeat(np.repeat(bgr.astype(np.float32) / np.float32(255), 2, 0), 2, 1)

# Modules are replaced by an object without attributes, functions by None.
PIC_NAMES = {"os": object(), "cp": object(), "cv2": object(), "nvimgcodec": object(),
             "bgr_to_rgb": None, "rgb_to_bgr": None}
UP_NAMES = {"cp": object(), "torch": object(), "bgr_to_rgb": None, "to_float32": None,
            "to_tensor": None, "to_cupy": None, "rgb_to_bgr": None}
NAMES = "|".join(sorted(set(PIC_NAMES) | set(UP_NAMES)))
CLEAN = [(NameError, rf"name '({NAMES})' is not defined"),
         (AttributeError, r"'object' object has no attribute '\w+'"),
         (TypeError, r"'NoneType' object is not callable")]

outcomes = []  # one entry per call ("right", "clean error" or what went wrong); append is atomic
stop = threading.Event()


def outcome(call, check, entry):
    try:
        value = call()
    except Exception as exc:
        tb, names = exc.__traceback__, []
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        clean = any(type(exc) is t and re.fullmatch(p, str(exc)) for t, p in CLEAN)
        outcomes.append("clean error" if clean and entry in names
                        else f"{type(exc).__name__}: {exc} {names}")
    else:
        outcomes.append("right" if check(value) else f"wrong result {value!r}")


def read(n):
    for i in range(n):
        rgb, nv = bool(i & 1), bool(i & 2)
        outcome(lambda: pic.picload(PATH, is_rgb=rgb, is_nvimgcodec=nv),
                lambda v: np.array_equal(v.get(), bgr[..., ::-1] if rgb else bgr),
                "lumera.io.picload.picload")


def upscale(n):
    for i in range(n):
        batch = bool(i & 1)
        outcome(lambda: upscaler.get([small, small] if batch else small),
                lambda v: (len(v) == 2 and all(np.array_equal(x.get(), nearest) for x in v))
                if batch else np.array_equal(v.get(), nearest),
                "lumera.upscale.core.torch.TorchUpscaler.get")


def wait_for_calls(k=2):
    target = len(outcomes) + k
    while len(outcomes) < target and not stop.is_set():
        time.sleep(0.0002)


def mutate():
    steps = 0
    while not stop.is_set():
        for module, names in ((pic, PIC_NAMES), (up_mod, UP_NAMES)):
            for name, broken in names.items():
                saved = module.__dict__[name]
                setattr(module, name, broken)
                wait_for_calls()
                delattr(module, name)
                wait_for_calls()
                setattr(module, name, saved)
                wait_for_calls()
                steps += 3
    mutations.append(steps)


mutations = []
workers = [threading.Thread(target=read, args=(400,)) for _ in range(2)]
workers += [threading.Thread(target=upscale, args=(120,)) for _ in range(2)]
mutator = threading.Thread(target=mutate)
for t in [*workers, mutator]:
    t.start()
for t in workers:
    t.join()
stop.set()
mutator.join()
# Every global is back: the modules work as before.
assert np.array_equal(pic.picload(PATH).get(), bgr)
assert np.array_equal(upscaler.get(small).get(), nearest)
print(json.dumps({"right": outcomes.count("right"), "clean errors": outcomes.count("clean error"),
                  "bad": [o for o in outcomes if o not in ("right", "clean error")],
                  "mutations": mutations[0]}))
"""


def test_threads_calling_while_globals_change(tmp_path):
    proc = run_python(THREADS, env=subprocess_env(LUMERA_PNG=str(tmp_path / "small.png")),
                      timeout=240)
    results = json.loads(proc.stdout)
    assert results["bad"] == []
    assert results["right"] + results["clean errors"] == 2 * 400 + 2 * 120
    assert results["right"] > 0 and results["clean errors"] > 0
    assert results["mutations"] >= 3 * 13


# Blocks each outside module in turn (``sys.modules[name] = None``), in the order of the
# module's import statements, imports the extension module, and reports how that failed;
# then restores the name, so that the next attempt gets past that statement.  Finally the
# import succeeds, and importing again, reloading and importing after removal from
# sys.modules give back the same module object.
LIFECYCLE = r"""
import importlib, json, sys
MODULE, BLOCKS, PRELOAD = {module!r}, {blocks!r}, {preload!r}
for name in PRELOAD:
    importlib.import_module(name)

report = {{"attempts": []}}
for name, _ in BLOCKS:
    saved = sys.modules.get(name)
    sys.modules[name] = None
    try:
        importlib.import_module(MODULE)
        report["attempts"].append([name, "imported"])
    except ImportError as exc:
        tb, entries = exc.__traceback__, []
        while tb is not None:  # (no traceback module: it needs os, which may be blocked)
            code = tb.tb_frame.f_code
            entries.append([code.co_name, code.co_filename, tb.tb_lineno])
            tb = tb.tb_next
        report["attempts"].append([name, type(exc).__name__, str(exc), entries[-1],
                                   MODULE in sys.modules])
    finally:
        if saved is None:
            del sys.modules[name]
        else:
            sys.modules[name] = saved

module = importlib.import_module(MODULE)
report["globals"] = {{g: getattr(module, g) is (getattr(sys.modules[m], a) if a else sys.modules[m])
                      for g, (m, a) in {bound!r}.items()}}
module.marker = "kept"
again = importlib.import_module(MODULE)
reloaded = importlib.reload(module)
del sys.modules[MODULE]
fresh = importlib.import_module(MODULE)
report["same"] = [again is module, reloaded is module, fresh is module,
                  sys.modules[MODULE] is module, fresh.marker == "kept"]
print(json.dumps(report))
"""

LIFECYCLES = {
    "picload": dict(
        module="lumera.io.picload", entry="init lumera.io.picload", source="io/picload",
        blocks=[("os", 1), ("cupy", 3), ("cv2", 4), ("Imath", 5), ("numpy", 6), ("OpenEXR", 7),
                ("nvidia.nvimgcodec", 8), ("lumera.color.bgr", 10)],
        # Not nvidia.nvimgcodec: once imported it is an attribute of the package nvidia, which
        # the from-import takes first.
        preload=["cupy", "cv2", "Imath", "numpy", "OpenEXR", "lumera.color.bgr"],
        bound={"os": ("os", None), "cp": ("cupy", None), "cv2": ("cv2", None),
               "Imath": ("Imath", None), "np": ("numpy", None), "OpenEXR": ("OpenEXR", None),
               "nvimgcodec": ("nvidia.nvimgcodec", None),
               "bgr_to_rgb": ("lumera.color.bgr", "bgr_to_rgb"),
               "rgb_to_bgr": ("lumera.color.bgr", "rgb_to_bgr")}),
    "torch": dict(
        module="lumera.upscale.core.torch", entry="init lumera.upscale.core.torch",
        source="upscale/core/torch",
        blocks=[("io", 1), ("cupy", 3), ("torch", 4), ("spandrel", 5), ("lumera.color.bgr", 7),
                ("lumera.transform.resize", 8), ("lumera.utils.dlpack", 9),
                ("lumera.utils.dtypes", 10)],
        preload=["cupy", "torch", "spandrel", "lumera.color.bgr", "lumera.transform.resize",
                 "lumera.utils.dlpack", "lumera.utils.dtypes"],
        bound={"BytesIO": ("io", "BytesIO"), "cp": ("cupy", None), "torch": ("torch", None),
               "ModelLoader": ("spandrel", "ModelLoader"),
               "bgr_to_rgb": ("lumera.color.bgr", "bgr_to_rgb"),
               "resize": ("lumera.transform.resize", "resize"),
               "to_tensor": ("lumera.utils.dlpack", "to_tensor"),
               "to_float32": ("lumera.utils.dtypes", "to_float32")}),
}


@pytest.mark.parametrize("which", LIFECYCLES)
def test_import_with_each_outside_module_missing_in_turn(which):
    case = LIFECYCLES[which]
    code = LIFECYCLE.format(module=case["module"], blocks=case["blocks"],
                            preload=case["preload"], bound=case["bound"])
    report = json.loads(run_python(code, timeout=240).stdout)
    expected = [[name, "ModuleNotFoundError", f"import of {name} halted; None in sys.modules",
                 [case["entry"], line], False] for name, line in case["blocks"]]
    got = [[name, kind, message, [entry[0], entry[2]], left]
           for name, kind, message, entry, left in report["attempts"]]
    assert got == expected
    assert all(a[3][1].endswith(case["source"]) for a in report["attempts"])
    assert report["globals"] == dict.fromkeys(case["bound"], True)
    assert report["same"] == [True] * 5
