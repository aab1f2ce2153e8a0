"""Running a spandrel network with ONNX Runtime, beside the PyTorch upscaler.

:class:`OnnxUpscaler` wraps a ``TorchUpscaler`` and offers the same
attributes (``model``, ``device``, ``device_id``, ``scale``,
``size_requirements``, ``tiling``, ``architecture``, ``purpose``) and
conversions (``pre_process``, ``post_process``), so that the tiler drives it
as it drives the PyTorch one; what differs is the per-tile network call,
which :meth:`OnnxUpscaler.runner` gives for a precision.  The network is
exported once per checkpoint and precision (see :mod:`.onnx_export`); one
session serves every tile size.

A runner is called like a spandrel descriptor: a ``(1, C, H, W)`` tensor in
[0, 1] on the upscaler's device, padded on the right and bottom to the size
requirements as the descriptor pads, and an output clamped to [0, 1] and
cropped back to ``H * scale`` x ``W * scale``.  Inputs and outputs are bound
to the tensors' own memory through IO binding (device pointers on CUDA, host
pointers on the CPU), so nothing makes a round trip through the host; on
CUDA the session runs on PyTorch's current stream, so that the tile's tensors
are ready when it reads them and its output when PyTorch reads it.

Providers: on the CPU ONNX Runtime's CPU provider, with as many threads as
PyTorch uses; on CUDA the TensorRT and CUDA providers that the installed
``onnxruntime-gpu`` offers, in that order, on the upscaler's device.

The rules are the PyTorch path's: float32 outputs are clamped like the
descriptor's (a NaN stays NaN, for the caller to refuse); a float16 runner
keeps a flag on the device saying whether its raw output was finite
(``finite``, read by ``flagged``), so that the tiler can run such tiles again
in float32; ONNX Runtime's out-of-memory errors become ``MemoryError``, which
the tiler answers by splitting the tile.  bfloat16, and any network that does
not export or whose export does not match it, run on PyTorch: ``runner``
then gives the caller's own PyTorch runner, and ``note`` says why, once.
"""

from __future__ import annotations

import hashlib
import math
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import torch

from .onnx_export import ExportRefused, exported

__all__ = ["OnnxRunner", "OnnxUpscaler", "providers_for"]

_ELEMENT = {torch.float32: np.float32, torch.float16: np.float16}
_OOM_MESSAGES = ("Failed to allocate memory", "out of memory", "CUDNN_STATUS_ALLOC_FAILED",
                 "cudaErrorMemoryAllocation")


def providers_for(device: torch.device, dtype: torch.dtype) -> list[Any]:
    """The execution providers (with options) for ``device``, best first."""
    import onnxruntime as ort  # type: ignore[import-untyped]

    if device.type != "cuda":
        return ["CPUExecutionProvider"]
    available = ort.get_available_providers()
    index = device.index if device.index is not None else torch.cuda.current_device()
    providers: list[Any] = []
    if "TensorrtExecutionProvider" in available:
        providers.append(("TensorrtExecutionProvider",
                          {"device_id": index, "trt_fp16_enable": dtype is torch.float16}))
    if "CUDAExecutionProvider" in available:
        stream = torch.cuda.current_stream(device).cuda_stream
        providers.append(("CUDAExecutionProvider",
                          {"device_id": index, "user_compute_stream": str(stream)}))
    if not providers:
        raise ExportRefused("this onnxruntime has no CUDA provider (install onnxruntime-gpu, "
                            "the [cuda] extra)", lasting=False)
    return providers


def _session(data: bytes, device: torch.device, dtype: torch.dtype) -> Any:
    import onnxruntime as ort  # type: ignore[import-untyped]

    options = ort.SessionOptions()
    options.log_severity_level = 4  # fatal only: its errors come back as exceptions
    if device.type == "cpu":
        options.intra_op_num_threads = max(1, torch.get_num_threads())
        options.inter_op_num_threads = 1
    return ort.InferenceSession(data, options, providers=providers_for(device, dtype))


