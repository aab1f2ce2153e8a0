"""Choosing the floating-point precision a network runs in.

``"auto"`` takes float16 on CUDA when the descriptor ``supports_half``,
else bfloat16 when it ``supports_bfloat16`` and the device can, else
float32; on the CPU always float32.  ``"fp32"``, ``"fp16"`` and ``"bf16"``
force a precision and are refused (ValueError) when the descriptor says the
model does not support it, or, for bfloat16, when the CUDA device cannot.

A reduced precision runs on a copy of the network converted to it, so the
upscaler's own float32 network stays as it is (and serves the tiles whose
reduced-precision output is not finite).  The copy's weights are made in the
reduced type directly, never as a second float32 copy first; on CUDA they are
stored channels-last, the layout of the inputs, which half-precision
convolutions run on tensor cores.

Whether an output is finite is kept on the device (``Reduced.finite``), so
that checking costs no synchronisation per tile: the tiler reads the flags of
all its tiles at once.
"""

from __future__ import annotations

import copy
import itertools
from typing import Any

import torch

__all__ = ["PRECISIONS", "Reduced", "choose"]

PRECISIONS = {"fp32": torch.float32, "fp16": torch.float16, "bf16": torch.bfloat16}
_FLAG = {torch.float16: "supports_half", torch.bfloat16: "supports_bfloat16"}


def _device_has_bf16(device: torch.device) -> bool:
    """Native bfloat16 on ``device`` (Ampere and later); emulation does not count."""
    if device.type != "cuda":
        return True
    if torch.cuda.device_count() > 1:
        # is_bf16_supported asks the current device: make it the target.
        with torch.cuda.device(device):
            return bool(torch.cuda.is_bf16_supported(including_emulation=False))
    return bool(torch.cuda.is_bf16_supported(including_emulation=False))


def choose(precision: str, descriptor: Any, device: torch.device) -> torch.dtype:
    """The dtype for ``precision`` (see the module docstring)."""
    if precision == "auto":
        if device.type != "cuda":
            return torch.float32
        if getattr(descriptor, "supports_half", False):
            return torch.float16
        if getattr(descriptor, "supports_bfloat16", False) and _device_has_bf16(device):
            return torch.bfloat16
        return torch.float32
    if precision not in PRECISIONS:
        raise ValueError(f"precision must be 'auto', 'fp32', 'fp16' or 'bf16', got {precision!r}")
    dtype = PRECISIONS[precision]
    if dtype in _FLAG and not getattr(descriptor, _FLAG[dtype], False):
        name = _architecture_name(descriptor)
        raise ValueError(f"{name} does not support {precision}; use 'fp32' or 'auto'")
    if dtype is torch.bfloat16 and not _device_has_bf16(device):
        raise ValueError(f"device {device} does not support bf16; use 'fp32' or 'auto'")
    return dtype


def _architecture_name(descriptor: Any) -> str:
    architecture = getattr(descriptor, "architecture", None)
    name = getattr(architecture, "name", None) or type(getattr(descriptor, "model", descriptor)).__name__
    return f"the {name} model"


class Reduced:
    """A copy of a descriptor in a reduced precision that notes non-finite output.

    ``finite`` is a boolean tensor on the device, false when the network's own
    output of the last call (before the descriptor clamps it to [0, 1], which
    would turn infinities into ones) holds a NaN or an infinity; ``flagged``
    reads it (a synchronisation).
    """

    def __init__(self, descriptor: Any, dtype: torch.dtype) -> None:
        self.descriptor = _reduced_copy(descriptor, dtype)
        # The descriptor's own conversion refuses dtypes it does not support.
        self.descriptor.to(dtype)
        if _device_of(self.descriptor.model).type == "cuda":
            # Half-precision convolutions take NHWC on tensor cores: the copy's
            # weights follow the channels-last inputs (the float32 original is
            # left as it is).
            self.descriptor.model.to(memory_format=torch.channels_last)
        self.finite: torch.Tensor | None = None
        self.descriptor.model.register_forward_hook(self._check)

    @property
    def flagged(self) -> bool:
        return self.finite is not None and not bool(self.finite)

    def _check(self, _module: torch.nn.Module, _inputs: tuple, output: Any) -> None:
        tensors = output if isinstance(output, (tuple, list)) else (output,)
        for tensor in tensors:
            if isinstance(tensor, torch.Tensor) and tensor.is_floating_point():
                finite = torch.isfinite(tensor).all()
                self.finite = finite if self.finite is None else self.finite & finite

    def __call__(self, tensor: torch.Tensor) -> torch.Tensor:
        self.finite = None
        return self.descriptor(tensor)


def _device_of(network: torch.nn.Module) -> torch.device:
    for tensor in itertools.chain(network.parameters(), network.buffers()):
        return tensor.device
    return torch.device("cpu")


def _reduced_copy(descriptor: Any, dtype: torch.dtype) -> Any:
    """``copy.deepcopy(descriptor)`` with its floating-point weights made in ``dtype``."""
    memo: dict[int, Any] = {}
    network = descriptor.model
    for tensor in itertools.chain(network.parameters(), network.buffers()):
        if tensor.is_floating_point() and id(tensor) not in memo:
            reduced = tensor.detach().to(dtype, copy=True)
            if isinstance(tensor, torch.nn.Parameter):
                reduced = torch.nn.Parameter(reduced, requires_grad=tensor.requires_grad)
            memo[id(tensor)] = reduced
    return copy.deepcopy(descriptor, memo)
