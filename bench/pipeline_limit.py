"""The job against its limit: wall time over the network's own summed time.

    PYTHONPATH=src:standins python bench/pipeline_limit.py [--images 40] [--size 384]
        [--threads 1 4 15] [--model ESRGAN]

For each PyTorch thread count (each in a child process of its own, with
``OMP_NUM_THREADS`` set to match): writes ``--images`` PNG files, runs the
command's job on them through ``lumera.batch.upscale_files`` (default
settings: reading and writing overlapped, ``tile="auto"``) and sums the time
spent inside the network's ``forward`` (hooks on the network module; trial
and timing runs count as network time).  Prints the ratio wall / network:
1.00 is the limit, the excess is what decoding, conversions, encoding and
writing add where they do not overlap with the network.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, os, sys, tempfile, time
import cv2, numpy as np, torch
torch.set_num_threads({threads})
from lumera.batch import upscale_files
from lumera.engine import worker as worker_module

spent = []
def track(upscaler):
    network = upscaler.model.model
    state = {{}}
    network.register_forward_pre_hook(lambda m, a: state.__setitem__("t", time.perf_counter()))
    network.register_forward_hook(lambda m, a, o: spent.append(time.perf_counter() - state["t"]))
    return upscaler
real_engine = worker_module._engine
worker_module._engine = lambda up, *a: real_engine(track(up), *a)

rng = np.random.default_rng(0)
with tempfile.TemporaryDirectory() as tmp:
    model = {model!r}
    if not model.startswith("builtin:"):  # a network of bench/tiled_support.py, saved as a file
        sys.path.insert(0, {here!r})
        import tiled_support
        model = os.path.join(tmp, "model.pth")
        torch.save(dict(tiled_support.build({model!r}).state_dict()), model)
    y, x = np.mgrid[0:{size}, 0:{size}]
    base = np.stack([(x + y) % 256, (x * 2) % 256, (y * 3) % 256], -1).astype(np.int16)
    for i in range({images}):
        noisy = np.clip(base + rng.integers(-12, 12, base.shape), 0, 255).astype(np.uint8)
        os.makedirs(os.path.join(tmp, "in"), exist_ok=True)
        cv2.imwrite(os.path.join(tmp, "in", f"{{i:03}}.png"), noisy)
    start = time.perf_counter()
    summary = upscale_files([os.path.join(tmp, "in")], os.path.join(tmp, "out"), model, device="cpu")
    wall = time.perf_counter() - start
    assert summary.done == {images}, summary.line()
print(json.dumps({{"wall": wall, "network": sum(spent), "calls": len(spent)}}))
"""


def run(threads: int, images: int, size: int, model: str) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), LUMERA_BENCH_THREADS=str(threads))
    code = CHILD.format(threads=threads, images=images, size=size, model=model,
                        here=os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=40)
    parser.add_argument("--size", type=int, default=384)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4, os.cpu_count() or 1])
    parser.add_argument("--model", default="ESRGAN",
                        help="a built-in name, or a network of bench/tiled_support.py")
    args = parser.parse_args()
    print(f"{args.images} images {args.size}x{args.size} 8-bit PNG -> x2 PNG, {args.model}, "
          f"load average {os.getloadavg()[0]:.1f}")
    print("| torch threads | wall (s) | network (s) | wall / network |")
    print("|---|---|---|---|")
    for threads in args.threads:
        result = run(threads, args.images, args.size, args.model)
        print(f"| {threads} | {result['wall']:.2f} | {result['network']:.2f} | "
              f"{result['wall'] / result['network']:.3f} |", flush=True)


if __name__ == "__main__":
    main()
