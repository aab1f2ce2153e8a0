"""Shared test set-up.

CuPy and nvImageCodec need a GPU; the tests run on the NumPy-backed stand-ins
in ``standins/``, put first on ``sys.path`` here (and in ``PYTHONPATH`` for
the subprocesses the tests start).  Everything else is the real package.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STANDINS = ROOT / "standins"

if str(STANDINS) not in sys.path:
    sys.path.insert(0, str(STANDINS))

# The command keeps small caches (model scales and facts, tile timings); the
# tests' runs (and the children they start) keep theirs out of the user's own
# cache folder, one folder per test process: parallel workers writing one
# cache file would drop each other's entries, and a test that counts on what
# its previous run kept would fail by chance.
_WORKER = os.environ.get("PYTEST_XDIST_WORKER", "main")
if os.environ.get("LUMERA_TEST_CACHE") != _WORKER:
    import atexit
    import shutil
    import tempfile

    os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(prefix=f"lumera-test-cache-{_WORKER}-")
    os.environ["LUMERA_TEST_CACHE"] = _WORKER
    atexit.register(shutil.rmtree, os.environ["XDG_CACHE_HOME"], ignore_errors=True)


def subprocess_env(**extra):
    """Environment for a child interpreter that sees the stand-ins."""
    env = dict(os.environ)
    # Absolute, since children run in another directory.
    paths = [str(STANDINS)] + [os.path.abspath(p)
                               for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    if env.get("LUMERA_SANITIZED") and "ASAN_OPTIONS" in env:
        # LeakSanitizer's exit-time scan can itself fault in short-lived
        # children that still have library threads running; the children
        # keep every other check, the test process keeps the leak check.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    env.update(extra)
    return env


def run_python(code, *args, python=None, env=None, check=True, timeout=120):
    """Run ``code`` in a fresh interpreter; return the completed process."""
    proc = subprocess.run(
        [python or sys.executable, *args, "-c", code],
        capture_output=True,
        text=True,
        env=env or subprocess_env(),
        timeout=timeout,
        cwd=str(ROOT / "tests"),
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def pytest_collection_modifyitems(items):
    # Reaching the compiled modules is the rule (most paths upscale or read
    # an image); a test that surely does not says so with python_only.
    for item in items:
        if item.get_closest_marker("python_only") is None:
            item.add_marker(pytest.mark.compiled)


@pytest.fixture(scope="module")
def ray_without_memory_monitor():
    """The local Ray clusters started while it is in use run without Ray's memory
    monitor and without its metrics collection.

    The monitor kills Ray workers once the machine as a whole is short of
    memory, others' use included, and the runs then retry for ever; the
    tests' own use is small, and the kernel still guards the machine.  The
    metrics threads of Ray's workers are of no use here and one of them has
    been seen to crash a worker on its way out under the sanitizers.
    """
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("RAY_memory_monitor_refresh_ms", "0")
        patch.setenv("RAY_enable_metrics_collection", "0")
        yield


@pytest.fixture
def python_run():
    return run_python
