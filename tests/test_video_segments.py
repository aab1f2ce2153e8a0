"""Videos upscaled in segments: cut points, seams, the work folder, resuming after SIGKILL."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import av
import numpy as np
import pytest

from conftest import subprocess_env
from lumera.video.cuts import VideoIndexError, index_video
from lumera.video.manifest import WorkError, open_work, work_folder_for
from lumera.video.resumable import encoder_settings, upscale_video_resumable
from lumera.video.segment_encoder import UpscaleFilter
from lumera.video.segmented import VideoFailed, upscale_segmented
from lumera.video.segments import plan_segments
from video_segment_support import make_clip, nearest_worker, packets, video_frames

TESTS = Path(__file__).resolve().parent
SECONDS = 0.25  # six frames at 24 fps


@pytest.fixture(scope="module")
def worker():
    return nearest_worker()


def _settings(path, codec="ffv1", **kwargs):
    with av.open(str(path)) as probe:
        return encoder_settings(probe.streams.video[0], 2, codec=codec, **kwargs)


def _run(source, output, worker, codec="ffv1", *, convert=None, options=None, say=None,
         seconds=SECONDS, model=None):
    settings = _settings(source, codec)
    make = convert or (lambda stream: UpscaleFilter(worker.engine, settings.pix_fmt, stream))
    upscale_segmented(source, output, settings, make, model or {"name": "nearest-x2"},
                      options or {}, segment_seconds=seconds, say=say)


def _streamed_oracle(source, worker):
    """Each input frame through the same conversion and upscale, in one pass."""
    settings = _settings(source)
    with av.open(str(source)) as container:
        stream = container.streams.video[0]
        convert = UpscaleFilter(worker.engine, settings.pix_fmt, stream)
        return [(frame.pts, convert(frame).to_ndarray())
                for frame in container.decode(stream)]


CLIPS = {
    "closed-bframes-mkv": ("clip.mkv", {}),
    "closed-bframes-mp4": ("clip.mp4", {}),
    "open-gop": ("clip.mkv", {"open_gop": True, "gop": 8}),
    "vfr": ("clip.mkv", {"vfr": True}),
    "one-keyframe": ("clip.mkv", {"gop": 250}),
}


@pytest.fixture(params=sorted(CLIPS))
def clip(request, tmp_path):
    name, kwargs = CLIPS[request.param]
    return request.param, make_clip(tmp_path / name, **kwargs)


class TestCutPoints:
    def test_cuts_are_keyframes_whose_gop_needs_nothing_earlier(self, clip):
        kind, path = clip
        index = index_video(path)
        assert len(index.frames) == 48 and index.cuts[0] == index.frames[0]
        segments = plan_segments(index, SECONDS)
        # Together the segments hold every frame once, in order.
        assert sum(s.frames for s in segments) == 48
        assert [s.start for s in segments[1:]] == [s.end for s in segments[:-1]]
        assert segments[-1].last and segments[-1].end == index.end
        if kind.startswith("closed"):
            assert len(index.cuts) == 8 and index.open_keyframes == 0 and len(segments) == 8
        elif kind == "open-gop":
            assert index.open_keyframes > 0
            assert len(index.cuts) < 6
        elif kind == "one-keyframe":
            assert index.cuts == (index.frames[0],) and len(segments) == 1
        else:
            assert index.variable_rate and len(segments) > 1

    def test_a_file_without_video_is_refused(self, tmp_path):
        path = tmp_path / "tone.mka"
        with av.open(str(path), "w") as out:
            tone = out.add_stream("aac", rate=8000)
            tone.codec_context.layout = "mono"
            block = av.AudioFrame.from_ndarray(np.zeros((1, 1024), np.float32), format="fltp",
                                               layout="mono")
            block.sample_rate, block.pts = 8000, 0
            for packet in [*tone.encode(block), *tone.encode()]:
                out.mux(packet)
        with pytest.raises(VideoIndexError, match="no video stream"):
            index_video(path)
        (tmp_path / "text.mkv").write_text("not a video")
        with pytest.raises(VideoIndexError, match="not a video file"):
            index_video(tmp_path / "text.mkv")


class TestSeams:
    def test_every_frame_and_timestamp_equals_the_streamed_run(self, clip, worker, tmp_path):
        kind, source = clip
        output = tmp_path / f"out{source.suffix}"
        notes = []
        _run(source, output, worker, say=notes.append)

        got = video_frames(output)
        want = _streamed_oracle(source, worker)
        assert [pts for pts, _ in got] == [pts for pts, _ in want]
        for (pts, pixels), (_, expected) in zip(got, want, strict=True):
            assert np.array_equal(pixels, expected), f"frame {pts}"
        # Audio is copied packet for packet.
        assert packets(output, "audio") == packets(source, "audio")
        with av.open(str(output)) as out, av.open(str(source)) as inp:
            assert out.streams.video[0].codec_context.width == 2 * inp.streams.video[0].codec_context.width
            assert abs(out.duration - inp.duration) <= av.time_base // 24
        assert not os.path.exists(work_folder_for(output))
        if kind == "one-keyframe":
            assert notes == ["one segment: the video stream has a single keyframe, "
                             "so an interrupted run starts over"]
        else:
            assert notes == []

    def test_libx264_segments_start_on_keyframes_and_keep_b_frames(self, worker, tmp_path):
        source = make_clip(tmp_path / "clip.mkv")
        output = tmp_path / "out.mkv"
        _run(source, output, worker, "libx264")
        video = packets(output, "video")
        assert len(video) == 48
        with av.open(str(output)) as out:
            keys = [p.pts for p in out.demux(out.streams.video[0]) if p.size and p.is_keyframe]
        starts = [s.start for s in plan_segments(index_video(source), SECONDS)]
        assert set(starts) <= set(keys)
        # Reordered frames inside segments: B-frames survived the copy.
        assert any(a[0] > b[0] for a, b in zip(video, video[1:]))
        assert [pts for pts, _ in video_frames(output)] == list(index_video(source).frames)


def test_libx264_gives_the_same_bytes_for_the_same_frames_each_time(worker, tmp_path):
    """Encoders one after another in one process: x264 off AVX-512 repeats itself."""
    source = make_clip(tmp_path / "clip.mkv", frames=96)
    runs = []
    for attempt in range(3):
        output = tmp_path / f"out-{attempt}.mkv"
        _run(source, output, worker, "libx264")
        runs.append(packets(output, "video"))
    assert len(runs[0]) == 96
    assert all(run == runs[0] for run in runs[1:])


def test_large_frames_converted_on_the_network_thread_give_the_same_bytes(worker, tmp_path,
                                                                          monkeypatch):
    from lumera.video import segment_encoder

    source = make_clip(tmp_path / "clip.mkv", frames=24)
    _run(source, tmp_path / "overlapped.mkv", worker, "libx264")
    monkeypatch.setattr(segment_encoder, "_OVERLAP_LIMIT", 0)  # every frame is "large"
    converted = []

    class Counted(segment_encoder._Converted):
        def __init__(self, frame):
            converted.append(1)
            super().__init__(frame)

    monkeypatch.setattr(segment_encoder, "_Converted", Counted)
    _run(source, tmp_path / "inline.mkv", worker, "libx264")
    assert len(converted) == 24
    assert packets(tmp_path / "inline.mkv", "video") == packets(tmp_path / "overlapped.mkv",
                                                                 "video")


@pytest.mark.parametrize("pix_fmt", ["yuv420p", "yuv420p10le"])
def test_frames_made_ready_on_the_decoders_thread_give_the_same_bytes(worker, tmp_path,
                                                                       monkeypatch, pix_fmt):
    """A processor's network is handed float32 frames from the decoder's thread (up to a
    size): the bytes are those of frames converted on the network's thread."""
    from lumera.video import segment_encoder

    source = make_clip(tmp_path / "clip.mkv", frames=24, pix_fmt=pix_fmt)
    ready = []
    inner = segment_encoder._network_ready

    def counted(pixels):
        ready.append(pixels.dtype)
        out = inner(pixels)
        assert out.dtype == np.float32 and out[:, :, ::-1].flags.c_contiguous
        return out

    monkeypatch.setattr(segment_encoder, "_network_ready", counted)
    _run(source, tmp_path / "ready.mkv", worker, "libx264")
    assert len(ready) == 24
    assert set(ready) == {np.dtype(np.uint8 if pix_fmt == "yuv420p" else np.uint16)}
    monkeypatch.setattr(segment_encoder, "_PREPARED_SAMPLES", 0)  # too large, every one
    _run(source, tmp_path / "plain.mkv", worker, "libx264")
    assert len(ready) == 24
    assert packets(tmp_path / "ready.mkv", "video") == packets(tmp_path / "plain.mkv", "video")


