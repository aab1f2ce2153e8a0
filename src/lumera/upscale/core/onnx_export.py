"""Exporting a spandrel network to ONNX once, and keeping the result.

:func:`exported` gives the bytes of an ONNX model for a descriptor at one
precision, exported by ``torch.onnx.export`` (the tracing exporter, opset
17, height and width dynamic) from the network that the descriptor calls,
the way the descriptor calls it (architectures with their own call function
export that function).  The export is checked before it is kept: the ONNX
model must give what the network gives, within a small tolerance, at two
sizes other than the one it was traced at, so that an architecture whose
trace froze a size or a random draw is caught here and runs on PyTorch.

The result is kept in ``$XDG_CACHE_HOME/lumera/onnx`` (default
``~/.cache/lumera``), keyed by the checkpoint's SHA-256, the precision and
the versions of PyTorch, spandrel and onnx.  Each entry is a record
(``<key>.json``: the model file's name, size and SHA-256, or why the
network does not export) and a model file named by its own hash, both
written atomically.  A model file is read only when it is a regular file
(never through a link) whose size and SHA-256 match its record, and it is
handed to ONNX Runtime as bytes, so what is checked is what runs; an entry
that fails any check is exported again.  A cache that cannot be written only
makes the next run export again.
"""

from __future__ import annotations

import contextlib
import copy
import hashlib
import io
import itertools
import json
import os
import stat
import sys
import warnings
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import torch

from lumera.utils import cachefile

__all__ = ["OPSET", "ExportRefused", "Exported", "cache_folder", "exported"]

OPSET = 17
_FORMAT = 1
_RECORD_LIMIT = 64 * 1024
# Largest difference between the network and its export, on outputs in [0, 1],
# for the export to be kept (one 8-bit code value is 1/255).
_TOLERANCE = {torch.float32: 1e-3, torch.float16: 1e-2}
_TRACE_SIDE = 48


class ExportRefused(Exception):
    """The network does not export to ONNX; the message says why, in one line.

    ``lasting`` is False when the cause may pass (ONNX Runtime failing to run
    the export, out of memory for one): such an answer is not kept.
    """

    def __init__(self, message: str, *, lasting: bool = True) -> None:
        super().__init__(message)
        self.lasting = lasting


@dataclass(frozen=True)
class Exported:
    """An exported model: its ONNX bytes, and whether they came from the cache."""

    data: bytes
    cached: bool


def cache_folder() -> str:
    """Where exported models are kept."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "lumera", "onnx")


def cache_key(checkpoint_sha256: str, dtype: torch.dtype, where: str) -> str:
    """The name of a model's cache entry at ``dtype`` for devices of kind ``where``."""
    import onnx
    import spandrel

    parts = (f"format {_FORMAT}", checkpoint_sha256, str(dtype), where, f"opset {OPSET}",
             f"torch {torch.__version__}", f"spandrel {spandrel.__version__}",
             f"onnx {onnx.__version__}")
    return hashlib.sha256("\0".join(parts).encode()).hexdigest()[:40]


def exported(descriptor: Any, dtype: torch.dtype, checkpoint_sha256: str,
             verify: Any, where: str = "cpu") -> Exported:
    """The ONNX model of ``descriptor`` at ``dtype``, from the cache or exported now.

    ``verify(data, inputs, expected)`` runs the ONNX bytes on each input and
    returns the largest absolute difference from the network's raw outputs
    ``expected`` (float32), both clamped to [0, 1] as the descriptor clamps (the
    caller's own ONNX Runtime session, so the check uses the providers that
    will run the model); ``where`` is the kind of device that runs it
    ("cpu", "cuda"), since which operators run depends on it.  Raises :class:`ExportRefused` when the network does
    not export or its export does not match; that answer is kept too.
    """
    if dtype not in _TOLERANCE:
        raise ExportRefused(f"ONNX Runtime does not run {_dtype_name(dtype)} networks")
    folder = cache_folder()
    key = cache_key(checkpoint_sha256, dtype, where)
    record = _read_record(folder, key)
    if record is not None:
        if isinstance(record.get("refused"), str):
            raise ExportRefused(record["refused"])
        data = _read_model(folder, record)
        if data is not None:
            return Exported(data, cached=True)
    try:
        data = _export(descriptor, dtype, verify)
    except ExportRefused as refused:
        if refused.lasting:
            _write_record(folder, key, {"refused": str(refused)})
        raise
    digest = hashlib.sha256(data).hexdigest()
    name = f"{key}.{digest[:16]}.onnx"
    if _write_atomically(folder, name, data):
        _write_record(folder, key, {"file": name, "size": len(data), "sha256": digest})
    return Exported(data, cached=False)


# --------------------------------------------------------------------- export


class _Call(torch.nn.Module):
    """The network called the way its descriptor calls it (no padding, no clamp)."""

    def __init__(self, network: torch.nn.Module, call: Any) -> None:
        super().__init__()
        self.network = network
        self.call = call

    def forward(self, image: torch.Tensor) -> torch.Tensor:
        return self.call(self.network, image)


def _call_of(descriptor: Any) -> Any:
    call = getattr(descriptor, "_call_fn", None)
    return call if callable(call) else (lambda network, image: network(image))


def _cpu_copy(network: torch.nn.Module, dtype: torch.dtype) -> torch.nn.Module:
    """A copy of ``network`` on the CPU in ``dtype``, its weights made there directly."""
    memo: dict[int, Any] = {}
    for tensor in itertools.chain(network.parameters(), network.buffers()):
        if id(tensor) in memo:
            continue
        target = dtype if tensor.is_floating_point() else tensor.dtype
        moved = tensor.detach().to("cpu", target, copy=True)
        if isinstance(tensor, torch.nn.Parameter):
            moved = torch.nn.Parameter(moved, requires_grad=False)
        memo[id(tensor)] = moved
    return copy.deepcopy(network, memo).eval()


