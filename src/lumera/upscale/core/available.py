"""The back ends' names, and whether ONNX Runtime can run here.

Nothing here imports PyTorch or ONNX Runtime until asked, so that a run
with nothing to do can check its options and stop without either.
"""

from __future__ import annotations

__all__ = ["BACKENDS", "onnx_problem"]

#: "torch" (PyTorch), "onnx" (ONNX Runtime), "auto" (the faster, measured).
BACKENDS = ("torch", "onnx", "auto")


def onnx_problem() -> str | None:
    """Why ONNX Runtime cannot be used here, or None (imports onnx and onnxruntime)."""
    try:
        import onnx  # noqa: F401
        import onnxruntime  # type: ignore[import-untyped]  # noqa: F401
    except ImportError as exc:
        return (f"the ONNX Runtime back end needs onnx and onnxruntime ({exc.name} is missing; "
                "pip install 'lumera[onnx]', or 'lumera[cuda]' on NVIDIA GPUs)")
    return None