@pytest.mark.parametrize("options, want", [
    ({"x264-params": "asm=0"}, {"x264-params": "asm=0"}),
    ({"x264-params": "bframes=2:no-asm=1"}, {"x264-params": "bframes=2:no-asm=1"}),
    ({"x264-params": "bframes=2"}, "bframes=2:asm="),
    ({}, "asm="),
])
def test_x264_instruction_sets_are_the_callers_when_given(options, want):
    from lumera.video.x264 import instruction_sets, repeatable_options

    got = repeatable_options("libx264", options)
    assert repeatable_options("ffv1", options) == options
    if isinstance(want, dict):
        assert got == want
        return
    found = instruction_sets()
    assert found, "libx264 names its instruction sets"
    if "AVX512" not in found:
        assert got == options
    else:
        kept = ",".join(name for name in found if name != "AVX512")
        assert got == {"x264-params": want + kept}


class TestWorkFolder:
    def test_a_rerun_keeps_finished_segments_and_changes_start_afresh(self, worker, tmp_path):
        source = make_clip(tmp_path / "clip.mkv")
        output = tmp_path / "out.mkv"
        calls = []

        class Failing(UpscaleFilter):
            def upscale(self, image, pts):
                calls.append(pts)
                if pts >= 750:
                    raise RuntimeError("upscaler exploded")
                return super().upscale(image, pts)

        def failing(stream):
            return Failing(worker.engine, "yuv420p", stream)

        with pytest.raises(VideoFailed, match=r"segment 4 of 8 \(0:00:00\.750–0:00:01\.000\) "
                                              r"failed: upscaler exploded"):
            _run(source, output, worker, convert=failing)
        folder = Path(work_folder_for(output))
        assert not output.exists()
        finished = sorted(p.name for p in folder.glob("seg-*"))
        assert finished == [f"seg-{n:05d}.{ext}" for n in range(3) for ext in ("nut", "times")]
        (folder / "seg-00003.nut.part").write_bytes(b"left by a crash")
        (folder / "seg-00001.times").write_text("{damaged")  # redone, not trusted

        # Same run again: the finished segments are kept, the rest is done.
        done = []

        class Counting(UpscaleFilter):
            def upscale(self, image, pts):
                done.append(pts)
                return super().upscale(image, pts)

        def counting(stream):
            return Counting(worker.engine, "yuv420p", stream)

        notes = []
        _run(source, output, worker, convert=counting, say=notes.append)
        assert notes == []
        frames = index_video(source).frames
        assert sorted(done) == list(frames[6:12] + frames[18:])
        assert output.exists() and not folder.exists()
        # The same file as a run that was never interrupted.
        _run(source, tmp_path / "whole.mkv", worker)
        assert packets(output, "video") == packets(tmp_path / "whole.mkv", "video")

    @pytest.mark.parametrize("change, note", [
        ("touch", "starting afresh: the input changed (modification time) since the "
                  "interrupted run"),
        ("model", "starting afresh: the model changed since the interrupted run"),
        ("crf", "starting afresh: the options changed (encoder) since the interrupted run"),
        ("tile", "starting afresh: the options changed (tile) since the interrupted run"),
    ])
    def test_a_changed_input_model_or_option_starts_afresh(self, tmp_path, change, note):
        source = make_clip(tmp_path / "clip.mkv", frames=12)
        output = tmp_path / "out.mkv"
        from lumera.video.manifest import input_identity

        def manifest(**over):
            data = {"input": input_identity(source), "model": {"sha256": "a"},
                    "options": {"tile": "auto", "encoder": {"crf": "18"}}, "segments": [1]}
            data.update(over)
            return data

        work = open_work(output, manifest())
        Path(work.segment_path(0)).write_bytes(b"x")
        Path(work.segment_path(0)[:-4] + ".times").write_bytes(b"x")
        assert work.finished() == {0}
        work.close()
        if change == "touch":
            os.utime(source, ns=(1, 1))
            changed = manifest()
        elif change == "model":
            changed = manifest(model={"sha256": "b"})
        elif change == "crf":
            changed = manifest(options={"tile": "auto", "encoder": {"crf": "20"}})
        else:
            changed = manifest(options={"tile": 64, "encoder": {"crf": "18"}})
        notes = []
        again = open_work(output, changed, notes.append)
        assert notes == [note] and not again.resumed and again.finished() == set()
        stored = json.loads(Path(again.path, "manifest.json").read_text())
        assert stored["options"] == changed["options"] and stored["model"] == changed["model"]
        again.close()

    def test_one_run_at_a_time_and_nothing_else_is_removed(self, tmp_path):
        output = tmp_path / "out.mkv"
        work = open_work(output, {"input": {}, "model": {}, "options": {}, "segments": []})
        with pytest.raises(WorkError, match="another run"):
            open_work(output, {"input": {}, "model": {}, "options": {}, "segments": []})
        keep = Path(work.path) / "notes.txt"
        keep.write_text("the user's")
        work.remove()
        assert keep.read_text() == "the user's"
        assert sorted(os.listdir(work.path)) == ["notes.txt"]

    def test_a_file_in_the_way_is_an_error(self, tmp_path):
        output = tmp_path / "out.mkv"
        Path(work_folder_for(output)).write_text("mine")
        with pytest.raises(WorkError, match="in the way"):
            open_work(output, {"input": {}, "model": {}, "options": {}, "segments": []})


