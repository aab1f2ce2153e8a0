"""The job layer: many files planned, run here or on a Ray cluster, and summarised.

>>> from lumera.batch import upscale_files
>>> summary = upscale_files(["photos/"], "out/", "builtin:lumera-x2")  # doctest: +SKIP
>>> summary.line()                                                        # doctest: +SKIP
'12 done, 0 skipped, 0 failed in 3.1 s'

Nothing here imports Ray unless a cluster run is asked for.
"""

from lumera.batch.planner import Job, Plan, PlanError, Result, plan, plan_jobs
from lumera.batch.run import Reporter, Summary, upscale_files
from lumera.engine.models import ModelError, describe, load_model, prepare_model
from lumera.image.worker import Worker

__all__ = ["Job", "Plan", "PlanError", "Result", "plan", "plan_jobs", "ModelError",
           "describe", "load_model", "prepare_model", "Reporter", "Summary", "upscale_files", "Worker"]
