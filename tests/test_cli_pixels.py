"""What the command keeps of an image: alpha, grey, values outside [0, 1], face-model sizes.

The command runs in this process (``main``), with ``builtin:nearest-x2``,
which upscales exactly like nearest-neighbour, so every output is known.
"""

import warnings

import cv2
import Imath
import numpy as np
import OpenEXR
import pytest

from lumera.cli.command import main

RNG = np.random.default_rng(18)


@pytest.fixture(autouse=True)
def _private_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))


def run(*args):
    with warnings.catch_warnings():  # the command sets the process's warning filters
        return main(["upscale", *map(str, args)])


def nearest(image, scale=2):
    return np.repeat(np.repeat(image, scale, 0), scale, 1)


def ints(dtype, shape):
    return RNG.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)


def write_exr(path, pixels, names="BGRA"):
    planes = {n: np.ascontiguousarray(pixels[..., i]) for i, n in enumerate(names[: pixels.shape[2]])}
    OpenEXR.File({"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage},
                 planes).write(str(path))


def read_exr(path):
    exr = OpenEXR.InputFile(str(path))
    header = exr.header()
    window = header["dataWindow"]
    shape = (window.max.y - window.min.y + 1, window.max.x - window.min.x + 1)
    names = [n for n in "BGRA" if n in header["channels"]]
    half = "HALF" in str(header["channels"]["R"])
    kind = Imath.PixelType(Imath.PixelType.HALF if half else Imath.PixelType.FLOAT)
    dtype = np.float16 if half else np.float32
    return np.dstack([np.frombuffer(exr.channel(n, kind), dtype).reshape(shape) for n in names])


def unchanged(path):
    image = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    assert image is not None, path
    return image


# --- alpha -----------------------------------------------------------------

@pytest.mark.parametrize("ext, dtype", [(".png", np.uint8), (".png", np.uint16),
                                        (".tif", np.uint8), (".tif", np.uint16)])
@pytest.mark.parametrize("mode", ["resize", "model", "drop"])
def test_alpha_survives_png_and_tiff_as_asked(tmp_path, ext, dtype, mode):
    pixels = ints(dtype, (5, 6, 4))
    cv2.imwrite(str(tmp_path / f"a{ext}"), pixels)
    assert run(tmp_path / f"a{ext}", "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--alpha", mode) == 0
    out = unchanged(tmp_path / "o" / f"a_x2{ext}")
    assert out.dtype == dtype
    assert np.array_equal(out[..., :3], nearest(pixels[..., :3]))
    if mode == "drop":
        assert out.shape == (10, 12, 3)
    elif mode == "model":  # the network's own nearest-neighbour
        assert np.array_equal(out[..., 3], nearest(pixels[..., 3]))
    else:  # bicubic, as the tiled upscaler resizes alpha
        import cupy as cp

        from lumera.transform.resize import INTER_AUTO, resize

        peak = np.iinfo(dtype).max
        alpha = resize(cp.asarray(pixels[..., 3].astype(np.float32) / peak), (12, 10),
                       interpolation=INTER_AUTO).get()
        expected = np.rint(np.clip(alpha, 0, 1) * peak)
        assert np.abs(out[..., 3].astype(np.float64) - expected).max() <= 1


def test_alpha_is_premultiplied_into_exr_and_straightened_out_of_it(tmp_path):
    straight = ints(np.uint8, (4, 5, 4))
    straight[0, 0, 3] = 0  # fully transparent: colour kept as it is
    cv2.imwrite(str(tmp_path / "s.png"), straight)
    assert run(tmp_path / "s.png", "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--format", "exr", "--alpha", "model") == 0
    exr = read_exr(tmp_path / "o" / "s_x2.exr").astype(np.float64)
    unit = straight.astype(np.float64) / 255
    assert exr.shape == (8, 10, 4)
    assert np.allclose(exr[..., 3], nearest(unit[..., 3]), atol=1e-3)
    assert np.allclose(exr[..., :3], nearest(unit[..., :3] * unit[..., 3:]), atol=2e-3)

    premultiplied = np.dstack([unit[..., :3] * unit[..., 3:], unit[..., 3]]).astype(np.float32)
    write_exr(tmp_path / "p.exr", premultiplied)
    assert run(tmp_path / "p.exr", "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--format", "png", "--alpha", "model") == 0
    back = unchanged(tmp_path / "o" / "p_x2.png")
    assert back.dtype == np.uint16  # float input: PNG's deepest
    back = back / 65535
    opaque = nearest(straight[..., 3]) > 0
    assert np.abs(back[..., :3] - nearest(unit[..., :3]))[opaque].max() <= 1e-4
    assert np.abs(back[..., 3] - nearest(unit[..., 3])).max() <= 1e-4


def test_exr_alpha_kept_exr_to_exr(tmp_path):
    pixels = RNG.random((4, 3, 4)).astype(np.float32)
    write_exr(tmp_path / "a.exr", pixels)
    assert run(tmp_path / "a.exr", "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--alpha", "model") == 0
    out = read_exr(tmp_path / "o" / "a_x2.exr")
    assert out.dtype == np.float32 and out.shape == (8, 6, 4)
    assert np.allclose(out, nearest(pixels), atol=1e-6)


def test_jpeg_output_of_an_rgba_input_drops_alpha(tmp_path):
    cv2.imwrite(str(tmp_path / "a.png"), ints(np.uint8, (4, 4, 4)))
    assert run(tmp_path / "a.png", "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--format", "jpg") == 0
    assert unchanged(tmp_path / "o" / "a_x2.jpg").shape == (8, 8, 3)


# --- grey ------------------------------------------------------------------

@pytest.mark.parametrize("ext, dtype", [(".png", np.uint8), (".png", np.uint16),
                                        (".tif", np.uint16)])
def test_grey_in_grey_out(tmp_path, ext, dtype):
    grey = ints(dtype, (5, 7))
    cv2.imwrite(str(tmp_path / f"g{ext}"), grey)
    assert run(tmp_path / f"g{ext}", "-m", "builtin:nearest-x2", "-o", tmp_path / "o") == 0
    out = unchanged(tmp_path / "o" / f"g_x2{ext}")
    assert out.shape == (10, 14) and out.dtype == dtype
    assert np.array_equal(out, nearest(grey))


# --- values outside [0, 1] -------------------------------------------------

def hdr_image(low, high, shape=(6, 5, 3)):
    pixels = RNG.uniform(low, high, shape).astype(np.float32)
    pixels[0, 0] = low
    pixels[-1, -1] = high
    return pixels


def test_values_outside_unit_range_are_clipped_with_one_warning_per_image(tmp_path, capsys):
    pixels = hdr_image(-0.5, 100.0)
    write_exr(tmp_path / "h.exr", pixels)
    write_exr(tmp_path / "plain.exr", RNG.random((3, 3, 3)).astype(np.float32))
    assert run(tmp_path, "-m", "builtin:nearest-x2", "-o", tmp_path / "o") == 0
    out = read_exr(tmp_path / "o" / "h_x2.exr")
    assert out.min() >= 0 and out.max() <= 1
    clipped = int(((pixels < 0) | (pixels > 1)).any(axis=2).sum())
    warned = [line for line in capsys.readouterr().err.splitlines() if "warning" in line]
    assert warned == [f"lumera: {tmp_path / 'h.exr'}: warning: {clipped} of 30 pixels have "
                      "values outside [0, 1], which the network clips (--hdr keeps them)"]


@pytest.mark.parametrize("low, high, tolerance", [(0.0, 1000.0, 1e-6), (-0.5, 100.0, 1e-5)])
def test_hdr_maps_into_unit_range_and_back(tmp_path, capsys, low, high, tolerance):
    pixels = hdr_image(low, high, (40, 50, 3))
    pixels[1, 1] = [1e-3, 0.5, 1.0]
    write_exr(tmp_path / "h.exr", pixels)
    assert run(tmp_path / "h.exr", "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--hdr") == 0
    out = read_exr(tmp_path / "o" / "h_x2.exr").astype(np.float64)
    expected = nearest(pixels).astype(np.float64)
    if low == 0.0:
        assert np.abs(out - expected).max(initial=0) <= tolerance * np.abs(expected).max()
        assert (np.abs(out - expected) <= tolerance * np.abs(expected)).all()
    else:
        assert np.abs(out - expected).max() <= tolerance * high
    assert "warning" not in capsys.readouterr().err


def test_hdr_into_an_integer_format_says_what_is_clipped(tmp_path, capsys):
    write_exr(tmp_path / "h.exr", hdr_image(0.0, 4.0))
    assert run(tmp_path / "h.exr", "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--hdr", "--format", "png") == 0
    assert "PNG holds only [0, 1]" in capsys.readouterr().err


# --- face models -----------------------------------------------------------

@pytest.fixture
def face_model(monkeypatch):
    """Every checkpoint loads as a x2 face model with a 16 px square input."""
    import spandrel
    from spandrel.architectures.Compact import Compact

    import lumera.upscale.core.torch as core

    def descriptor(state_dict):
        return spandrel.ImageModelDescriptor(
            Compact(num_feat=8, num_conv=2, upscale=2), state_dict,
            architecture=spandrel.MAIN_REGISTRY["Compact"].architecture, purpose="FaceSR",
            tags=[], supports_half=True, supports_bfloat16=True, scale=2, input_channels=3,
            output_channels=3, size_requirements=spandrel.SizeRequirements(minimum=16),
            tiling=spandrel.ModelTiling.INTERNAL)

    class Loader:
        def __init__(self, *args, **kwargs):
            pass

        def load_from_state_dict(self, state_dict):
            return descriptor(state_dict)

    monkeypatch.setattr(core, "ModelLoader", Loader)
    monkeypatch.setattr(spandrel, "ModelLoader", Loader)


def network_file(folder, scale=2):
    """The reference network that upscales like nearest-neighbour, as a checkpoint file."""
    from lumera.upscale.reference import nearest_checkpoint

    folder.mkdir(exist_ok=True)
    path = folder / f"nearest-x{scale}.pth"
    path.write_bytes(nearest_checkpoint(scale))
    return path


def test_face_model_output_is_the_input_size_times_the_scale(tmp_path, capsys, face_model):
    for name, shape in {"wide.png": (12, 18, 3), "odd.png": (9, 13, 4)}.items():
        cv2.imwrite(str(tmp_path / name), ints(np.uint8, shape))
    model = network_file(tmp_path / "models")  # a folder the run (not recursive) never reads
    assert run(tmp_path, "-m", model, "-o", tmp_path / "o") == 0
    assert unchanged(tmp_path / "o" / "wide_x2.png").shape == (24, 36, 3)
    assert unchanged(tmp_path / "o" / "odd_x2.png").shape == (18, 26, 4)
    err = capsys.readouterr().err
    assert err.count("face model") == 1 and "aligned face crops" in err


def test_info_shows_a_face_models_fixed_input(capsys, face_model, tmp_path):
    # a file (built-in models are described from how they are built, not loaded)
    from lumera.upscale.reference import nearest_checkpoint

    (tmp_path / "face.pth").write_bytes(nearest_checkpoint(2))
    assert main(["info", str(tmp_path / "face.pth")]) == 0
    assert "16x16 fixed" in capsys.readouterr().out


# --- notes, start-up, the screen --------------------------------------------

def test_a_depth_the_format_cannot_hold_is_one_note(tmp_path, capsys):
    for name in ("a.png", "b.jpg", "c.jpg"):
        cv2.imwrite(str(tmp_path / name), ints(np.uint8, (3, 4, 3)))
    assert run(tmp_path, "-m", "builtin:nearest-x2", "-o", tmp_path / "o", "--bit-depth", "16") == 0
    assert unchanged(tmp_path / "o" / "a_x2.png").dtype == np.uint16
    assert unchanged(tmp_path / "o" / "b_x2.jpg").dtype == np.uint8
    notes = [line for line in capsys.readouterr().err.splitlines() if "16-bit" in line]
    assert notes == ["lumera: note: 16-bit is more than some formats hold: written 2 JPEG at "
                     "8-bit instead"]


def test_reduced_precision_on_the_cpu_is_one_note(tmp_path, capsys):
    for name in ("a.png", "b.png"):
        cv2.imwrite(str(tmp_path / name), ints(np.uint8, (3, 4, 3)))
    model = network_file(tmp_path / "models")  # a folder the run (not recursive) never reads
    assert run(tmp_path, "-m", model, "-o", tmp_path / "o", "--device", "cpu",
               "--precision", "bf16") == 0
    assert capsys.readouterr().err.count("bf16 on the CPU") == 1
    # Nearest-neighbour interpolation runs no network: nothing to say about its precision.
    assert run(tmp_path, "-m", "builtin:nearest-x2", "-o", tmp_path / "n", "--device", "cpu",
               "--precision", "bf16") == 0
    assert "bf16 on the CPU" not in capsys.readouterr().err


def test_unknown_builtin_lists_every_builtin(capsys):
    from lumera.engine.models import load_model

    assert run("x.png", "-m", "builtin:nearest-x9") == 2  # a usage error
    message = capsys.readouterr().err
    for name in ("nearest-x1", "nearest-x3", "nearest-x8", "random-x4", "random-x8"):
        assert f"builtin:{name}" in message
        load_model(f"builtin:{name}")  # and each one named works


def test_library_warnings_only_with_verbose():
    from lumera.cli.command import _quiet_libraries

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        _quiet_libraries()
        warnings.warn_explicit("meshgrid", UserWarning, "functional.py", 1,
                               module="torch.functional")
        warnings.warn_explicit("tiles may show seams", RuntimeWarning, "upscaler.py", 1,
                               module="lumera.upscale.tiled.upscaler")
    assert [str(w.message) for w in seen] == ["tiles may show seams"]


@pytest.mark.parametrize("model", ["builtin:nearest-x2", "file"])
def test_a_run_with_every_output_there_never_imports_torch(tmp_path, model):
    import subprocess
    import sys

    from conftest import subprocess_env

    from lumera.upscale.reference import nearest_checkpoint

    if model == "file":
        model = tmp_path / "m.pth"
        model.write_bytes(nearest_checkpoint(2))
    cv2.imwrite(str(tmp_path / "a.png"), ints(np.uint8, (3, 4, 3)))
    env = subprocess_env(XDG_CACHE_HOME=str(tmp_path / "cache"))
    probe = ("import sys; from lumera.cli.command import main; code = main(sys.argv[1:]); "
             "print('torch' in sys.modules, 'spandrel' in sys.modules); sys.exit(code)")
    command = [sys.executable, "-c", probe, "upscale", str(tmp_path / "a.png"), "-m", str(model),
               "-o", str(tmp_path / "o"), "-q"]
    first = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    assert first.returncode == 0 and (tmp_path / "o" / "a_x2.png").exists(), first.stderr
    again = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    assert again.returncode == 0 and again.stdout.split() == ["False", "False"], again.stderr


def test_a_changed_model_file_is_loaded_again(tmp_path):
    from lumera.engine import scales
    from lumera.upscale.reference import nearest_checkpoint

    model = tmp_path / "m.pth"
    model.write_bytes(nearest_checkpoint(2))
    scales.remember(model, 2)
    assert scales.known_scale(model) == 2
    model.write_bytes(nearest_checkpoint(4))
    assert scales.known_scale(model) is None
    cv2.imwrite(str(tmp_path / "a.png"), ints(np.uint8, (3, 4, 3)))
    assert run(tmp_path / "a.png", "-m", model, "-o", tmp_path / "o", "-q") == 0
    assert unchanged(tmp_path / "o" / "a_x4.png").shape == (12, 16, 3)


def test_bars_are_there_before_the_first_tile(capsys):
    from lumera.batch.planner import Job, Result
    from lumera.cli.progress import BarReporter

    reporter = BarReporter()
    job = Job("a.png", "a_x2.png")
    reporter.begin(1, [])
    reporter.start(job)
    assert reporter.tiles is not None and reporter.bar is not None
    reporter.tiles.refresh()
    assert "tiles: 0/?" in capsys.readouterr().err
    reporter.result(Result("a.png", "a_x2.png", "done", 0.1))
    reporter.close()
    assert reporter.tiles is None and reporter._ticker is None


@pytest.mark.parametrize("value", [-2.0, 7.0])
def test_hdr_of_a_flat_image_outside_the_range(tmp_path, value):
    pixels = np.full((3, 4, 3), value, np.float32)
    write_exr(tmp_path / "f.exr", pixels)
    assert run(tmp_path / "f.exr", "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--hdr") == 0
    assert np.allclose(read_exr(tmp_path / "o" / "f_x2.exr"), value, rtol=1e-6, atol=1e-6)


def test_grey_with_alpha_comes_out_with_alpha(tmp_path):
    from PIL import Image

    two = ints(np.uint8, (3, 4, 2))
    Image.fromarray(two, "LA").save(tmp_path / "ga.png")
    assert run(tmp_path / "ga.png", "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--alpha", "model") == 0
    out = unchanged(tmp_path / "o" / "ga_x2.png")
    assert out.shape == (6, 8, 4)
    assert all(np.array_equal(out[..., i], nearest(two[..., 0])) for i in range(3))
    assert np.array_equal(out[..., 3], nearest(two[..., 1]))


@pytest.mark.parametrize("source, fmt, kept", [
    ("a.png", "exr", np.float16),     # integer input to EXR: half
    ("f32.exr", "same", np.float32),  # a float32 EXR stays float32
    ("f16.exr", "same", np.float16),
])
def test_exr_depth_through_the_command(tmp_path, source, fmt, kept):
    if source.endswith(".png"):
        cv2.imwrite(str(tmp_path / source), ints(np.uint8, (3, 4, 3)))
    else:
        dtype = np.float16 if "16" in source else np.float32
        write_exr(tmp_path / source, RNG.random((3, 4, 3)).astype(dtype))
    assert run(tmp_path / source, "-m", "builtin:nearest-x2", "-o", tmp_path / "o",
               "--format", fmt) == 0
    stem = source.rsplit(".", 1)[0]
    assert read_exr(tmp_path / "o" / f"{stem}_x2.exr").dtype == kept
