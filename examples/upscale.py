"""Upscale one image file with a super-resolution model.

    python examples/upscale.py INPUT OUTPUT [--model PATH] [--device DEV]

INPUT is read with lumera's image reader, upscaled on DEV with the checkpoint
at PATH (by default a small built-in reference model that upscales like
nearest-neighbour, so nothing needs downloading) and written to OUTPUT with
OpenCV: 16-bit when the input was 16-bit, 8-bit otherwise.

Without a usable CUDA GPU the script falls back to the processor, with the
NumPy-backed CuPy stand-in of this repository (../standins).
"""

import argparse
import os
import sys

PROG = "upscale.py"
STANDINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "standins")


class Failure(Exception):
    """A problem the user can fix; reported by its message alone."""


def cuda_usable():
    """Tell whether PyTorch sees a CUDA GPU and real CuPy can reach one."""
    import torch

    if not torch.cuda.is_available():
        return False
    try:
        import cupy

        return cupy.cuda.runtime.getDeviceCount() > 0
    except Exception:
        return False


def use_standins(path=STANDINS):
    """Make ``import cupy`` find the stand-in in ``path`` from now on."""
    path = os.path.normpath(path)
    if not any(os.path.exists(os.path.join(path, name)) for name in ("cupy", "cupy.py")):
        raise Failure(f"CuPy stand-in not found in {path}")
    # A real CuPy that was imported but cannot run must not shadow the stand-in.
    for name in [m for m in sys.modules if m == "cupy" or m.startswith("cupy.")]:
        del sys.modules[name]
    sys.path.insert(0, path)


def choose_device(requested):
    """Return the device to run on, switching to the stand-in when needed."""
    if cuda_usable():
        return requested or "cuda"
    print(f"{PROG}: no CUDA GPU found; running on the CPU with the CuPy stand-in",
          file=sys.stderr)
    use_standins()
    return requested or "cpu"


def to_host_image(image, dtype):
    """Turn a float BGR result in [0, 1] into a contiguous host array of ``dtype``."""
    import numpy as np

    host = image.get() if hasattr(image, "get") else np.asarray(image)
    if host.ndim == 4 and host.shape[0] == 1:
        host = host[0]
    peak = np.iinfo(dtype).max
    host = np.nan_to_num(host.astype(np.float32), nan=0.0)
    host = np.clip(host, 0.0, 1.0) * peak
    return np.ascontiguousarray(np.rint(host).astype(dtype))


def parse_args(argv):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0])
    parser.add_argument("input", metavar="INPUT", help="image file to upscale")
    parser.add_argument("output", metavar="OUTPUT",
                        help="file to write; its extension selects the format")
    parser.add_argument("--model", metavar="PATH",
                        help="PyTorch checkpoint (default: built-in nearest-neighbour model)")
    parser.add_argument("--device", metavar="DEV",
                        help='PyTorch device, e.g. "cuda", "cuda:1" or "cpu" '
                             '(default: "cuda" with a GPU, else "cpu")')
    return parser.parse_args(argv)


def upscale(args):
    if not os.path.isfile(args.input):
        raise Failure(f"input file not found: {args.input}")
    if args.model is not None and not os.path.isfile(args.model):
        raise Failure(f"model file not found: {args.model}")

    import cv2

    if not cv2.haveImageWriter(args.output):
        raise Failure(f"no image writer for the extension of {args.output}")

    device = choose_device(args.device)

    # cupy is imported by these modules: only after the device choice above.
    import numpy as np

    from lumera.io.picload import picload
    from lumera.upscale.core.torch import TorchUpscaler

    image = picload(args.input)
    if args.model is None:
        from lumera.upscale.reference import nearest_checkpoint

        upscaler = TorchUpscaler(model_bytes=nearest_checkpoint(), device=device)
    else:
        upscaler = TorchUpscaler(model_path=args.model, device=device)

    dtype = np.uint16 if image.dtype == np.uint16 else np.uint8
    result = to_host_image(upscaler.get(image), dtype)

    try:
        written = cv2.imwrite(args.output, result)
    except cv2.error as exc:
        raise Failure(f"cannot write {args.output}: {str(exc).strip()}") from exc
    if not written:
        raise Failure(f"cannot write {args.output}")

    (h, w), (oh, ow) = image.shape[:2], result.shape[:2]
    print(f"{PROG}: {args.input} {w}x{h} -> {args.output} {ow}x{oh} "
          f"({result.dtype.itemsize * 8}-bit, x{upscaler.scale}, {device})", file=sys.stderr)


def main(argv=None):
    args = parse_args(argv)
    try:
        upscale(args)
    except KeyboardInterrupt:
        return 130
    except Failure as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1
    except Exception as exc:
        if isinstance(exc, ModuleNotFoundError) and (exc.name or "").split(".")[0] == "lumera":
            message = f"cannot import {exc.name}; build and install lumera first"
        else:
            message = f"{type(exc).__name__}: {exc}"
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