def _pad(tensor: torch.Tensor, rules: Any) -> tuple[bool, torch.Tensor]:
    """Pad on the right and bottom to ``rules``, as a spandrel descriptor does."""
    height, width = tensor.shape[-2:]
    pad_w, pad_h = rules.get_padding(width, height)
    if not (pad_w or pad_h):
        return False, tensor
    reflect_w, reflect_h = min(pad_w, width - 1), min(pad_h, height - 1)
    tensor = torch.nn.functional.pad(tensor, (0, reflect_w, 0, reflect_h), "reflect")
    rest_w, rest_h = pad_w - reflect_w, pad_h - reflect_h
    if rest_w or rest_h:
        tensor = torch.nn.functional.pad(tensor, (0, rest_w, 0, rest_h), "replicate")
    return True, tensor


def _out_of_memory(error: BaseException) -> bool:
    return isinstance(error, MemoryError) or any(m in str(error) for m in _OOM_MESSAGES)


class OnnxRunner:
    """One ONNX Runtime session, called like the descriptor it was exported from."""

    def __init__(self, session: Any, *, dtype: torch.dtype, device: torch.device, scale: int,
                 size_requirements: Any, output_channels: int) -> None:
        self.session = session
        self.dtype = dtype
        self.device = device
        self.scale = int(scale)
        self.size_requirements = size_requirements
        self.output_channels = int(output_channels)
        self.input_name = session.get_inputs()[0].name
        self.output_name = session.get_outputs()[0].name
        self.finite: torch.Tensor | None = None
        self.kind = "cuda" if device.type == "cuda" else "cpu"
        self.index = 0
        self.stream: int | None = None
        if self.kind == "cuda":
            self.index = device.index if device.index is not None else torch.cuda.current_device()
            # The stream the session was given (see providers_for).
            self.stream = torch.cuda.current_stream(self.index).cuda_stream

    @property
    def flagged(self) -> bool:
        """Whether the last call's raw output held a NaN or an infinity (float16 only)."""
        return self.finite is not None and not bool(self.finite)

    def forward(self, tensor: torch.Tensor) -> torch.Tensor:
        """The session's raw output for a tensor that meets the size requirements."""
        tensor = tensor.to(device=self.device, dtype=self.dtype).contiguous()
        _, _, height, width = tensor.shape
        output = torch.empty((1, self.output_channels, height * self.scale, width * self.scale),
                             dtype=self.dtype, device=self.device)
        element = _ELEMENT[self.dtype]
        binding = self.session.io_binding()
        binding.bind_input(self.input_name, self.kind, self.index, element, tuple(tensor.shape),
                           tensor.data_ptr())
        binding.bind_output(self.output_name, self.kind, self.index, element,
                            tuple(output.shape), output.data_ptr())
        # On another stream than the session's, PyTorch's work on the input
        # is waited for first and the session's output after.
        elsewhere = self.kind == "cuda" and \
            torch.cuda.current_stream(self.index).cuda_stream != self.stream
        if elsewhere:
            torch.cuda.current_stream(self.index).synchronize()
        try:
            self.session.run_with_iobinding(binding)
        except Exception as error:
            if _out_of_memory(error):
                raise MemoryError(f"ONNX Runtime ran out of memory on {self.device}: "
                                  f"{str(error).strip().splitlines()[0]}") from error
            raise
        if elsewhere:
            binding.synchronize_outputs()
        return output

    def __call__(self, tensor: torch.Tensor) -> torch.Tensor:
        if tensor.ndim != 4:
            raise ValueError(f"Expected image tensor to have 4 dimensions, but got {tensor.shape}")
        height, width = tensor.shape[-2:]
        self.finite = None
        with torch.inference_mode():
            padded, tensor = _pad(tensor, self.size_requirements)
            output = self.forward(tensor)
            if self.dtype is not torch.float32:
                self.finite = torch.isfinite(output).all()
            output.clamp_(0, 1)
        if padded:
            output = output[..., : height * self.scale, : width * self.scale]
        return output


