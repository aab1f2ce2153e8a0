"""Zero-copy exchange of images between CuPy and PyTorch through DLPack.

A CuPy image is height x width x channels (channels last) or height x width.
The tensor side is a batch of one image with channels first,
(1, channels, height, width), the layout that image networks take and give.

Neither direction copies pixels when it can avoid it: ``to_tensor`` gives a
tensor that views the array's memory with permuted strides (a channels-last
memory layout of an NCHW-shaped tensor), and ``to_cupy`` gives an array that
views the tensor's memory.  Writing through one is visible in the other.
The only copies made are the ones the data requires:

* an array with a negative stride (for example a flipped channel view such
  as ``image[..., ::-1]``) is made contiguous first, because PyTorch cannot
  import negative strides;
* ``to_tensor`` moves the tensor when ``device`` names another device;
* bfloat16 tensors are widened to float32, which CuPy has no type for.
"""

import cupy as cp
import torch

__all__ = ["to_cupy", "to_tensor"]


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
    tensor = torch.from_dlpack(image)
    if tensor.ndim == 2:
        tensor = tensor.unsqueeze(-1)
    tensor = tensor.permute(2, 0, 1).unsqueeze(0)
    if device is not None:
        tensor = tensor.to(device)
    return tensor


def to_cupy(tensor):
    """Turn a (1, C, H, W) or (C, H, W) tensor into an H x W x C CuPy image.

    The result views the tensor's memory (no copy); a tensor that requires
    gradients is detached first.  The array lives on the tensor's device.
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
    return cp.from_dlpack(tensor.permute(1, 2, 0))
