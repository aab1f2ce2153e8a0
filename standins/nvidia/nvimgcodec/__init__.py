"""A small stand-in for NVIDIA's nvImageCodec Python module, without a GPU.

This is not nvImageCodec.  It follows the interface of nvImageCodec 0.9 as
far as code that decodes a file and hands the result to CuPy uses it:

* ``Decoder(device_id=-1, max_num_cpu_threads=0, backends=None, options="")``
  and ``Decoder.read(code_stream, *, image=None, params=None, cuda_stream=0)``
  (``decode`` alike), which takes a ``CodeStream`` and returns an ``Image``,
  or ``None`` when the pixels cannot be decoded;
* ``CodeStream(filename)`` (a ``str`` or path-like file name; bytes are the
  encoded data itself, as in the real module).  As in 0.9, a file that
  cannot be mapped (missing, empty, a folder, unreadable) raises
  ``RuntimeError("Failed to create code stream")`` when the code stream is
  made, after an ``[ERROR]`` line naming the file on the process's standard
  error (file descriptor 2, as the library's logger writes it).  Data whose
  format is not recognised makes a code stream whose image information
  (``width``, ``height``, ``num_channels``, ``dtype``, ``codec_name``, its
  ``repr``) raises ``RuntimeError("Failed to get image info")``, and so does
  ``Decoder.read`` of it; neither message names the file;
* ``DecodeParams(apply_exif_orientation=True, color_spec=ColorSpec.SRGB,
  allow_any_depth=False)`` with the real defaults and their effect: colour
  comes back as 8-bit interleaved RGB (16-bit files scaled down, grey files
  as three equal channels, alpha dropped) with the EXIF orientation applied.
  ``allow_any_depth=True`` keeps 16 bits; ``apply_exif_orientation=False``
  keeps the stored orientation; ``ColorSpec.UNCHANGED`` keeps the file's
  channels (grey stays two-dimensional, alpha stays).
* There is no ``DecodeSource`` (nvImageCodec 0.6 and later have none).
  ``use_api("0.5")`` switches the module to the older interface, which has
  ``DecodeSource(path)`` and a ``read`` that takes one; ``use_api("0.9")``
  switches back.  The environment variable ``NVIMGCODEC_STANDIN_API`` picks
  the interface at import.

Differences from the real module:

* Decoding happens on the CPU with OpenCV, and the pixels stay in host
  memory.  The decoded image still exposes ``__cuda_array_interface__`` so
  that the CuPy stand-in can wrap it; its pointer is a host address, which
  real CuPy could not use.
* No regions, batches, encoders, backends or CUDA streams: the arguments
  are accepted and ignored.
"""

import enum
import os
import sys

import cv2
import numpy

__all__ = ["CodeStream", "ColorSpec", "DecodeParams", "Decoder", "Image", "use_api"]

__version__ = "0.9.0+standin"

_API_VARIABLE = "NVIMGCODEC_STANDIN_API"


class ColorSpec(enum.Enum):
    """The colour layout a decode produces (the stand-in decodes SRGB, GRAY, UNCHANGED)."""

    UNKNOWN = 0
    UNCHANGED = 1
    SYCC = 2
    SRGB = 3
    GRAY = 4


class DecodeParams:
    """Decoding options, with nvImageCodec's defaults."""

    def __init__(self, apply_exif_orientation=True, color_spec=ColorSpec.SRGB,
                 allow_any_depth=False):
        self.apply_exif_orientation = bool(apply_exif_orientation)
        self.color_spec = color_spec
        self.allow_any_depth = bool(allow_any_depth)

    def __repr__(self):
        return (f"DecodeParams(apply_exif_orientation={self.apply_exif_orientation}, "
                f"color_spec={self.color_spec}, allow_any_depth={self.allow_any_depth})")


# Signatures of the formats whose header the stand-in parses (its decoders'
# formats): PNG, JPEG, TIFF (both byte orders), BMP, JPEG 2000 (file and code
# stream), PNM, and WebP (RIFF....WEBP).
_SIGNATURES = (b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"II*\x00", b"MM\x00*", b"BM",
               b"\x00\x00\x00\x0cjP  \r\n\x87\n", b"\xff\x4f\xff\x51",
               b"P1", b"P2", b"P3", b"P4", b"P5", b"P6")


def _recognised(data):
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return True
    return any(data.startswith(signature) for signature in _SIGNATURES)


def _log_error(text):
    """An error line as the library's logger writes it (to file descriptor 2, in red)."""
    try:
        sys.stderr.flush()
    except (AttributeError, ValueError, OSError):
        pass
    try:
        os.write(2, f"\x1b[0;31m[ERROR] \x1b[0m[nvimgcodec] {text}\n".encode("utf-8", "replace"))
    except OSError:
        pass


_CODECS = ((b"\x89PNG", "png"), (b"\xff\xd8\xff", "jpeg"), (b"II*\x00", "tiff"),
           (b"MM\x00*", "tiff"), (b"BM", "bmp"), (b"\x00\x00\x00\x0cjP", "jpeg2k"),
           (b"\xff\x4f\xff\x51", "jpeg2k"), (b"P", "pnm"), (b"RIFF", "webp"))


