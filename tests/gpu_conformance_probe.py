"""What the CuPy and nvImageCodec that this interpreter imports offer lumera.

Run by tests/test_gpu_conformance.py twice, with the real wheels and with the
stand-ins, in processes of their own; prints one JSON object:

* ``names``: for each name lumera uses, its parameter names (from the
  signature, or from the first line of the docstring of compiled functions),
  ``null`` when it has none to show, or ``"missing"``;
* ``facts``: behaviour lumera relies on that needs no GPU to observe: error
  classes and texts, how DLPack producers are refused, decode defaults,
  nvImageCodec's failures on files it cannot read (the exception, the step
  that raises it, and whether an ``[ERROR]`` line naming the file reaches
  file descriptor 2), and the array interface of a 16-bit image (keys,
  strides, type string).  Without a GPU the real package makes no device
  image, so its host image's ``__array_interface__`` stands for the layout
  the stand-in's decoded image shows as ``__cuda_array_interface__``.
"""

import inspect
import json
import os
import re
import sys
import tempfile
import zlib

import numpy

import cupy
import cupy._util
from nvidia import nvimgcodec

NAMES = {
    "cupy": ["ndarray", "ndarray.get", "asarray", "ascontiguousarray", "empty", "stack",
             "dstack", "frombuffer", "from_dlpack", "nan_to_num", "clip", "rint",
             "get_default_memory_pool", "cuda.Device", "cuda.get_current_stream",
             "cuda.Stream", "cuda.ExternalStream", "cuda.Event", "cuda.Event.record",
             "cuda.Stream.wait_event", "cuda.Stream.synchronize", "cuda.alloc_pinned_memory",
             "cuda.memory.OutOfMemoryError", "cuda.memory.MemoryPool.free_all_blocks",
             "cuda.runtime.getDeviceCount", "cuda.runtime.getDevice", "cuda.runtime.setDevice",
             "cuda.runtime.memGetInfo", "cuda.runtime.CUDARuntimeError",
             "cuda.runtime.deviceCanAccessPeer", "cuda.runtime.deviceEnablePeerAccess",
             "cuda.Stream.null", "cuda.Stream.ptds", "_util.PerformanceWarning",
             "get_default_pinned_memory_pool", "cuda.PinnedMemoryPool.free_all_blocks",
             "cuda.PinnedMemoryPool.n_free_blocks", "cuda.PinnedMemoryPointer.size"],
    "nvimgcodec": ["Decoder", "Decoder.read", "CodeStream", "DecodeParams", "ColorSpec",
                   "DecodeSource"],
}
_HEAD = re.compile(r"^(?:\d+\. )?([\w.]+)\((.*)\)(\s*->.*)?$")


def _split(text):
    """Split a parameter list at its top-level commas."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(<":
            depth += 1
        elif char in "])>":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    return parts + [current]


def _from_doc(obj):
    for line in (getattr(obj, "__doc__", None) or "").strip().splitlines():
        match = _HEAD.match(line.strip())
        if not match or match.group(2).strip() in ("*args, **kwargs",):
            continue
        names = []
        for part in _split(match.group(2)):
            words = part.split("=")[0].split(":")[0].split()
            name = words[-1].lstrip("*\\") if words else ""
            if name and name not in ("self", "/"):
                names.append(name)
        if names:
            return names
    return None


def parameters(obj):
    """Parameter names of a function, or of a class's constructor."""
    for candidate in (obj, getattr(obj, "__init__", None)) if inspect.isclass(obj) else (obj,):
        if candidate is None:
            continue
        try:
            signature = inspect.signature(candidate)
            params = [name for name in signature.parameters
                      if name not in ("self", "args", "kwargs", "_obj", "_no_init")]
            if not params and any(p.kind is inspect.Parameter.VAR_KEYWORD
                                  for p in signature.parameters.values()):
                params = ["**kwargs"]  # forwards its keywords (see the test's FORWARDED)
        except (TypeError, ValueError):
            params = None
        if params:
            return params
        found = _from_doc(candidate)
        if found:
            return found
    return None


def lookup(root, dotted):
    obj = root
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


class PinnedProducer:
    """A producer of page-locked host memory (kDLCUDAHost), which CuPy does not import."""

    def __dlpack_device__(self):
        return (3, 0)

    def __dlpack__(self, **kwargs):
        raise AssertionError("not to be exported")


def _with_fd2(call):
    """``call()``'s outcome (its value, or its exception's class and text) and what fd 2 got."""
    sys.stderr.flush()
    with tempfile.TemporaryFile() as caught:
        saved = os.dup(2)
        os.dup2(caught.fileno(), 2)
        try:
            try:
                outcome = ["value", call()]
            except Exception as exc:  # noqa: BLE001 - the class and text are the fact
                outcome = [type(exc).__name__, str(exc)]
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        caught.seek(0)
        return outcome, caught.read().decode("utf-8", "replace")


