"""Folders, names and results as an attacker or a careless user makes them.

No input is ever replaced, no folder makes the planner hang, a name that is
not UTF-8 neither crashes nor stops the run, and a damaged result is a
failure, never "done".
"""

import io
import os
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import OpenEXR
import pytest
import torch

from conftest import ROOT, subprocess_env
from lumera.batch import Job, PlanError, Worker, plan
from lumera.upscale.reference import nearest_checkpoint

PYTHON = sys.executable


def png(path, seed=0, shape=(4, 5, 3)):
    path.parent.mkdir(parents=True, exist_ok=True)
    pixels = np.random.default_rng(seed).integers(0, 255, shape, dtype=np.uint8)
    assert cv2.imwrite(str(path), pixels)
    return pixels


def lumera(*args, cwd=None, timeout=120, **env):
    return subprocess.run([PYTHON, "-m", "lumera", *map(os.fsdecode, args)],
                          capture_output=True, text=True, errors="backslashreplace",
                          timeout=timeout, cwd=str(cwd or ROOT), env=subprocess_env(**env))


# --- outputs are never inputs ----------------------------------------------

def _own_result_beside(tmp_path):
    png(tmp_path / "in" / "a.png")
    png(tmp_path / "in" / "a_x2.png", seed=1)  # the user's own file, or an earlier result
    return [tmp_path / "in"], None, {"suffix": "_x2"}


def _link_to_inputs(tmp_path):
    png(tmp_path / "in" / "a.png")
    os.symlink(tmp_path / "in", tmp_path / "link")
    return [tmp_path / "in"], tmp_path / "link", {"suffix": ""}


def _hard_link(tmp_path):
    png(tmp_path / "in" / "a.png")
    (tmp_path / "out").mkdir()
    os.link(tmp_path / "in" / "a.png", tmp_path / "out" / "a.png")
    return [tmp_path / "in" / "a.png"], tmp_path / "out", {"suffix": ""}


@pytest.mark.parametrize("make,overwrite,message", [
    (_own_result_beside, True, "is an input, and --overwrite would replace it"),
    (_link_to_inputs, True, "would overwrite the input"),
    (_link_to_inputs, False, "would overwrite the input"),
    (_hard_link, True, "would overwrite the input"),
])
def test_an_output_that_is_an_input_is_refused(tmp_path, make, overwrite, message):
    inputs, out, options = make(tmp_path)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*.png") if not p.is_symlink()}
    with pytest.raises(PlanError, match=message):
        plan(inputs, out, overwrite=overwrite, **options)
    assert {p: p.read_bytes() for p in before} == before


def test_a_rerun_without_an_output_folder_never_takes_its_results_as_inputs(tmp_path):
    png(tmp_path / "a.png")
    [job] = plan([tmp_path], None, suffix="_x2").jobs
    png(tmp_path / "a_x2.png")  # as the first run wrote it
    again = plan([tmp_path], None, suffix="_x2")
    assert again.jobs == [] and [r.source for r in again.skipped] == [job.source]
    # Nor a glob, nor a result of a result of an older run.
    png(tmp_path / "a_x2_x2.png")
    again = plan([str(tmp_path / "*.png")], None, suffix="_x2")
    assert again.jobs == [] and [r.source for r in again.skipped] == [job.source]


# --- walking: loops, special files, unreadable folders ---------------------

_PLAN = textwrap.dedent("""
    import sys
    from lumera.batch import plan
    work = plan(sys.argv[2:], sys.argv[1], suffix="_x2", recursive=True)
    for job in work.jobs:
        print("job", job.source)
    for result in work.failed:
        print("failed", result.source, "|", result.error)
""")


def _loop(tmp_path):
    png(tmp_path / "in" / "sub" / "a.png")
    os.symlink(tmp_path / "in", tmp_path / "in" / "sub" / "loop")
    os.symlink(tmp_path / "in" / "sub", tmp_path / "in" / "back")
    return [str(tmp_path / "in" / "**" / "*.png")]


def _fifo(tmp_path):
    png(tmp_path / "in" / "a.png")
    os.mkfifo(tmp_path / "in" / "y.png")
    return [tmp_path / "in"]


