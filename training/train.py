"""Train lumera's built-in super-resolution models on the CPU.

    python training/train.py --scale 2 --out src/lumera/weights/lumera-x2.safetensors

The network is spandrel's Compact (SRVGGNetCompact: a plain stack of 3x3
convolutions with PReLU, a pixel shuffle and the nearest-upscaled input added
back), built with spandrel's own class so that spandrel's loader recognises
the saved state dict.  It learns from the photographs of
:mod:`training.photos` (``TRAIN`` only): low-resolution inputs are the
photographs reduced by area averaging and rounded to 8 bits, the targets the
photographs themselves, in random aligned crops with random flips,
transpositions and channel orders, under an L1 loss.

The run is deterministic: one seed drives every random choice, PyTorch runs
its deterministic algorithms on a fixed number of threads, and the number of
steps is fixed (no wall-clock stop), so the same command gives the same
weights on the same machine and library versions.  The weights are written
as safetensors (atomically: a temporary file renamed into place), with the
run's settings in the file's metadata, byte for byte the same on every run.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import photos  # noqa: E402  (this folder, whether run as a script or imported)

__all__ = ["Settings", "build_network", "train", "main"]

#: Each training photograph is also used reduced to these shares of its size,
#: which gives the small set more variety in the scale of its details.
_PYRAMID = (1.0, 0.75, 0.5)


@dataclass(frozen=True)
class Settings:
    """One training run."""

    scale: int = 2
    steps: int = 3000
    batch: int = 16
    #: Side of a low-resolution crop (the target is ``scale`` times larger).
    crop: int = 40
    features: int = 32
    convolutions: int = 8
    learning_rate: float = 1e-3
    seed: int = 29
    threads: int = 4
    #: Log the held-out PSNR every this many steps (0: only at the end).
    report_every: int = 1000
    #: Store the weights as float16 (half the size; the network runs in float32).
    half: bool = True


def build_network(settings: Settings) -> Any:
    """A fresh Compact network for ``settings``, made by spandrel's class."""
    from spandrel.architectures.Compact import Compact

    return Compact(num_in_ch=3, num_out_ch=3, num_feat=settings.features,
                   num_conv=settings.convolutions, upscale=settings.scale, act_type="prelu")


class _Pairs:
    """Aligned (low-resolution, high-resolution) float32 crops of the training photographs."""

    def __init__(self, scale: int, names: tuple[str, ...], crop: int) -> None:
        import cv2

        self.scale = scale
        self.pairs: list[tuple[np.ndarray, np.ndarray]] = []
        for name in names:
            full = photos.load(name)
            for share in _PYRAMID:
                if share == 1.0:
                    hr = full
                else:
                    size = (round(full.shape[1] * share), round(full.shape[0] * share))
                    hr = cv2.resize(full, size, interpolation=cv2.INTER_AREA)
                hr = photos.crop_to_multiple(hr, scale)
                if min(hr.shape[:2]) >= crop * scale:
                    self.pairs.append((photos.area_downscale(hr, scale), hr))
        areas = np.array([lr.shape[0] * lr.shape[1] for lr, _ in self.pairs], np.float64)
        self.weights = areas / areas.sum()

    def batch(self, rng: np.random.Generator, count: int, crop: int) -> tuple[Any, Any]:
        import torch

        s = self.scale
        lows = np.empty((count, crop, crop, 3), np.uint8)
        highs = np.empty((count, crop * s, crop * s, 3), np.uint8)
        for i in range(count):
            lr, hr = self.pairs[int(rng.choice(len(self.pairs), p=self.weights))]
            y = int(rng.integers(0, lr.shape[0] - crop + 1))
            x = int(rng.integers(0, lr.shape[1] - crop + 1))
            low = lr[y:y + crop, x:x + crop]
            high = hr[y * s:(y + crop) * s, x * s:(x + crop) * s]
            if rng.random() < 0.5:
                low, high = low[:, ::-1], high[:, ::-1]
            if rng.random() < 0.5:
                low, high = low[::-1], high[::-1]
            if rng.random() < 0.5:
                low, high = low.transpose(1, 0, 2), high.transpose(1, 0, 2)
            order = rng.permutation(3)
            lows[i], highs[i] = low[:, :, order], high[:, :, order]

        def tensor(a: np.ndarray) -> Any:
            return torch.from_numpy(a).permute(0, 3, 1, 2).float().div_(255.0).contiguous()

        return tensor(lows), tensor(highs)


def upscale_array(network: Any, image: np.ndarray) -> np.ndarray:
    """``image`` (RGB uint8) through ``network``, clamped and rounded to uint8."""
    import torch

    with torch.inference_mode():
        x = torch.from_numpy(np.ascontiguousarray(image)).permute(2, 0, 1)[None].float() / 255.0
        y = network(x).clamp_(0.0, 1.0)[0].permute(1, 2, 0).numpy()
    return np.rint(y * 255.0).astype(np.uint8)


