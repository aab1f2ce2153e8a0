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
# nvImageCodec 0.9's own error for a file it cannot map (it passes through picload).
NO_CODE_STREAM = "Failed to create code stream"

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


def opencv_view(path, nv=False):
    # What OpenCV makes of the file, brought to three channels as picload does;
    # for the GPU decoder, what its default decode gives (8-bit colour, the
    # stored orientation applied).
    if nv:
        return cv2.imread(path, cv2.IMREAD_COLOR)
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
        if os.environ.get("LUMERA_DETAIL"):  # where picload raised, and the notes
            tb, lines = exc.__traceback__, []
            while tb is not None:
                if tb.tb_frame.f_code.co_filename == "lumera/io/picload":
                    lines.append(tb.tb_lineno)
                tb = tb.tb_next
            report |= {"lines": lines, "notes": getattr(exc, "__notes__", [])}
    else:
        host = image.get()
        report = {"shape": list(host.shape), "dtype": str(host.dtype)}
        if not path.lower().endswith(".exr"):
            ref = opencv_view(path, nv)
            report["as_opencv"] = (ref is not None and ref.shape == host.shape
                                   and ref.dtype == host.dtype and bool((ref == host).all()))
    print("done", i, json.dumps(report), flush=True)
"""

def run_cases(cases, workdir, detail=False):
    """Report of every case; a case that killed its child reports {"crash": signal}.

    After a crash the remaining cases run in a new child.  With `detail`, an exception's
    report also holds the traceback lines of picload and the exception's notes."""
    listing = workdir / "cases.json"
    listing.write_text(json.dumps(cases))
    reports, first = {}, 0
    while first < len(cases):
        env = subprocess_env(LUMERA_CASES=str(listing), LUMERA_FIRST=str(first),
                             LUMERA_DETAIL="1" if detail else "")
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

    assert [(name, r) for (name, _, _), r in zip(cases, reports) if "crash" in r] == []
    for (name, path, nv), report in zip(cases, reports):
        if must_raise(name):
            assert "raised" in report, (name, nv, report)
        if "raised" in report:
            if fmt != "exr":  # OpenCV and the stand-in decoder give None for what they cannot read
                # nvImageCodec 0.9 itself refuses a file it cannot map (empty) or
                # whose format it cannot tell (a cut signature); its error passes through.
                allowed = {FAILED + path}
                if nv:
                    allowed |= {"Failed to create code stream", "Failed to get image info"}
                assert report["raised"] == "RuntimeError" and report["message"] in allowed, \
                    (name, nv, report)
                assert set(report) == {"raised", "message"}, report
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


# ---------------------------------------------------------------------------
# EXR headers that OpenEXR opens but its binding cannot convert.

def exr_attributes(data):
    """[name, type, value] of every attribute of a single-part header, and its end."""
    at, attributes = 8, []
    while data[at] != 0:
        fields = []
        for _ in range(2):
            end = data.index(b"\0", at)
            fields.append(data[at:end])
            at = end + 1
        (size,) = struct.unpack_from("<i", data, at)
        attributes.append([*fields, data[at + 4:at + 4 + size]])
        at += 4 + size
    return attributes, at + 1


def with_attributes(data, attributes):
    """`data` with a header of these [name, type, value(, declared size)] attributes; the
    chunk offsets that follow the header are moved so that the pixels still read."""
    _, end = exr_attributes(data)
    header = data[:8] + b"".join(
        a[0] + b"\0" + a[1] + b"\0" + struct.pack("<i", a[3] if len(a) > 3 else len(a[2])) + a[2]
        for a in attributes) + b"\0"
    (first,) = struct.unpack_from("<Q", data, end)
    chunks = (first - end) // 8
    offsets = [o + len(header) - end for o in struct.unpack_from(f"<{chunks}Q", data, end)]
    return header + struct.pack(f"<{chunks}Q", *offsets) + data[end + 8 * chunks:]


def changed(name, change):
    """An edit of the header: `change` applied to the attribute called `name`."""
    def edit(attributes):
        for a in attributes:
            if a[0] == name:
                change(a)
        return attributes
    return edit


def added(*attribute):
    return lambda attributes: attributes + [list(attribute)]


def set_value(value):
    return lambda a: a.__setitem__(2, value)


def edit_value(f):
    return lambda a: a.__setitem__(2, f(a[2]))


