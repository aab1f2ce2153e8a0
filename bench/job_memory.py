"""Peak memory of the command against a plain loop, each in a child process.

    PYTHONPATH=src:standins python bench/job_memory.py [--photo 3000x2000] [--scale 4]
        [--batch 40] [--batch-side 384] [--threads 4]

The plain loop is what a user would write without lumera (``plain_loop.py``:
``cv2.imread``, the spandrel descriptor on a tensor, the same rounding to 8
bits, ``cv2.imwrite``).
The command is ``python -m lumera upscale`` with ``--device cpu`` (the CuPy
stand-in on this machine). Each run is a child process; its peak resident
size is the ``ru_maxrss`` that ``wait4`` reports for it. Rows:

* one photo (``--photo``, ``--scale``: Compact, 16 features, 8 convolutions,
  random weights), whole (``--tile 0``), tiled at 256 px and ``--tile auto``
  against the plain loop on the whole image;
* a batch of ``--batch`` images of ``--batch-side`` px ×2 with ESRGAN (16
  filters, 2 blocks), the command's default settings against the plain loop.

The outputs of the command's whole run and of the plain loop are compared
byte for byte (PNG pixels).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

#: The plain loop as a command line (see plain_loop.py).
PLAIN = [sys.executable, str(HERE / "plain_loop.py")]


def peak(command: list[str], env: dict[str, str]) -> int:
    """Run ``command``; return its peak resident size in bytes."""
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    out, err = proc.communicate()
    if proc.returncode:
        raise RuntimeError(f"{command[:4]} failed: {err.decode()[-2000:]}")
    return usage.ru_maxrss * 1024


def write_model(name: str, scale: int, path: Path) -> None:
    import torch

    sys.path.insert(0, str(HERE))
    import tiled_support

    torch.save(dict(tiled_support.build(name, scale).state_dict()), path)


def photo_like(height: int, width: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([(x + y) % 256, (x * 2) % 256, (y * 3) % 256], -1).astype(np.int16)
    return np.clip(base + rng.integers(-12, 12, base.shape), 0, 255).astype(np.uint8)


def write_photos(folder: Path, count: int, height: int, width: int) -> None:
    """``count`` photo-like PNG files 000.png, 001.png, ... in ``folder`` (made here)."""
    folder.mkdir()
    for i in range(count):
        cv2.imwrite(str(folder / f"{i:03}.png"), photo_like(height, width, i))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--photo", default="3000x2000")
    parser.add_argument("--scale", type=int, default=4)
    parser.add_argument("--batch", type=int, default=40)
    parser.add_argument("--batch-side", type=int, default=384)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--skip-batch", action="store_true")
    args = parser.parse_args()
    width, height = (int(v) for v in args.photo.split("x"))
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads),
               PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "standins"),
                                           os.environ.get("PYTHONPATH", "")]))
    py = sys.executable
    print(f"{args.threads} threads, load average {os.getloadavg()[0]:.1f}")
    print("| case | run | peak RSS (MiB) | / plain loop |")
    print("|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        rows = []
        model = tmp / "compact.pth"
        write_model("Compact", args.scale, model)
        (tmp / "photo").mkdir()
        source = tmp / "photo" / "photo.png"
        cv2.imwrite(str(source), photo_like(height, width))
        plain_out = tmp / "plain"
        plain_out.mkdir()
        base = peak([*PLAIN, str(model), str(plain_out), str(source)], env)
        case = f"{width}x{height} x{args.scale} Compact"
        rows.append((case, "plain loop", base, base))
        for tile in ("0", "256", "auto"):
            out = tmp / f"tile{tile}"
            used = peak([py, "-m", "lumera", "upscale", str(source), "-m", str(model), "-o",
                         str(out), "--device", "cpu", "--tile", tile, "-q", "--suffix", ""], env)
            rows.append((case, f"command, --tile {tile}", used, base))
            if tile == "0":
                same = np.array_equal(cv2.imread(str(out / "photo.png")),
                                      cv2.imread(str(plain_out / "photo.png")))
                rows.append((case, "command --tile 0 output equals the plain loop's", same, None))
        for row in rows:
            report(row)
        if args.skip_batch:
            return
        rows = []
        model = tmp / "esrgan.pth"
        write_model("ESRGAN", 2, model)
        folder = tmp / "batch"
        write_photos(folder, args.batch, args.batch_side, args.batch_side)
        sources = sorted(str(p) for p in folder.iterdir())
        plain_out = tmp / "plain-batch"
        plain_out.mkdir()
        case = f"{args.batch} x {args.batch_side}² x2 ESRGAN"
        base = peak([*PLAIN, str(model), str(plain_out), *sources], env)
        rows.append((case, "plain loop", base, base))
        used = peak([py, "-m", "lumera", "upscale", str(folder), "-m", str(model), "-o",
                     str(tmp / "cmd-batch"), "--device", "cpu", "-q", "--suffix", ""], env)
        rows.append((case, "command, defaults", used, base))
        for row in rows:
            report(row)


def report(row: tuple) -> None:
    case, run, value, base = row
    if base is None:
        print(f"| {case} | {run} | {value} | |", flush=True)
    else:
        print(f"| {case} | {run} | {value / 2**20:.0f} | {value / base:.3f} |", flush=True)


if __name__ == "__main__":
    main()
