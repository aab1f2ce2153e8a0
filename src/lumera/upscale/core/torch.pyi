"""Super-resolution upscaling of CuPy images with PyTorch models loaded by spandrel."""

from typing import Any, Literal, overload

import cupy as cp
import torch
from spandrel import Architecture as Architecture
from spandrel import ImageModelDescriptor as ImageModelDescriptor
from spandrel import ModelLoader as ModelLoader
from spandrel import ModelTiling as ModelTiling
from spandrel import SizeRequirements as SizeRequirements

from ...transform.resize import INTER_AUTO as INTER_AUTO

# Collected by doctest; the module has no doctests.
__test__: dict[str, Any]

class TorchUpscaler:
    """A super-resolution network on one device.

    The checkpoint (a file path or its bytes) is unpickled with PyTorch's
    restricted loader, recognised by spandrel, moved to ``device`` and put in
    evaluation mode.  Images are blue-green-red CuPy arrays (height × width ×
    channels); results are float32 at ``scale`` times the size.
    """

    model: ImageModelDescriptor[Any]
    """The spandrel descriptor; its ``model`` attribute is the network."""
    device_id: int
    """The CUDA device index from the device string (``"cuda:N"``), else 0."""
    device: torch.device
    """The device the network lives on."""
    scale: int
    """How many times larger the output is than the input."""
    size_requirements: SizeRequirements
    """Input sizes the network accepts."""
    tiling: ModelTiling
    """Whether the network can be run on tiles of an image."""
    architecture: Architecture[Any]
    """The architecture spandrel recognised."""
    purpose: Literal["SR", "FaceSR", "Inpainting", "Restoration"]
    """What the network is for; face models get their minimum square input size."""

    def __init__(
        self, model_path: str | None = None, model_bytes: bytes | None = None, device: str = "cuda"
    ) -> None:
        """Load a checkpoint from ``model_bytes`` if given, else from the file ``model_path``.

        Raises ``ValueError`` when neither is given, ``FileNotFoundError`` when the
        file does not exist and ``TypeError`` when an argument is not exactly a
        ``str`` (``model_path``, ``device``) or ``bytes`` (``model_bytes``).
        """

    def pre_process(self, input_image: cp.ndarray) -> torch.Tensor:
        """Turn one blue-green-red CuPy image into the network's input tensor."""

    def post_process(self, output_tensor: torch.Tensor) -> cp.ndarray:
        """Turn one network output tensor into a blue-green-red CuPy image."""

    @overload
    def get(self, image: list[cp.ndarray]) -> list[cp.ndarray]:
        """Upscale one image, or each image of a list (one at a time)."""
    @overload
    def get(self, image: cp.ndarray) -> cp.ndarray: ...

    def _get(self, image: cp.ndarray) -> cp.ndarray:
        """Upscale one image."""
