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
import hashlib
import io
import json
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
    parser.add_argument("--runs", type=int, default=0,
                        help="also time whole upscale_files runs, this many repetitions")
    parser.add_argument("--photos", type=int, default=5)
    parser.add_argument("--no-calls", action="store_true", help="whole runs only")
    args = parser.parse_args()
    os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(prefix="lumera-bench-onnx-")
    if args.no_calls:
        whole_runs(args)
        return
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
    if args.runs:
        whole_runs(args)


def whole_runs(args: argparse.Namespace) -> None:
    """``upscale_files`` with each back end on the same photos, interleaved."""
    import cv2

    from lumera.batch import upscale_files
    from lumera.engine.models import load_model

    folder = tempfile.mkdtemp(prefix="lumera-bench-onnx-runs-")
    inputs = []
    for index in range(args.photos):
        path = os.path.join(folder, f"photo{index}.png")
        cv2.imwrite(path, support.image(480, 640, seed=index).get())
        inputs.append(path)
    print(f"\nwhole runs: {args.photos} photos 640x480, load {os.getloadavg()[0]:.1f}")
    print("| architecture | onnx / torch | auto / torch | max 8-bit diff onnx | auto chose |")
    print("|---|---|---|---|---|")
    for name in args.archs:
        model = os.path.join(folder, f"{name}.pth")
        torch.save(dict(support.build(name, args.scale).state_dict()), model)
        seconds: dict[str, list[float]] = {"torch": [], "onnx": [], "auto": []}
        order = list(seconds)
        for rep in range(args.runs + 1):  # the first repetition warms the caches up
            order = order[1:] + order[:1]
            for backend in order:
                out = os.path.join(folder, f"out-{name}-{backend}")
                start = time.perf_counter()
                summary = upscale_files(inputs, out, model, device="cpu", backend=backend,
                                        overwrite=True)
                if rep:
                    seconds[backend].append(time.perf_counter() - start)
                assert summary.ok, summary.line()
        images = {b: [cv2.imread(os.path.join(folder, f"out-{name}-{b}", f"photo{i}_x{args.scale}.png"))
                      for i in range(args.photos)] for b in seconds}
        codes = max(int(np.abs(a.astype(int) - t.astype(int)).max())
                    for a, t in zip(images["onnx"], images["torch"]))
        with open(os.path.join(os.environ["XDG_CACHE_HOME"], "lumera",
                               "backend-choice.json"), encoding="utf-8") as stream:
            chosen = json.load(stream)
        sha = hashlib.sha256(load_model(model).data).hexdigest()
        mine = sorted(f"{k.split(chr(0))[-1]}: {v}" for k, v in chosen.items()
                      if k.startswith(sha))
        ratio = {b: statistics.median(o / t for o, t in zip(seconds[b], seconds["torch"]))
                 for b in ("onnx", "auto")}
        print(f"| {name} x{args.scale} | {ratio['onnx']:.2f} | {ratio['auto']:.2f} | {codes} | "
              f"{', '.join(mine)} |", flush=True)


if __name__ == "__main__":
    main()
