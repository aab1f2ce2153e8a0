"""How the ``lumera`` command shows a batch's progress.

On a terminal, a progress bar over the images and, below it, one over the
tiles of a large image; otherwise one plain line per image. Failures are
always reported, one line each on stderr: the file and the reason.
"""

from __future__ import annotations

import sys
import threading
from typing import Any

from lumera.units import Job, Result

__all__ = ["QuietReporter", "LineReporter", "BarReporter"]


def _failure(result: Result) -> str:
    return f"lumera: {result.source}: {result.error}"


def _warnings(result: Result) -> list[str]:
    return [f"lumera: {result.source}: warning: {text}" for text in result.notes]


class QuietReporter:
    """Failures only."""

    def __init__(self) -> None:
        #: The run notes already said (the summary does not repeat them).
        self.told: list[str] = []

    def note(self, text: str) -> None:
        pass

    def begin(self, total: int, settled: list[Result]) -> None:
        for result in settled:
            self.result(result)

    def start(self, job: Job) -> None:
        pass

    def tile(self, job: Job, done: int, total: int) -> None:
        pass

    def frames(self, job: Job, done: int, total: int | None) -> None:
        pass

    def file_note(self, job: Job, line: str) -> None:
        pass

    def result(self, result: Result) -> None:
        if result.status == "failed":
            print(_failure(result), file=sys.stderr, flush=True)

    def close(self) -> None:
        pass


class LineReporter(QuietReporter):
    """One line per image: written and skipped ones on stdout, failures and warnings on stderr.

    An image's time runs from the start of its read to the end of its write;
    images overlap in the pipeline, so the times add up to more than the run.
    """

    def note(self, text: str) -> None:
        self.told.append(text)
        print(f"lumera: note: {text}", file=sys.stderr, flush=True)

    def file_note(self, job: Job, line: str) -> None:
        print(f"lumera: {job.source}: {line}", file=sys.stderr, flush=True)

    def result(self, result: Result) -> None:
        for line in _warnings(result):
            print(line, file=sys.stderr, flush=True)
        if result.status == "done":
            print(f"{result.source} -> {result.target} ({result.seconds:.2f} s, read to "
                  "written)", flush=True)
        elif result.status == "skipped":
            print(f"{result.source}: skipped, {result.target} exists", flush=True)
        else:
            super().result(result)


class BarReporter(QuietReporter):
    """tqdm bars on stderr: images, and the tiles of the image being upscaled.

    Both bars are there from the start of their work and show the elapsed
    time, redrawn every half second even while no tile has finished (a
    whole-image run, the first tile of a large one).
    """

    TICK = 0.5

    def __init__(self) -> None:
        super().__init__()
        self.lock = threading.Lock()
        self.bar: Any = None
        self.tiles: Any = None
        self.tile_job: Job | None = None
        self._stop = threading.Event()
        self._ticker: threading.Thread | None = None

    def note(self, text: str) -> None:
        from tqdm import tqdm

        self.told.append(text)
        with self.lock:
            tqdm.write(f"lumera: note: {text}", file=sys.stderr)

    def begin(self, total: int, settled: list[Result]) -> None:
        from tqdm import tqdm

        skipped = sum(1 for r in settled if r.status == "skipped")
        for result in settled:
            if result.status == "failed":
                tqdm.write(_failure(result), file=sys.stderr)
        if total == 0:
            return
        label = f"upscaling ({skipped} skipped)" if skipped else "upscaling"
        self.bar = tqdm(total=total, desc=label, unit="image", file=sys.stderr,
                        dynamic_ncols=True)
        self._ticker = threading.Thread(target=self._tick, name="lumera-bars", daemon=True)
        self._ticker.start()

    def start(self, job: Job) -> None:
        from tqdm import tqdm

        with self.lock:
            self._close_tiles()
            self.tile_job = job
            self.tiles = tqdm(total=None, desc="  tiles", unit="tile", leave=False,
                              position=1, file=sys.stderr, dynamic_ncols=True,
                              bar_format="{desc}: {n_fmt}/{total_fmt} [{elapsed}]")

    def tile(self, job: Job, done: int, total: int) -> None:
        with self.lock:
            if self.tiles is None or self.tile_job is not job:
                return
            self.tiles.total = total
            self.tiles.n = done
            self.tiles.refresh()

    def frames(self, job: Job, done: int, total: int | None) -> None:
        """The frames of a video: done / total, frames per second and ETA."""
        from tqdm import tqdm

        with self.lock:
            if self.tile_job is not job:
                self._close_tiles()
            if self.tiles is None:
                self.tile_job = job
                self.tiles = tqdm(total=total, desc="  frames", unit="frame", leave=False,
                                  position=1, file=sys.stderr, dynamic_ncols=True)
            if self.tiles.total != total:
                self.tiles.total = total
            self.tiles.update(done - self.tiles.n)

    def file_note(self, job: Job, line: str) -> None:
        from tqdm import tqdm

        tqdm.write(f"lumera: {job.source}: {line}", file=sys.stderr)

    def result(self, result: Result) -> None:
        from tqdm import tqdm

        with self.lock:
            if self.tile_job is not None and self.tile_job.source == result.source:
                self._close_tiles()
            for line in _warnings(result):
                tqdm.write(line, file=sys.stderr)
            if result.status == "failed":
                tqdm.write(_failure(result), file=sys.stderr)
            if self.bar is not None:
                self.bar.update(1)

    def _tick(self) -> None:
        while not self._stop.wait(self.TICK):
            with self.lock:
                for bar in (self.bar, self.tiles):
                    if bar is not None:
                        bar.refresh()

    def _close_tiles(self) -> None:
        if self.tiles is not None:
            self.tiles.close()
        self.tiles = self.tile_job = None

    def close(self) -> None:
        self._stop.set()
        if self._ticker is not None:
            self._ticker.join()
            self._ticker = None
        with self.lock:
            self._close_tiles()
            if self.bar is not None:
                self.bar.close()
            self.bar = None
