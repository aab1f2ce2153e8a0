"""YUV and BGR, with a stream's own matrix and range.

Decoded pictures of the planar YUV and grey formats (8 to 16 bits) are turned
into BGR here, in NumPy, with the stream's matrix (BT.601, BT.709, BT.2020,
SMPTE 240M, FCC) and range (limited or full): chroma is repeated over the
pixels it covers on the way in and averaged over them on the way out, so a
picture that goes through both unchanged comes back within one code value,
and 10- and 12-bit pictures never pass through 8 bits (they come out as
uint16 at the 16-bit scale, as 16-bit images are read). Other pixel formats
(packed RGB, semi-planar, palette) go through FFmpeg's converter with the
same tags.

Asked for it, a picture with an alpha plane comes as BGRA (H×W×4, alpha at
the colour's scale), and a BGRA image written in a format with alpha keeps
it; alpha is always full range.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["ColourTags", "is_planar_yuv", "format_depth", "has_alpha", "without_alpha",
           "to_bgr", "from_bgr", "MATRICES", "NonFiniteFrame"]


class NonFiniteFrame(ValueError):
    """A float frame given to :func:`from_bgr` holds NaN or infinite values."""


# AVColorSpace values and their (Kr, Kb); 2 is "unspecified" and is settled by size.
MATRICES: dict[int, tuple[float, float]] = {
    1: (0.2126, 0.0722),    # BT.709
    4: (0.30, 0.11),        # FCC
    5: (0.299, 0.114),      # BT.470BG (BT.601 625 lines)
    6: (0.299, 0.114),      # SMPTE 170M (BT.601 525 lines)
    7: (0.212, 0.087),      # SMPTE 240M
    9: (0.2627, 0.0593),    # BT.2020 non-constant luminance
}
_NAMES = {1: "BT.709", 4: "FCC", 5: "BT.601", 6: "BT.601", 7: "SMPTE 240M", 9: "BT.2020"}
LIMITED, FULL = 1, 2

_PLANAR = re.compile(r"^(?:yuvj?a?(?:420|422|444|440|411|410)p|gray)(?P<bits>9|10|12|14|16)?(?:le)?$")


@dataclass(frozen=True)
class ColourTags:
    """How a stream's samples are to be read: matrix, range, primaries, transfer.

    ``matrix`` and ``range`` are the values used for the conversion (settled:
    never "unspecified"); ``primaries`` and ``transfer`` are carried through
    to the output as they were.
    """

    matrix: int
    range: int
    primaries: int = 2
    transfer: int = 2

    @classmethod
    def settle(cls, matrix: int, range_: int, primaries: int, transfer: int, *,
               width: int, height: int, pix_fmt: str) -> ColourTags:
        """Tags with an unspecified matrix or range replaced by the usual guess.

        An untagged matrix is BT.709 from 720 lines or 1280 columns up (HD),
        else BT.601, as players assume; an untagged range is full for the
        ``yuvj`` formats, limited otherwise.
        """
        if matrix not in MATRICES:
            if matrix not in (0, 2, 3):
                raise ValueError(f"colour matrix {matrix} (e.g. YCgCo, BT.2020 constant "
                                 "luminance) is not supported")
            matrix = 1 if (height >= 720 or width >= 1280) else 6
        if range_ not in (LIMITED, FULL):
            range_ = FULL if pix_fmt.startswith("yuvj") else LIMITED
        return cls(matrix, range_, primaries, transfer)

    def describe(self) -> str:
        return f"{_NAMES[self.matrix]} {'full' if self.range == FULL else 'limited'} range"


def is_planar_yuv(pix_fmt: str) -> bool:
    """Whether the exact converter here handles ``pix_fmt`` (planar YUV or grey)."""
    return _PLANAR.match(pix_fmt) is not None


def format_depth(pix_fmt: str) -> int:
    """Bits per sample of a pixel format (its first component)."""
    import av

    return int(av.VideoFormat(pix_fmt).components[0].bits)


def has_alpha(pix_fmt: str) -> bool:
    """Whether ``pix_fmt`` has an alpha component."""
    import av

    return any(c.is_alpha for c in av.VideoFormat(pix_fmt).components)


# Packed formats with alpha and their opaque counterparts (planar ones drop the "a").
_OPAQUE = {"rgba": "rgb24", "bgra": "bgr24", "argb": "rgb24", "abgr": "bgr24",
           "rgba64le": "rgb48le", "bgra64le": "bgr48le", "rgba64be": "rgb48be",
           "bgra64be": "bgr48be", "ya8": "gray", "ya16le": "gray16le", "ya16be": "gray16be"}


def without_alpha(pix_fmt: str) -> str:
    """The pixel format of ``pix_fmt``'s layout and depth without its alpha component."""
    if pix_fmt in _OPAQUE:
        return _OPAQUE[pix_fmt]
    if pix_fmt.startswith(("yuva", "gbrap")):
        return pix_fmt.replace("yuva", "yuv", 1).replace("gbrap", "gbrp", 1)
    return pix_fmt


