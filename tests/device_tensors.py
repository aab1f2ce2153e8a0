"""Tensors that stand for CUDA tensors, for tests of the zero-copy paths.

Without a GPU every PyTorch tensor is a CPU tensor, and the CuPy stand-in,
like CuPy, refuses CPU producers in ``cupy.from_dlpack``.  ``on_device``
wraps a CPU tensor so that DLPack consumers see what a CUDA tensor shows
them: ``__dlpack_device__`` reports a CUDA device, and ``__dlpack__`` takes
the consumer's stream (recorded in ``streams``) with PyTorch's rules: the
per-thread default stream (2) raises ``BufferError``, 0 is refused on CUDA,
and a tensor of another device than the current one (the CUDA runtime's
current device, which PyTorch and CuPy share: the stand-in's here) raises
``BufferError``.  The memory stays host memory, which the stand-in reads as
device memory.  PyTorch operations on such a tensor give such tensors again.
"""

import cupy
import torch

_DLPACK_CUDA = 2

#: The stream each consumer asked for, in order (CuPy passes its current one).
streams: list = []


class DeviceTensor(torch.Tensor):
    index = 0

    def __dlpack_device__(self):
        return (_DLPACK_CUDA, self.index)

    def __dlpack__(self, *, stream=-1, max_version=None, dl_device=None, copy=None):
        streams.append(stream)
        current = cupy.cuda.runtime.getDevice()
        if self.index != current:
            raise BufferError("Can't export tensors on a different CUDA device index. "
                              f"Expected: {self.index}. Current device: {current}.")
        if stream is not None and type(stream) is not int:
            raise TypeError("stream must be ``int`` or ``none``")
        if stream == 2:
            raise BufferError("per-thread default stream is not supported.")
        if stream == 0:
            raise AssertionError("unsupported stream on CUDA: 0.")
        plain = self.as_subclass(torch.Tensor)
        return plain.__dlpack__(max_version=max_version, copy=copy)


_kinds = {0: DeviceTensor}


def on_device(tensor: torch.Tensor, index: int = 0) -> DeviceTensor:
    """``tensor`` (no copy) as a tensor that says it lives on CUDA device ``index``."""
    kind = _kinds.get(index)
    if kind is None:
        kind = _kinds[index] = type(f"DeviceTensor{index}", (DeviceTensor,), {"index": index})
    return tensor.as_subclass(kind)
