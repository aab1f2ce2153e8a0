"""PNG encoding: lumera's banded encoder against OpenCV's, side by side.

    PYTHONPATH=src python bench/png_encode.py [--size 2560x1920] [--reps 7] [--threads 1 2 4 8]

A photograph-like picture (smooth gradients with sensor-like noise: an
upscaled photo's statistics, roughly) is encoded by ``cv2.imencode(".png")``
(one thread, OpenCV's defaults) and by ``lumera.io.png.encode`` at each
thread count, interleaved per repetition; the table gives medians, the ratio
to OpenCV's time and the file size against OpenCV's.  Every file is decoded
again and compared with the picture, sample for sample.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import cv2
import numpy as np

from lumera.io import png


def picture(height: int, width: int, channels: int, dtype: type) -> np.ndarray:
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:height, 0:width]
    base = (np.sin(x / 53) + np.cos(y / 71)) * 60 + 128
    planes = [base * f + rng.normal(0, 3, base.shape) for f in (1.0, 0.8, 0.6, 0.9)[:channels]]
    unit = np.clip(np.stack(planes, -1), 0, 255) / 255
    return np.rint(unit * np.iinfo(dtype).max).astype(dtype)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="2560x1920")
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    args = parser.parse_args()
    width, height = map(int, args.size.split("x"))
    cv2.setNumThreads(1)
    print(f"{width}x{height}, median of {args.reps}, load average {os.getloadavg()[0]:.1f}")
    print("| picture | encoder | median (s) | / OpenCV | size / OpenCV |")
    print("|---|---|---|---|---|")
    for channels, dtype in ((3, np.uint8), (4, np.uint8), (3, np.uint16)):
        image = picture(height, width, channels, dtype)
        times: dict[str, list[float]] = {"OpenCV": []}
        sizes: dict[str, int] = {}
        for _ in range(args.reps):
            start = time.perf_counter()
            ok, theirs = cv2.imencode(".png", image)
            times["OpenCV"].append(time.perf_counter() - start)
            assert ok
            sizes["OpenCV"] = len(theirs)
            for count in args.threads:
                png.set_threads(count)
                start = time.perf_counter()
                ours = png.encode(image)
                name = f"lumera, {count} thread{'s' if count > 1 else ''}"
                times.setdefault(name, []).append(time.perf_counter() - start)
                sizes[name] = len(ours)
                back = cv2.imdecode(np.frombuffer(ours, np.uint8), cv2.IMREAD_UNCHANGED)
                assert np.array_equal(back, image), "decoded samples differ"
        png.set_threads(None)
        base = statistics.median(times["OpenCV"])
        label = f"{channels} x {np.dtype(dtype).itemsize * 8}-bit"
        for name, values in times.items():
            median = statistics.median(values)
            print(f"| {label} | {name} | {median:.3f} | {median / base:.2f} | "
                  f"{sizes[name] / sizes['OpenCV']:.4f} |")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