# (case, header edit, exception, text in the message or the notes); None: decoded.
EXR_HEADERS = [
    ("channel name not UTF-8", changed(b"channels", edit_value(lambda v: v.replace(b"G\0", b"\xc7\0"))),
     "UnicodeDecodeError", "channel of EXR attribute 'channels'"),
    ("type name not UTF-8", added(b"extra", b"in\xff", bytes(4)),
     "UnicodeDecodeError", "type name of EXR attribute 'extra'"),
    ("compression of 65 bytes", changed(b"compression", edit_value(lambda v: v * 65)),
     "OSError", "attribute 'compression' of type 'compression' has 65 bytes, not 1"),
    ("v2f of 7 bytes", added(b"extra", b"v2f", bytes(7)),
     "OSError", "attribute 'extra' of type 'v2f' has 7 bytes, not 8"),
    ("float of no bytes", changed(b"pixelAspectRatio", set_value(b"")),
     "OSError", "attribute 'pixelAspectRatio' of type 'float' has 0 bytes, not 4"),
    ("size past the end", changed(b"owner", lambda a: a.append(1 << 30)),
     "OSError", "attribute 'owner' declares 1073741824 bytes, more than the"),
    ("negative size", changed(b"owner", lambda a: a.append(-5)),
     "OSError", "attribute 'owner' declares a negative size (-5 bytes)"),
    ("string past its vector", changed(b"notes", edit_value(lambda v: v[:9] + b"\xe8\x03" + v[11:])),
     "OSError", "attribute 'notes' of type 'stringvector' has a string that runs past its end"),
    ("floatvector of 5 bytes", added(b"extra", b"floatvector", bytes(5)),
     "OSError", "attribute 'extra' of type 'floatvector' has 5 bytes, not a multiple of 4"),
    ("bytes hint past its end", added(b"extra", b"bytes", b"\x09\0\0\0abc"),
     "OSError", "attribute 'extra' of type 'bytes' has a type hint that runs past its end"),
    # OpenEXR checks "channels" itself, but no other channel list.
    ("channel past the list", added(b"extra", b"chlist", b"X\0" + bytes(10)),
     "OSError", "attribute 'extra' of type 'chlist' has a channel that runs past its end"),
    # What OpenEXR's reader accepts stays readable.
    ("channel list with bytes after its end", changed(b"channels", edit_value(lambda v: v + b"\0junk")),
     None, None),
    ("channel list without its end", changed(b"channels", edit_value(lambda v: v[:-1])), None, None),
    ("string vector with stray bytes", changed(b"notes", edit_value(lambda v: v + b"\1\2\3")),
     None, None),
    ("string not UTF-8", changed(b"owner", set_value(b"\xff\xfe")), None, None),
    ("empty string", changed(b"owner", set_value(b"")), None, None),
    ("long attribute name", added(b"n" * 200, b"int", bytes(4)), None, None),
    ("unknown type", added(b"extra", b"mine", b"\xff" * 7), None, None),
    ("floatvector", added(b"extra", b"floatvector", bytes(12)), None, None),
    ("bytes", added(b"extra", b"bytes", b"\x03\0\0\0abcdata"), None, None),
]


@pytest.fixture(scope="module")
def annotated_exr(tmp_path_factory):
    """A valid float file with a string and a string-vector attribute."""
    path = tmp_path_factory.mktemp("annotated") / "annotated.exr"
    rgb = np.random.default_rng(5).random((H, W, 3)).astype(np.float32)
    header = {"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage,
              "owner": "lumera", "notes": ["first", "second"]}
    with OpenEXR.File(header, {c: np.ascontiguousarray(rgb[..., i])
                               for i, c in enumerate("RGB")}) as f:
        f.write(str(path))
    return path.read_bytes()


def test_exr_headers_the_binding_cannot_convert(annotated_exr, tmp_path):
    attributes, _ = exr_attributes(annotated_exr)
    cases = []
    for i, (case, edit, _, _) in enumerate(EXR_HEADERS):
        path = tmp_path / f"case{i}.exr"
        path.write_bytes(with_attributes(annotated_exr, edit([list(a) for a in attributes])))
        cases.append((case, str(path), False))
    for (case, _, expected, text), report in zip(EXR_HEADERS, run_cases(cases, tmp_path, True)):
        if expected is None:
            assert report == {"shape": [H, W, 3], "dtype": "float32"}, (case, report)
            continue
        assert report.get("raised") == expected, (case, report)
        assert text in report["message"] + "".join(report["notes"]), (case, report)
        assert report["lines"] == [36], (case, report)


def test_exr_preview_is_refused_not_converted(tmp_path):
    """The binding crashes on every preview image, also on one OpenEXR wrote itself."""
    path = tmp_path / "preview.exr"
    rgb = np.zeros((H, W), np.float16)
    header = {"compression": OpenEXR.NO_COMPRESSION, "type": OpenEXR.scanlineimage,
              "preview": OpenEXR.PreviewImage(np.full((2, 3, 4), 9, np.uint8))}
    with OpenEXR.File(header, {c: rgb for c in "RGB"}) as f:
        f.write(str(path))
    [report] = run_cases([("preview", str(path), False)], tmp_path, True)
    assert report["raised"] == "OSError" and report["lines"] == [36], report
    assert "cannot convert preview images (attribute 'preview')" in report["message"], report


