"""Keeping freed large blocks for reuse: the allocator's settings and what they do."""

import ctypes
import os
import platform
import subprocess
import sys

import pytest

from lumera.utils import heap


@pytest.fixture
def untuned(monkeypatch):
    """No allocator setting of the user's in the environment, reuse off."""
    for name in [n for n in os.environ if n.startswith("MALLOC_") or n == "GLIBC_TUNABLES"]:
        monkeypatch.delenv(name)
    monkeypatch.setitem(heap._state, "on", False)


@pytest.fixture
def libc(monkeypatch, untuned):
    """A C library that records the calls made to it, with the state reset."""
    calls = []

    class Function:
        argtypes = restype = None

        def __init__(self, name):
            self.name = name

        def __call__(self, *args):
            calls.append((self.name, *args))
            return 1

    class Libc:
        malloc = "glibc's malloc"
        mallopt = Function("mallopt")
        malloc_trim = Function("malloc_trim")

    libc = Libc()
    monkeypatch.setattr(ctypes, "CDLL", lambda name: libc)
    monkeypatch.setattr(ctypes, "cast", lambda function, kind: kind(id(function)))
    return calls


@pytest.mark.parametrize("environment, tuned", [
    ({}, True),
    ({"MALLOC_ARENA_MAX": "2"}, False),
    ({"GLIBC_TUNABLES": "glibc.malloc.mmap_max=4"}, False),
], ids=["untuned", "malloc-variable", "glibc-tunables"])
def test_on_and_off_set_the_allocator_only_where_the_user_did_not(libc, monkeypatch,
                                                                  environment, tuned):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert heap.reuse_freed_memory(True) is tuned
    assert heap.reuse_freed_memory(True) is tuned  # no change: nothing called again
    on = [("mallopt", -1, 1 << 30), ("mallopt", -4, 0)]
    assert libc == (on if tuned else [])
    assert heap.reuse_freed_memory(False) is False
    # back to one mapping per large block, and the free pages handed back
    off = [("mallopt", -4, 65536), ("mallopt", -1, 128 * 1024), ("malloc_trim", 0)]
    assert libc == (on + off if tuned else [])
    assert heap.reusing() is False


def test_a_refused_setting_leaves_glibc_s_defaults(libc, monkeypatch):
    class Refusing:
        argtypes = restype = None

        def __call__(self, option, value):
            libc.append(("mallopt", option, value))
            return 0 if option == -4 and value == 0 else 1  # M_MMAP_MAX refused

    monkeypatch.setattr(type(ctypes.CDLL(None)), "mallopt", Refusing())
    assert heap.reuse_freed_memory(True) is False
    assert heap.reusing() is False
    assert libc[-2:] == [("mallopt", -4, 65536), ("mallopt", -1, 128 * 1024)]


def test_a_c_library_without_mallopt_is_left_alone(monkeypatch, untuned):
    monkeypatch.setattr(ctypes, "CDLL", lambda name: object())
    assert heap.reuse_freed_memory(True) is False
    assert heap.reusing() is False


def test_an_allocator_in_front_of_glibc_is_left_alone(monkeypatch, untuned):
    calls = []

    class Libc:
        def __init__(self, malloc):
            self.malloc = malloc
            self.mallopt = lambda *args: calls.append(args)

    process, own = Libc("jemalloc's malloc"), Libc("glibc's malloc")
    monkeypatch.setattr(ctypes, "CDLL", lambda name: process if name is None else own)
    monkeypatch.setattr(ctypes, "cast", lambda function, kind: kind(id(function)))
    assert heap.reuse_freed_memory(True) is False
    assert calls == []


_FAULTS = """
import ctypes, resource, sys
from lumera.utils import heap

libc = ctypes.CDLL(None)
libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]

def faults():
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    block = libc.malloc(96 << 20)
    ctypes.memset(block, 1, 96 << 20)  # touch every page
    libc.free(block)
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before

on = heap.reuse_freed_memory(sys.argv[1] == "on")
faults()
print(on, faults())
"""


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="glibc's allocator")
def test_a_freed_large_block_is_reused_instead_of_faulted_in_again():
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("MALLOC_") or k == "GLIBC_TUNABLES")}
    seen = {}
    for mode in ("on", "off"):
        out = subprocess.run([sys.executable, "-c", _FAULTS, mode], env=env, check=True,
                             capture_output=True, text=True).stdout.split()
        seen[mode] = (out[0], int(out[1]))
    if seen["on"][0] == "False":
        pytest.skip("another allocator stands in front of glibc's (a sanitizer's)")
    pages = (96 << 20) // 4096
    assert seen["on"][0] == "True" and seen["on"][1] < pages // 20
    assert seen["off"][0] == "False" and seen["off"][1] > pages // 2


@pytest.mark.parametrize("own, sizes, expected", [
    (True, [(1080, 1920), (1081, 1920), (480, 640)], [True, False, True]),
    (False, [(1080, 1920), (480, 640)], []),  # a library caller's process: left alone
])
def test_inputs_set_the_allocator_only_in_a_process_of_lumera_s_own(monkeypatch, own, sizes,
                                                                    expected):
    calls = []
    monkeypatch.setattr(heap, "reuse_freed_memory", lambda on: calls.append(on) or on)
    monkeypatch.setitem(heap._state, "own", False)
    if own:
        heap.own_process()
    for height, width in sizes:
        heap.input_coming(height, width)
    assert calls == expected
