"""Stages on threads behind bounded queues, stopped together.

The calling thread runs the middle stage; the others run on threads of
their own and hand items on through queues of a fixed size, so the work in
flight stays bounded whatever the input's length. One event stops them
all: a stage that fails (or an interrupt of the calling thread) sets it,
the others finish what they hold and leave, and the first failure is
raised again on the calling thread once every thread is gone.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Callable, Iterator, Sequence
from typing import Any

__all__ = ["END", "Stages"]

#: What a queue hands out after its last item (or once the stages stop).
END = object()

_POLL = 0.05  # seconds a blocked put or get waits before it looks at the stop event


class Stages:
    """The stop event, the first failure and the queue moves the stages share."""

    def __init__(self) -> None:
        self.stop = threading.Event()
        self.failure: BaseException | None = None

    @staticmethod
    def bounded(size: int) -> queue.Queue[Any]:
        """A queue between two stages holding at most ``size`` items (at least one)."""
        return queue.Queue(maxsize=max(1, size))

    def put(self, q: queue.Queue[Any], item: Any, force: bool = False) -> bool:
        """Put unless stopped (``force``: even then, once there is room)."""
        while True:
            if self.stop.is_set() and not force:
                return False
            try:
                q.put(item, timeout=_POLL)
                return True
            except queue.Full:
                if force and self.stop.is_set():
                    try:  # make room: nothing downstream is wanted any more
                        q.get_nowait()
                    except queue.Empty:
                        pass

    def get(self, q: queue.Queue[Any]) -> Any:
        """The next item, or :data:`END` once the stages are stopped and none is left."""
        while True:
            try:
                return q.get(timeout=_POLL)
            except queue.Empty:
                if self.stop.is_set():
                    return END

    def items(self, q: queue.Queue[Any]) -> Iterator[Any]:
        """The items of ``q`` up to :data:`END`."""
        while True:
            item = self.get(q)
            if item is END:
                return
            yield item

    def fail(self, exc: BaseException) -> None:
        """Stop every stage; ``exc`` is raised at the end unless another came first."""
        if self.failure is None:
            self.failure = exc
        self.stop.set()

    def run(self, middle: Callable[[], None], sides: Sequence[tuple[str, Callable[[], None]]],
            last: queue.Queue[Any]) -> None:
        """Run ``middle`` here and each of ``sides`` (name, body) on a thread of its own.

        ``last`` is the queue the final stage reads: it is given :data:`END`
        when the middle stage is done, however it ended.
        """
        threads = [threading.Thread(target=self._guard, args=(body,), name=name, daemon=True)
                   for name, body in sides]
        for thread in threads:
            thread.start()
        try:
            middle()
        except BaseException as exc:
            self.fail(exc)
        finally:
            self.put(last, END, force=True)
            for thread in threads:
                while thread.is_alive():
                    thread.join(0.1)
        if self.failure is not None:
            raise self.failure

    def _guard(self, body: Callable[[], None]) -> None:
        try:
            body()
        except BaseException as exc:  # handed to the calling thread
            self.fail(exc)
