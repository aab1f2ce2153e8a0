"""Read an image, upscale it, write it: lumera's three steps in Python.

    python examples/upscale.py INPUT OUTPUT [MODEL]

MODEL is a checkpoint file, a hub file (hf:OWNER/REPO/FILE.safetensors) or a
built-in model (default builtin:lumera-x2, lumera's own x2 photo upscaler,
which ships with the package). OUTPUT's
extension picks the format; a 16-bit input gives a 16-bit output. On a
machine without a CUDA GPU, run it with the CuPy stand-in on the path:
``PYTHONPATH=standins python examples/upscale.py ...``.
"""

import sys

from lumera.batch import load_model
from lumera.engine.device import resolve_device
from lumera.io.picload import picload
from lumera.io.picsave import picsave
from lumera.upscale.core.torch import TorchUpscaler


def main(source: str, target: str, model: str = "builtin:lumera-x2") -> None:
    image = picload(source)
    upscaler = TorchUpscaler(model_bytes=load_model(model).data, device=resolve_device("auto"))
    result = upscaler.get(image)
    picsave(target, result, bit_depth=16 if image.dtype == "uint16" else None)


if __name__ == "__main__":
    if not 3 <= len(sys.argv) <= 4:
        sys.exit(__doc__.split("\n\n")[1])
    main(*sys.argv[1:])
