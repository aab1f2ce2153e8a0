"""Running jobs on this machine, with reading and writing overlapped.

Three threads share the work: one reads the next image while the calling
thread upscales the current one and another writes the previous one. Image
decoding and encoding, file I/O and the network all release the interpreter
lock, so the stages run side by side. At most one image waits between two
stages, which bounds the memory in flight to about three images.

Results are reported in input order, from one thread at a time. An interrupt
(Ctrl-C) stops reading, lets the write in progress finish (writes are atomic
either way) and is raised again once the threads are gone.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterable

from lumera.image.worker import TileProgress, Worker, reason
from lumera.units import Job, Result
from lumera.utils.stages import END, Stages

__all__ = ["run_jobs"]

OnResult = Callable[[Result], None]
OnStart = Callable[[Job], None]
OnTile = Callable[[Job, int, int], None]


def run_jobs(jobs: Iterable[Job], worker: Worker, *, overlap: bool = True,
             on_result: OnResult | None = None, on_start: OnStart | None = None,
             on_tile: OnTile | None = None) -> list[Result]:
    """Run every job with ``worker``; return the results in job order.

    ``on_start(job)`` is called before a job's upscale, ``on_tile(job, done,
    total)`` after each of its tiles, ``on_result(result)`` once it is written
    or has failed. ``overlap`` False runs the stages one after another on
    the calling thread (the reference the overlap is measured against).
    """
    jobs = list(jobs)
    if not overlap:
        return _sequential(jobs, worker, on_result, on_start, on_tile)
    return _Pipeline(worker, on_result, on_start, on_tile).run(jobs)


def _tile_hook(job: Job, on_tile: OnTile | None) -> TileProgress | None:
    if on_tile is None:
        return None
    return lambda done, total: on_tile(job, done, total)


def _sequential(jobs: list[Job], worker: Worker, on_result: OnResult | None,
                on_start: OnStart | None, on_tile: OnTile | None) -> list[Result]:
    results = []
    for job in jobs:
        if on_start is not None:
            on_start(job)
        result = worker(job, _tile_hook(job, on_tile))
        results.append(result)
        if on_result is not None:
            on_result(result)
    return results


class _Pipeline:
    def __init__(self, worker: Worker, on_result: OnResult | None, on_start: OnStart | None,
                 on_tile: OnTile | None) -> None:
        self.stages = Stages()
        self.worker = worker
        self.on_result = on_result
        self.on_start = on_start
        self.on_tile = on_tile
        self.read_q = Stages.bounded(1)
        self.write_q = Stages.bounded(1)
        self.results: list[Result] = []

    def run(self, jobs: list[Job]) -> list[Result]:
        self.stages.run(self._upscale_all,
                        [("lumera-read", lambda: self._read_all(jobs)),
                         ("lumera-write", self._write_all)], self.write_q)
        return self.results

    def _read_all(self, jobs: list[Job]) -> None:
        for job in jobs:
            if self.stages.stop.is_set():
                break
            start = time.perf_counter()
            try:
                item = (job, self.worker.read(job), None, start)
            except Exception as exc:
                item = (job, None, reason(exc, job), start)
            if not self.stages.put(self.read_q, item):
                return
        self.stages.put(self.read_q, END)

    def _upscale_all(self) -> None:
        for item in self.stages.items(self.read_q):
            job, image, error, start = item
            del item
            out = dtype = None
            if error is None:
                if self.on_start is not None:
                    self.on_start(job)
                dtype = str(image.dtype)
                try:
                    out = self.worker.upscale(image, _tile_hook(job, self.on_tile))
                except Exception as exc:
                    error = reason(exc, job)
                del image
            # The result travels in a box the writer empties, so that from then on
            # the writer holds its only reference (whatever this thread still holds).
            box = [out]
            del out
            if not self.stages.put(self.write_q, (job, box, dtype, error, start)):
                return
            del box

    def _write_all(self) -> None:
        for item in self.stages.items(self.write_q):
            job, box, dtype, error, start = item
            out = box.pop()  # the one reference: released once its pixels are on the host
            if error is None:
                try:
                    out = self.worker.to_host(out, job, dtype)
                    written = self.worker.write(job, out, dtype)
                    result = Result(job.source, written, "done", time.perf_counter() - start)
                except Exception as exc:
                    error = reason(exc, job)
            if error is not None:
                result = Result(job.source, job.target, "failed",
                                time.perf_counter() - start, error)
            del out
            result = self.worker.finish(result, job)
            self.results.append(result)
            if self.on_result is not None:
                self.on_result(result)
