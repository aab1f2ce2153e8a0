"""Start-up of the command: wall time of whole processes, side by side.

    PYTHONPATH=src:standins python bench/startup.py [--reps 5] [--old SRC] [--info]

Each row times two commands started as child processes, interleaved (A, B,
A, B, ...) for ``--reps`` repetitions, and prints the median wall time of
each and the median of the per-repetition ratios A / B:

skip     ``lumera upscale`` of 20 PNG files whose outputs all exist, with a
         model file (its scale already cached), against starting the
         interpreter and doing nothing (``python -c pass``);
one      ``lumera upscale --overwrite`` of one 160x120 PNG against a plain
         loop: ``cv2.imread``, spandrel's loader, the network, ``cv2.imwrite``
         (and the same with ``--tile 0``, which makes no tiling probe);
old      with ``--old SRC`` (a ``src`` folder of an earlier tree, with the
         compiled modules built into it): the skip row with that tree
         against this one;
info     with ``--info``: ``lumera info`` of a built-in model, and of a
         64 MB checkpoint (ESRGAN, 64 filters, 23 blocks, x4: the size of the
         published x4 photo models) the first time (an empty cache folder
         for each run) and the second time (the cache its first run wrote),
         each against describing the same file with spandrel in a plain
         script (``ModelLoader().load_from_file``, print its facts).

The model is the compact reference network (``nearest_checkpoint(2)``).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

PLAIN = r"""
import sys, cv2, numpy as np, torch
from spandrel import ModelLoader
torch.set_num_threads(2)
model = ModelLoader(device="cpu").load_from_file(sys.argv[1]).eval()
image = cv2.imread(sys.argv[2], cv2.IMREAD_COLOR)
x = torch.from_numpy(image[:, :, ::-1].astype(np.float32) / 255).permute(2, 0, 1)[None]
with torch.no_grad():
    y = model(x)
out = (y[0].permute(1, 2, 0).numpy()[:, :, ::-1].clip(0, 1) * 255).round().astype(np.uint8)
cv2.imwrite(sys.argv[3], out)
"""


def timed(command: list[str], env: dict[str, str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def side_by_side(name: str, a: list[str], b: list[str], env_a: dict[str, str],
                 env_b: dict[str, str], reps: int) -> None:
    ta, tb = [], []
    for _ in range(reps):
        ta.append(timed(a, env_a))
        tb.append(timed(b, env_b))
    ratio = statistics.median(x / y for x, y in zip(ta, tb))
    print(f"| {name} | {statistics.median(ta):.2f} s | {statistics.median(tb):.2f} s | "
          f"{ratio:.2f} |", flush=True)


DESCRIBE = r"""
import sys
from spandrel import ModelLoader
d = ModelLoader(device="cpu").load_from_file(sys.argv[1])
print(d.architecture.name, d.scale, d.purpose, sum(p.numel() for p in d.model.parameters()))
"""


def info_rows(reps: int) -> None:
    """``lumera info`` rows (see the module docstring)."""
    import torch
    from spandrel.architectures.ESRGAN import ESRGAN

    py = sys.executable
    print(f"load average {os.getloadavg()[0]:.1f}, median of {reps}")
    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "esrgan-64mb.pth")
        torch.manual_seed(0)
        torch.save(ESRGAN(in_nc=3, out_nc=3, num_filters=64, num_blocks=23, scale=4).state_dict(),
                   model)
        print(f"checkpoint: {os.path.getsize(model) / 2**20:.1f} MiB")
        base = dict(os.environ, OMP_NUM_THREADS="2")
        kept = dict(base, XDG_CACHE_HOME=os.path.join(tmp, "kept"))
        lumera = [py, "-m", "lumera", "info"]
        subprocess.run([*lumera, model], check=True, env=kept, stdout=subprocess.DEVNULL)
        plain = [py, "-c", DESCRIBE, model]
        rows = {"builtin:lumera-x2": ([*lumera, "builtin:lumera-x2"], kept),
                "64 MB checkpoint, first time": ([*lumera, model], None),
                "64 MB checkpoint, second time": ([*lumera, model], kept)}
        print("| row | lumera info | spandrel script | ratio |\n|---|---|---|---|")
        for name, (command, env) in rows.items():
            ta, tb = [], []
            for rep in range(reps):
                fresh = env or dict(base, XDG_CACHE_HOME=os.path.join(tmp, f"fresh-{rep}"))
                ta.append(timed(command, fresh))
                tb.append(timed(plain, base))
            print(f"| {name} | {statistics.median(ta):.2f} s | {statistics.median(tb):.2f} s | "
                  f"{statistics.median(a / b for a, b in zip(ta, tb)):.2f} |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--old", help="src folder of an earlier tree, for the old row")
    parser.add_argument("--info", action="store_true", help="only the lumera info rows")
    args = parser.parse_args()
    if args.info:
        info_rows(args.reps)
        return

    from lumera.upscale.reference import nearest_checkpoint

    py = sys.executable
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(tmp, "cache"), OMP_NUM_THREADS="2")
        model = os.path.join(tmp, "m.pth")
        with open(model, "wb") as stream:
            stream.write(nearest_checkpoint(2))
        folder = os.path.join(tmp, "in")
        os.mkdir(folder)
        rng = np.random.default_rng(0)
        for i in range(20):
            cv2.imwrite(os.path.join(folder, f"{i}.png"),
                        rng.integers(0, 256, (120, 160, 3), dtype=np.uint8))
        out = os.path.join(tmp, "out")
        lumera = [py, "-m", "lumera", "upscale", "-m", model, "-q"]
        subprocess.run([*lumera, folder, "-o", out], check=True, env=env)  # outputs, cache
        print("| row | A | B | A / B |\n|---|---|---|---|")
        side_by_side("skip: lumera (all 20 exist) / python -c pass",
                     [*lumera, folder, "-o", out], [py, "-c", "pass"], env, env, args.reps)
        one = os.path.join(folder, "0.png")
        side_by_side("one 160x120 image: lumera / plain loop",
                     [*lumera, one, "-o", os.path.join(tmp, "one"), "--overwrite", "--device",
                      "cpu"],
                     [py, "-c", PLAIN, model, one, os.path.join(tmp, "plain.png")],
                     env, env, args.reps)
        side_by_side("one 160x120 image, --tile 0 (no tiling probe): lumera / plain loop",
                     [*lumera, one, "-o", os.path.join(tmp, "one"), "--overwrite", "--device",
                      "cpu", "--tile", "0"],
                     [py, "-c", PLAIN, model, one, os.path.join(tmp, "plain.png")],
                     env, env, args.reps)
        if args.old:
            paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
            old_env = dict(env, PYTHONPATH=os.pathsep.join(
                [args.old] + [p for p in paths if not p.rstrip("/").endswith("src")]))
            side_by_side("skip: earlier tree / this tree", [*lumera, folder, "-o", out],
                         [*lumera, folder, "-o", out], old_env, env, args.reps)


if __name__ == "__main__":
    main()
