"""PNG encoding in parallel strips, the same stream OpenCV writes, faster.

OpenCV's PNG encoder (libpng) runs on one thread; for a large upscaled image
it is most of the time spent writing.  :func:`encode` makes the same kind of
file OpenCV makes by default (every scanline filtered with "Sub", deflate at
level 1 with the run-length strategy, no other chunks than IHDR, IDAT and
IEND), but filters and compresses bands of rows on several threads:

* each band is filtered on its own (the "Sub" filter only looks left, so a
  band needs nothing from its neighbours) and deflated as raw blocks; every
  band but the last ends with a sync flush, which closes its last block on a
  byte boundary without ending the stream, so the bands joined in order are
  one valid deflate stream (the way ``pigz`` splits its work);
* the zlib header goes before the first band and the Adler-32 checksum of the
  whole filtered data (combined from the bands' own checksums) after the
  last; each band is one IDAT chunk.

The run-length strategy only refers back one byte, so splitting costs the
stream next to nothing (a few bytes per band); the decoded pixels are
OpenCV's, sample for sample.  zlib, NumPy's arithmetic and the CRCs release
the interpreter's lock, so the bands really run side by side.

Bands hold about :data:`BAND_BYTES` of data each whatever the thread count,
so an image gives the same file on any machine.  They run on :func:`threads`
threads (at most the cores of the process, at most :data:`MAX_THREADS`; the
command sets the count with :func:`set_threads`), in one pool that every
caller shares; with one thread they run in turn on the caller's.
"""

from __future__ import annotations

import struct
import threading
import time
import zlib
from concurrent.futures import Future, ThreadPoolExecutor

import numpy as np

from lumera.utils.threads import available_cores

__all__ = ["BAND_BYTES", "MAX_THREADS", "encode", "pool_seconds", "set_threads", "threads"]

#: The most threads one encoding uses.
MAX_THREADS = 8
#: The filtered data of one band: the file depends on the image only, never
#: on the thread count.
BAND_BYTES = 1 << 20

_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# CMF 0x78 (deflate, 32 KiB window), FLG 0x01 (level "fastest"), as OpenCV's.
_ZLIB_HEADER = b"\x78\x01"
_ADLER_BASE = 65521
_MAX_IDAT = 1 << 30  # bytes of one IDAT chunk (PNG allows up to 2**31 - 1)
_COLOUR_TYPE = {1: 0, 2: 4, 3: 2, 4: 6}  # channels -> grey, grey+alpha, RGB, RGBA

_lock = threading.Lock()
_threads: int | None = None
_spent = threading.local()  # pool_seconds of each calling thread
_pool: ThreadPoolExecutor | None = None
_pool_size = 0


def threads() -> int:
    """The threads an encoding uses: the set count, else the cores (at most 8)."""
    if _threads is not None:
        return _threads
    return min(MAX_THREADS, available_cores())


def pool_seconds() -> float:
    """Processor seconds that this thread's encodes have had the pool's threads spend
    so far (what a caller's own ``time.thread_time`` does not see)."""
    return getattr(_spent, "seconds", 0.0)


def set_threads(count: int | None) -> None:
    """Use ``count`` threads from now on (``None``: the default of :func:`threads`)."""
    if count is not None and (isinstance(count, bool) or not isinstance(count, int)
                              or count < 1):
        raise ValueError(f"threads must be a positive int or None, got {count!r}")
    global _threads
    with _lock:
        _threads = None if count is None else min(count, MAX_THREADS)


