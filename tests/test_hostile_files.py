"""Hostile files given to ``picload``: damaged images, directories, FIFOs.

Every case must end as a Python exception from ``picload`` (or, for a damaged
file that the decoder still reads, as the image that decoder makes of it),
never as a crash or a hang.  The cases run in child interpreters, one per
format for the bulk of them, so that a crash shows as a negative return code
and names the case it happened in.
"""

import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import cv2
import numpy as np
import OpenEXR
import pytest

from conftest import ROOT, run_python, subprocess_env

FAILED = "Failed to read image from "

# Runs cases [(name, path, is_nvimgcodec)] from LUMERA_CASES, starting at LUMERA_FIRST, and
# reports each: "start <i>" before the call, "done <i> <json>" after it.
WORKER = r"""
import json, os, resource
import cv2, numpy as np
from lumera.io.picload import picload

# Turns a runaway allocation into an exception instead of an out-of-memory kill
# (not under AddressSanitizer, which reserves far more address space up front).
if not os.environ.get("LUMERA_SANITIZED"):
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))


def opencv_view(path):
    # What OpenCV makes of the file, brought to three channels as picload does.
    ref = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if ref is None:
        return None
    if ref.ndim == 2:
        return np.stack([ref] * 3, axis=-1)
    return ref[:, :, :3] if ref.shape[2] == 4 else ref


cases = json.load(open(os.environ["LUMERA_CASES"]))
for i in range(int(os.environ["LUMERA_FIRST"]), len(cases)):
    name, path, nv = cases[i]
    print("start", i, flush=True)
    try:
        image = picload(path, is_nvimgcodec=nv)
    except Exception as exc:
        report = {"raised": type(exc).__name__, "message": str(exc)}
    else:
        host = image.get()
        report = {"shape": list(host.shape), "dtype": str(host.dtype)}
        if not path.lower().endswith(".exr"):
            ref = opencv_view(path)
            report["as_opencv"] = (ref is not None and ref.shape == host.shape
                                   and ref.dtype == host.dtype and bool((ref == host).all()))
    print("done", i, json.dumps(report), flush=True)
"""

# The OpenEXR calls that picload makes, without picload.
BARE_OPENEXR = r"""
import sys, Imath, OpenEXR
try:
    f = OpenEXR.InputFile(sys.argv[1])
    half = "HALF" in str(f.header()["channels"]["R"])
    f.channels("RGB", Imath.PixelType(Imath.PixelType.HALF if half else Imath.PixelType.FLOAT))
    f.header()["dataWindow"]
except Exception:
    pass
"""


def run_cases(cases, workdir):
    """Report of every case; a case that killed its child reports {"crash": signal}.

    After a crash the remaining cases run in a new child."""
    listing = workdir / "cases.json"
    listing.write_text(json.dumps(cases))
    reports, first = {}, 0
    while first < len(cases):
        env = subprocess_env(LUMERA_CASES=str(listing), LUMERA_FIRST=str(first))
        proc = run_python(WORKER, env=env, check=False, timeout=300)
        started = None
        for line in proc.stdout.splitlines():
            word, index, *report = line.split(" ", 2) + [""]
            if word == "start":
                started = int(index)
            elif word == "done":
                reports[int(index)] = json.loads(report[0])
        if proc.returncode == 0:
            break
        assert proc.returncode < 0 and started not in reports, (proc.returncode,
                                                                proc.stderr[-3000:])
        reports[started] = {"crash": -proc.returncode}
        first = started + 1
    assert sorted(reports) == list(range(len(cases)))
    return [reports[i] for i in range(len(cases))]


def bare_openexr_crashes(path):
    proc = subprocess.run([sys.executable, "-c", BARE_OPENEXR, str(path)], capture_output=True,
                          timeout=60)
    return proc.returncode < 0


# ---------------------------------------------------------------------------
# Valid files, and damaged copies of them.

H, W = 12, 16


def write_exr(path, compression=OpenEXR.ZIP_COMPRESSION, dtype=np.float16):
    rgb = np.random.default_rng(3).random((H, W, 3)).astype(dtype)
    header = {"compression": compression, "type": OpenEXR.scanlineimage}
    channels = {c: np.ascontiguousarray(rgb[..., i]) for i, c in enumerate("RGB")}
    with OpenEXR.File(header, channels) as f:
        f.write(str(path))


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    folder = tmp_path_factory.mktemp("originals")
    rng = np.random.default_rng(7)
    made = {
        "png": (".png", rng.integers(0, 256, (H, W, 4), dtype=np.uint8)),  # with alpha
        "jpeg": (".jpg", rng.integers(0, 256, (H, W, 3), dtype=np.uint8)),
        "tiff": (".tif", rng.integers(0, 65536, (H, W, 3), dtype=np.uint16)),
    }
    paths = {}
    for fmt, (suffix, pixels) in made.items():
        paths[fmt] = folder / f"valid{suffix}"
        assert cv2.imwrite(str(paths[fmt]), pixels)
    paths["exr"] = folder / "valid.exr"
    write_exr(paths["exr"])
    return paths


