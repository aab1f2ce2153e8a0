"""Running jobs on this machine, with reading and writing overlapped.

Threads share the work: one reads the next image while the calling thread
upscales the current one and ``writers`` others (one by default) write the
previous ones. Image decoding and encoding, file I/O and the network all
release the interpreter lock, so the stages run side by side. At most one
image waits between two stages and each writer holds one, which bounds the
memory in flight to about three images, plus one for each writer beyond the
first.

A second writer is for a network faster than the encoder (a small network on
many cores): PNG encoding is one thread per image, and with one writer it
sets the pace however many threads the network has.

Results are reported in input order, from one thread at a time. An interrupt
(Ctrl-C) stops reading, lets the writes in progress finish (writes are atomic
either way) and is raised again once the threads are gone.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Iterable
from typing import Any

from lumera.image.worker import TileProgress, Worker, reason
from lumera.io import png
from lumera.units import Job, Result
from lumera.utils.stages import END, Stages
from lumera.utils.threads import Balance

__all__ = ["run_jobs"]

OnResult = Callable[[Result], None]
OnStart = Callable[[Job], None]
OnTile = Callable[[Job, int, int], None]


def run_jobs(jobs: Iterable[Job], worker: Worker, *, overlap: bool = True,
             on_result: OnResult | None = None, on_start: OnStart | None = None,
             on_tile: OnTile | None = None, writers: int = 1,
             balance: Balance | None = None) -> list[Result]:
    """Run every job with ``worker``; return the results in job order.

    ``on_start(job)`` is called before a job's upscale (on the thread that
    upscales), ``on_tile(job, done, total)`` after each of its tiles,
    ``on_result(result)`` once it is written or has failed (in job order).
    ``overlap`` False runs the stages one after another on the calling thread
    (the reference the overlap is measured against); ``writers`` is the
    number of writing threads otherwise, and ``balance`` (if any) is told
    what each image's network and writing took and moves threads between
    the two before the next image.
    """
    if isinstance(writers, bool) or not isinstance(writers, int) or writers < 1:
        raise ValueError(f"writers must be a positive int, got {writers!r}")
    jobs = list(jobs)
    if not overlap:
        return _sequential(jobs, worker, on_result, on_start, on_tile)
    return _Pipeline(worker, on_result, on_start, on_tile, writers, balance).run(jobs)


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
                 on_tile: OnTile | None, writers: int = 1,
                 balance: Balance | None = None) -> None:
        self.stages = Stages()
        self.worker = worker
        self.on_result = on_result
        self.on_start = on_start
        self.on_tile = on_tile
        self.writers = writers
        self.balance = balance
        self.read_q = Stages.bounded(1)
        self.write_q = Stages.bounded(1)
        self.results: list[Result] = []
        # Results finished out of order wait here for those before them.
        self._done: dict[int, Result] = {}
        self._order = threading.Lock()

    def run(self, jobs: list[Job]) -> list[Result]:
        writers = [(f"lumera-write-{n}" if n else "lumera-write", self._write_all)
                   for n in range(self.writers)]
        self.stages.run(self._upscale_all,
                        [("lumera-read", lambda: self._read_all(jobs)), *writers], self.write_q)
        # After a stop, what was written is kept even where an earlier one is missing.
        for index in sorted(self._done):
            self.results.append(self._done.pop(index))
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
        for index, item in enumerate(self.stages.items(self.read_q)):
            job, image, error, start = item
            del item
            out = dtype = None
            spent = 0.0
            if error is None:
                if self.on_start is not None:
                    self.on_start(job)
                dtype = str(image.dtype)
                began = time.perf_counter()
                try:
                    out = self.worker.upscale(image, self._tile_hook(job))
                except Exception as exc:
                    error = reason(exc, job)
                spent = time.perf_counter() - began
                del image
            # The result travels in a box the writer empties, so that from then on
            # the writer holds its only reference (whatever this thread still holds).
            box = [out]
            del out
            if not self.stages.put(self.write_q, (index, job, box, dtype, error, start, spent)):
                return
            del box

    def _tile_hook(self, job: Job) -> TileProgress | None:
        """The tile progress of ``job``; with a balance, it also settles the pools
        between tiles (the writers' times of the image before may have come in)."""
        hook = _tile_hook(job, self.on_tile)
        balance = self.balance
        if balance is None:
            return hook
        balance.settle()

        def settled(done: int, total: int) -> None:
            balance.settle()
            if hook is not None:
                hook(done, total)
        return settled

    def _write_all(self) -> None:
        while True:
            item = self.stages.get(self.write_q)
            if item is END:
                # The one end mark is for every writer: hand it on.
                self.stages.put(self.write_q, END, force=True)
                return
            self._write(*item)
            del item

    def _write(self, index: int, job: Job, box: list[Any], dtype: str | None,
               error: str | None, start: float, network: float) -> None:
        out = box.pop()  # the one reference: released once its pixels are on the host
        if error is None:
            try:
                # Processor time, not wall time: a writer waiting for its turn
                # on standard error (see picsave) keeps no core busy.
                began, pooled = time.thread_time(), png.pool_seconds()
                out = self.worker.to_host(out, job, dtype)
                written = self.worker.write(job, out, dtype)
                if self.balance is not None:
                    self.balance.wrote(network, time.thread_time() - began
                                       + png.pool_seconds() - pooled)
                result = Result(job.source, written, "done", time.perf_counter() - start)
            except Exception as exc:
                error = reason(exc, job)
        if error is not None:
            result = Result(job.source, job.target, "failed",
                            time.perf_counter() - start, error)
        del out
        result = self.worker.finish(result, job)
        self._report(index, result)

    def _report(self, index: int, result: Result) -> None:
        """Report ``result`` and any after it that were waiting, in job order."""
        with self._order:
            self._done[index] = result
            while len(self.results) in self._done:
                ready = self._done.pop(len(self.results))
                self.results.append(ready)
                if self.on_result is not None:
                    self.on_result(ready)