def test_exr_mutation_campaign_short_run(tmp_path):
    """A seeded run of scripts/exr_campaign.py: no crash, and no SystemError (an exception
    the binding set and lost); both images and refusals occur, so the mutants reach the
    header check and get past it."""
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        import exr_campaign
    finally:
        sys.path.remove(str(ROOT / "scripts"))
    results = exr_campaign.campaign(count=400, seed=20, folder=tmp_path, jobs=4)
    outcomes = exr_campaign.summary(results)
    assert outcomes["crash"] == 0 and outcomes["SystemError"] == 0, [
        (p, r) for p, r in results if "crash" in r or r.get("raised") == "SystemError"]
    assert outcomes["image"] > 0 and outcomes["OSError"] > 0 and outcomes["UnicodeDecodeError"] > 0


def test_directories(tmp_path):
    cases = []
    for name in ("folder.png", "folder.JPG", "folder", "folder.exr"):
        (tmp_path / name).mkdir()
        cases += [(name, str(tmp_path / name), nv) for nv in (False, True)]
    for (name, path, nv), report in zip(cases, run_cases(cases, tmp_path)):
        if name.endswith(".exr"):  # OpenEXR's own error, whatever the flag
            assert "raised" in report, (name, nv, report)
        else:
            # nvImageCodec 0.9 cannot map a folder: its own error passes through.
            message = NO_CODE_STREAM if nv else FAILED + path
            assert report == {"raised": "RuntimeError", "message": message}, (name, nv)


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
    deadline = time.monotonic() + 300  # against a hang only: a loaded machine starts them slowly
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
            nv = "is_nvimgcodec=True" in child.args[-1]
            assert lines[-1] == f"raised RuntimeError {NO_CODE_STREAM if nv else FAILED + str(fifo)}"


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
            expected = NO_CODE_STREAM if nv else FAILED + path
            assert line == f"raised RuntimeError {expected}", (line, nv)


# ---------------------------------------------------------------------------
# A small file that declares a large image: refused before the decoder allocates.

_PEAK = """
import resource, sys
from lumera.io.picload import picload
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    picload(sys.argv[1])
    print("read")
except OSError as exc:
    print("OSError", exc)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("compression,window", [
    ("DWAA_COMPRESSION", (0, 0, 2**25 - 1, H - 1)),   # 33,554,432 pixels wide
    ("DWAB_COMPRESSION", (0, 0, 2**25 - 1, H - 1)),
    ("ZIP_COMPRESSION", (0, 0, 2**22 - 1, H - 1)),
    ("NO_COMPRESSION", (0, 0, W - 1, 2**20)),           # more chunks than the table holds
])
def test_a_small_exr_declaring_a_huge_image_is_refused_in_small_memory(tmp_path, compression,
                                                                       window):
    valid = tmp_path / "valid.exr"
    write_exr(valid, getattr(OpenEXR, compression))
    path = tmp_path / "huge.exr"
    path.write_bytes(_rewrite_data_window(valid.read_bytes(), window))
    assert path.stat().st_size < 4096
    proc = subprocess.run(
        [sys.executable, "-c", _PEAK, str(path)], capture_output=True, text=True,
        timeout=120, env=subprocess_env())
    assert proc.returncode == 0, proc.stderr
    first, grown = proc.stdout.splitlines()
    assert first.startswith("OSError Damaged EXR header") and "data window" in first, first
    assert int(grown) < 300, grown  # MiB of peak resident beyond the imports


@pytest.mark.parametrize("compression", [
    "NO_COMPRESSION", "RLE_COMPRESSION", "ZIPS_COMPRESSION", "ZIP_COMPRESSION",
    "PIZ_COMPRESSION", "PXR24_COMPRESSION", "B44_COMPRESSION", "B44A_COMPRESSION",
    "DWAA_COMPRESSION", "DWAB_COMPRESSION"])
@pytest.mark.parametrize("shape", [(1, 3000), (600, 700)])
def test_constant_exr_images_compress_far_and_still_read(tmp_path, compression, shape):
    from lumera.io.picload import picload

    path = tmp_path / "flat.exr"
    header = {"compression": getattr(OpenEXR, compression), "type": OpenEXR.scanlineimage}
    with OpenEXR.File(header, {c: np.zeros(shape, np.float32) for c in "RGB"}) as f:
        f.write(str(path))
    assert picload(str(path)).shape == (*shape, 3)
