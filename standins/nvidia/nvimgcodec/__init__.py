"""A small stand-in for NVIDIA's nvImageCodec Python module, without a GPU.

This is not nvImageCodec.  It offers only ``Decoder()``, ``DecodeSource(path)``
and ``Decoder.read(source)``, enough for code that decodes a file and hands the
result to CuPy with ``cupy.asarray``.

Differences from the real module:

* Decoding happens on the CPU with OpenCV (``cv2.imread`` with
  ``IMREAD_UNCHANGED``), and the pixels stay in host memory.  The decoded
  image still exposes ``__cuda_array_interface__`` so that the CuPy stand-in
  can wrap it; its pointer is a host address, which real CuPy could not use.
* The image keeps the file's own channels and bit depth: colour comes back in
  red-green-blue order (red-green-blue-alpha with alpha), grey images stay
  two-dimensional, 16-bit files stay 16-bit.  The real decoder's defaults
  convert to 8-bit interleaved RGB instead.
* ``DecodeSource`` takes a file path (``str``) only; no in-memory streams, no
  regions, no decode parameters, no CUDA streams, no batches.
* ``read`` returns ``None`` when OpenCV cannot decode the file.
"""

import cv2
import numpy

__all__ = ["DecodeSource", "Decoder", "Image"]


class DecodeSource:
    """A file to decode, named by its path."""

    __slots__ = ("path",)

    def __init__(self, path):
        if not isinstance(path, str):
            raise TypeError(f"DecodeSource expects a str path, got {type(path).__name__}")
        self.path = path

    def __repr__(self):
        return f"DecodeSource({self.path!r})"


class Image:
    """A decoded image; owns its (host) pixel buffer."""

    __slots__ = ("_pixels",)

    def __init__(self, pixels):
        self._pixels = numpy.ascontiguousarray(pixels)

    @property
    def shape(self):
        return self._pixels.shape

    @property
    def ndim(self):
        return self._pixels.ndim

    @property
    def dtype(self):
        return self._pixels.dtype

    @property
    def __cuda_array_interface__(self):
        return {
            "version": 3,
            "shape": self._pixels.shape,
            "typestr": self._pixels.dtype.str,
            "data": (self._pixels.ctypes.data, False),
            "strides": None,
        }

    def __repr__(self):
        return f"<Image shape={self.shape} dtype={self.dtype}>"


class Decoder:
    """Decodes files on the CPU with OpenCV (see the module docstring)."""

    def read(self, source):
        path = source.path if isinstance(source, DecodeSource) else DecodeSource(source).path
        pixels = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        if pixels is None:
            return None
        if pixels.ndim == 3 and pixels.shape[2] == 3:
            pixels = pixels[..., [2, 1, 0]]
        elif pixels.ndim == 3 and pixels.shape[2] == 4:
            pixels = pixels[..., [2, 1, 0, 3]]
        return Image(pixels)
