"""scripts/groups.sh, which runs the suite for scripts/test and scripts/sanitize:
both groups run, with the right selections, and no failure or empty group passes."""

import os
import subprocess

import pytest

from conftest import ROOT

pytestmark = pytest.mark.python_only

# Stands in for the interpreter: notes its arguments, the thread count it was
# given and the serial group's own variable, and exits with the status named for its group.
FAKE_PYTHON = """#!/usr/bin/env bash
echo "OMP_NUM_THREADS=${OMP_NUM_THREADS:-} MARK=${MARK:-} $*" >> "$CALLS"
case "$*" in
    *"and not serial"*|*"-m not serial"*) exit "$PARALLEL" ;;
    *) exit "$SERIAL" ;;
esac
"""


def _run_groups(tmp_path, select, parallel, serial, **env):
    fake = tmp_path / "python"
    fake.write_text(FAKE_PYTHON)
    fake.chmod(0o755)
    calls = tmp_path / "calls"
    script = (f'source "{ROOT}/scripts/groups.sh"; PY="{fake}"; '
              'SERIAL_ENV=(MARK=serial-only); run_groups "$1" -p no:cacheprovider')
    environ = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    environ.update(CALLS=str(calls), PARALLEL=str(parallel), SERIAL=str(serial), **env)
    proc = subprocess.run(["bash", "-c", script, "groups", select], env=environ,
                          capture_output=True, text=True, timeout=60)
    return proc.returncode, calls.read_text().splitlines(), proc.stderr


@pytest.mark.parametrize("parallel, serial, ok", [
    (0, 0, True),
    (1, 0, False),
    (0, 1, False),
    (5, 0, False),  # pytest's "no tests collected"
    (0, 5, False),
    (2, 5, False),
])
def test_both_groups_run_and_any_failure_or_empty_group_fails(tmp_path, parallel, serial, ok):
    status, calls, err = _run_groups(tmp_path, "", parallel, serial)
    assert (status == 0) == ok, err
    assert len(calls) == 2, calls  # the serial group runs after a failed parallel one too
    if 5 in (parallel, serial):
        assert "no test selected" in err


@pytest.mark.parametrize("select, parallel_marks, serial_marks", [
    ("", "-m not serial", "-m serial"),
    ("compiled", "-m (compiled) and not serial", "-m (compiled) and serial"),
])
def test_the_groups_select_by_marker_and_spread_over_the_workers(tmp_path, select,
                                                                 parallel_marks, serial_marks):
    status, (parallel, serial), err = _run_groups(tmp_path, select, 0, 0,
                                                  LUMERA_TEST_WORKERS="3")
    assert status == 0, err
    assert parallel.endswith(f"-m pytest -q -n 3 -p no:cacheprovider {parallel_marks}")
    assert serial.endswith(f"-m pytest -q -p no:cacheprovider {serial_marks}")
    assert " -n " not in serial and " MARK=serial-only " in serial
    threads, mark = parallel.split()[:2]
    assert int(threads.removeprefix("OMP_NUM_THREADS=")) >= 1 and mark == "MARK="