TRUNCATED_HEADER = 33  # bytes: no copy cut to this length or shorter holds a whole image


def damaged_copies(data, seed, flips=90):
    """(name, bytes): the empty file, truncations, and seeded bit flips (1, 4 or 32 bits,
    half of the copies hit only the first quarter of the file, where the headers are)."""
    yield "empty", b""
    for cut in (8, 16, TRUNCATED_HEADER, len(data) // 4, len(data) // 2, 3 * len(data) // 4,
                len(data) - 1):
        yield f"cut{cut}", data[:cut]
    rnd = random.Random(seed)
    for i in range(flips):
        copy = bytearray(data)
        span = len(data) if i % 2 else len(data) // 4
        for _ in range((1, 4, 32)[i % 3]):
            copy[rnd.randrange(span)] ^= 1 << rnd.randrange(8)
        yield f"flip{i}", bytes(copy)


def must_raise(name):
    return name == "empty" or (name.startswith("cut") and int(name[3:]) <= TRUNCATED_HEADER)


@pytest.mark.parametrize("fmt", ["png", "jpeg", "tiff", "exr"])
def test_damaged_files_raise_or_decode_but_never_crash(fmt, originals, tmp_path):
    original = originals[fmt]
    cases = []
    for name, data in damaged_copies(original.read_bytes(), seed=zlib.crc32(fmt.encode())):
        path = tmp_path / (name + original.suffix)
        path.write_bytes(data)
        for nv in (False,) if fmt == "exr" else (False, True):
            cases.append((name, str(path), nv))
    reports = run_cases(cases, tmp_path)

    crashed = [(name, path) for (name, path, nv), r in zip(cases, reports) if "crash" in r]
    if fmt == "exr":
        # A crash inside OpenEXR itself is not picload's (see the test below); any other is.
        assert [c for c in crashed if not bare_openexr_crashes(c[1])] == []
    else:
        assert crashed == []
    for (name, path, nv), report in zip(cases, reports):
        if "crash" in report:
            continue
        if must_raise(name):
            assert "raised" in report, (name, nv, report)
        if "raised" in report:
            if fmt != "exr":  # OpenCV and the stand-in decoder give None for what they cannot read
                assert report == {"raised": "RuntimeError", "message": FAILED + path}, (name, nv)
            continue
        assert len(report["shape"]) == 3 and report["shape"][2] == 3, (name, nv, report)
        if fmt == "exr":
            assert report["dtype"] in ("float16", "float32"), (name, report)
        else:
            assert report["as_opencv"], (name, nv, report)


def _rewrite_data_window(data, window):
    at = data.index(b"dataWindow\0box2i\0\x10\0\0\0") + len("dataWindow\0box2i\0") + 4
    return data[:at] + struct.pack("<4i", *window) + data[at + 16:]


