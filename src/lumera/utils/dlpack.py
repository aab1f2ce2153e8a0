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
* a tensor in host memory (an upscaler on the CPU), pinned or not, is copied
  to CuPy's current device by ``to_cupy``, since CuPy imports only device
  memory (``cupy.from_dlpack`` refuses the CPU and pinned host memory,
  DLPack's kDLCUDAHost, alike).

On CUDA the exchange runs on the streams each side is using.  ``to_tensor``:
PyTorch's stream first waits for the work CuPy queued on its own, and the
capsule is made while CuPy's current stream is PyTorch's.  ``to_cupy``: the
array is made on the tensor's own device; CuPy hands its current stream to
PyTorch, except the per-thread default stream
(``CUPY_CUDA_PER_THREAD_DEFAULT_STREAM=1``), which PyTorch refuses
("per-thread default stream is not supported."): then the capsule is made on
PyTorch's stream and CuPy's stream waits for it.  A tensor handed to CuPy is
recorded on CuPy's stream, so that PyTorch's caching allocator does not
reuse its memory while CuPy's work on it may still run.
"""

import threading
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager, nullcontext
from typing import Any

import cupy as cp
import torch

__all__ = ["channels_last", "to_cupy", "to_tensor"]

_DLPACK_CPU = 1
_DLPACK_CUDA = 2
_DLPACK_CUDA_HOST = 3  # pinned host memory
_HOST_MEMORY = (_DLPACK_CPU, _DLPACK_CUDA_HOST)
_PER_THREAD_STREAM = 2  # cudaStreamPerThread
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
    """While importing a CUDA array into PyTorch: its device current, CuPy's stream PyTorch's.

    PyTorch's current stream on the array's device waits for the work CuPy
    has queued on its own current stream of that device before the array is
    read.
    """
    where = getattr(image, "__dlpack_device__", None)
    kind, index = where() if where is not None else (None, None)
    if kind != _DLPACK_CUDA:
        return nullcontext()
    scope = ExitStack()
    scope.enter_context(cp.cuda.Device(index))
    consumer = torch.cuda.current_stream(torch.device("cuda", index))
    producer = cp.cuda.get_current_stream()
    torch_stream = cp.cuda.ExternalStream(consumer.cuda_stream, index)
    if producer.ptr != consumer.cuda_stream:
        ready = cp.cuda.Event(disable_timing=True)
        ready.record(producer)
        torch_stream.wait_event(ready)
    scope.enter_context(torch_stream)
    return scope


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
    device memory, and lives on the tensor's device; a tensor that requires
    gradients is detached first.  A tensor in host memory (pinned or not) is
    copied to CuPy's current device.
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
    kind, index = tensor.__dlpack_device__()
    if kind in _HOST_MEMORY:
        # CuPy imports only device memory: the explicit host-to-device copy.
        return cp.asarray(tensor.numpy())
    with cp.cuda.Device(index):
        return _adopt(tensor, index)


def _adopt(tensor: Any, index: int) -> Any:
    """``cupy.from_dlpack(tensor)`` on the tensor's device, ordered on CuPy's current stream."""
    stream = cp.cuda.get_current_stream()
    is_cuda = tensor.device.type == "cuda"
    if stream.ptr != _PER_THREAD_STREAM:
        image = cp.from_dlpack(tensor)
    else:
        # PyTorch refuses the per-thread default stream: exchange on PyTorch's
        # own stream (the legacy default stream where PyTorch's is unknown,
        # which the per-thread one is ordered after), then wait for it here.
        handle = torch.cuda.current_stream(tensor.device).cuda_stream if is_cuda else 0
        exchange = cp.cuda.ExternalStream(handle, index)
        with exchange:
            image = cp.from_dlpack(tensor)
        ready = cp.cuda.Event(disable_timing=True)
        ready.record(exchange)
        stream.wait_event(ready)
    if is_cuda and stream.ptr != torch.cuda.current_stream(tensor.device).cuda_stream:
        tensor.record_stream(torch.cuda.ExternalStream(stream.ptr, device=tensor.device))
    return image
