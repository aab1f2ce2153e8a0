"""The ``lumera`` command, run as users run it, on files made here.

The built-in model ``builtin:nearest-x2`` upscales exactly like
nearest-neighbour interpolation, so every output is known bit for bit.
"""

import os
import signal
import subprocess
import sys

import cv2
import numpy as np
import OpenEXR
import pytest
import torch

from conftest import ROOT, STANDINS, subprocess_env
from stopping import signal_and_continue, stopping_command, wait_stopped

RNG = np.random.default_rng(11)


def lumera(*args, cwd=None, env=None, timeout=300):
    return subprocess.run([sys.executable, "-m", "lumera", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout,
                          cwd=str(cwd or ROOT), env=env or subprocess_env())


def nearest(image, scale=2):
    return np.repeat(np.repeat(image, scale, 0), scale, 1)


def image(dtype=np.uint8, shape=(6, 7, 3)):
    return RNG.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)


def read(path):
    result = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    assert result is not None, path
    return result


def write_exr(path, pixels):
    planes = {name: np.ascontiguousarray(pixels[:, :, i]) for i, name in enumerate("BGR")}
    OpenEXR.File({"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage},
                 planes).write(str(path))


def read_exr(path):
    exr = OpenEXR.InputFile(str(path))
    window = exr.header()["dataWindow"]
    shape = (window.max.y - window.min.y + 1, window.max.x - window.min.x + 1)
    kind = "HALF" if "HALF" in str(exr.header()["channels"]["R"]) else "FLOAT"
    dtype = np.float16 if kind == "HALF" else np.float32
    import Imath

    pixel = Imath.PixelType(getattr(Imath.PixelType, kind))
    return np.dstack([np.frombuffer(exr.channel(c, pixel), dtype).reshape(shape)
                      for c in "BGR"])


@pytest.fixture
def tree(tmp_path):
    """photos/a.png (8-bit), photos/trip/b.png (16-bit), photos/trip/deep/c.jpg."""
    photos = tmp_path / "photos"
    (photos / "trip" / "deep").mkdir(parents=True)
    files = {
        "a.png": image(np.uint8),
        "trip/b.png": image(np.uint16, (5, 4, 3)),
        "trip/deep/c.png": image(np.uint8, (3, 3, 3)),
    }
    for name, pixels in files.items():
        cv2.imwrite(str(photos / name), pixels)
    (photos / "notes.txt").write_text("not an image")
    return photos, files


def outputs(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def test_folder_is_mirrored_under_outdir_with_depth_kept(tree, tmp_path):
    photos, files = tree
    out = tmp_path / "out"
    proc = lumera("upscale", photos, "-r", "-m", "builtin:nearest-x2", "-o", out)
    assert proc.returncode == 0, proc.stderr
    assert outputs(out) == ["a_x2.png", "trip/b_x2.png", "trip/deep/c_x2.png"]
    for name, pixels in files.items():
        stem = name[:-4]
        result = read(out / f"{stem}_x2.png")
        assert result.dtype == pixels.dtype
        assert np.array_equal(result, nearest(pixels))
    assert proc.stdout.count(" -> ") == 3
    assert "3 done, 0 skipped, 0 failed" in proc.stderr
    assert "Traceback" not in proc.stderr


def test_without_recursion_subfolders_are_left_out_and_globs_mirror_their_base(tree, tmp_path):
    photos, files = tree
    proc = lumera("upscale", photos, "-m", "builtin:nearest-x2", "-o", tmp_path / "flat",
                  "--suffix", "")
    assert proc.returncode == 0, proc.stderr
    assert outputs(tmp_path / "flat") == ["a.png"]
    pattern = os.path.join(str(photos), "*", "**", "*.png")
    proc = lumera("upscale", pattern, "-m", "builtin:nearest-x2", "-o", tmp_path / "g",
                  "--format", "tif")
    assert proc.returncode == 0, proc.stderr
    assert outputs(tmp_path / "g") == ["trip/b_x2.tif", "trip/deep/c_x2.tif"]
    assert np.array_equal(read(tmp_path / "g/trip/b_x2.tif"), nearest(files["trip/b.png"]))


def test_results_beside_inputs_when_no_outdir(tmp_path):
    pixels = image()
    cv2.imwrite(str(tmp_path / "x.png"), pixels)
    proc = lumera("upscale", "x.png", "-m", "builtin:nearest-x4", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert np.array_equal(read(tmp_path / "x_x4.png"), nearest(pixels, 4))


def test_existing_outputs_are_skipped_unless_overwrite(tree, tmp_path):
    photos, _ = tree
    out = tmp_path / "out"
    out.mkdir()
    (out / "a_x2.png").write_bytes(b"previous run")
    proc = lumera("upscale", photos, "-m", "builtin:nearest-x2", "-o", out)
    assert proc.returncode == 0, proc.stderr
    assert (out / "a_x2.png").read_bytes() == b"previous run"
    assert "skipped" in proc.stdout and "0 done, 1 skipped, 0 failed" in proc.stderr
    proc = lumera("upscale", photos, "-m", "builtin:nearest-x2", "-o", out, "--overwrite")
    assert proc.returncode == 0, proc.stderr
    assert np.array_equal(read(out / "a_x2.png"), nearest(tree[1]["a.png"]))


@pytest.mark.parametrize("overwrite", [[], ["--overwrite"]])
def test_a_folder_where_an_output_goes_is_a_failure_not_a_skip(tree, tmp_path, overwrite):
    photos, _ = tree
    out = tmp_path / "out"
    (out / "a_x2.png").mkdir(parents=True)
    (out / "a_x2.png" / "keep.txt").write_text("mine")
    proc = lumera("upscale", photos, "-m", "builtin:nearest-x2", "-o", out, *overwrite)
    assert proc.returncode == 1, proc.stderr
    failures = [line for line in proc.stderr.splitlines() if "a_x2.png" in line]
    assert len(failures) == 1 and "a folder stands where its output goes" in failures[0]
    assert "0 done, 0 skipped, 1 failed" in proc.stderr
    assert outputs(out) == ["a_x2.png/keep.txt"]


def test_failing_inputs_are_one_line_each_and_the_run_goes_on(tree, tmp_path):
    photos, files = tree
    (photos / "broken.png").write_bytes(b"\x89PNG but not really")
    out = tmp_path / "out"
    proc = lumera("upscale", photos, tmp_path / "absent.png", "-m", "builtin:nearest-x2",
                  "-o", out)
    assert proc.returncode == 1
    failures = [line for line in proc.stderr.splitlines() if "broken.png" in line
                or "absent.png" in line]
    assert len(failures) == 2, proc.stderr
    assert any("not an image" in line for line in failures)
    assert any("no such file" in line for line in failures)
    assert "1 done, 0 skipped, 2 failed" in proc.stderr
    assert outputs(out) == ["a_x2.png"]  # no partial output and no temporary file
    assert "Traceback" not in proc.stderr


@pytest.mark.parametrize("args,message", [
    (["upscale", "x.png", "-m"], "-m/--model"),  # -m may be left out, not left empty
    (["upscale", "-m", "builtin:nearest-x2"], "INPUT"),
    (["upscale", "x.png", "-m", "m", "--tile", "big"], "--tile"),
    (["upscale", "x.png", "-m", "m", "--format", "bmp"], "--format"),
    (["upscale", "x.png", "-m", "m", "--device", "gpu"], "--device"),
    (["upscale", "in.png", "-m", "builtin:nearest-x2", "--format", "jpg", "--bit-depth", "16"],
     "JPEG cannot hold 16-bit"),
    (["upscale", "in.png", "-m", "builtin:nearest-x2", "--suffix", ""],
     "would overwrite the input"),
    (["frobnicate"], "invalid choice"),
    (["upscale", "in.png", "-m", "builtin:nearest-x2", "--device", "cuda:99"],
     "error: device cuda:99: "),
])
def test_bad_usage_exits_2(tmp_path, args, message):
    cv2.imwrite(str(tmp_path / "in.png"), image())
    proc = lumera(*args, cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert message in proc.stderr and "Traceback" not in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.png"]


def test_format_same_keeps_exr_and_its_precision(tmp_path):
    half = RNG.random((4, 5, 3)).astype(np.float16)
    full = RNG.random((4, 5, 3)).astype(np.float32)
    write_exr(tmp_path / "h.exr", half)
    write_exr(tmp_path / "f.EXR", full)
    proc = lumera("upscale", tmp_path / "h.exr", tmp_path / "f.EXR", "-m",
                  "builtin:nearest-x2", "-o", tmp_path / "out")
    assert proc.returncode == 0, proc.stderr
    assert outputs(tmp_path / "out") == ["f_x2.EXR", "h_x2.exr"]
    h, f = read_exr(tmp_path / "out/h_x2.exr"), read_exr(tmp_path / "out/f_x2.EXR")
    assert h.dtype == np.float16 and np.array_equal(h, nearest(half))
    assert f.dtype == np.float32 and np.array_equal(f, nearest(full))


def test_bit_depth_and_format_are_applied(tmp_path):
    pixels = image(np.uint8)
    cv2.imwrite(str(tmp_path / "a.png"), pixels)
    proc = lumera("upscale", tmp_path / "a.png", "-m", "builtin:nearest-x2", "-o",
                  tmp_path / "o", "--bit-depth", "16", "-q")
    assert proc.returncode == 0 and proc.stdout == "" and proc.stderr == "", proc.stderr
    assert np.array_equal(read(tmp_path / "o/a_x2.png"), nearest(pixels).astype(np.uint16) * 257)


@pytest.fixture
def bad_models(tmp_path):
    garbage = tmp_path / "garbage.pth"
    garbage.write_bytes(b"\x80\x02 definitely not a zip or pickle")
    empty = tmp_path / "empty.pth"
    empty.write_bytes(b"")
    unknown = tmp_path / "unknown.pth"
    torch.save({"encoder.weight": torch.zeros(2, 2)}, unknown)
    return {"garbage": garbage, "empty": empty, "unknown": unknown,
            "missing": tmp_path / "missing.pth", "builtin": "builtin:nope"}


@pytest.mark.parametrize("kind,reason,status", [
    ("garbage", "not a PyTorch checkpoint", 1),
    ("empty", "not a PyTorch checkpoint", 1),
    ("unknown", "recognises no model architecture", 1),
    ("missing", "no such model file", 2),  # usage errors
    ("builtin", "no such built-in model", 2),
])
@pytest.mark.parametrize("command", ["upscale", "info"])
def test_unusable_model_is_one_line_naming_the_file(tmp_path, bad_models, kind, reason, status,
                                                    command):
    model = bad_models[kind]
    cv2.imwrite(str(tmp_path / "in.png"), image())
    args = ["info", model] if command == "info" else ["upscale", "in.png", "-m", model]
    proc = lumera(*args, cwd=tmp_path)
    assert proc.returncode == status, proc.stderr
    errors = [line for line in proc.stderr.splitlines() if "error" in line]
    assert len(errors) == 1 and str(model) in errors[0] and reason in errors[0], proc.stderr
    assert "Traceback" not in proc.stderr
    assert not (tmp_path / "in_x2.png").exists()


def test_info_describes_a_checkpoint_file(tmp_path):
    from spandrel.architectures.Compact import Compact

    net = Compact(num_in_ch=3, num_out_ch=3, num_feat=16, num_conv=3, upscale=3)
    torch.save(net.state_dict(), tmp_path / "m.pth")
    proc = lumera("info", tmp_path / "m.pth")
    assert proc.returncode == 0, proc.stderr
    fields = dict(line.split(":", 1) for line in proc.stdout.splitlines())
    fields = {k.strip(): v.strip() for k, v in fields.items()}
    assert fields["architecture"] == "RealESRGAN Compact"
    assert fields["purpose"] == "SR" and fields["scale"] == "3"
    assert fields["channels"] == "3 in, 3 out"
    assert fields["parameters"] == f"{sum(p.numel() for p in net.parameters()):,}"
    assert fields["float16"] == "yes" and fields["tiling"] == "supported"
    assert fields["size"].startswith("minimum")


def test_without_cupy_it_says_so_in_one_line(tmp_path):
    env = subprocess_env()
    env["PYTHONPATH"] = os.pathsep.join(p for p in env["PYTHONPATH"].split(os.pathsep)
                                        if os.path.abspath(p) != str(STANDINS))
    cv2.imwrite(str(tmp_path / "in.png"), image())
    proc = lumera("upscale", "in.png", "-m", "builtin:nearest-x2", cwd=tmp_path, env=env)
    try:
        import importlib.util

        real_cupy = importlib.util.find_spec("cupy") is not None and "standins" not in str(
            importlib.util.find_spec("cupy").origin)
    except ValueError:
        real_cupy = False
    if real_cupy:
        pytest.skip("a real CuPy is installed")
    assert proc.returncode == 1
    assert proc.stderr.strip().count("\n") == 0 and "CuPy is not installed" in proc.stderr


def test_interrupt_leaves_only_whole_files(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    pixels = image(np.uint8, (96, 96, 3))
    for i in range(300):
        cv2.imwrite(str(src / f"{i:03}.png"), pixels)
    out = tmp_path / "out"
    proc = subprocess.Popen(stopping_command(["line"], "upscale", str(src), "-m",
                                             "builtin:nearest-x2", "-o", str(out)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=subprocess_env(), cwd=str(ROOT))
    first = proc.stdout.readline()  # the first image is written: the run is under way
    assert " -> " in first
    wait_stopped(proc)  # there, with 299 images to go
    signal_and_continue(proc, signal.SIGINT)
    rest, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, err
    assert "interrupted" in err
    written = os.listdir(out)
    assert all(name.endswith("_x2.png") for name in written), written
    for name in written:
        assert np.array_equal(read(out / name), nearest(pixels))


@pytest.mark.parametrize("before, imported, after", [
    (None, False, "1"),
    ("0", False, "0"),  # the user's own setting stays
    (None, True, None),  # too late: PyTorch read it at its first allocation
])
def test_the_command_asks_for_huge_pages_before_pytorch_is_imported(monkeypatch, before,
                                                                     imported, after):
    import types

    from lumera.cli import command

    monkeypatch.delenv("THP_MEM_ALLOC_ENABLE", raising=False)
    if before is not None:
        monkeypatch.setenv("THP_MEM_ALLOC_ENABLE", before)
    if imported:
        monkeypatch.setitem(sys.modules, "torch", types.ModuleType("torch"))
    else:
        monkeypatch.delitem(sys.modules, "torch", raising=False)
    command._huge_pages()
    assert os.environ.get("THP_MEM_ALLOC_ENABLE") == after


@pytest.mark.parametrize("engine", ["network", "builtin:nearest-x2"])
@pytest.mark.parametrize("own_process", [True, False], ids=["command", "library"])
def test_the_allocator_keeps_freed_blocks_for_small_images_and_frames_only(tmp_path, monkeypatch,
                                                                          own_process, engine):
    from video_segment_support import make_clip

    from lumera.batch.run import upscale_files
    from lumera.upscale.reference import nearest_checkpoint
    from lumera.utils import heap

    (tmp_path / "in").mkdir()
    for name, size in [("a.png", (24, 32)), ("b.png", (25, 32))]:
        cv2.imwrite(str(tmp_path / "in" / name), np.zeros((*size, 3), np.uint8))
    make_clip(tmp_path / "in" / "c.mkv", frames=2, size=(32, 24), audio=False)
    model = tmp_path / "nearest.pth"  # a network, through the tiler
    model.write_bytes(nearest_checkpoint(2))
    calls = []
    monkeypatch.setattr(heap, "reuse_freed_memory", lambda on: calls.append(on) or on)
    monkeypatch.setattr(heap, "SMALL_INPUT", 32 * 24)
    # declared by the command's entry point only: a library caller's process is its own
    monkeypatch.setitem(heap._state, "own", own_process)
    summary = upscale_files([str(tmp_path / "in")], str(tmp_path / "out"),
                            str(model) if engine == "network" else engine, device="cpu", tile=0)
    assert summary.ok, summary.line()
    # set before each input the network is given: on for the small image, off for
    # the larger one, on again for each frame of the small video
    assert calls == ([True, False, True, True] if own_process else [])
