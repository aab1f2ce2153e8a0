"""lumera.video: reading, colour, writing and upscale_video on tiny clips made by the tests."""

from __future__ import annotations

import os
from fractions import Fraction

import numpy as np
import pytest

av = pytest.importorskip("av")

from lumera.upscale.core.torch import TorchUpscaler  # noqa: E402
from lumera.upscale.reference import nearest_checkpoint  # noqa: E402
from lumera.video import (  # noqa: E402
    ColourTags, VideoError, VideoReader, is_video, keyframes, probe, upscale_video)
from lumera.video.color import from_bgr, to_bgr  # noqa: E402
from video_support import (  # noqa: E402
    frame_times, make_clip, nearest, packets, pattern, planes, psnr, streams)

VFR = [0, 40, 80, 150, 190, 230, 300, 340, 400, 440, 520, 560]


@pytest.fixture(scope="module")
def nearest2():
    return TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """Clips made once for the module, by name."""
    folder = tmp_path_factory.mktemp("clips")
    made = {}

    def get(name, **kwargs):
        if name not in made:
            made[name] = make_clip(folder / name, **kwargs)
        return made[name]
    return get


def _full(clips):
    return clips("full.mkv", pts=VFR, rotation=90)


def _assert_nearest(source, output, scale, slack=1):
    """Every output frame's planes equal the source's, upscaled by nearest neighbour."""
    ins, outs = planes(source), planes(output)
    assert len(ins) == len(outs)
    for a, b in zip(ins, outs):
        for pa, pb in zip(a[:3], b[:3]):
            expected = nearest(pa, scale, pb.shape)
            diff = np.abs(expected.astype(np.int32) - pb.astype(np.int32)).max()
            assert diff <= slack, f"plane differs by {diff}"


# --- colour -----------------------------------------------------------------

@pytest.mark.parametrize("pix_fmt", ["yuv420p", "yuv444p", "yuv422p10le", "yuv420p12le",
                                     "yuvj420p", "gray"])
@pytest.mark.parametrize("matrix,range_", [(6, 1), (6, 2), (1, 1), (1, 2), (9, 1)])
def test_to_bgr_agrees_with_ffmpeg_and_round_trips(pix_fmt, matrix, range_):
    """The matrix and range are the stream's (FFmpeg's converter as the reference), and
    BGR → YUV → BGR → YUV gives the same YUV back."""
    deep = av.VideoFormat(pix_fmt).components[0].bits > 8
    if pix_fmt.startswith("yuvj"):
        range_ = 2
    img = pattern(3, 48, 64, deep)
    ref = av.VideoFrame.from_ndarray(img, format="bgr48le" if deep else "bgr24")
    yuv = ref.reformat(format=pix_fmt, dst_colorspace=matrix, src_color_range=2,
                       dst_color_range=range_)
    tags = ColourTags.settle(matrix, range_, 2, 2, width=64, height=48, pix_fmt=pix_fmt)
    bgr = to_bgr(yuv, tags)
    assert bgr.dtype == (np.uint16 if deep else np.uint8)
    theirs = yuv.reformat(format="bgr48le" if deep else "bgr24", src_colorspace=matrix,
                          src_color_range=range_, dst_color_range=2).to_ndarray()
    top = 65535 if deep else 255
    if not pix_fmt.startswith("gray"):
        # FFmpeg may interpolate chroma where we repeat it: they differ at colour
        # edges only, and a wrong matrix or range would move every pixel.
        diff = np.abs(bgr.astype(np.int64) - theirs.astype(np.int64))
        assert np.percentile(diff, 90) <= 0.01 * top
    back = from_bgr(bgr, pix_fmt, tags)
    assert (back.colorspace, back.color_range) == (tags.matrix, tags.range)
    for p_in, p_out in zip(planes_of(yuv), planes_of(back)):
        assert np.abs(p_in.astype(np.int64) - p_out.astype(np.int64)).max() <= 1