_CHILD = """
import os, signal, sys, threading
from lumera.video.resumable import upscale_video_resumable
from lumera.video.segment_encoder import UpscaleFilter
source, output, codec, seconds, stop_at = sys.argv[1:]

def say(*words):  # one write per line: lines of two threads never mix
    os.write(1, (" ".join(map(str, words)) + "\\n").encode())

# The child's own events, counted: a frame going into the network, a file
# going into place, a segment reported. At event number stop_at it says so
# and stops itself, so that the parent kills it exactly there.
count, lock = [0], threading.Lock()
def event():
    with lock:
        count[0] += 1
        if count[0] == int(stop_at):
            say("stopped", count[0])
            os.kill(os.getpid(), signal.SIGSTOP)

upscale = UpscaleFilter.upscale
def counted_upscale(self, image, pts):
    event()
    return upscale(self, image, pts)
UpscaleFilter.upscale = counted_upscale
replace = os.replace
def counted_replace(*args, **kwargs):
    replace(*args, **kwargs)
    event()
os.replace = counted_replace

def reported(segment):
    say("segment", segment.number)
    event()
upscale_video_resumable(source, output, "builtin:nearest-x2", device="cpu", codec=codec,
                        segment_seconds=float(seconds),
                        say=lambda line: say("note", line), on_segment=reported)
say("done")
"""