def _levels(bits: int, range_: int) -> tuple[float, float, float, float]:
    """(luma offset, luma scale, chroma centre, chroma scale) in code values."""
    if range_ == FULL:
        top = float((1 << bits) - 1)
        return 0.0, top, float(1 << (bits - 1)), top
    unit = float(1 << (bits - 8))
    return 16.0 * unit, 219.0 * unit, 128.0 * unit, 224.0 * unit


def _plane(frame: Any, index: int, dtype: Any) -> np.ndarray:
    plane = frame.planes[index]
    item = np.dtype(dtype).itemsize
    rows = np.frombuffer(plane, dtype=dtype).reshape(plane.height, plane.line_size // item)
    return rows[:, :plane.width]


def _grow(chroma: np.ndarray, height: int, width: int) -> np.ndarray:
    fy = -(-height // chroma.shape[0])
    fx = -(-width // chroma.shape[1])
    if fy > 1:
        chroma = np.repeat(chroma, fy, axis=0)
    if fx > 1:
        chroma = np.repeat(chroma, fx, axis=1)
    return chroma[:height, :width]


def _shrink(full: np.ndarray, height: int, width: int) -> np.ndarray:
    """Box-average ``full`` down to ``height`` × ``width`` (edges padded by repetition)."""
    fy = -(-full.shape[0] // height)
    fx = -(-full.shape[1] // width)
    if fy == 1 and fx == 1:
        return full
    pad_y, pad_x = height * fy - full.shape[0], width * fx - full.shape[1]
    if pad_y or pad_x:
        full = np.pad(full, ((0, pad_y), (0, pad_x)), mode="edge")
    total = np.zeros((height, width), dtype=np.float32)
    for row in range(fy):  # a sum of strided views: far quicker than a mean over axes
        for col in range(fx):
            total += full[row::fy, col::fx]
    total *= np.float32(1.0 / (fy * fx))
    return total


def to_bgr(frame: Any, tags: ColourTags, alpha: bool = False) -> np.ndarray:
    """A decoded frame as an H×W×3 BGR array: uint8 for 8-bit formats, else uint16.

    With ``alpha``, H×W×4 BGRA (opaque when the frame has no alpha plane).
    """
    name = frame.format.name
    bits = format_depth(name)
    out_dtype = np.uint8 if bits <= 8 else np.uint16
    if not is_planar_yuv(name):
        if alpha:
            target = "bgra" if bits <= 8 else "bgra64le"
        else:
            target = "bgr24" if bits <= 8 else "bgr48le"
        if frame.format.is_rgb:
            converted = frame.reformat(format=target)
        else:
            converted = frame.reformat(format=target, src_colorspace=tags.matrix,
                                       src_color_range=tags.range, dst_color_range=FULL)
        return np.ascontiguousarray(converted.to_ndarray())
    sample = np.uint8 if bits <= 8 else np.uint16
    y_off, y_scale, c_mid, c_scale = _levels(bits, tags.range)
    top = np.float32(255.0 if out_dtype is np.uint8 else 65535.0)
    # Luma straight to the output scale; chroma's share of each channel is
    # worked out at chroma resolution and repeated over its pixels.
    luma = _plane(frame, 0, sample).astype(np.float32)
    luma -= np.float32(y_off)
    luma *= np.float32(top / y_scale)
    height, width = luma.shape
    if name.startswith("gray"):
        channels = [luma, luma, luma]
    else:
        kr, kb = MATRICES[tags.matrix]
        kg = 1.0 - kr - kb
        unit = np.float32(top / c_scale)
        pb = (_plane(frame, 1, sample).astype(np.float32) - np.float32(c_mid)) * unit
        pr = (_plane(frame, 2, sample).astype(np.float32) - np.float32(c_mid)) * unit
        to_red = pr * np.float32(2.0 * (1.0 - kr))
        to_blue = pb * np.float32(2.0 * (1.0 - kb))
        to_green = (to_red * np.float32(-kr / kg)) + (to_blue * np.float32(-kb / kg))
        channels = [_grow(to_blue, height, width) + luma,
                    _grow(to_green, height, width) + luma,
                    _grow(to_red, height, width) + luma]
    if alpha:
        if has_alpha(name):
            opacity = _plane(frame, 3, sample).astype(np.float32)
            opacity *= np.float32(top / ((1 << bits) - 1))
        else:
            opacity = np.full((height, width), top, dtype=np.float32)
        channels.append(opacity)
    out = np.empty((height, width, len(channels)), dtype=out_dtype)
    for index, channel in enumerate(channels):
        np.rint(channel, out=channel)
        np.clip(channel, 0.0, top, out=channel)
        out[:, :, index] = channel
    return out


def _unit(image: np.ndarray) -> np.ndarray:
    """``image`` as float32 in [0, 1] (integers by their type's range)."""
    if image.dtype == np.uint8:
        return image.astype(np.float32) * np.float32(1.0 / 255.0)
    if image.dtype == np.uint16:
        return image.astype(np.float32) * np.float32(1.0 / 65535.0)
    unit = image.astype(np.float32, copy=True)
    # Checked before the clip, which would turn an infinity into a valid sample.
    if not np.isfinite(unit).all():
        raise NonFiniteFrame("the upscaled frame holds values that are not finite")
    np.clip(unit, 0.0, 1.0, out=unit)
    return unit


def from_bgr(image: np.ndarray, pix_fmt: str, tags: ColourTags) -> Any:
    """An av.VideoFrame in ``pix_fmt`` from an H×W×3 BGR array (uint8, uint16 or float).

    Float images are taken as [0, 1] (clipped); they are converted without
    passing through an integer type, so a 10-bit output keeps every bit.
    Every sample converted is checked first: a NaN or an infinity raises
    :class:`NonFiniteFrame` (a band at a time, while the band is in the cache).
    A 4th channel is alpha, kept when ``pix_fmt`` has an alpha plane (else
    dropped); a 3-channel image in a format with alpha is written opaque.
    """
    import av

    if image.ndim != 3 or image.shape[2] < 3:
        raise ValueError(f"a video frame must be H×W×3 BGR, got shape {image.shape}")
    keep_alpha = image.shape[2] >= 4 and has_alpha(pix_fmt)
    height, width = image.shape[:2]
    bits = format_depth(pix_fmt)
    if not is_planar_yuv(pix_fmt):
        unit = _unit(image[:, :, :4] if keep_alpha else image[:, :, :3])
        top = 255.0 if bits <= 8 else 65535.0
        dtype = np.uint8 if bits <= 8 else np.uint16
        packed = np.rint(unit * np.float32(top)).astype(dtype)
        if keep_alpha:
            source = "bgra" if bits <= 8 else "bgra64le"
        else:
            source = "bgr24" if bits <= 8 else "bgr48le"
        frame = av.VideoFrame.from_ndarray(packed, format=source)
        if av.VideoFormat(pix_fmt).is_rgb:
            return frame.reformat(format=pix_fmt)
        return frame.reformat(format=pix_fmt, dst_colorspace=tags.matrix,
                              src_color_range=FULL, dst_color_range=tags.range)
    frame = av.VideoFrame(width, height, pix_fmt)
    sample = np.uint8 if bits <= 8 else np.uint16
    grey = pix_fmt.startswith("gray")
    # Worked out in bands of rows, whole chroma rows each, so that the float
    # temporaries stay a band's size whatever the frame's.
    step = 1 if grey else -(-height // frame.planes[1].height)
    band = max(step, _BAND_ROWS // step * step)
    for first in range(0, height, band):
        rows = slice(first, min(height, first + band))
        _from_bgr_band(_unit(image[rows, :, :4] if keep_alpha else image[rows, :, :3]),
                       frame, first, step, bits, tags, keep_alpha, grey, sample)
    frame.colorspace = tags.matrix
    frame.color_range = tags.range
    return frame


#: Rows of a frame converted at a time by :func:`from_bgr`.
_BAND_ROWS = 128


def _from_bgr_band(unit: np.ndarray, frame: Any, first: int, step: int, bits: int,
                   tags: ColourTags, keep_alpha: bool, grey: bool, sample: Any) -> None:
    """Rows ``first`` on of a planar YUV ``frame`` from their BGR values in [0, 1]."""
    y_off, y_scale, c_mid, c_scale = _levels(bits, tags.range)
    top = float((1 << bits) - 1)
    blue, green, red = unit[:, :, 0], unit[:, :, 1], unit[:, :, 2]
    kr, kb = MATRICES[tags.matrix]
    luma = red * np.float32(kr)
    luma += green * np.float32(1.0 - kr - kb)
    luma += blue * np.float32(kb)
    if not grey:
        # Averaging is linear: average B, R and Y over each chroma sample's
        # pixels first, then take the differences at chroma resolution.
        plane = frame.planes[1]
        size = (-(-unit.shape[0] // step), plane.width)
        small_luma = _shrink(luma, *size)
        pb = (_shrink(blue, *size) - small_luma) * np.float32(c_scale / (2.0 * (1.0 - kb)))
        pr = (_shrink(red, *size) - small_luma) * np.float32(c_scale / (2.0 * (1.0 - kr)))
        _store(frame, 1, pb + np.float32(c_mid), top, sample, first // step)
        _store(frame, 2, pr + np.float32(c_mid), top, sample, first // step)
    luma *= np.float32(y_scale)
    luma += np.float32(y_off)
    _store(frame, 0, luma, top, sample, first)
    if not grey:
        if len(frame.planes) > 3 and keep_alpha:
            _store(frame, 3, unit[:, :, 3] * np.float32(top), top, sample, first)
        elif len(frame.planes) > 3:  # an alpha plane: opaque
            _plane(frame, 3, sample)[first:first + unit.shape[0]] = int(top)


def _store(frame: Any, index: int, values: np.ndarray, top: float, sample: Any,
           first: int = 0) -> None:
    np.rint(values, out=values)
    np.clip(values, 0.0, top, out=values)
    _plane(frame, index, sample)[first:first + values.shape[0]] = values.astype(sample)