def _sizes(descriptor: Any) -> list[tuple[int, int]]:
    """(height, width) to trace at, then two others to check at; all meet the requirements."""
    rules = descriptor.size_requirements

    def meet(height: int, width: int) -> tuple[int, int]:
        pad_w, pad_h = rules.get_padding(width, height)
        return height + pad_h, width + pad_w

    step = max(1, int(rules.multiple_of))
    trace = meet(_TRACE_SIDE, _TRACE_SIDE + step)
    return [trace, meet(trace[0] + step, trace[1] + 2 * step),
            meet(trace[0] + 3 * step, max(1, trace[1] - step))]


def _export(descriptor: Any, dtype: torch.dtype, verify: Any) -> bytes:
    channels = int(getattr(descriptor, "input_channels", 3) or 3)
    module = _Call(_cpu_copy(descriptor.model, dtype), _call_of(descriptor))
    sizes = _sizes(descriptor)
    generator = torch.Generator().manual_seed(0)
    inputs = [torch.rand((1, channels, h, w), generator=generator).to(dtype) for h, w in sizes]
    buffer = io.BytesIO()
    try:
        with warnings.catch_warnings(), torch.inference_mode(False), torch.no_grad(), \
                _quiet_stdout():
            warnings.simplefilter("ignore")
            torch.onnx.export(module, (inputs[0],), buffer,  # type: ignore[arg-type]
                              dynamo=False, opset_version=OPSET,
                              verbose=False, input_names=["image"], output_names=["output"],
                              dynamic_axes={"image": {2: "height", 3: "width"},
                                            "output": {2: "out_height", 3: "out_width"}})
            expected = [_reference(module, tensor) for tensor in inputs[1:]]
    except Exception as exc:  # noqa: BLE001 - any failure of the exporter means "does not export"
        raise ExportRefused(f"it does not export to ONNX ({_one_line(exc)})") from None
    data = buffer.getvalue()
    if not data:
        raise ExportRefused("it does not export to ONNX (the exporter wrote nothing)")
    try:
        worst = verify(data, inputs[1:], expected)
    except Exception as exc:  # noqa: BLE001 - a model ONNX Runtime cannot run is not kept
        raise ExportRefused(f"ONNX Runtime cannot run its export ({_one_line(exc)})",
                            lasting=not isinstance(exc, MemoryError)) from None
    if not worst <= _TOLERANCE[dtype]:  # NaN included
        raise ExportRefused(f"its ONNX export differs from the network by {worst:.3g} "
                            "(the trace froze a size or a random draw)")
    return data


@contextlib.contextmanager
def _quiet_stdout() -> Iterator[None]:
    """Standard output (the file descriptor) sent nowhere while the exporter runs.

    The exporter's C++ side prints the whole traced graph to standard output
    when it fails; the failure itself is reported in one line instead.
    """
    try:
        sys.stdout.flush()
        saved = os.dup(1)
    except (OSError, ValueError, AttributeError):
        yield
        return
    try:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def _reference(module: torch.nn.Module, tensor: torch.Tensor) -> torch.Tensor:
    output = module(tensor)
    if not isinstance(output, torch.Tensor):
        raise TypeError(f"the network returned {type(output).__name__}, not a tensor")
    return output.float()


def _dtype_name(dtype: torch.dtype) -> str:
    return {torch.bfloat16: "bfloat16", torch.float16: "float16"}.get(dtype, str(dtype))


def _one_line(exc: BaseException) -> str:
    text = str(exc).strip()
    line = text.splitlines()[0].strip() if text else ""
    line = line.split(". ")[0].rstrip(".")
    line = line if len(line) <= 160 else line[:157] + "..."
    return f"{type(exc).__name__}: {line}" if line else type(exc).__name__


# ---------------------------------------------------------------------- cache


def _open_regular(path: str, limit: int | None = None) -> bytes | None:
    """The bytes of ``path`` if it is a regular file (not a link) within ``limit``."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as stream:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or (limit is not None and info.st_size > limit):
            return None
        try:
            return stream.read()
        except OSError:
            return None


def _read_record(folder: str, key: str) -> dict[str, Any] | None:
    raw = _open_regular(os.path.join(folder, f"{key}.json"), _RECORD_LIMIT)
    if raw is None:
        return None
    try:
        record = json.loads(raw)
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


def _read_model(folder: str, record: dict[str, Any]) -> bytes | None:
    name, size, digest = record.get("file"), record.get("size"), record.get("sha256")
    if not (isinstance(name, str) and type(size) is int and isinstance(digest, str)):
        return None
    if os.path.basename(name) != name or not name.endswith(".onnx"):
        return None
    data = _open_regular(os.path.join(folder, name), size)
    if data is None or len(data) != size or hashlib.sha256(data).hexdigest() != digest:
        return None
    return data


def _write_record(folder: str, key: str, record: dict[str, Any]) -> None:
    _write_atomically(folder, f"{key}.json", json.dumps(record).encode())


def _write_atomically(folder: str, name: str, data: bytes) -> bool:
    """Write ``folder/name`` whole, on the disk, or not at all (a folder of the user's own)."""
    return cachefile.write_bytes(os.path.join(folder, name), data, folder_mode=0o700, sync=True)