def _png16(height, width, channels):
    """A 16-bit PNG made by hand (no OpenCV in the wheels' environment)."""
    rows = b"".join(b"\x00" + bytes(range(width * channels * 2)) for _ in range(height))

    def chunk(kind, data):
        return (len(data).to_bytes(4, "big") + kind + data
                + (zlib.crc32(kind + data) & 0xFFFFFFFF).to_bytes(4, "big"))

    colour = {1: 0, 3: 2, 4: 6}[channels]
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([16, colour, 0, 0, 0])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def decode_failures(folder):
    """How nvImageCodec fails on what it cannot read, step by step."""
    text = os.path.join(folder, "notes.png")
    with open(text, "w") as stream:
        stream.write("not an image")
    empty = os.path.join(folder, "empty.png")
    open(empty, "w").close()
    sources = {"missing file": os.path.join(folder, "missing.png"), "empty file": empty,
               "folder": folder, "text file": text, "text bytes": b"not an image"}
    facts = {}
    for what, source in sources.items():
        made, logged = _with_fd2(lambda: nvimgcodec.CodeStream(source) and "made")
        entry = {"CodeStream()": made, "[ERROR] line naming the file":
                 "[ERROR]" in logged and isinstance(source, str) and source in logged}
        if made[0] == "value":
            stream = nvimgcodec.CodeStream(source)
            entry["width"] = _with_fd2(lambda: stream.width)[0]
            entry["repr"] = _with_fd2(lambda: repr(stream))[0][0]
        facts[what] = entry
    return facts


def image_interface():
    """The array interface of a 16-bit 4 x 5 x 3 image (see the module docstring)."""
    if hasattr(nvimgcodec, "as_image"):  # the real package: a host image
        image = nvimgcodec.as_image(numpy.zeros((4, 5, 3), numpy.uint16))
        refused = _with_fd2(lambda: image.__cuda_array_interface__)[0][0]
        interface = image.__array_interface__
    else:  # the stand-in: a decoded image
        params = nvimgcodec.DecodeParams(color_spec=nvimgcodec.ColorSpec.UNCHANGED,
                                         allow_any_depth=True)
        image = nvimgcodec.Decoder().read(nvimgcodec.CodeStream(_png16(4, 5, 3)), params=params)
        refused = None
        interface = image.__cuda_array_interface__
    return {"keys": sorted(set(interface) - {"stream"}), "shape": list(interface["shape"]),
            "strides": interface["strides"], "typestr": interface["typestr"],
            "version": interface["version"], "dtype": str(image.dtype),
            "host image refuses the CUDA interface": refused in (None, "RuntimeError")}


def main():
    names = {}
    for module_name, dotted_names in NAMES.items():
        root = cupy if module_name == "cupy" else nvimgcodec
        for dotted in dotted_names:
            try:
                obj = lookup(root, dotted)
            except AttributeError:
                names[f"{module_name}.{dotted}"] = "missing"
                continue
            names[f"{module_name}.{dotted}"] = parameters(obj)
    facts = {}
    error = cupy.cuda.memory.OutOfMemoryError
    facts["OutOfMemoryError is a MemoryError"] = issubclass(error, MemoryError)
    facts["OutOfMemoryError text"] = str(error(1024, 4096, 0))
    facts["CUDARuntimeError is a RuntimeError"] = issubclass(cupy.cuda.runtime.CUDARuntimeError,
                                                             RuntimeError)
    facts["PerformanceWarning is a RuntimeWarning"] = issubclass(cupy._util.PerformanceWarning,
                                                          RuntimeWarning)
    try:
        cupy.from_dlpack(numpy.zeros(3, numpy.float32))
        facts["from_dlpack of host memory"] = "accepted"
    except Exception as exc:  # noqa: BLE001 - the class and text are the fact
        facts["from_dlpack of host memory"] = f"{type(exc).__name__}: {exc}"
    try:
        cupy.from_dlpack(PinnedProducer())
        facts["from_dlpack of pinned host memory"] = "accepted"
    except Exception as exc:  # noqa: BLE001
        facts["from_dlpack of pinned host memory"] = f"{type(exc).__name__}: {exc}"
    params = nvimgcodec.DecodeParams()
    facts["DecodeParams defaults"] = {
        "apply_exif_orientation": params.apply_exif_orientation,
        "allow_any_depth": params.allow_any_depth,
        "color_spec": params.color_spec.name,
    }
    facts["ColorSpec members"] = sorted(set(nvimgcodec.ColorSpec.__members__)
                                        & {"UNCHANGED", "SRGB", "GRAY"})
    with tempfile.TemporaryDirectory() as folder:
        facts["decode failures"] = decode_failures(folder)
    facts["16-bit image interface"] = image_interface()
    json.dump({"names": names, "facts": facts}, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
