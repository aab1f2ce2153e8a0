"""Zero-copy exchange of images between CuPy and PyTorch through DLPack.

A CuPy image is height x width x channels (channels last) or height x width.
The tensor side is a batch of one image with channels first,
(1, channels, height, width), the layout that image networks take and give.

Neither direction copies pixels when it can avoid it: ``to_tensor`` gives a
tensor that views the array's memory with permuted strides (a channels-last
memory layout of an NCHW-shaped tensor), and ``to_cupy`` gives an array that
views the tensor's memory.  Inside ``with channels_last():`` (per thread) the
batch dimension is added before the channels are moved, so a dense image
gives the strides ``(H*W*C, 1, W*C, C)`` that PyTorch recognises as
channels-last all the way through a network, where the convolutions run 1.5
to 2 times faster on the CPU.  Outside it the batch dimension comes last,
with a batch stride of ``C``: PyTorch then runs the network channels-first,
which every network accepts; some do not accept channels-last features (they
``view`` them as flat rows, as GFPGAN's does), so only a caller that can run
a window again (the tiler) asks for it.  Writing through one is visible in the other.
The only copies made are the ones the data requires:

* an array with a negative stride (for example a flipped channel view such
  as ``image[..., ::-1]``) is made contiguous first, because PyTorch cannot
  import negative strides;
* ``to_tensor`` moves the tensor when ``device`` names another device;
* bfloat16 tensors are widened to float32, which CuPy has no type for;
* a tensor in host memory (an upscaler on the CPU) is copied to the device
  by ``to_cupy``, since CuPy imports only device memory (``cupy.from_dlpack``
  refuses every producer whose DLPack device is the CPU).

On CUDA the exchange runs on the streams each side is using: the consumer's
stream first waits for the producer's, the capsule is made while CuPy's
current stream is the one PyTorch will use (so CuPy's per-thread default
stream, ``CUPY_CUDA_PER_THREAD_DEFAULT_STREAM=1``, is no obstacle), and a
tensor handed to CuPy is recorded on CuPy's stream, so that PyTorch's caching
allocator does not reuse its memory while CuPy's work on it may still run.
"""

import threading
from collections.abc import Iterator
from contextlib import contextmanager, nullcontext
from typing import Any

import cupy as cp
import torch

__all__ = ["channels_last", "to_cupy", "to_tensor"]

_DLPACK_CPU = 1
_DLPACK_CUDA = 2
_layout = threading.local()


@contextmanager
def channels_last(enabled: bool = True) -> Iterator[None]:
    """While the block runs (on this thread), ``to_tensor`` gives channels-last
    tensors that PyTorch keeps channels-last through the network (see above)."""
    before = getattr(_layout, "last", False)
    _layout.last = bool(enabled)
    try:
        yield
    finally:
        _layout.last = before


def _torch_stream_scope(image: Any) -> Any:
    """While importing a CUDA array into PyTorch: CuPy's stream set to PyTorch's.

    PyTorch's current stream waits for the work CuPy has queued on its own
    current stream before the array is read.
    """
    where = getattr(image, "__dlpack_device__", None)
    kind, index = where() if where is not None else (None, None)
    if kind != _DLPACK_CUDA:
        return nullcontext()
    consumer = torch.cuda.current_stream(torch.device("cuda", index))
    producer = cp.cuda.get_current_stream()
    torch_stream = cp.cuda.ExternalStream(consumer.cuda_stream, index)
    if producer.ptr != consumer.cuda_stream:
        ready = cp.cuda.Event(disable_timing=True)
        ready.record(producer)
        torch_stream.wait_event(ready)
    return torch_stream


def to_tensor(image, device=None):
    """Turn a CuPy image into a (1, C, H, W) tensor on ``device``.

    ``image`` is H x W x C or H x W (treated as one channel).  The tensor
    shares the image's memory when its strides allow it and ``device`` is
    None or the device the image lives on; otherwise the necessary copy is
    made.  ``device`` is a ``torch.device`` (or anything ``Tensor.to``
    accepts).
    """
    if image.ndim not in (2, 3):
        raise ValueError(
            f"to_tensor expects an image of height x width or height x width x channels, "
            f"got shape {tuple(image.shape)}"
        )
    if any(stride < 0 for stride in image.strides):
        image = cp.ascontiguousarray(image)
    with _torch_stream_scope(image):
        tensor = torch.from_dlpack(image)
    if tensor.ndim == 2:
        tensor = tensor.unsqueeze(-1)
    if getattr(_layout, "last", False):
        # Batch first, then channels: the batch stride becomes H*W*C (see above).
        tensor = tensor.unsqueeze(0).permute(0, 3, 1, 2)
    else:
        tensor = tensor.permute(2, 0, 1).unsqueeze(0)
    if device is not None:
        tensor = tensor.to(device)
    return tensor


def to_cupy(tensor):
    """Turn a (1, C, H, W) or (C, H, W) tensor into an H x W x C CuPy image.

    The result views the tensor's memory (no copy) when the tensor is in
    device memory; a tensor that requires gradients is detached first.  A
    tensor in host memory is copied to CuPy's current device.
    """
    if tensor.ndim == 4:
        if tensor.shape[0] != 1:
            raise ValueError(
                f"to_cupy expects a batch of one image, got shape {tuple(tensor.shape)}"
            )
        tensor = tensor[0]
    elif tensor.ndim != 3:
        raise ValueError(
            f"to_cupy expects a tensor of (1, C, H, W) or (C, H, W), got shape {tuple(tensor.shape)}"
        )
    tensor = tensor.detach()
    if tensor.dtype == torch.bfloat16:
        tensor = tensor.float()
    tensor = tensor.permute(1, 2, 0)
    if tensor.__dlpack_device__()[0] == _DLPACK_CPU:
        # CuPy imports only device memory: the explicit host-to-device copy.
        return cp.asarray(tensor.numpy())
    image = cp.from_dlpack(tensor)
    if tensor.device.type == "cuda":
        stream = cp.cuda.get_current_stream()
        if stream.ptr != torch.cuda.current_stream(tensor.device).cuda_stream:
            tensor.record_stream(torch.cuda.ExternalStream(stream.ptr, device=tensor.device))
    return image
