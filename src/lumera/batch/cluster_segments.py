"""One runner for the units of a run on a Ray cluster, whatever their kind.

An image is one unit; a video is split by its kind into segment units
(:class:`lumera.video.pool.SegmentedVideos`), finished segments of an earlier
run kept. All units go to one pool of upscaler actors
(:func:`lumera.batch.cluster.run_on_cluster`), whose workers run whatever
unit they are given (:class:`lumera.image.worker.Worker`: an image it reads,
upscales and writes; a unit that runs itself, such as a segment, on the
worker's model). Each result goes back to the kind that made its unit: an
image's is reported as it comes, a video's once the video is assembled.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

from lumera.image.worker import Worker
from lumera.units import Job, Result

__all__ = ["VideoWorker", "run_with_videos_on_cluster"]

#: The pool's worker: it runs image jobs and video segments alike.
VideoWorker = Worker


def run_with_videos_on_cluster(
    images: Sequence[Job], videos: Sequence[Job], model_bytes: bytes,
    worker_options: dict[str, Any], ray_address: str, on_result: Callable[[Result], None], *,
    video: Any = None, overwrite: bool = False, scale: int,
    on_note: Callable[[Job, str], None] | None = None,
    segment_seconds: float | None = None, workers: int | None = None,
    cpus_per_worker: int | None = None,
    worker_factory: Callable[..., Callable[[Job], Result]] | None = None,
    verbose: bool = False,
) -> list[Result]:
    """Run image and video jobs over one actor pool; return the images' and videos' results.

    ``video`` holds the encoder choices (:class:`lumera.video.kind.VideoOptions`);
    ``scale`` is the model's.  ``worker_factory`` defaults to
    :class:`~lumera.image.worker.Worker`.  Each video's result reaches
    ``on_result`` once it is assembled (or has failed); ``verbose`` lets the
    cluster's own log lines through.
    """
    from lumera.batch.cluster import run_on_cluster
    from lumera.video.pool import SegmentedVideos

    segmented = SegmentedVideos(video, model_bytes, worker_options, scale=scale,
                                overwrite=overwrite, on_result=on_result, on_note=on_note,
                                segment_seconds=segment_seconds)
    try:
        units = [unit for job in videos for unit in segmented.units(job)]
        segmented.finish_done()  # every segment was finished by an earlier run
        results = run_on_cluster(
            [*images, *units], model_bytes, worker_options, ray_address, segmented.collect,
            workers=workers, cpus_per_worker=cpus_per_worker,
            worker_factory=worker_factory or Worker,
            verbose=verbose) if (images or units) else []
    finally:
        segmented.close()
    sources = {job.source for job in videos}
    return [*(r for r in results if r.source not in sources), *segmented.results]