def planes_of(frame):
    dtype = np.uint8 if frame.format.components[0].bits <= 8 else np.uint16
    item = np.dtype(dtype).itemsize
    return [np.frombuffer(p, dtype).reshape(p.height, p.line_size // item)[:, :p.width]
            for p in frame.planes]


def test_ten_bit_float_keeps_every_bit():
    """A float image in, 10-bit planes out: every one of the 1024 levels is reachable."""
    ramp = np.linspace(0, 1, 1024, dtype=np.float32)
    img = np.repeat(np.repeat(ramp[None, :, None], 2, 0), 3, 2)
    frame = from_bgr(img, "yuv444p10le", ColourTags(1, 2))
    luma = planes_of(frame)[0][0]
    assert len(np.unique(luma)) == 1024


def test_untagged_streams_are_guessed_by_size():
    assert ColourTags.settle(2, 0, 2, 2, width=720, height=576, pix_fmt="yuv420p").matrix == 6
    assert ColourTags.settle(2, 0, 2, 2, width=1920, height=1080, pix_fmt="yuv420p").matrix == 1
    assert ColourTags.settle(2, 0, 2, 2, width=64, height=48, pix_fmt="yuvj420p").range == 2
    with pytest.raises(ValueError, match="YCgCo"):
        ColourTags.settle(8, 1, 2, 2, width=64, height=48, pix_fmt="yuv420p")


def test_non_finite_frames_are_refused():
    img = np.zeros((4, 4, 3), np.float32)
    img[1, 1, 1] = np.nan
    with pytest.raises(ValueError, match="not finite"):
        from_bgr(img, "yuv420p", ColourTags(1, 1))


# --- reading ----------------------------------------------------------------

def test_probe_and_reader(clips):
    path = _full(clips)
    info = probe(path)
    assert (info.width, info.height, info.pix_fmt, info.codec) == (64, 48, "yuv420p", "ffv1")
    assert info.time_base == Fraction(1, 1000)
    assert info.colour[:2] == (1, 1)
    assert {"audio flac", "subtitle srt", "subtitle ssa"} <= set(info.other_streams)
    with VideoReader(path) as reader:
        frames = list(reader)
    assert [f.pts for f in frames] == VFR
    assert all(f.rotation == 90 for f in frames)
    import cupy

    assert isinstance(frames[0].image, cupy.ndarray)
    assert frames[0].image.shape == (48, 64, 3) and frames[0].image.dtype == np.uint8
    assert frames[3].time == pytest.approx(0.150)


def test_a_range_read_gives_the_frames_of_a_whole_read(clips):
    path = clips("gop.mkv", codec="libx264", frames=30,
                 options={"g": "10", "bf": "2", "x264-params": "log-level=error"},
                 audio=False, subtitles=False, attachment=False)
    with VideoReader(path, device=None) as reader:
        whole = [(f.pts, f.image.copy()) for f in reader]
    keys = keyframes(path)
    assert len(keys) >= 3
    start, end = keys[1], keys[2]
    with VideoReader(path, start=start, end=end, device=None) as reader:
        part = [(f.pts, f.image) for f in reader]
    expected = [w for w in whole if start <= w[0] < end]
    assert [p for p, _ in part] == [p for p, _ in expected]
    assert all(np.array_equal(a, b) for (_, a), (_, b) in zip(part, expected))


@pytest.mark.parametrize("encoder,options,family", [
    ("libx264", {"x264-params": "log-level=error"}, "libx264"),
    ("libx265", {"x265-params": "log-level=error"}, "libx265"),
    ("libsvtav1", {}, "libsvtav1"),
    ("libvpx-vp9", {}, "libvpx-vp9"),
    ("mpeg4", {}, "libx264"),
])
def test_the_default_encoder_follows_the_input_family(tmp_path, encoder, options, family):
    from lumera.video import default_codec

    os.environ.setdefault("SVT_LOG", "1")
    path = make_clip(tmp_path / "clip.mkv", codec=encoder, frames=3, options=options,
                     audio=False, subtitles=False, attachment=False, chapters=False)
    assert default_codec(probe(path).codec) == family


@pytest.mark.parametrize("name,error", [("audio.mka", "no video stream"),
                                        ("text.mkv", "not a video file"),
                                        ("missing.mkv", "no such file")])
def test_probe_errors(tmp_path, name, error):
    path = tmp_path / name
    if name == "audio.mka":
        with av.open(str(path), "w") as out:
            stream = out.add_stream("flac", rate=8000)
            frame = av.AudioFrame.from_ndarray(np.zeros((1, 800), np.int16), format="s16",
                                               layout="mono")
            frame.sample_rate, frame.pts = 8000, 0
            for packet in [*stream.encode(frame), *stream.encode()]:
                out.mux(packet)
    elif name == "text.mkv":
        path.write_text("not a video")
    with pytest.raises(VideoError, match=error):
        probe(path)


def test_special_files_are_not_opened(tmp_path):
    fifo = tmp_path / "pipe.mkv"
    os.mkfifo(fifo)
    assert not is_video(fifo)
    with pytest.raises(VideoError, match="not a regular file"):
        probe(fifo)  # would block in the demuxer if it were opened


def test_is_video_probes_the_content(clips, tmp_path):
    path = _full(clips)
    renamed = tmp_path / "clip.dat"
    renamed.write_bytes(open(path, "rb").read())
    assert is_video(path) and is_video(renamed)
    (tmp_path / "notes.dat").write_text("hello")
    assert not is_video(tmp_path / "notes.dat")
    assert not is_video(tmp_path / "missing.mkv")


# --- upscale_video ----------------------------------------------------------

def test_everything_is_kept(clips, nearest2, tmp_path):
    """Streams, metadata, chapters, rotation, timestamps and the copied packets equal the
    input's, and every frame equals the nearest-neighbour upscale of the input's."""
    source = _full(clips)
    out = tmp_path / "full_x2.mkv"
    seen = []
    result = upscale_video(source, out, nearest2, codec="ffv1", device="cpu",
                           progress=lambda done, total: seen.append((done, total)))
    assert result.frames == len(VFR) and result.notes == []
    assert seen[-1][0] == len(VFR)
    assert streams(out) == streams(source)
    assert frame_times(out) == frame_times(source)
    for kind in ("audio", "subtitle"):
        assert packets(out, kind) == packets(source, kind)
    with av.open(str(out)) as c, av.open(source) as s:
        assert c.duration == s.duration
        v, w = c.streams.video[0].codec_context, s.streams.video[0].codec_context
        assert (v.width, v.height, v.pix_fmt) == (128, 96, "yuv420p")
        assert (v.colorspace, v.color_range, v.color_primaries, v.color_trc) == \
            (w.colorspace, w.color_range, w.color_primaries, w.color_trc)
    _assert_nearest(source, out, 2)
    assert sorted(os.listdir(tmp_path)) == ["full_x2.mkv"]


@pytest.mark.parametrize("matrix,range_", [(6, 1), (6, 2), (1, 2)])
def test_colour_round_trip_per_matrix_and_range(clips, nearest2, tmp_path, matrix, range_):
    source = clips(f"m{matrix}r{range_}.mkv", matrix=matrix, range_=range_, frames=4,
                   audio=False, subtitles=False, attachment=False, chapters=False)
    out = tmp_path / "x2.mkv"
    upscale_video(source, out, nearest2, codec="ffv1", device="cpu")
    _assert_nearest(source, out, 2)
    with av.open(str(out)) as c:
        ctx = c.streams.video[0].codec_context
        assert (ctx.colorspace, ctx.color_range) == (matrix, range_)


def test_ten_bit_hevc_stays_ten_bit(clips, nearest2, tmp_path):
    source = clips("hevc10.mkv", codec="libx265", pix_fmt="yuv420p10le", frames=6,
                   options={"x265-params": "log-level=error"}, subtitles=False,
                   attachment=False)
    assert probe(source).dtype == "uint16"
    lossless = tmp_path / "x2.mkv"
    upscale_video(source, lossless, nearest2, codec="ffv1", device="cpu")
    assert probe(lossless).pix_fmt == "yuv420p10le"
    _assert_nearest(source, lossless, 2)
    # The default encoder is the input's family, at the input's depth.
    lossy = tmp_path / "x2_hevc.mkv"
    result = upscale_video(source, lossy, nearest2, device="cpu",
                           encoder_option={"x265-params": "log-level=error"})
    assert (result.codec, result.pix_fmt) == ("libx265", "yuv420p10le")
    for a, b in zip(planes(source), planes(lossy)):
        assert psnr(nearest(a[0], 2, b[0].shape), b[0], 1023) > 40


def test_lossy_h264_in_mp4(clips, nearest2, tmp_path):
    """H.264 in MP4 (B-frames, AAC): timestamps kept, PSNR above 40 dB against the oracle."""
    source = clips("h264.mp4", codec="libx264", frames=25,
                   options={"bf": "2", "x264-params": "log-level=error"})
    out = tmp_path / "x2.mp4"
    result = upscale_video(source, out, nearest2, device="cpu", crf=18, preset="medium",
                           encoder_option={"x264-params": "log-level=error"})
    assert result.codec == "libx264"
    assert frame_times(out) == frame_times(source)
    assert packets(out, "audio") == packets(source, "audio")
    assert streams(out)["chapters"] == streams(source)["chapters"]
    for a, b in zip(planes(source), planes(out)):
        # Over all samples of the frame, as FFmpeg's psnr filter averages them.
        expected = np.concatenate([nearest(pa, 2, pb.shape).ravel() for pa, pb in zip(a, b)])
        assert psnr(expected, np.concatenate([pb.ravel() for pb in b]), 255) > 40


def test_odd_sizes_with_a_one_times_model(clips, tmp_path):
    source = clips("odd.mkv", size=(65, 47), frames=3, audio=False, subtitles=False,
                   attachment=False, chapters=False)
    same = TorchUpscaler(model_bytes=nearest_checkpoint(1), device="cpu")
    out = tmp_path / "x1.mkv"
    upscale_video(source, out, same, codec="ffv1", device="cpu")
    _assert_nearest(source, out, 1)


def test_odd_sizes_an_encoder_cannot_take_are_explained(clips, tmp_path):
    source = clips("odd.mkv", size=(65, 47), frames=3, audio=False, subtitles=False,
                   attachment=False, chapters=False)
    same = TorchUpscaler(model_bytes=nearest_checkpoint(1), device="cpu")
    with pytest.raises(VideoError, match=r"libx265 cannot encode 65×47 in yuv420p .* even"):
        upscale_video(source, tmp_path / "x1.mkv", same, codec="libx265", device="cpu")
    assert os.listdir(tmp_path) == []


def test_streams_the_container_cannot_hold_are_named(clips, nearest2, tmp_path):
    source = _full(clips)
    notes = []
    out = tmp_path / "x2.mp4"
    upscale_video(source, out, nearest2, device="cpu", codec="libx264",
                  encoder_option={"x264-params": "log-level=error"}, note=notes.append)
    assert len(notes) == 3 and all("left out" in n and "--container mkv" in n for n in notes)
    assert [s["type"] for s in streams(out)["streams"]][:2] == ["video", "audio"]
    assert frame_times(out)[0] == VFR


def test_lying_frame_count_is_only_a_hint(clips, nearest2, tmp_path):
    source = clips("liar.mkv", frames=5, metadata={"NUMBER_OF_FRAMES": "500"},
                   subtitles=False, attachment=False)
    assert probe(source).frames == 500
    seen = []
    result = upscale_video(source, tmp_path / "x2.mkv", nearest2, codec="ffv1", device="cpu",
                           progress=lambda done, total: seen.append((done, total)))
    assert result.frames == 5 and seen[-1] == (5, 500)


@pytest.mark.parametrize("damage,error", [
    ("cut", r"cut short: the video stream ends at [\d.]+ s \(after \d+ frames\) of the 2.000 s"),
    ("flip", r"damaged: cannot decode after [\d.]+ s \(frame \d+\): Invalid data"),
])
def test_damaged_input_fails_and_leaves_nothing(clips, nearest2, tmp_path, damage, error):
    whole = clips("long.mkv", frames=50, subtitles=False, attachment=False, chapters=False)
    data = bytearray(open(whole, "rb").read())
    if damage == "cut":
        data = data[:len(data) // 2]
    else:
        for i in np.random.default_rng(1).integers(len(data) // 3, len(data) // 2, 200):
            data[i] ^= 0xFF
    bad = tmp_path / "bad.mkv"
    bad.write_bytes(bytes(data))
    out_dir = tmp_path / "out"
    with pytest.raises(VideoError, match=error):
        upscale_video(bad, out_dir / "x2.mkv", nearest2, codec="ffv1", device="cpu")
    assert os.listdir(out_dir) == []


@pytest.mark.parametrize("kwargs,error", [
    ({"codec": "nosuchcodec"}, "no encoder named"),
    ({"codec": "aac"}, "not a video encoder"),
    ({"codec": "ffv1", "crf": 20}, "takes no constant-quality"),
    ({"codec": "ffv1", "preset": "slow"}, "has no presets"),
])
def test_encoder_choices_are_checked(clips, nearest2, tmp_path, kwargs, error):
    with pytest.raises(VideoError, match=error):
        upscale_video(_full(clips), tmp_path / "x2.mkv", nearest2, device="cpu", **kwargs)
    assert os.listdir(tmp_path) == []


def test_a_codec_the_container_cannot_hold_is_refused(clips, nearest2, tmp_path):
    with pytest.raises(VideoError, match=r"^webm cannot hold ffv1 video \(ffv1\); choose "
                                         r"another --codec or --container$"):
        upscale_video(_full(clips), tmp_path / "x2.webm", nearest2, device="cpu")
    assert os.listdir(tmp_path) == []


def test_outputs_are_never_inputs_and_existing_ones_stay(clips, nearest2, tmp_path):
    source = _full(clips)
    with pytest.raises(VideoError, match="overwrite the input"):
        upscale_video(source, source, nearest2, device="cpu")
    existing = tmp_path / "x2.mkv"
    existing.write_bytes(b"keep")
    with pytest.raises(FileExistsError):
        upscale_video(source, existing, nearest2, codec="ffv1", device="cpu")
    assert existing.read_bytes() == b"keep"


def test_a_failing_upscaler_fails_the_file_cleanly(clips, tmp_path):
    class Broken:
        calls = 0

        def get(self, image):
            Broken.calls += 1
            if Broken.calls == 3:
                raise RuntimeError("out of memory\nmore detail")
            import cupy

            return cupy.asarray(image).astype(np.float32) / 255

    with pytest.raises(VideoError, match=r"cannot upscale frame 2 at 0\.080 s: out of memory$"):
        upscale_video(_full(clips), tmp_path / "x.mkv", Broken(), codec="ffv1", device="cpu")
    assert os.listdir(tmp_path) == []


def test_interrupt_stops_every_stage_and_leaves_nothing(clips, tmp_path):
    import threading

    class Interrupted:
        calls = 0

        def get(self, image):
            Interrupted.calls += 1
            if Interrupted.calls == 4:
                raise KeyboardInterrupt
            import cupy

            return cupy.asarray(image).astype(np.float32) / 255

    before = threading.active_count()
    with pytest.raises(KeyboardInterrupt):
        upscale_video(_full(clips), tmp_path / "x.mkv", Interrupted(), codec="ffv1",
                      device="cpu")
    assert os.listdir(tmp_path) == []
    assert threading.active_count() == before


def test_segment_runs_join_into_the_whole(clips, nearest2, tmp_path):
    """A keyframe-bounded range goes through the same code: its frames are the whole run's."""
    source = clips("gop.mkv", codec="libx264", frames=30,
                   options={"g": "10", "bf": "2", "x264-params": "log-level=error"},
                   audio=False, subtitles=False, attachment=False)
    keys = keyframes(source)
    whole = tmp_path / "whole.mkv"
    upscale_video(source, whole, nearest2, codec="ffv1", device="cpu")
    bounds = [*keys, None]
    parts = []
    for i, (start, end) in enumerate(zip(bounds[:-1], bounds[1:])):
        part = tmp_path / f"part{i}.mkv"
        upscale_video(source, part, nearest2, codec="ffv1", device="cpu",
                      start=start, end=end)
        parts.append(part)
    joined = [p for part in parts for p in planes(part)]
    assert [t for part in parts for t in frame_times(part)[0]] == frame_times(whole)[0]
    assert all(all(np.array_equal(x, y) for x, y in zip(a, b))
               for a, b in zip(joined, planes(whole)))


# --- the command --------------------------------------------------------------

def _lumera(*args):
    from lumera.cli.command import main

    return main(["upscale", *(str(a) for a in args)])


def test_videos_next_to_images_in_one_run(clips, tmp_path, capsys):
    import cv2

    folder = tmp_path / "in"
    folder.mkdir()
    cv2.imwrite(str(folder / "still.png"), pattern(0, 6, 7, False))
    (folder / "clip.mkv").write_bytes(open(_full(clips), "rb").read())
    (folder / "broken.mp4").write_bytes(b"\x00" * 100)
    odd = tmp_path / "film.dat"  # named on the command line: probed, whatever its name
    odd.write_bytes(open(clips("gop.mkv", codec="libx264", frames=30,
                               options={"g": "10", "bf": "2", "x264-params": "log-level=error"},
                               audio=False, subtitles=False, attachment=False), "rb").read())
    out = tmp_path / "out"
    args = [folder, odd, "-m", "builtin:nearest-x2", "-o", out, "--device", "cpu",
            "--encoder-option", "x264-params=log-level=error"]
    assert _lumera(*args) == 1
    err = capsys.readouterr().err
    # clip.mkv is FFV1 (so encoded with ffv1), which has no use for x264's option.
    assert "clip.mkv: ffv1 did not use the option(s) x264-params" in err
    assert f"{folder / 'broken.mp4'}: not a video file the demuxer can read" in err
    assert "3 done, 0 skipped, 1 failed" in err
    assert sorted(os.listdir(out)) == ["clip_x2.mkv", "film_x2.mkv", "still_x2.png"]
    assert streams(out / "clip_x2.mkv") == streams(_full(clips))
    assert probe(out / "film_x2.mkv").codec == "h264"  # H.264 in: libx264 out
    # Again: everything there is skipped; the broken file still fails.
    assert _lumera(*args) == 1
    assert "0 done, 3 skipped, 1 failed" in capsys.readouterr().err
    before = os.stat(out / "clip_x2.mkv").st_mtime_ns
    assert _lumera(folder / "clip.mkv", "-m", "builtin:nearest-x2", "-o", out, "--device",
                   "cpu", "--overwrite", "--codec", "ffv1") == 0
    assert os.stat(out / "clip_x2.mkv").st_mtime_ns != before
    _assert_nearest(_full(clips), out / "clip_x2.mkv", 2)


def test_container_choice_and_notes(clips, tmp_path, capsys):
    out = tmp_path / "out"
    assert _lumera(_full(clips), "-m", "builtin:nearest-x2", "-o", out, "--device", "cpu",
                   "--container", "mp4", "--codec", "libx264", "--crf", "20", "--preset",
                   "ultrafast", "--encoder-option", "x264-params=log-level=error") == 0
    err = capsys.readouterr().err
    assert err.count("left out") == 3 and "(--container mkv keeps it)" in err
    assert os.listdir(out) == ["full_x2.mp4"]
    assert frame_times(out / "full_x2.mp4")[0] == VFR


@pytest.mark.parametrize("args,message", [
    (["--codec", "nosuch"], "no encoder named 'nosuch'"),
    (["--codec", "ffv1", "--crf", "10"], "takes no constant-quality"),
    (["--encoder-option", "novalue"], "must be KEY=VALUE"),
    (["--crf", "fast"], "must be a number"),
    (["--container", "flv"], "invalid choice"),
])
def test_bad_video_options_are_usage_errors(clips, tmp_path, capsys, args, message):
    with pytest.raises(SystemExit) as stop:
        _lumera(_full(clips), "-m", "builtin:nearest-x2", "-o", tmp_path, "--device", "cpu",
                *args)
    assert stop.value.code == 2
    assert message in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


def test_the_frames_bar_shows_count_rate_and_eta(capsys):
    from lumera.batch.planner import Job, Result
    from lumera.cli.progress import BarReporter

    job = Job("clip.mkv", "clip_x2.mkv", video=True)
    bar = BarReporter()
    bar.begin(1, [])
    bar.frames(job, 5, 10)
    bar.file_note(job, "stream 2 (subtitle srt) left out")
    bar.frames(job, 12, None)  # the container's count was wrong: no total any more
    assert (bar.tiles.n, bar.tiles.total) == (12, None)
    bar.result(Result(job.source, job.target, "done"))
    bar.close()
    err = capsys.readouterr().err
    assert "5/10" in err and "frame/s" in err and "<" in err  # count, rate, ETA
    assert "lumera: clip.mkv: stream 2 (subtitle srt) left out" in err