# (x min, y min, x max, y max); the written window is (0, 0, 15, 11).
WINDOWS = [(0, 0, W - 1, H), (0, 0, W - 1, H - 2), (0, 0, W, H - 1), (0, 0, W // 2 - 1, H - 1),
           (5, 5, W + 4, H + 4), (0, -5, W - 1, H - 1), (0, 0, W - 1, 1000), (W - 1, H - 1, 0, 0),
           (0, 0, 2**31 - 1, H - 1), (-(2**31), 0, 2**31 - 1, H - 1), (0, 0, 100_000, 100_000)]
COMPRESSIONS = ["NO_COMPRESSION", "ZIP_COMPRESSION", "PIZ_COMPRESSION"]


def test_exr_data_window_that_disagrees_with_the_pixels(tmp_path):
    cases, windows = [], []
    for compression in COMPRESSIONS:
        valid = tmp_path / f"{compression}.exr"
        write_exr(valid, getattr(OpenEXR, compression), np.float32)
        for window in WINDOWS:
            path = tmp_path / f"{compression}_{'_'.join(map(str, window))}.exr"
            path.write_bytes(_rewrite_data_window(valid.read_bytes(), window))
            cases.append((path.stem, str(path), False))
            windows.append(window)
    reports = run_cases(cases, tmp_path)
    assert [r for r in reports if "crash" in r] == []
    for (name, _, _), (x0, y0, x1, y1), report in zip(cases, windows, reports):
        if "raised" not in report:  # read anyway: then in the shape of the data window
            assert report == {"shape": [y1 - y0 + 1, x1 - x0 + 1, 3], "dtype": "float32"}, name


def test_exr_attribute_name_that_is_not_utf8(originals, tmp_path):
    data = originals["exr"].read_bytes()
    at = data.index(b"displayWindow\0") + 1
    path = tmp_path / "name.exr"
    path.write_bytes(data[:at] + b"\xe9" + data[at + 1:])  # "d\xe9splayWindow"
    [report] = run_cases([("name", str(path), False)], tmp_path)
    # OpenEXR's binding would crash on it; the reader refuses it first.
    assert report["raised"] == "UnicodeDecodeError", report


def test_directories(tmp_path):
    cases = []
    for name in ("folder.png", "folder.JPG", "folder", "folder.exr"):
        (tmp_path / name).mkdir()
        cases += [(name, str(tmp_path / name), nv) for nv in (False, True)]
    for (name, path, nv), report in zip(cases, run_cases(cases, tmp_path)):
        if name.endswith(".exr"):  # OpenEXR's own error, whatever the flag
            assert "raised" in report, (name, nv, report)
        else:
            assert report == {"raised": "RuntimeError", "message": FAILED + path}, (name, nv)


FIFO_CALL = """
import sys
from lumera.io.picload import picload
print("calling", flush=True)
try:
    picload({path!r}, is_nvimgcodec={nv})
except Exception as exc:
    print("raised", type(exc).__name__, exc, flush=True)
"""


def test_fifo_blocks_until_a_writer_comes_and_then_raises(tmp_path):
    """OpenCV and OpenEXR open the path for reading, which on a FIFO waits for a writer.

    The test plays a writer that connects and closes without writing whenever a reader
    waits, so the readers get an empty file and picload raises.  A child still running
    after the deadline is killed and fails the test."""
    children = []
    for suffix, nv in ((".png", False), (".png", True), (".jpg", False), (".exr", False)):
        fifo = tmp_path / f"pipe{len(children)}{suffix}"
        os.mkfifo(fifo)
        code = FIFO_CALL.format(path=str(fifo), nv=nv)
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=subprocess_env(),
                                 cwd=str(ROOT / "tests"))
        children.append((fifo, child))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and any(c.poll() is None for _, c in children):
        for fifo, child in children:
            if child.poll() is not None:
                continue
            try:  # succeeds only while a reader has the FIFO open, i.e. picload waits in it
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        time.sleep(0.01)
    for fifo, child in children:
        if child.poll() is None:
            child.kill()
        out, err = child.communicate()
        lines = out.splitlines()
        assert child.returncode == 0 and lines[0] == "calling", (fifo, child.returncode, err)
        assert lines[-1].startswith("raised "), (fifo, out, err)
        if fifo.suffix != ".exr":
            assert lines[-1] == f"raised RuntimeError {FAILED}{fifo}"


UNREADABLE = """
import os
from lumera.io.picload import picload
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)  # root reads anything; "nobody" does not
for path in {paths!r}:
    assert os.path.exists(path) and not os.access(path, os.R_OK), path
    for nv in (False, True):
        try:
            picload(path, is_nvimgcodec=nv)
            print("read", path)
        except Exception as exc:
            print("raised", type(exc).__name__, exc)
"""


def test_unreadable_files(originals):
    # A directory that the unprivileged user can search, outside the private pytest folders.
    with tempfile.TemporaryDirectory(dir="/tmp") as folder:
        os.chmod(folder, 0o755)
        paths = []
        for fmt, original in originals.items():
            path = os.path.join(folder, "locked" + original.suffix)
            with open(path, "wb") as f:
                f.write(original.read_bytes())
            os.chmod(path, 0)
            paths.append(path)
        if os.geteuid() != 0 and any(os.access(p, os.R_OK) for p in paths):
            pytest.skip("permission bits do not keep this user from reading")
        lines = run_python(UNREADABLE.format(paths=paths)).stdout.splitlines()
    assert len(lines) == 2 * len(paths)
    for line, (path, nv) in zip(lines, [(p, nv) for p in paths for nv in (False, True)]):
        if path.endswith(".exr"):
            assert line.startswith("raised ") and not line.startswith("raised RuntimeError"), line
        else:
            assert line == f"raised RuntimeError {FAILED}{path}", (line, nv)
