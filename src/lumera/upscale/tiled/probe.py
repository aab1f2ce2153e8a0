"""What one trial run of a network tells about tiling it.

:func:`probe` runs the descriptor once on a small noise image with hooks on
every module; :func:`estimate` finds the same on the CPU without running any
arithmetic, by running a copy of the network on PyTorch's ``meta`` device
(tensors with shapes and no data).  Both report:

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
  margin for what layers allocate inside.  The same hooks see the same
  tensors on the ``meta`` device, so :func:`estimate` gives the CPU figure of
  :func:`probe` at the cost of the Python calls alone (a few milliseconds
  against a real run of the network at 128 px).

A network that cannot run on the ``meta`` device (one that reads its data, as
in ``if x.max() > 1``, or writes into its real weights) makes :func:`estimate`
return None; the caller then runs :func:`probe`.  The copy shares nothing that
the network's own run could change: its weights and buffers are ``meta``
tensors made for it, and it is dropped afterwards.
"""

from __future__ import annotations

import copy
import math
import weakref
from dataclasses import dataclass
from typing import Any

import torch

__all__ = ["Probe", "estimate", "probe"]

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
            # A meta tensor has no address; views of it are counted apart,
            # which can only overstate the peak.
            key = id(value) if value.is_meta else storage.data_ptr()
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
    channels = int(getattr(descriptor, "input_channels", 3) or 3)
    generator = torch.Generator().manual_seed(0)
    image = torch.rand((1, channels, side, side), generator=generator).to(device, dtype)
    return _traced(descriptor, descriptor.model, image, device.type == "cuda")


def estimate(descriptor: Any, dtype: torch.dtype, side: int) -> Probe | None:
    """What :func:`probe` finds on the CPU, from a run on the ``meta`` device; None
    when the network cannot run there."""
    channels = int(getattr(descriptor, "input_channels", 3) or 3)
    try:
        network = _meta_copy(descriptor.model, dtype)
        image = torch.empty((1, channels, side, side), device="meta", dtype=dtype)
        return _traced(network, network, image, False)
    except Exception:  # noqa: BLE001 - any failure means: run the real probe
        return None


def _meta_copy(network: torch.nn.Module, dtype: torch.dtype) -> torch.nn.Module:
    """A copy of ``network`` whose weights and buffers are new ``meta`` tensors."""
    memo: dict[int, Any] = {}
    for tensor in [*network.parameters(), *network.buffers()]:
        kind = dtype if tensor.is_floating_point() else tensor.dtype
        meta = torch.empty_like(tensor, device="meta", dtype=kind)
        if isinstance(tensor, torch.nn.Parameter):
            meta = torch.nn.Parameter(meta, requires_grad=False)
        memo[id(tensor)] = meta
    return copy.deepcopy(network, memo)


def _traced(call: Any, network: torch.nn.Module, image: torch.Tensor, cuda: bool) -> Probe:
    """Run ``call(image)`` with hooks on every module of ``network``."""
    device = image.device
    side = int(image.shape[-1])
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
    try:
        if cuda:
            torch.cuda.synchronize(device)
            torch.cuda.reset_peak_memory_stats(device)
            before = torch.cuda.memory_allocated(device)
        with torch.inference_mode():
            live.see(image)
            output = call(image)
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
