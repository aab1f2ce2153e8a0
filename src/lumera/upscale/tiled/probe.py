"""What one trial run of a network tells about tiling it.

:func:`probe` runs the descriptor once on a small noise image with hooks on
every module and reports:

* the receptive-field radius of the convolutional part, in input pixels: the
  sum over every convolution and pooling layer of ``dilation * (kernel - 1) / 2``,
  scaled by how many input pixels one pixel at that layer's resolution
  covers.  The sum over all layers bounds every path through the network, so
  for a network built of local layers a context of this many pixels makes
  tiles exact.  A layer that pools globally (adaptive pooling) marks the
  network as non-local;
* the memory the run needed per input pixel: on CUDA the allocator's peak
  above what was allocated before; on the CPU the peak of the bytes held by
  the tensors that enter and leave modules while they are alive, with a
  margin for what layers allocate inside.
"""

from __future__ import annotations

import math
import weakref
from dataclasses import dataclass
from typing import Any

import torch

__all__ = ["Probe", "probe"]

# Extra share on the CPU estimate for temporaries inside layers (convolution
# workspaces, unfolded windows) that no hook can see.
_CPU_MARGIN = 1.5

_LOCAL_LAYERS = (
    torch.nn.Conv1d, torch.nn.Conv2d, torch.nn.Conv3d,
    torch.nn.ConvTranspose2d, torch.nn.MaxPool2d, torch.nn.AvgPool2d,
)
_GLOBAL_LAYERS = (torch.nn.AdaptiveAvgPool2d, torch.nn.AdaptiveMaxPool2d)


@dataclass(frozen=True)
class Probe:
    """Result of a trial run: receptive radius (None when non-local) and bytes per pixel."""

    radius: int | None
    bytes_per_pixel: float


def _pair(value: Any) -> tuple[int, int]:
    if isinstance(value, (tuple, list)):
        return int(value[-2] if len(value) > 1 else value[0]), int(value[-1])
    return int(value), int(value)


class _Live:
    """Bytes of distinct tensor storages alive among those seen so far."""

    def __init__(self) -> None:
        self.sizes: dict[int, int] = {}
        self.current = 0
        self.peak = 0

    def _drop(self, key: int) -> None:
        self.current -= self.sizes.pop(key, 0)

    def see(self, value: Any) -> None:
        if isinstance(value, torch.Tensor):
            storage = value.untyped_storage()
            key = storage.data_ptr()
            if key and key not in self.sizes:
                self.sizes[key] = storage.nbytes()
                self.current += storage.nbytes()
                self.peak = max(self.peak, self.current)
                weakref.finalize(value, self._drop, key)
        elif isinstance(value, (tuple, list)):
            for item in value:
                self.see(item)
        elif isinstance(value, dict):
            for item in value.values():
                self.see(item)


def probe(descriptor: Any, dtype: torch.dtype, device: torch.device, side: int) -> Probe:
    """Run ``descriptor`` once on a ``side`` x ``side`` image of noise in ``dtype``."""
    network = descriptor.model
    channels = int(getattr(descriptor, "input_channels", 3) or 3)
    generator = torch.Generator().manual_seed(0)
    image = torch.rand((1, channels, side, side), generator=generator).to(device, dtype)

    live = _Live()
    radius = 0.0
    local = True

    def hook(module: torch.nn.Module, inputs: tuple, output: Any) -> None:
        nonlocal radius, local
        live.see(inputs)
        live.see(output)
        if isinstance(module, _GLOBAL_LAYERS):
            local = False
        elif isinstance(module, _LOCAL_LAYERS) and inputs and isinstance(inputs[0], torch.Tensor):
            resolution = inputs[0].shape[-1]
            if resolution:
                (kh, kw) = _pair(module.kernel_size)
                (dh, dw) = _pair(getattr(module, "dilation", 1))
                reach = max(dh * (kh - 1), dw * (kw - 1)) / 2
                radius += reach * side / resolution

    handles = [m.register_forward_hook(hook) for m in network.modules()]
    cuda = device.type == "cuda"
    try:
        if cuda:
            torch.cuda.synchronize(device)
            torch.cuda.reset_peak_memory_stats(device)
            before = torch.cuda.memory_allocated(device)
        with torch.inference_mode():
            live.see(image)
            output = descriptor(image)
            live.see(output)
        if cuda:
            torch.cuda.synchronize(device)
            used = torch.cuda.max_memory_allocated(device) - before
        else:
            used = live.peak * _CPU_MARGIN
    finally:
        for handle in handles:
            handle.remove()
    del output, image
    return Probe(math.ceil(radius) if local else None, max(used, 1) / (side * side))