@pytest.mark.parametrize("make,jobs,failed", [
    (_loop, ["in/back/a.png"], []),  # in/back is in/sub: walked once
    (_fifo, ["in/a.png"], ["in/y.png | not a regular file (a FIFO); skipped"]),
    (lambda p: _fifo(p) and [str(p / "in" / "*.png")], ["in/a.png"],
     ["in/y.png | not a regular file (a FIFO); skipped"]),
])
def test_planning_ends_on_loops_and_special_files(tmp_path, make, jobs, failed):
    inputs = make(tmp_path)
    proc = subprocess.run([PYTHON, "-c", _PLAN, str(tmp_path / "out"), *map(str, inputs)],
                          capture_output=True, text=True, timeout=60, env=subprocess_env())
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.replace(str(tmp_path) + os.sep, "").splitlines()
    assert lines == [f"job {j}" for j in jobs] + [f"failed {f}" for f in failed]


def test_an_unreadable_subfolder_is_a_failure_line(tmp_path, monkeypatch):
    png(tmp_path / "in" / "a.png")
    png(tmp_path / "in" / "locked" / "b.png")
    real = os.scandir

    def scandir(path="."):
        if os.fspath(path).endswith("locked"):
            raise PermissionError(13, "Permission denied", os.fspath(path))
        return real(path)

    monkeypatch.setattr(os, "scandir", scandir)
    work = plan([tmp_path / "in"], tmp_path / "out", recursive=True)
    assert [os.path.basename(j.source) for j in work.jobs] == ["a.png"]
    assert [(r.source, r.error) for r in work.failed] == [
        (str(tmp_path / "in" / "locked"), "cannot read folder: permission denied")]


def test_an_unreadable_file_says_permission_denied(tmp_path, monkeypatch):
    from lumera.engine import guard

    png(tmp_path / "a.png")
    real = os.open

    def refuse(path, *args, **kwargs):
        if os.fspath(path).endswith("a.png"):
            raise PermissionError(13, "Permission denied", path)
        return real(path, *args, **kwargs)

    monkeypatch.setattr(guard.os, "open", refuse)
    result = _worker("builtin:nearest-x2")(Job(str(tmp_path / "a.png"), str(tmp_path / "b.png")))
    assert (result.status, result.error) == ("failed", "permission denied")


# --- names that are not UTF-8 ----------------------------------------------

def _write_any(path, pixels):
    if path.endswith(b".exr"):
        planes = {c: np.ascontiguousarray(pixels[:, :, i].astype(np.float16) / 255)
                  for i, c in enumerate("BGR")}
        OpenEXR.File({"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage},
                     planes).write("/proc/self/fd/%d" % os.open(path, os.O_WRONLY | os.O_CREAT))
    else:
        ok, data = cv2.imencode(os.path.splitext(os.fsdecode(path))[1], pixels)
        assert ok
        with open(path, "wb") as f:
            f.write(data.tobytes())


EXTENSIONS = [b".png", b".jpg", b".tif", b".exr"]


@pytest.mark.parametrize("ext,line", [(b".png", 78), (b".jpg", 78), (b".tif", 78),
                                      (b".exr", 33)])
def test_picload_raises_for_a_name_its_decoders_cannot_take(tmp_path, ext, line):
    path = os.fsencode(tmp_path) + b"/bad\xff" + ext
    _write_any(path, np.zeros((2, 3, 3), np.uint8))
    code = textwrap.dedent(f"""
        import os, traceback
        from lumera.io.picload import picload
        try:
            picload(os.fsdecode({path!r}))
        except UnicodeEncodeError as exc:
            entry = traceback.extract_tb(exc.__traceback__)[-1]
            print(entry.name.rsplit(".", 1)[-1], entry.lineno, "UTF-8" in " ".join(exc.__notes__))
    """)
    proc = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, timeout=60,
                          env=subprocess_env())
    assert proc.returncode == 0, proc.stderr  # a crash here is 139
    assert proc.stdout.split() == ["picload", str(line), "True"]


