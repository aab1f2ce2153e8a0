"""A damaged video is never "done", and short, late-starting and odd clips are: every route."""

from __future__ import annotations

import os
from fractions import Fraction

import pytest

av = pytest.importorskip("av")

from lumera.upscale.core.torch import TorchUpscaler  # noqa: E402
from lumera.upscale.reference import nearest_checkpoint  # noqa: E402
from lumera.video import VideoError, upscale_video  # noqa: E402
from lumera.video.resumable import upscale_engine_resumable  # noqa: E402
from lumera.video.segmented import VideoFailed  # noqa: E402
import video_segment_support  # noqa: E402
import video_support  # noqa: E402

ROUTES = ("streamed", "segmented")


@pytest.fixture(scope="module")
def nearest2():
    return TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")


@pytest.fixture(scope="module")
def worker():
    return video_segment_support.nearest_worker()


def upscale(route, source, output, nearest2, worker, codec="ffv1", notes=None):
    """Upscale ``source`` ×2 by the route named; ``notes`` collects the run's lines."""
    say = None if notes is None else notes.append
    if route == "streamed":
        upscale_video(source, output, nearest2, device="cpu", codec=codec, note=say)
    else:
        upscale_engine_resumable(source, output, worker.engine, 2, {"name": "nearest-x2"}, {},
                                 codec=codec, segment_seconds=0.25, say=say)


def video_packets(path):
    """(position, size, keyframe) of each video packet, in file order."""
    with av.open(os.fspath(path)) as container:
        return [(p.pos, p.size, p.is_keyframe)
                for p in container.demux(container.streams.video[0]) if p.size]


def h264_mkv(folder):
    return video_segment_support.make_clip(folder / "h264.mkv", frames=92, fps=24, gop=12,
                                           size=(64, 48))