class CodeStream:
    """An encoded image: a file named by its path, or the file's bytes."""

    __slots__ = ("_source", "_data", "_info")

    def __init__(self, source, bitstream_offset=None):
        if isinstance(source, (bytes, bytearray, memoryview)):
            source = data = bytes(source)
        else:
            if isinstance(source, os.PathLike):
                source = os.fsdecode(source)
            elif not isinstance(source, str):
                raise TypeError(f"CodeStream expects a file name or bytes, "
                                f"got {type(source).__name__}")
            try:
                with open(source, "rb") as stream:
                    data = stream.read()
            except (OSError, ValueError):
                data = b""
            if not data:  # the real module maps the file: nothing to map fails too
                _log_error(f"File mapping failed: {source}")
                raise RuntimeError("Failed to create code stream")
        self._source = source
        self._data = data
        self._info = None

    def _image_info(self):
        """(height, width, channels, dtype, codec) of the first image, parsed once."""
        if self._info is None:
            if not _recognised(self._data):
                raise RuntimeError("Failed to get image info")
            codec = next(name for signature, name in _CODECS if self._data.startswith(signature))
            pixels = cv2.imdecode(numpy.frombuffer(self._data, numpy.uint8), cv2.IMREAD_UNCHANGED)
            if pixels is None:
                raise RuntimeError("Failed to get image info")
            channels = 1 if pixels.ndim == 2 else pixels.shape[2]
            self._info = (pixels.shape[0], pixels.shape[1], channels, pixels.dtype.name, codec)
        return self._info

    height = property(lambda self: self._image_info()[0])
    width = property(lambda self: self._image_info()[1])
    num_channels = property(lambda self: self._image_info()[2])
    dtype = property(lambda self: self._image_info()[3])
    codec_name = property(lambda self: self._image_info()[4])

    @property
    def num_images(self):
        if not _recognised(self._data):
            raise RuntimeError("Failed to get code stream info")
        return 1

    def __repr__(self):
        height, width, channels, dtype, codec = self._image_info()
        return (f"CodeStream( codec_name={codec} num_images=1 height={height} width={width} "
                f"num_channels={channels} dtype={dtype} size={len(self._data)})")


_CodeStream = CodeStream


class _DecodeSource:
    """nvImageCodec 0.5's ``DecodeSource(code_stream, region=None)``."""

    __slots__ = ("code_stream", "region")

    def __init__(self, code_stream, region=None):
        if isinstance(code_stream, str):
            code_stream = _CodeStream(code_stream)
        if not isinstance(code_stream, _CodeStream):
            raise TypeError(f"DecodeSource expects a CodeStream or a str path, "
                            f"got {type(code_stream).__name__}")
        self.code_stream = code_stream
        self.region = region

    def __repr__(self):
        return f"DecodeSource({self.code_stream!r})"


_DecodeSource.__name__ = _DecodeSource.__qualname__ = "DecodeSource"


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

    def cpu(self):
        """The pixels in host memory (an ``Image`` again in the real module)."""
        return Image(self._pixels.copy())

    def __repr__(self):
        return f"<Image shape={self.shape} dtype={self.dtype}>"


def _flags(params):
    if params.color_spec is ColorSpec.UNCHANGED:
        return cv2.IMREAD_UNCHANGED
    flags = cv2.IMREAD_GRAYSCALE if params.color_spec is ColorSpec.GRAY else cv2.IMREAD_COLOR
    if params.allow_any_depth:
        flags |= cv2.IMREAD_ANYDEPTH
    if not params.apply_exif_orientation:
        flags |= cv2.IMREAD_IGNORE_ORIENTATION
    return flags


def _decode(data, params):
    encoded = numpy.frombuffer(data, dtype=numpy.uint8)
    if encoded.size == 0:
        return None
    pixels = cv2.imdecode(encoded, _flags(params))
    if pixels is None:
        return None
    if pixels.ndim == 3 and pixels.shape[2] == 3:
        pixels = pixels[..., [2, 1, 0]]
    elif pixels.ndim == 3 and pixels.shape[2] == 4:
        pixels = pixels[..., [2, 1, 0, 3]]
    return Image(pixels)


class Decoder:
    """Decodes files on the CPU with OpenCV (see the module docstring)."""

    def __init__(self, device_id=-1, max_num_cpu_threads=0, backends=None, options=""):
        self.device_id = device_id

    def read(self, path, *, image=None, params=None, cuda_stream=0):
        """Decode one file: a ``CodeStream`` (or a ``DecodeSource`` in 0.5)."""
        params = DecodeParams() if params is None else params
        if _api == "0.5":
            if isinstance(path, _DecodeSource):
                return _decode(path.code_stream._data, params)
            raise TypeError("read(): incompatible function arguments; "
                            f"expected a DecodeSource, got {type(path).__name__}")
        if not isinstance(path, _CodeStream):
            raise TypeError("read(): incompatible function arguments; "
                            f"expected a CodeStream, got {type(path).__name__}")
        if not _recognised(path._data):
            raise RuntimeError("Failed to get image info")
        return _decode(path._data, params)

    def decode(self, src, *, image=None, params=None, cuda_stream=0):
        return self.read(src, image=image, params=params, cuda_stream=cuda_stream)


_api = "0.9"


def use_api(version):
    """Present the interface of nvImageCodec ``version``: "0.5" or "0.9"."""
    global _api
    if version not in ("0.5", "0.9"):
        raise ValueError(f"the stand-in offers the 0.5 and 0.9 interfaces, not {version!r}")
    _api = version
    if version == "0.5":
        globals()["DecodeSource"] = _DecodeSource
    else:
        globals().pop("DecodeSource", None)


use_api(os.environ.get(_API_VARIABLE, "0.9"))