def encode(pixels: np.ndarray, *, is_rgb: bool = False) -> bytes:
    """The PNG file of ``pixels``: H×W or H×W×C (C = 1 to 4), uint8 or uint16.

    Colour images are blue-green-red(-alpha), as OpenCV takes them, unless
    ``is_rgb``; two channels are grey and alpha.  Raises ``ValueError`` for
    any other layout or sample type, and for an image too large for PNG.
    """
    if pixels.dtype not in (np.uint8, np.uint16):
        raise ValueError(f"PNG takes uint8 or uint16 samples, not {pixels.dtype}")
    if pixels.ndim == 2:
        pixels = pixels[:, :, None]
    if pixels.ndim != 3 or pixels.shape[2] not in _COLOUR_TYPE:
        raise ValueError(f"PNG takes H×W or H×W×C images with C from 1 to 4, "
                         f"not shape {pixels.shape}")
    height, width, channels = pixels.shape
    if not (0 < height < 2**31 and 0 < width < 2**31):
        raise ValueError(f"PNG cannot hold an image of {height} x {width} pixels")
    depth = 8 * pixels.itemsize
    bpp = channels * pixels.itemsize
    row_bytes = 1 + width * bpp

    order = list(range(channels))
    if channels >= 3 and not is_rgb:
        order[0], order[2] = 2, 0
    bands = _bands(height, row_bytes)
    header = _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth,
                                         _COLOUR_TYPE[channels], 0, 0, 0))

    def band(index: int) -> tuple[bytes, int, int, float]:
        began = time.thread_time()
        top, bottom = bands[index]
        filtered = _sub_filtered(pixels[top:bottom], order)
        deflate = zlib.compressobj(1, zlib.DEFLATED, -15, 8, zlib.Z_RLE)
        last = index == len(bands) - 1
        body = deflate.compress(filtered) + deflate.flush(zlib.Z_FINISH if last
                                                          else zlib.Z_SYNC_FLUSH)
        if index == 0:
            body = _ZLIB_HEADER + body
        chunks = b"".join(_chunk(b"IDAT", body[start:start + _MAX_IDAT])
                          for start in range(0, len(body), _MAX_IDAT))
        return chunks, zlib.adler32(filtered), filtered.nbytes, time.thread_time() - began

    if len(bands) == 1 or threads() == 1:
        results = [band(i) for i in range(len(bands))]
    else:
        pool = _shared_pool()
        futures: list[Future[tuple[bytes, int, int, float]]] = [pool.submit(band, i)
                                                                for i in range(len(bands))]
        results = [future.result() for future in futures]
        _spent.seconds = pool_seconds() + sum(spent for *_, spent in results)

    checksum = 1
    for _, adler, length, _ in results:
        checksum = _adler32_combine(checksum, adler, length)
    parts = [_SIGNATURE, header]
    parts.extend(chunk for chunk, *_ in results)
    parts.append(_chunk(b"IDAT", struct.pack(">I", checksum)))
    parts.append(_chunk(b"IEND", b""))
    return b"".join(parts)


def _bands(height: int, row_bytes: int) -> list[tuple[int, int]]:
    """Row ranges of about :data:`BAND_BYTES` of filtered data each (at least one row)."""
    step = max(1, BAND_BYTES // row_bytes)
    return [(top, min(top + step, height)) for top in range(0, height, step)]


def _sub_filtered(rows: np.ndarray, order: list[int]) -> np.ndarray:
    """The scanlines of ``rows`` (in PNG's channel order and byte order), filtered "Sub"."""
    count, width, channels = rows.shape
    ordered = np.empty((count, width, channels), rows.dtype.newbyteorder(">"))
    for target, source in enumerate(order):  # reorders and, for 16 bits, swaps bytes
        ordered[:, :, target] = rows[:, :, source]
    data = ordered.view(np.uint8).reshape(count, width * channels * rows.itemsize)
    bpp = channels * rows.itemsize
    out = np.empty((count, 1 + data.shape[1]), np.uint8)
    out[:, 0] = 1  # filter type "Sub"
    out[:, 1:1 + bpp] = data[:, :bpp]
    np.subtract(data[:, bpp:], data[:, :-bpp], out=out[:, 1 + bpp:])  # modulo 256
    return out


def _chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + \
        struct.pack(">I", zlib.crc32(body, zlib.crc32(kind)))


def _adler32_combine(first: int, second: int, second_length: int) -> int:
    """The Adler-32 of two pieces of data joined, from their own (as zlib's adler32_combine)."""
    rem = second_length % _ADLER_BASE
    sum1 = first & 0xFFFF
    sum2 = (rem * sum1) % _ADLER_BASE
    sum1 = (sum1 + (second & 0xFFFF) + _ADLER_BASE - 1) % _ADLER_BASE
    sum2 = (sum2 + (first >> 16) + (second >> 16) + _ADLER_BASE - rem) % _ADLER_BASE
    return sum1 | (sum2 << 16)


def _shared_pool() -> ThreadPoolExecutor:
    """One pool for every writer thread, so that their bands share the cores."""
    global _pool, _pool_size
    with _lock:
        size = threads()
        if _pool is None or _pool_size != size:
            old = _pool
            _pool = ThreadPoolExecutor(max_workers=size, thread_name_prefix="lumera-png")
            _pool_size = size
            if old is not None:
                old.shutdown(wait=False)
        return _pool