def _killed_until_done(source, output, codec, seed, tmp_path):
    """Run the job in children killed at random points until one finishes.

    A point is the child's own event number (see _CHILD), never a moment in
    time: the child stops itself there and is killed while stopped.
    """
    rng = np.random.default_rng(seed)
    env = subprocess_env(OMP_NUM_THREADS="1")
    finished, kills, notes = [], 0, []
    for attempt in range(12):
        # The first runs are killed after a few dozen events (a whole run has
        # about 150, so at least two kills land), the last ones run to the end.
        stop_at = int(rng.integers(1, 40)) if attempt < 5 else 0
        errors = tmp_path / f"stderr-{attempt}"
        with open(errors, "w") as stderr:
            child = subprocess.Popen(
                [sys.executable, "-c", _CHILD, str(source), str(output), codec, str(SECONDS),
                 str(stop_at)],
                stdout=subprocess.PIPE, stderr=stderr, text=True, env=env, cwd=str(tmp_path))
        lines = []
        for line in child.stdout:
            lines.append(line.strip())
            if line.startswith("stopped"):
                _, status = os.waitpid(child.pid, os.WUNTRACED)
                assert os.WIFSTOPPED(status), status
                child.send_signal(signal.SIGKILL)
                kills += 1
                break
        lines += child.stdout.read().splitlines()
        child.stdout.close()
        child.wait(timeout=120)
        finished += [int(line.split()[1]) for line in lines if line.startswith("segment")]
        notes += [line for line in lines if line.startswith("note")]
        if child.returncode == 0:
            assert "done" in lines and not any(x.startswith("stopped") for x in lines)
            return finished, kills, notes
        assert child.returncode == -signal.SIGKILL, errors.read_text()
    raise AssertionError("the job never finished")


