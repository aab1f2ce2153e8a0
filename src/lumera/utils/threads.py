"""How many threads the network and OpenCV get, chosen once per process.

The command reads the next image and writes the previous one on threads of
their own while the network runs, so the cores are shared on purpose:

* the thread count is ``--threads`` when given, else ``OMP_NUM_THREADS``
  when it is set to a positive number, else the cores this process may run
  on (its CPU affinity, which a container or ``taskset`` narrows);
* on the CPU, PyTorch's intra-op pool takes that many threads, one fewer
  when that is every core the process has (so that decoding and encoding
  have a core of their own instead of preempting the network's threads, which
  wait for each other at every layer); OpenCV's own pool is set to one thread,
  since its decoders and encoders run on the reader's and writer's threads and
  a pool of its own would only compete with PyTorch's;
* on a GPU the network does not use the processor: PyTorch keeps the count
  (for the little host work it does) and OpenCV gets all of it;
* the bands of a PNG file (:mod:`lumera.io.png`) are encoded on the whole
  count on a GPU; on the CPU, where they run beside the network's next
  image, on the cores the network leaves (at least two, at most the count),
  so that the two do not preempt each other;
* on the CPU with a count of at least :data:`TWO_WRITERS`, images are written
  by two threads (:func:`writer_threads`): a small network on several cores
  upscales an image faster than one thread turns its output into 8 bits and
  encodes it, and one writer would then set the pace.  Where the network is
  the slower stage the second writer is mostly idle, and where writing is,
  the network's threads wait for it anyway; it holds one more output image.
  On a GPU one writer keeps the device memory in flight as it was.
* when the network's pool and the writers together ask for more than the
  cores (on the CPU, at every core), the run measures what the writers use
  (:class:`Balance`): after each image written, the processor seconds its
  writing took (turning it into 8 bits on the writer's thread, then its
  encoding, on the writer's thread or the PNG encoder's) over the network's
  seconds for it is the number of cores the writers kept busy while the
  network ran.  The network's pool then leaves those cores (at most one a
  writer, never below half the count) and the encoder takes what the
  network leaves.  A small network whose outputs take longer to write than
  to compute thus stops preempting the writers (whose cores would otherwise
  stall the pool's threads at every layer), and a large one, whose writers
  are idle nearly all the time, keeps every core but one.
"""

from __future__ import annotations

import math
import os
import threading
from collections.abc import Callable
from dataclasses import dataclass

__all__ = ["HYSTERESIS", "TWO_WRITERS", "Balance", "ThreadPlan", "apply", "available_cores", "requested_threads",
           "thread_plan", "writer_threads"]

#: The thread count from which the CPU path writes with two threads.
TWO_WRITERS = 4
#: How far (in cores) the writers' measured use must be from what the network
#: leaves them before :class:`Balance` moves a thread.
HYSTERESIS = 0.75


@dataclass(frozen=True)
class ThreadPlan:
    """Threads for PyTorch's intra-op pool, OpenCV's pool and the PNG encoder's bands."""

    torch: int
    opencv: int
    encoder: int = 1


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def requested_threads(threads: int | None = None) -> int:
    """``threads``, else a positive ``OMP_NUM_THREADS``, else :func:`available_cores`."""
    if threads is not None:
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
            raise ValueError(f"threads must be a positive int, got {threads!r}")
        return threads
    text = os.environ.get("OMP_NUM_THREADS", "").strip()
    if text.isdigit() and int(text) > 0:
        return int(text)
    return available_cores()


def thread_plan(device: str, threads: int | None = None) -> ThreadPlan:
    """The plan for a network on ``device`` ("cpu", "cuda", "cuda:N"); see the module."""
    count = requested_threads(threads)
    if device.startswith("cuda"):
        return ThreadPlan(torch=count, opencv=count, encoder=count)
    cores = available_cores()
    network = count - 1 if count >= cores and count > 2 else count
    # The bands of a PNG file are encoded while the network runs on the next
    # image: they get the cores the network leaves, at least two.
    encoder = min(count, max(2, cores - network))
    return ThreadPlan(torch=network, opencv=1, encoder=encoder)


def writer_threads(device: str, threads: int | None = None) -> int:
    """The threads that write images for a network on ``device``; see the module."""
    if device.startswith("cuda"):
        return 1
    return 2 if requested_threads(threads) >= TWO_WRITERS else 1


def apply(plan: ThreadPlan, *, network: bool = True) -> None:
    """Set the two pools (PyTorch's and OpenCV's) as ``plan`` says.

    Without a ``network`` (nearest-neighbour interpolation) PyTorch is not
    imported for this: its pool is set only when it is already loaded.
    """
    import sys

    import cv2

    if network or "torch" in sys.modules:
        import torch

        if torch.get_num_threads() != plan.torch:
            torch.set_num_threads(plan.torch)
    cv2.setNumThreads(plan.opencv)


class Balance:
    """The network's and the encoder's threads, moved between images as the writers need.

    ``plan`` is the run's :func:`thread_plan` on the CPU and ``writers`` its
    writer threads; ``set_network`` and ``set_encoder`` set the two pools.
    Writers report each image with :meth:`wrote` (any thread); the network's
    thread calls :meth:`settle` before each image, which sets its pool there
    (PyTorch's count is per calling thread under OpenMP).  Inactive (both do
    nothing) where the pools and the writers fit the cores anyway.
    """

    def __init__(self, plan: ThreadPlan, writers: int, set_network: Callable[[int], None],
                 set_encoder: Callable[[int], None], *, count: int | None = None,
                 cores: int | None = None) -> None:
        self.cores = available_cores() if cores is None else cores
        self.count = requested_threads(count)
        self.writers = writers
        self.most = plan.torch
        self.least = max(1, self.count // 2)
        self.network = plan.torch
        self.encoder = plan.encoder
        self.active = plan.torch + writers + 1 > self.cores and plan.torch > self.least
        self._set_network, self._set_encoder = set_network, set_encoder
        self._lock = threading.Lock()
        self._wanted = plan.torch
        self._plan = plan

    def wrote(self, network: float, writing: float) -> None:
        """One image: the network's seconds for it and the processor seconds its
        writing took (the writer's own and its encoder's threads')."""
        if not self.active or network <= 0:
            return
        with self._lock:
            busy = writing / network
            kept = self.cores - 1 - self.network
            if abs(busy - kept) <= HYSTERESIS:
                return  # within the spread of one image's timings: stay
            keep = min(self.writers, math.floor(busy + 0.5))
            self._wanted = max(self.least, min(self.most, self.cores - 1 - keep))

    def settle(self) -> None:
        """Set the pools as the last image written asks (on the network's thread)."""
        if not self.active:
            return
        with self._lock:
            wanted = self._wanted
            if wanted == self.network:
                return
            self.network = wanted
            self.encoder = min(self.count, max(2, self.cores - wanted))
            encoder = self.encoder
        self._set_network(wanted)
        self._set_encoder(encoder)

    def restore(self) -> None:
        """Set both pools back to the plan (the images are done; videos may follow)."""
        with self._lock:
            moved = self.network != self._plan.torch
            self.network = self._wanted = self._plan.torch
            self.encoder = self._plan.encoder
        if moved:
            self._set_network(self._plan.torch)
            self._set_encoder(self._plan.encoder)
