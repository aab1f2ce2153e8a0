"""Workers for the cluster tests; imported by the Ray worker processes too."""

import os
import signal

from lumera.batch import Worker


class KillingWorker(Worker):
    """A worker whose process dies by SIGKILL on the jobs of one input.

    ``kill_source`` names the input; ``marker`` is a file created before each
    death.  With ``times=1`` the process dies only while the marker does not
    exist yet, so the image's retry succeeds; with ``times=None`` it dies on
    every attempt.
    """

    def __init__(self, model_bytes, *, kill_source, marker, times=1, **options):
        super().__init__(model_bytes, **options)
        self._kill_source = kill_source
        self._marker = marker
        self._times = times

    def __call__(self, job):
        if os.path.basename(job.source) == self._kill_source:
            deaths = _count(self._marker)
            if self._times is None or deaths < self._times:
                with open(self._marker, "a") as marker:
                    marker.write(f"{os.getpid()}\n")
                os.kill(os.getpid(), signal.SIGKILL)
        return super().__call__(job)


def _count(marker):
    try:
        with open(marker) as lines:
            return sum(1 for _ in lines)
    except FileNotFoundError:
        return 0


class ModulesWorker(Worker):
    """A worker whose results name the network packages loaded in its process."""

    def __call__(self, job):
        import sys

        result = super().__call__(job)
        loaded = sorted(m for m in ("torch", "spandrel") if m in sys.modules)
        result.notes = (*result.notes, "loaded: " + (", ".join(loaded) or "neither"))
        return result