def test_the_command_upscales_files_whose_names_are_not_utf8(tmp_path):
    folder = os.fsencode(tmp_path / "in")
    os.mkdir(folder)
    for ext in EXTENSIONS:
        _write_any(folder + b"/bad\xff" + ext, np.full((2, 3, 3), 128, np.uint8))
    png(tmp_path / "in" / "good.png")
    out = tmp_path / "out"
    # Output streams as in a UTF-8 locale, which refuse undecodable names by default.
    proc = lumera("upscale", tmp_path / "in", "-m", "builtin:nearest-x2", "-o", out,
                  PYTHONUTF8="0", PYTHONIOENCODING="utf-8:strict")
    assert proc.returncode == 0, proc.stderr
    assert "bad\\xff.png -> " in proc.stdout
    assert "5 done, 0 skipped, 0 failed" in proc.stderr
    names = sorted(os.listdir(os.fsencode(out)))
    assert names == sorted([b"bad\xff_x2" + e for e in EXTENSIONS] + [b"good_x2.png"])
    png_out = cv2.imdecode(np.fromfile(os.fsencode(out) + b"/bad\xff_x2.png", np.uint8),
                           cv2.IMREAD_UNCHANGED)
    assert png_out.shape == (4, 6, 3) and (png_out == 128).all()


# --- damaged results are failures ------------------------------------------

def _bias_checkpoint(path, value):
    """The nearest-neighbour net with its last bias set: output = nearest + value."""
    state = torch.load(io.BytesIO(nearest_checkpoint(2)), weights_only=True)
    last = [k for k in state if k.endswith(".bias")][-1]
    state[last] = torch.full_like(state[last], value)
    torch.save(state, str(path))
    return path


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    return {"nan": _bias_checkpoint(folder / "nan.pth", float("nan"))}


def _worker(path):
    from lumera.engine.models import load_model

    return Worker(load_model(path).data, device="cpu", tile=0)


def test_non_finite_output_fails_and_writes_nothing(tmp_path, models):
    png(tmp_path / "a.png")
    result = _worker(models["nan"])(Job(str(tmp_path / "a.png"), str(tmp_path / "a_x2.png")))
    assert result.status == "failed" and "not finite" in result.error
    assert os.listdir(tmp_path) == ["a.png"]


@pytest.mark.parametrize("bit_depth,error,kind", [
    (None, None, "FLOAT"),                      # the command's choice: float32, with a note
    (16, "do not fit half floats", None),     # asked for half: a failure, not infinity
])
def test_values_beyond_half_are_never_written_as_infinity(tmp_path, bit_depth, error, kind):
    import cupy

    worker = _worker("builtin:nearest-x2")
    job = Job(str(tmp_path / "a.exr"), str(tmp_path / "a_x2.exr"), bit_depth)
    image = cupy.asarray(np.full((2, 3, 3), 70000.0, np.float32))
    if error:
        with pytest.raises(ValueError, match=error):
            worker.write(job, image, "float16")
        assert os.listdir(tmp_path) == []
        return
    worker.write(job, image, "float16")
    note, _ = worker.pop_messages(job)
    assert "float32" in note
    exr = OpenEXR.InputFile(job.target)
    assert kind in str(exr.header()["channels"]["R"])


def test_picsave_refuses_to_make_infinities_of_half_exr(tmp_path):
    from lumera.io.picsave import picsave

    with pytest.raises(ValueError, match="bit_depth=32"):
        picsave(tmp_path / "a.exr", np.full((2, 2, 3), 1e5, np.float32), bit_depth=16)
    assert os.listdir(tmp_path) == []
    picsave(tmp_path / "a.exr", np.full((2, 2, 3), 1e5, np.float32))  # float32 by default


def _cut(path, fraction=0.5):
    data = path.read_bytes()
    path.write_bytes(data[: int(len(data) * fraction)])