def held_out_psnr(network: Any, scale: int, names: tuple[str, ...] = photos.HELD_OUT) -> float:
    """Mean luma PSNR of ``network`` over the held-out photographs."""
    values = []
    for name in names:
        hr = photos.crop_to_multiple(photos.load(name), scale)
        out = upscale_array(network, photos.area_downscale(hr, scale))
        values.append(photos.luma_psnr(out, hr, border=scale))
    return float(np.mean(values))


def train(settings: Settings, out: str | os.PathLike[str], *,
          log: Any = None) -> dict[str, Any]:
    """Run ``settings`` and write the weights to ``out``; return the run's summary."""
    import torch

    torch.manual_seed(settings.seed)
    torch.set_num_threads(settings.threads)
    torch.use_deterministic_algorithms(True)
    rng = np.random.default_rng(settings.seed)

    network = build_network(settings).train()
    pairs = _Pairs(settings.scale, photos.TRAIN, settings.crop)
    optimiser = torch.optim.Adam(network.parameters(), lr=settings.learning_rate,
                                 betas=(0.9, 0.99))
    warmup = max(1, settings.steps // 50)

    def rate(step: int) -> float:
        if step < warmup:
            return (step + 1) / warmup
        progress = (step - warmup) / max(1, settings.steps - warmup)
        return 0.01 + 0.99 * 0.5 * (1.0 + math.cos(math.pi * progress))

    schedule = torch.optim.lr_scheduler.LambdaLR(optimiser, rate)
    loss_fn = torch.nn.L1Loss()
    started = time.monotonic()
    running = 0.0
    for step in range(1, settings.steps + 1):
        low, high = pairs.batch(rng, settings.batch, settings.crop)
        loss = loss_fn(network(low), high)
        optimiser.zero_grad(set_to_none=True)
        loss.backward()
        optimiser.step()
        schedule.step()
        value = float(loss.detach())
        if not math.isfinite(value):
            raise RuntimeError(f"step {step}: the loss is {value}; nothing written")
        running += value
        if log and settings.report_every and step % settings.report_every == 0:
            network.eval()
            psnr = held_out_psnr(network, settings.scale)
            network.train()
            log(f"x{settings.scale} step {step}/{settings.steps}  "
                f"L1 {running / settings.report_every:.5f}  held-out luma PSNR {psnr:.3f} dB  "
                f"{time.monotonic() - started:.0f} s")
            running = 0.0
    seconds = time.monotonic() - started

    network.eval()
    dtype = torch.float16 if settings.half else torch.float32
    state = {k: v.detach().to(dtype).contiguous().clone()
             for k, v in network.state_dict().items()}
    for key, tensor in state.items():
        if not torch.isfinite(tensor).all():
            raise RuntimeError(f"weight {key} is not finite; nothing written")
    # Measure what is stored: the rounded weights, run in float32.
    network.load_state_dict({k: v.float() for k, v in state.items()})
    summary = {"settings": asdict(settings), "seconds": round(seconds, 1),
               "held_out_psnr": round(held_out_psnr(network, settings.scale), 4)}
    save_weights(state, settings, out)
    return summary


def save_weights(state: dict[str, Any], settings: Settings,
                 out: str | os.PathLike[str]) -> None:
    """Write ``state`` as safetensors to ``out``, atomically, with the run's settings."""
    from safetensors.torch import save_file

    # One metadata entry: safetensors writes a header map in no fixed order,
    # and the file's bytes (its recorded digest) must not change between runs.
    metadata = {"lumera": json.dumps({
        "architecture": "Compact (SRVGGNetCompact)",
        "scale": settings.scale,
        "training": asdict(settings),
        "training_data": list(photos.TRAIN),
        "licence": "MIT (weights); training photographs CC0 / public domain",
    }, sort_keys=True)}
    target = Path(out)
    target.parent.mkdir(parents=True, exist_ok=True)
    fd, temporary = tempfile.mkstemp(prefix=f".{target.name}.", dir=target.parent)
    os.close(fd)
    try:
        save_file(state, temporary, metadata=metadata)
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    defaults = Settings()
    parser.add_argument("--scale", type=int, default=defaults.scale, choices=(2, 3, 4))
    parser.add_argument("--out", required=True, help="where to write the .safetensors file")
    for field in ("steps", "batch", "crop", "features", "convolutions", "seed", "threads",
                  "report_every"):
        parser.add_argument(f"--{field.replace('_', '-')}", type=int,
                            default=getattr(defaults, field))
    parser.add_argument("--learning-rate", type=float, default=defaults.learning_rate)
    parser.add_argument("--float32", action="store_true",
                        help="store float32 weights (default: float16)")
    args = parser.parse_args(argv)
    settings = Settings(scale=args.scale, steps=args.steps, batch=args.batch, crop=args.crop,
                        features=args.features, convolutions=args.convolutions,
                        learning_rate=args.learning_rate, seed=args.seed,
                        threads=args.threads, report_every=args.report_every,
                        half=not args.float32)
    summary = train(settings, args.out, log=lambda line: print(line, flush=True))
    print(json.dumps(summary, sort_keys=True), flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
