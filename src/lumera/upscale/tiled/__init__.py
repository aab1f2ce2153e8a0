"""Tiled upscaling: any image size in bounded memory, exact at the seams.

``TiledUpscaler(upscaler, tile="auto", context="auto", precision="auto",
memory_budget=None, progress=None).get(image)`` upscales like
``TorchUpscaler.get``, tile by tile; see :mod:`.upscaler` for the rules.
"""

from .upscaler import DEFAULT_CONTEXT, MAX_AUTO_CONTEXT, MIN_TILE, TiledUpscaler

__all__ = ["DEFAULT_CONTEXT", "MAX_AUTO_CONTEXT", "MIN_TILE", "TiledUpscaler"]