@pytest.mark.parametrize("ext,reason", [
    (".png", "not an image file the reader can decode"),
    (".jpg", "damaged file: Premature end of JPEG file"),
    (".tif", "not an image file the reader can decode (TIFF_Error TIFFFetchDirectory"),
    (".exr", "(EXR_ERR_BAD_CHUNK_LEADER)"),
])
def test_a_cut_file_fails_with_the_decoders_words(tmp_path, ext, reason):
    pixels = np.random.default_rng(0).integers(0, 255, (64, 64, 3), dtype=np.uint8)
    path = tmp_path / f"cut{ext}"
    if ext == ".exr":
        OpenEXR.File({"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage},
                     {c: np.ascontiguousarray(pixels[:, :, i].astype(np.float16) / 255)
                      for i, c in enumerate("BGR")}).write(str(path))
    else:
        cv2.imwrite(str(path), pixels)
    _cut(path, 0.6)
    result = _worker("builtin:nearest-x2")(Job(str(path), str(tmp_path / "o" / f"x{ext}")))
    assert result.status == "failed" and reason in result.error, result
    assert "\n" not in result.error
    assert not (tmp_path / "o").exists()


def test_a_cut_jpeg_fails_and_the_libraries_messages_become_its_reason(tmp_path):
    pixels = np.random.default_rng(3).integers(0, 255, (64, 64, 3), dtype=np.uint8)
    cv2.imwrite(str(tmp_path / "cut.jpg"), pixels)
    _cut(tmp_path / "cut.jpg")
    out = tmp_path / "out"
    proc = lumera("upscale", tmp_path / "cut.jpg", "-m", "builtin:nearest-x2", "-o", out)
    assert proc.returncode == 1
    assert not out.exists() or os.listdir(out) == []
    lines = [line for line in proc.stderr.splitlines() if "stand-in" not in line]
    assert lines[-1].startswith("lumera: 0 done, 0 skipped, 1 failed"), proc.stderr
    assert len(lines) == 2 and "damaged file: Premature end of JPEG file" in lines[0], lines


def test_quiet_prints_one_line_per_failure_and_the_summary(tmp_path):
    for i in range(3):
        pixels = np.random.default_rng(i).random((32, 32, 3)).astype(np.float16)
        path = tmp_path / f"{i}.exr"
        OpenEXR.File({"compression": OpenEXR.ZIP_COMPRESSION,
                      "type": OpenEXR.scanlineimage},
                     {c: np.ascontiguousarray(pixels[:, :, k]) for k, c in enumerate("RGB")}
                     ).write(str(path))
        _cut(path, 0.7)
    (tmp_path / "bad.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    runs = {}
    for flag in ("-q", "-v"):
        proc = lumera("upscale", tmp_path, "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
                      flag)
        assert proc.returncode == 1 and proc.stdout == ""
        assert "\x1b" not in proc.stderr and "Traceback" not in proc.stderr
        runs[flag] = [line for line in proc.stderr.splitlines() if "stand-in" not in line]
    quiet, verbose = runs["-q"], runs["-v"]
    assert len(quiet) == 5, quiet  # four failures and the summary
    assert all(line.startswith("lumera: ") for line in quiet + verbose)
    # -v adds what the libraries said, each line naming its image.
    assert set(quiet) - {quiet[-1]} <= set(verbose) and len(verbose) > len(quiet)
    assert any("EXR_ERR" in line and "failed" not in line for line in verbose[:-1])


def test_an_unsupported_precision_is_refused_before_any_image(tmp_path):
    from spandrel.architectures.DRUNet import DRUNet

    net = DRUNet(in_nc=4, out_nc=3, nc=[4, 8, 16, 32], nb=2)
    torch.save(net.state_dict(), str(tmp_path / "drunet.pth"))
    png(tmp_path / "a.png")
    proc = lumera("upscale", tmp_path / "a.png", "-m", tmp_path / "drunet.pth", "--precision",
                  "fp16", "--device", "cpu", "-o", tmp_path / "o")
    assert proc.returncode == 2, proc.stderr
    lines = [line for line in proc.stderr.splitlines() if "stand-in" not in line]
    assert len(lines) == 1 and "does not support float16" in lines[0], proc.stderr
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("line,damaged", [
    ("Premature end of JPEG file", True),
    ("Corrupt JPEG data: premature end of data segment", True),
    ("Corrupt JPEG data: 2 extraneous bytes before marker 0xd9", False),
    ("TIFFFillStrip: Read error on strip 0; got 10 bytes, expected 40", True),
    ("cut.exr: (EXR_ERR_BAD_CHUNK_LEADER) Request for chunk 3", True),
    ("libpng warning: iCCP: known incorrect sRGB profile", False),
    ("TIFFReadDirectory: Warning, Unknown field with tag 50341 (0xc4a5) encountered", False),
])
def test_which_library_messages_mean_damage(line, damaged):
    from lumera.engine.guard import damage

    assert (damage(["harmless", line]) == line) is damaged


def test_a_file_named_with_wildcards_is_that_file(tmp_path):
    png(tmp_path / "photo[1].png")
    png(tmp_path / "photo1.png", seed=1)
    [job] = plan([tmp_path / "photo[1].png"], tmp_path / "o").jobs
    assert job.source == str(tmp_path / "photo[1].png")