@pytest.mark.parametrize("codec, seed", [("ffv1", 21), ("libx264", 5)])
def test_a_run_killed_at_random_points_gives_the_uninterrupted_output(codec, seed, worker,
                                                                      tmp_path):
    source = make_clip(tmp_path / "clip.mkv", frames=96)
    whole = tmp_path / "whole.mkv"
    upscale_video_resumable(source, whole, "builtin:nearest-x2", device="cpu", codec=codec,
                            segment_seconds=SECONDS)
    output = tmp_path / "out.mkv"
    finished, kills, notes = _killed_until_done(source, output, codec, seed, tmp_path)

    assert kills >= 2 and notes == []
    segments = len(plan_segments(index_video(source), SECONDS))
    # Resumed, not redone: no segment was reported finished twice but for one a
    # kill caught between its file going into place and the report of it (a
    # segment finished just before a kill may also go unreported: kept, not redone).
    assert set(finished) <= set(range(segments))
    assert len(finished) - len(set(finished)) <= kills
    assert len(set(finished)) >= segments - kills
    assert not os.path.exists(work_folder_for(output))
    got, want = packets(output, "video"), packets(whole, "video")
    # Every packet at the same place (B-frame order and encoder delay included).
    assert [p[:2] for p in got] == [p[:2] for p in want]
    for (pts, pixels), (want_pts, expected) in zip(video_frames(output), video_frames(whole),
                                                  strict=True):
        assert pts == want_pts and np.array_equal(pixels, expected)
    # Every segment byte for byte (the output's packets are the segments').
    assert got == want
    assert packets(output, "audio") == packets(source, "audio")


@pytest.mark.parametrize("name, kwargs", [
    ("full.mkv", {"rotation": 90}),
    ("plain.mp4", {"subtitles": False, "attachment": False, "chapters": False}),
    ("deep.mkv", {"pix_fmt": "yuv420p10le", "matrix": 9, "range_": 2}),
])
def test_segmented_equals_the_streamed_run_streams_and_all(name, kwargs, worker, tmp_path):
    """Subtitles, fonts, chapters, metadata, rotation and 10-bit: as upscale_video keeps them."""
    import video_support
    from lumera.video import upscale_video

    source = video_support.make_clip(tmp_path / name, frames=24, **kwargs)
    streamed, segmented = tmp_path / f"streamed{source[-4:]}", tmp_path / f"segmented{source[-4:]}"
    upscale_video(source, streamed, worker.engine, codec="ffv1", device="cpu")
    _run(Path(source), segmented, worker)
    assert video_support.streams(segmented) == video_support.streams(streamed)
    assert video_support.frame_times(segmented) == video_support.frame_times(streamed)
    for got, want in zip(video_support.planes(segmented), video_support.planes(streamed),
                         strict=True):
        assert all(np.array_equal(a, b) for a, b in zip(got, want, strict=True))
    for kind in ("audio", "subtitle"):
        assert video_support.packets(segmented, kind) == video_support.packets(streamed, kind)


# `python -m lumera` that stops itself once the first segment file is in place.
_STOPPING_COMMAND = """
import os, runpy, signal
replace = os.replace
def placed(source, target, **kwargs):
    replace(source, target, **kwargs)
    name = os.path.basename(target)
    if name.startswith("seg-") and name.endswith(".nut"):
        # One write, on a line of its own even amid a line of the command's.
        os.write(1, f"\\nplaced {name}\\n".encode())
        os.kill(os.getpid(), signal.SIGSTOP)
os.replace = placed
runpy.run_module("lumera", run_name="__main__", alter_sys=True)
"""