def cut_by_half(folder):
    data = open(h264_mkv(folder), "rb").read()
    return data[:len(data) // 2]


def inverted_p_frame(folder):
    source = h264_mkv(folder)
    pos, size, _ = max((p for p in video_packets(source) if not p[2]), key=lambda p: p[1])
    data = bytearray(open(source, "rb").read())
    for i in range(8):
        data[pos + size // 2 + i] ^= 0xFF
    return bytes(data)


def nut_cut_in_a_packet(folder):
    source = video_support.make_clip(
        folder / "alpha.nut", codec="ffv1", pix_fmt="yuva420p", frames=40, audio=False,
        subtitles=False, attachment=False, chapters=False, container_format="nut")
    pos, size, _ = video_packets(source)[10]
    return open(source, "rb").read()[:pos + size // 2]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("damage,ext", [(cut_by_half, ".mkv"), (inverted_p_frame, ".mkv"),
                                        (nut_cut_in_a_packet, ".nut")])
def test_a_damaged_video_fails_naming_where_and_leaves_no_output(tmp_path, nearest2, worker,
                                                                 route, damage, ext):
    bad = tmp_path / f"bad{ext}"
    bad.write_bytes(damage(tmp_path))
    output = tmp_path / "out" / f"bad_x2{ext}"
    with pytest.raises((VideoError, VideoFailed)) as caught:
        upscale(route, bad, output, nearest2, worker)
    message = str(caught.value)
    assert "\n" not in message
    assert "damaged" in message or "cut short" in message
    # The time (or the frame) where it went wrong is named.
    assert any(word.rstrip("()),").replace(".", "", 1).isdigit() for word in message.split())
    assert not output.exists()
    assert not [name for name in os.listdir(output.parent) if not name.endswith(".parts")]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("codec,ext", [("ffv1", ".mkv"), ("libvpx-vp9", ".webm"),
                                       ("libx264", ".mp4"), ("libx265", ".mkv"),
                                       ("prores_ks", ".mov"), ("ffv1", ".nut")])
def test_a_one_second_clip_passes_in_every_encoder_offered(tmp_path, nearest2, worker, route,
                                                           codec, ext):
    source = video_segment_support.make_clip(tmp_path / f"in{ext}", frames=24, fps=24,
                                             gop=12, codec=codec, size=(64, 48),
                                             audio=ext != ".webm",
                                             pix_fmt="yuv422p10le" if codec == "prores_ks"
                                             else "yuv420p")
    output = tmp_path / "out" / f"in_x2{ext}"
    upscale(route, source, output, nearest2, worker, codec=codec)
    want = [pts for pts, _ in video_segment_support.video_frames(source)]
    got = [pts for pts, _ in video_segment_support.video_frames(output)]
    assert len(got) == 24 and got == want


def late_start(folder, ext, skip=7):
    """An H.264 stream whose first packets (in decode order) come before its first keyframe,
    as a capture that starts mid-GOP has them."""
    whole = video_segment_support.make_clip(folder / "gop.mkv", frames=32, fps=24, gop=12,
                                            audio=False, size=(32, 24))
    late = folder / f"late{ext}"
    with av.open(os.fspath(whole)) as inp, av.open(os.fspath(late), "w") as out:
        stream = inp.streams.video[0]
        copy = out.add_stream_from_template(stream)
        for n, packet in enumerate(p for p in inp.demux(stream) if p.size):
            if n >= skip:
                packet.stream = copy
                out.mux(packet)
    return late


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("ext", [".mkv", ".ts"])
def test_frames_before_the_first_keyframe_are_left_out_with_one_note(tmp_path, nearest2,
                                                                     worker, route, ext):
    source = late_start(tmp_path, ext)
    packets = video_packets(source)
    leading = next(n for n, p in enumerate(packets) if p[2])
    assert leading == 5  # the keyframe's GOP shows from frame 12 on: five packets before it
    output = tmp_path / "out" / f"late_x2{ext}"
    notes: list[str] = []
    upscale(route, source, output, nearest2, worker, codec="libx264", notes=notes)
    assert [n for n in notes if "keyframe" in n] == [
        "left out 5 frame(s) before the first keyframe: they cannot be decoded"]
    want = [pts for pts, _ in video_segment_support.video_frames(source)]
    got = [pts for pts, _ in video_segment_support.video_frames(output)]
    assert len(want) == len(packets) - leading and got == want


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("codec,ext", [("ffv1", ".mkv"), ("libvpx-vp9", ".webm")])
@pytest.mark.parametrize("matrix", [1, 6])
def test_colour_tags_reach_ffv1_and_vp9_outputs(tmp_path, nearest2, worker, route, codec, ext,
                                                matrix):
    source = video_support.make_clip(
        tmp_path / f"in{ext}", codec=codec, frames=4, matrix=matrix, range_=1, audio=False,
        subtitles=False, attachment=False, chapters=False)
    output = tmp_path / "out" / f"in_x2{ext}"
    upscale(route, source, output, nearest2, worker, codec=codec)

    def tags(path):
        with av.open(os.fspath(path)) as container:
            stream = container.streams.video[0]
            context, frame = stream.codec_context, next(container.decode(stream))
            return ((context.colorspace, context.color_range, context.color_primaries,
                     context.color_trc),
                    (frame.colorspace, frame.color_range, frame.color_primaries,
                     frame.color_trc))

    tagged = (matrix, 1, matrix, matrix)
    assert tags(source) == (tagged, tagged)
    assert tags(output) == (tagged, tagged)


def test_vp9_alpha_in_webm_keeps_its_alpha_through_the_command(tmp_path):
    from lumera.cli.command import main
    from lumera.video import VideoReader, probe
    from test_video_alpha import alpha_clip

    source = tmp_path / "in.webm"
    with av.open(os.fspath(alpha_clip(tmp_path / "in.mkv", "yuva420p", frames=2))) as inp, \
            av.open(os.fspath(source), "w") as out:
        video = out.add_stream("libvpx-vp9", rate=25)
        context = video.codec_context
        context.width, context.height, context.pix_fmt = 44, 28, "yuva420p"
        context.options = {"lossless": "1"}
        for n, frame in enumerate(inp.decode(inp.streams.video[0])):
            frame.pts, frame.time_base = n, Fraction(1, 25)
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode():
            out.mux(packet)
    # FFmpeg's own VP9 decoder reports no alpha; the stream's tag says it is there.
    assert probe(source).pix_fmt == "yuv420p" and probe(source).alpha
    out = tmp_path / "out"
    args = ["upscale", str(source), "-m", "builtin:nearest-x2", "-o", str(out), "--device",
            "cpu"]
    assert main(args) == 0
    with VideoReader(out / "in_x2.webm", device=None, alpha=True) as reader:
        alphas = [frame.image[..., 3] for frame in reader]
        assert reader.alpha and reader.pix_fmt == "yuva420p"
    assert len(alphas) == 2 and all(0 < a.mean() < 255 and a.min() < a.max() for a in alphas)
    # Dropped, the output does not claim an alpha it lacks.
    assert main([*args, "--overwrite", "--alpha", "drop"]) == 0
    with av.open(os.fspath(out / "in_x2.webm")) as written:
        assert "alpha_mode" not in {k.lower() for k in written.streams.video[0].metadata}
    assert not probe(out / "in_x2.webm").alpha


class _Interrupted(Exception):
    pass


@pytest.mark.parametrize("codec,ext", [("ffv1", ".mkv"), ("libvpx-vp9", ".webm"),
                                       ("libx264", ".mkv"), ("libx264", ".mp4")])
def test_a_resumed_run_gives_the_same_bytes_as_an_uninterrupted_one(tmp_path, worker, codec,
                                                                    ext):
    source = video_segment_support.make_clip(tmp_path / f"in{ext}", frames=24, fps=24, gop=6,
                                             codec=codec, audio=ext != ".webm", size=(32, 24))

    def run(output, on_segment=None):
        upscale_engine_resumable(source, output, worker.engine, 2, {"name": "nearest-x2"}, {},
                                 codec=codec, segment_seconds=0.25, on_segment=on_segment)

    whole = tmp_path / "whole" / f"in_x2{ext}"
    run(whole)
    resumed = tmp_path / "resumed" / f"in_x2{ext}"

    def stop(segment):
        raise _Interrupted

    with pytest.raises(_Interrupted):
        run(resumed, stop)
    assert not resumed.exists()
    run(resumed)
    assert resumed.read_bytes() == whole.read_bytes()


def clock_clip(path, start, time_base, frames=48, fps=24):
    """An H.264 clip whose first frame is shown at ``start`` (in ``time_base``)."""
    import numpy as np

    container = "mpegts" if str(path).endswith(".ts") else None
    with av.open(os.fspath(path), "w", format=container) as out:
        video = out.add_stream("libx264", rate=fps)
        context = video.codec_context
        context.width, context.height, context.pix_fmt = 32, 24, "yuv420p"
        context.time_base = video.time_base = time_base
        # NUT keeps no negative decode times: no B-frames there.
        context.options = {"g": "12", "keyint_min": "12", "sc_threshold": "0",
                           "bf": "0" if container is None else "2"}
        step = round(1 / (fps * time_base))
        for i in range(frames):
            rgb = np.zeros((24, 32, 3), np.uint8)
            rgb[:, (i * 3) % 32:(i * 3) % 32 + 5, 0] = 230
            rgb[..., 2] = (i * 11) % 256
            frame = av.VideoFrame.from_ndarray(rgb, format="rgb24")
            frame.pts, frame.time_base = start + i * step, time_base
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode():
            out.mux(packet)
    return path


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("name,start,time_base,out_ext", [
    # 33-bit MPEG-TS timestamps wrap one second in.
    ("wrap.ts", 2**33 - 90000, Fraction(1, 90000), "ts"),
    ("late.nut", 2**60, Fraction(1, 49152), "nut"),
    # Matroska counts milliseconds: the late start is rounded, not lost.
    ("late.nut", 2**60, Fraction(1, 49152), "mkv"),
])
def test_clocks_that_wrap_or_start_late_play_through(tmp_path, nearest2, worker, route, name,
                                                     start, time_base, out_ext):
    source = clock_clip(tmp_path / name, start, time_base)
    output = tmp_path / "out" / (name.split(".")[0] + "_x2." + out_ext)
    upscale(route, source, output, nearest2, worker, codec="libx264")

    def times(path):
        pts = [p for p, _ in video_segment_support.video_frames(path)]
        return len(pts), {b - a for a, b in zip(pts, pts[1:])}

    want = times(source)
    assert want[0] == 48 and len(want[1]) == 1
    if out_ext == "mkv":  # in whole milliseconds: 41.67 ms as 41 or 42
        got = times(output)
        assert got[0] == 48 and got[1] <= {41, 42}
        with av.open(os.fspath(output)) as written:
            first = written.streams.video[0].start_time * written.streams.video[0].time_base
        assert abs(first - start * time_base) < 1
    else:
        assert times(output) == want


@pytest.mark.parametrize("ext,codec,start,steps,kept", [
    # Matroska counts milliseconds: a start of 2**60 ticks of 1/49152 s still fits.
    ("mkv", "libx264", 2**60, [2048] * 5, True),
    ("mkv", "ffv1", 2**60, [2048] * 5, True),
    ("nut", "ffv1", 2**60, [2048] * 5, True),
    ("mp4", "libx264", 2**60, [2048] * 5, True),
    ("mkv", "ffv1", 0, [2048, 8192, 2048, 2048], True),
    # AVI keeps no times, only the order: a gap in the frames' times is lost.
    ("avi", "libx264", 0, [2048, 8192, 2048, 2048], False),
])
def test_the_written_video_keeps_its_frames_times_or_fails(tmp_path, ext, codec, start, steps,
                                                           kept):
    import numpy as np

    from lumera.video import VideoWriter
    from lumera.video.color import ColourTags

    time_base = Fraction(1, 49152)
    times = [start]
    for step in steps:
        times.append(times[-1] + step)
    path = tmp_path / f"out.{ext}"
    writer = VideoWriter(path, time_base=time_base, rate=Fraction(24), codec=codec)
    tags = ColourTags.settle(2, 0, 2, 2, width=64, height=48, pix_fmt="yuv420p")
    try:
        for i, pts in enumerate(times):
            image = np.full((48, 64, 3), i * 40, np.uint8)
            writer.write(image, pts, tags=tags)
        if not kept:
            with pytest.raises(VideoError, match="not .* s .*cannot keep these times"):
                writer.close()
            assert not path.exists() and os.listdir(tmp_path) == []
            return
        writer.close()
    finally:
        writer.abort()
    shown = sorted(p for p, _ in video_segment_support.video_frames(path))
    with av.open(os.fspath(path)) as written:
        tick = Fraction(written.streams.video[0].time_base)
    want = [(t - times[0]) * time_base for t in times]
    got = [(p - shown[0]) * tick for p in shown]
    assert len(got) == len(want)
    assert all(abs(g - w) <= tick + time_base for g, w in zip(got, want))
    # Not moved to zero either: a late start stays late.
    assert abs(shown[0] * tick - start * time_base) <= 1


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_a_non_finite_frame_fails_the_video_in_one_line_and_writes_nothing(tmp_path, worker,
                                                                            value):
    # An infinity would pass as a valid sample once clipped: it is caught before.
    source = h264_mkv(tmp_path)
    calls = []

    class Spoiling:
        def get(self, image):
            out = worker.engine.get(image)
            calls.append(1)
            if len(calls) >= 30:  # every try of that segment
                out[5, 7, 1] = value
            return out

    output = tmp_path / "out.mkv"
    with pytest.raises(VideoFailed) as failed:
        upscale_engine_resumable(source, output, Spoiling(), 2, {"name": "spoiling"}, {},
                                 codec="ffv1", segment_seconds=0.25)
    message = str(failed.value)
    assert "\n" not in message and "not finite" in message
    assert message.startswith("segment ")
    assert not output.exists()
