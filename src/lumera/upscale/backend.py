"""Which back end runs the network: PyTorch, ONNX Runtime, or the faster one.

:func:`with_backend` turns a loaded ``TorchUpscaler`` into what the tiler
drives for a backend name:

* ``"torch"``: the PyTorch upscaler itself;
* ``"onnx"``: an :class:`~lumera.upscale.core.onnx.OnnxUpscaler` (the network
  exported once and run by ONNX Runtime; a network that does not export runs
  on PyTorch with a note).  Without ``onnxruntime`` installed it is refused
  with a message naming the extra that brings it;
* ``"auto"``: an :class:`AutoUpscaler`, which runs whichever of the two is
  faster for this model, device, precision and input size, measured on the
  job's own tiles: the first tile of each size class runs on both back ends
  (once each, which keeps the first run's extra cost to one run on the
  losing back end per size class) and its result is the winner's (the tiler's timing of tile sizes asks before its clock
  starts, through ``settle``).  ONNX Runtime must be at least 5 % faster to be chosen.  The
  answers are kept in ``$XDG_CACHE_HOME/lumera/backend-choice.json``, keyed
  by the checkpoint's SHA-256, the device, the precision, the size class, the
  thread count and the versions of PyTorch and ONNX Runtime, so later runs
  measure nothing; an unreadable file is ignored.  Without ``onnxruntime``
  ``"auto"`` is PyTorch.

Both back ends follow the same tiling, precision, out-of-memory and
non-finite rules; their 8-bit results agree within one code value.
"""

from __future__ import annotations

import math
import os
import time
from collections.abc import Callable
from typing import Any

import torch

from lumera.utils import cachefile
from .core.available import BACKENDS, onnx_problem
from .core.onnx import OnnxUpscaler

__all__ = ["BACKENDS", "AutoUpscaler", "choice_path", "onnx_problem", "with_backend"]

# ONNX Runtime is chosen when its time is at most this share of PyTorch's.
MARGIN = 0.95
_LIMIT = 512  # entries kept; the oldest go first


def with_backend(upscaler: Any, checkpoint: bytes | str, backend: str) -> Any:
    """What runs ``upscaler``'s network for ``backend`` (see the module docstring).

    ``checkpoint`` is the checkpoint's bytes or their SHA-256.  Raises
    ``ValueError`` for an unknown backend and ``RuntimeError`` when
    ``"onnx"`` is asked for and ONNX Runtime is not installed.
    """
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(BACKENDS)}, got {backend!r}")
    if backend == "torch":
        return upscaler
    problem = onnx_problem()
    if problem is not None:
        if backend == "onnx":
            raise RuntimeError(problem)
        return upscaler
    return OnnxUpscaler(upscaler, checkpoint) if backend == "onnx" else \
        AutoUpscaler(upscaler, checkpoint)


def choice_path() -> str:
    """Where the measured choices are kept."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "lumera", "backend-choice.json")


class AutoUpscaler(OnnxUpscaler):
    """An ``OnnxUpscaler`` whose per-tile call is the faster back end's (measured)."""

    def __init__(self, upscaler: Any, checkpoint: bytes | str) -> None:
        super().__init__(upscaler, checkpoint)
        self._faster: dict[torch.dtype, _Faster] = {}

    def runner(self, dtype: torch.dtype, default: Callable[[], Any]) -> Any:
        found = self.onnx_runner(dtype)
        if found is None:
            return default()
        chosen = self._faster.get(dtype)
        if chosen is None:
            import onnxruntime  # type: ignore[import-untyped]

            device = torch.device(self.device)
            threads = torch.get_num_threads() if device.type == "cpu" else 0
            key = "\0".join((self.checkpoint_sha256, str(device), str(dtype), f"threads {threads}",
                             f"torch {torch.__version__}", f"onnxruntime {onnxruntime.__version__}"))
            chosen = self._faster[dtype] = _Faster(found, default, key, device)
        return chosen

    def choices(self) -> dict[str, str]:
        """The back end chosen per size class so far (``"256"``: ``"onnx"``, ...)."""
        return {size: name for faster in self._faster.values()
                for size, name in faster.chosen.items()}


class _Faster:
    """Runs each tile on the back end measured faster for its size class."""

    def __init__(self, onnx: Any, torch_runner: Callable[[], Any], key: str,
                 device: torch.device) -> None:
        self.onnx = onnx
        self._torch_runner = torch_runner
        self._torch: Any = None
        self.key = key
        self.device = device
        self.chosen: dict[str, str] = {}
        self._last: Any = None

    @property
    def finite(self) -> Any:
        return getattr(self._last, "finite", None)

    @property
    def flagged(self) -> bool:
        return bool(getattr(self._last, "flagged", False))

    def _pytorch(self) -> Any:
        if self._torch is None:
            self._torch = self._torch_runner()
        return self._torch

    def settle(self, tensor: torch.Tensor) -> None:
        """Choose for ``tensor``'s size class now, if not chosen yet (a timer's input)."""
        self._choose(tensor)

    def _choose(self, tensor: torch.Tensor) -> tuple[str, torch.Tensor | None]:
        """The back end for ``tensor``'s size class, and the output if measuring made one."""
        size = _size_class(int(tensor.shape[-2]), int(tensor.shape[-1]))
        name = self.chosen.get(size) or _recall(f"{self.key}\0{size}")
        output = None
        if name is None:
            name, output = self._measure(tensor)
            _remember(f"{self.key}\0{size}", name)
        self.chosen[size] = name
        return name, output

    def __call__(self, tensor: torch.Tensor) -> torch.Tensor:
        name, output = self._choose(tensor)
        if output is not None:
            return output
        self._last = self.onnx if name == "onnx" else self._pytorch()
        return self._last(tensor)

    def _measure(self, tensor: torch.Tensor) -> tuple[str, torch.Tensor]:
        runners = {"onnx": self.onnx, "torch": self._pytorch()}
        best = {"onnx": math.inf, "torch": math.inf}
        outputs: dict[str, torch.Tensor] = {}
        for name in ("onnx", "torch"):
            self._sync()
            start = time.perf_counter()
            outputs[name] = runners[name](tensor)
            self._sync()
            best[name] = min(best[name], time.perf_counter() - start)
        name = "onnx" if best["onnx"] <= MARGIN * best["torch"] else "torch"
        self._last = runners[name]
        # The loser's flag, if any, belongs to an output that is dropped.
        return name, outputs[name]

    def _sync(self) -> None:
        if self.device.type == "cuda":
            torch.cuda.synchronize(self.device)


def _size_class(height: int, width: int) -> str:
    """The power of two nearest the tile's mean side (tiles of one class time alike)."""
    return str(2 ** round(math.log2(max(1.0, math.sqrt(height * width)))))


def _load() -> dict[str, str]:
    data = cachefile.read_json(choice_path())
    if not isinstance(data, dict):
        return {}
    return {k: v for k, v in data.items() if isinstance(k, str) and v in ("onnx", "torch")}


def _recall(key: str) -> str | None:
    return _load().get(key)


def _remember(key: str, name: str) -> None:
    data = _load()
    cachefile.put_newest(data, key, name, _LIMIT)
    cachefile.write_json(choice_path(), data)  # when it cannot be kept, the next run measures again