def test_the_command_continues_a_killed_run(tmp_path):
    """`lumera upscale` killed with SIGKILL mid-video, run again: it resumes and finishes."""
    source = make_clip(tmp_path / "long.mkv", frames=240, fps=24, gop=24, size=(16, 12))
    arguments = [str(source), "-m", "builtin:nearest-x2", "--device", "cpu", "--codec", "ffv1"]
    command = [sys.executable, "-m", "lumera", "upscale", *arguments]
    env = subprocess_env(OMP_NUM_THREADS="1")
    whole = subprocess.run([*command, "-o", str(tmp_path / "whole")], env=env, text=True,
                           capture_output=True, timeout=120)
    assert whole.returncode == 0, whole.stderr

    out = tmp_path / "out"
    folder = Path(work_folder_for(out / "long_x2.mkv"))
    child = subprocess.Popen([sys.executable, "-c", _STOPPING_COMMAND, "upscale", *arguments,
                              "-o", str(out)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    first = None
    for line in child.stdout:
        if line.startswith("placed"):
            first = line.split()[1]
            _, status = os.waitpid(child.pid, os.WUNTRACED)
            assert os.WIFSTOPPED(status), status
            break
    child.send_signal(signal.SIGKILL)
    _, err = child.communicate(timeout=60)
    assert first is not None and child.returncode == -signal.SIGKILL, err
    assert not (out / "long_x2.mkv").exists()
    # Killed with one segment finished: it is kept, nothing else is.
    assert {p.name for p in folder.glob("seg-*.nut")} == {first}

    again = subprocess.run([*command, "-o", str(out)], env=env, text=True,
                           capture_output=True, timeout=120)
    assert again.returncode == 0, again.stderr
    assert "starting afresh" not in again.stderr
    assert packets(out / "long_x2.mkv", "video") == \
        packets(tmp_path / "whole" / "long_x2.mkv", "video")
    assert not folder.exists()


class _FailsOnce:
    """The upscale filter, failing once at one frame (a segment that is done again)."""

    def __init__(self, inner, at):
        self.inner, self.at, self.failed = inner, at, False

    def to_input(self, frame):
        return self.inner.to_input(frame)

    def upscale(self, image, pts):
        if pts == self.at and not self.failed:
            self.failed = True
            raise RuntimeError("one bad frame")
        return self.inner.upscale(image, pts)

    def to_frame(self, image):
        return self.inner.to_frame(image)


@pytest.mark.parametrize("fail", [False, True], ids=["clean", "a-segment-done-again"])
def test_progress_moves_frame_by_frame(worker, tmp_path, fail):
    source = make_clip(tmp_path / "clip.mkv")
    settings = _settings(source)
    frames = index_video(source).frames
    seen = []

    def make(stream):
        plain = UpscaleFilter(worker.engine, settings.pix_fmt, stream)
        return _FailsOnce(plain, frames[9]) if fail else plain

    upscale_segmented(source, tmp_path / "out.mkv", settings, make, {"name": "nearest-x2"}, {},
                      segment_seconds=SECONDS, progress=lambda *a: seen.append(a))
    assert seen[0] == (0, 48) and seen[-1] == (48, 48)  # the total from the start
    assert all(total == 48 and 0 <= done <= 48 for done, total in seen)
    assert {done for done, _ in seen} == set(range(49))  # every frame moves it
    if not fail:
        assert [done for done, _ in seen] == sorted(done for done, _ in seen)


@pytest.mark.parametrize("route", ["segments", "streamed"])
def test_a_video_is_planned_once_whatever_its_length(route, monkeypatch, tmp_path):
    from lumera.video.manifest import model_identity
    from lumera.video.resumable import upscale_engine_resumable
    from lumera.video.upscale import upscale_video
    from lumera.upscale.reference import nearest_checkpoint

    worker = nearest_worker()  # its own engine: the plans are counted on it alone
    source = make_clip(tmp_path / "clip.mkv", size=(160, 136))
    planned = []
    real = worker.engine._plan
    monkeypatch.setattr(worker.engine, "_plan",
                        lambda *args: planned.append(args[:2]) or real(*args))
    output = tmp_path / "out.mkv"
    if route == "segments":
        upscale_engine_resumable(source, output, worker.engine, 2,
                                 model_identity(nearest_checkpoint(2)), {}, codec="ffv1",
                                 segment_seconds=SECONDS)
    else:
        upscale_video(source, output, worker.engine, codec="ffv1")
    assert len(video_frames(output)) == 48
    # not per frame: at most while the first frames learn (one tries a tile, one is
    # timed whole), each such plan serving its frame only
    assert set(planned) == {(136, 160)} and len(planned) <= 3