class OnnxUpscaler:
    """A ``TorchUpscaler``'s network, run by ONNX Runtime where it exports.

    ``upscaler`` is the loaded ``TorchUpscaler`` (its descriptor is what is
    exported, and what runs when export is not possible); ``checkpoint`` is
    the checkpoint's bytes or their SHA-256 in hex, which keys the cache.
    """

    def __init__(self, upscaler: Any, checkpoint: bytes | str) -> None:
        self.torch_upscaler = upscaler
        self.checkpoint_sha256 = (hashlib.sha256(checkpoint).hexdigest()
                                  if isinstance(checkpoint, bytes) else str(checkpoint))
        self.model: Any = upscaler.model
        self.device: Any = upscaler.device
        self.device_id: int = upscaler.device_id
        self.scale: int = upscaler.scale
        self.size_requirements: Any = upscaler.size_requirements
        self.tiling: Any = upscaler.tiling
        self.architecture: Any = upscaler.architecture
        self.purpose: str = upscaler.purpose
        self.note: str | None = None
        self._runners: dict[torch.dtype, OnnxRunner | None] = {}

    def pre_process(self, image: Any) -> torch.Tensor:
        """The network's input tensor for a BGR CuPy image (the PyTorch upscaler's)."""
        return self.torch_upscaler.pre_process(image)

    def post_process(self, output: torch.Tensor) -> Any:
        """A BGR CuPy image from an output tensor (the PyTorch upscaler's)."""
        return self.torch_upscaler.post_process(output)

    def onnx_runner(self, dtype: torch.dtype) -> OnnxRunner | None:
        """The ONNX Runtime runner at ``dtype``, or None when it runs on PyTorch (see ``note``)."""
        if dtype not in self._runners:
            try:
                self._runners[dtype] = self._build(dtype)
            except ExportRefused as refused:
                self._runners[dtype] = None
                self._fall_back(str(refused))
        return self._runners[dtype]

    def runner(self, dtype: torch.dtype, default: Callable[[], Any]) -> Any:
        """The per-tile call at ``dtype``: ONNX Runtime's, else ``default()`` (PyTorch's)."""
        found = self.onnx_runner(dtype)
        return found if found is not None else default()

    def get(self, image: Any) -> Any:
        """Upscale one CuPy image whole in float32, or each image of a list."""
        if isinstance(image, list):
            return [self.get(item) for item in image]
        tensor = self.pre_process(image)
        found = self.onnx_runner(torch.float32)
        output = found(tensor) if found is not None else self.model(tensor)
        return self.post_process(output)

    def _build(self, dtype: torch.dtype) -> OnnxRunner:
        device = torch.device(self.device)

        def verify(data: bytes, inputs: list[torch.Tensor], expected: list[torch.Tensor]) -> float:
            runner = self._make(_session(data, device, dtype), dtype, device)
            worst = 0.0
            for tensor, want in zip(inputs, expected):
                got = runner.forward(tensor).float().cpu()
                finite, wanted = torch.isfinite(got), torch.isfinite(want)
                # Where both are non-finite they agree (a broken network is
                # refused later, whichever runs it).  In float16 a value one
                # side overflows is no test of the export: such tiles are run
                # again in float32.  In float32 it is a disagreement.
                disagree = finite != wanted
                if dtype is not torch.float32:
                    disagree = torch.zeros_like(disagree)
                both = finite & wanted
                difference = (got.clamp(0, 1) - want.clamp(0, 1)).abs().masked_fill(~both, 0.0)
                if bool(disagree.any()):
                    return math.inf
                worst = max(worst, float(difference.max()) if difference.numel() else 0.0)
            return worst

        model = exported(self.model, dtype, self.checkpoint_sha256, verify, where=device.type)
        return self._make(_session(model.data, device, dtype), dtype, device)

    def _make(self, session: Any, dtype: torch.dtype, device: torch.device) -> OnnxRunner:
        return OnnxRunner(session, dtype=dtype, device=device, scale=self.scale,
                          size_requirements=self.size_requirements,
                          output_channels=int(getattr(self.model, "output_channels", 3) or 3))

    def _fall_back(self, why: str) -> None:
        if self.note is not None:
            return
        name = getattr(self.architecture, "name", None) or "this model"
        self.note = f"{name} runs on PyTorch: {why}"
        warnings.warn(self.note, RuntimeWarning, stacklevel=4)
