"""The check that scripts/sanitize applies to its leak-canary run."""

import sys

import pytest

from conftest import ROOT

pytestmark = pytest.mark.python_only

sys.path.insert(0, str(ROOT / "scripts"))
try:
    import lsan_canary_check as check
finally:
    sys.path.remove(str(ROOT / "scripts"))

CANARY = """
=================================================================
==1==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 12288 byte(s) in 3 object(s) allocated from:
    #0 0x7f in __interceptor_malloc asan_malloc_linux.cpp:69
    #1 0x7f in leak_canary ext/io/picload.cpp:508

SUMMARY: AddressSanitizer: 12288 byte(s) leaked in 3 allocation(s).
"""
OTHER = """
Direct leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x7f in __interceptor_malloc asan_malloc_linux.cpp:69
    #1 0x7f in lf::Module::init ext/frame/module.cpp:10
"""


@pytest.mark.parametrize("status, logs, ok", [
    (86, {"asan.1": CANARY}, True),
    (0, {"asan.1": CANARY}, False),                         # status says nothing leaked
    (0, {}, False),                                         # suppressed: no report at all
    (86, {"asan.1": CANARY.replace("12288", "8192")}, False),  # not one block per call
    (86, {"asan.1": CANARY + OTHER}, False),                # a leak of ours besides the canary
    (86, {"asan.1": CANARY.replace("leak_canary", "elsewhere")}, False),
    (86, {"asan.1": CANARY, "asan.2": "ERROR: AddressSanitizer: heap-use-after-free"}, False),
])
def test_canary_run_must_report_exactly_the_planted_leak(tmp_path, status, logs, ok):
    for name, text in logs.items():
        (tmp_path / name).write_text(text)
    assert (check.problems(status, tmp_path) == []) is ok
    assert check.main([str(status), str(tmp_path)]) == (0 if ok else 1)
