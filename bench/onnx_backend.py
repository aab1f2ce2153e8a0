"""ONNX Runtime against PyTorch, one network call per architecture and size.

    PYTHONPATH=src python bench/onnx_backend.py [--archs Compact-64 ESRGAN-6 SPAN]
        [--sides 256 512] [--repeat 5] [--scale 4]

For each architecture (spandrel's classes, random weights) and square image
side, the same input tensor goes through three calls, interleaved (the order
rotates every repetition): the ONNX Runtime runner of ``OnnxUpscaler``
(CPU provider, IO binding, float32), the spandrel descriptor on the tensor
that ``pre_process`` gives today (``torch NCHW-view``), and the descriptor
on the same pixels seen as a true channels-last tensor (batch stride
H*W*C, no copy; ``torch channels-last``).  Reported: the medians of the
per-repetition ratios ONNX Runtime / each PyTorch call, the largest
absolute difference of the outputs, the largest 8-bit code difference, and
the one-off costs (export and check, session) against one PyTorch call.
Threads: ``LUMERA_BENCH_THREADS`` (default 4) for both back ends.
"""

from __future__ import annotations

import argparse
import io
import os
import statistics
import tempfile
import time

import tiled_support as support

import numpy as np
import torch

from lumera.upscale.core.onnx import OnnxUpscaler
from lumera.upscale.core.torch import TorchUpscaler


def channels_last(tensor: torch.Tensor) -> torch.Tensor:
    """The same memory as a (1, C, H, W) view whose batch stride is H*W*C."""
    _, c, h, w = tensor.shape
    return tensor.as_strided((1, c, h, w), (h * w * c, 1, w * c, c))


def timed(call, tensor) -> tuple[float, torch.Tensor]:
    start = time.perf_counter()
    with torch.inference_mode():
        out = call(tensor)
    return time.perf_counter() - start, out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--archs", nargs="+", default=["Compact-64", "ESRGAN-6", "SPAN"])
    parser.add_argument("--sides", type=int, nargs="+", default=[256, 512])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--scale", type=int, default=4)
    args = parser.parse_args()
    os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(prefix="lumera-bench-onnx-")
    load = os.getloadavg()[0]
    print(f"threads {support.THREADS}, torch {torch.__version__}, load {load:.1f}")
    print("| architecture | side | ORT / torch NCHW-view | ORT / torch channels-last | "
          "max abs diff | max 8-bit diff | export+check / call | session / call |")
    print("|---|---|---|---|---|---|---|---|")
    for name in args.archs:
        buffer = io.BytesIO()
        torch.save(dict(support.build(name, args.scale).state_dict()), buffer)
        data = buffer.getvalue()
        up = TorchUpscaler(model_bytes=data, device="cpu")
        onnx_up = OnnxUpscaler(up, data)
        start = time.perf_counter()
        runner = onnx_up.onnx_runner(torch.float32)
        export_seconds = time.perf_counter() - start
        assert runner is not None, onnx_up.note
        start = time.perf_counter()
        OnnxUpscaler(up, data).onnx_runner(torch.float32)  # from the cache: session only
        session_seconds = time.perf_counter() - start
        for side in args.sides:
            tensor = up.pre_process(support.image(side, side))
            calls = {"onnx": runner, "main": up.model,
                     "cl": lambda t: up.model(channels_last(t))}
            for call in calls.values():  # warm up
                timed(call, tensor)
            ratios: dict[str, list[float]] = {"main": [], "cl": []}
            outputs: dict[str, torch.Tensor] = {}
            torch_seconds = []
            order = list(calls)
            for rep in range(args.repeat):
                order = order[1:] + order[:1]
                seconds = {}
                for key in order:
                    seconds[key], outputs[key] = timed(calls[key], tensor)
                ratios["main"].append(seconds["onnx"] / seconds["main"])
                ratios["cl"].append(seconds["onnx"] / seconds["cl"])
                torch_seconds.append(seconds["main"])
            got, want = outputs["onnx"].float(), outputs["main"].float()
            diff = float((got - want).abs().max())
            codes = int(np.abs(np.rint(got.numpy() * 255) - np.rint(want.numpy() * 255)).max())
            call = statistics.median(torch_seconds)
            print(f"| {name} x{args.scale} | {side}² | {statistics.median(ratios['main']):.2f} | "
                  f"{statistics.median(ratios['cl']):.2f} | {diff:.1e} | {codes} | "
                  f"{export_seconds / call:.1f} | {session_seconds / call:.2f} |", flush=True)
    print(f"load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
