"""The work folder of a video run, as an attacker or an accident leaves it.

Every run here is a child process with a timeout: a FIFO that the old
reader opened made the run hang forever.
"""

import os
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import subprocess_env
from lumera.video.manifest import WorkError, open_work, work_folder_for
from video_segment_support import make_clip, packets

SECONDS = 0.25  # six frames at 24 fps: eight segments of the 48-frame clip

_RUN = """
import sys
from lumera.video.resumable import upscale_video_resumable
source, output, stop = sys.argv[1], sys.argv[2], int(sys.argv[3])

class Stop(Exception):
    pass

def finished(segment):
    if segment.number == stop:
        raise Stop

try:
    upscale_video_resumable(source, output, "builtin:nearest-x2", device="cpu", codec="ffv1",
                            segment_seconds=%r, say=lambda line: print("note", line, flush=True),
                            on_segment=finished)
except Stop:
    print("stopped", flush=True)
else:
    print("done", flush=True)
""" % SECONDS


def _run(source, output, stop=-1):
    """The resumable run in a child; its notes, after checking that it ended well."""
    try:
        child = subprocess.run([sys.executable, "-c", _RUN, str(source), str(output), str(stop)],
                               capture_output=True, text=True, timeout=120,
                               env=subprocess_env(OMP_NUM_THREADS="1"))
    except subprocess.TimeoutExpired:
        pytest.fail("the run hung")
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines[-1] == ("stopped" if stop >= 0 else "done"), child.stdout
    return [line[len("note "):] for line in lines if line.startswith("note ")]


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clip")
    source = make_clip(folder / "clip.mkv")
    _run(source, folder / "whole.mkv")
    return source, packets(folder / "whole.mkv", "video")


def _fifo(path):
    path.unlink()
    os.mkfifo(path)


def _link(path, target):
    if path.exists() or path.is_symlink():
        path.unlink()
    path.symlink_to(target)


def _flip(path):
    data = bytearray(path.read_bytes())
    for at in range(len(data) // 2, len(data) // 2 + 8):
        data[at] ^= 0xFF
    path.write_bytes(bytes(data))


_SEGMENT_2 = "segment 2 of 8 (0:00:00.250–0:00:00.500)"

# What is done to the work folder of a run stopped after its second segment,
# and the notes of the run that finishes it.
MISCHIEF = {
    "fifo-manifest": (lambda d, away: _fifo(d / "manifest.json"),
                      ["starting afresh: the work folder's manifest is not a regular file"]),
    "fifo-times": (lambda d, away: _fifo(d / "seg-00000.times"), []),
    "fifo-segment": (lambda d, away: _fifo(d / "seg-00000.nut"), []),
    "huge-manifest": (lambda d, away: os.truncate(d / "manifest.json", 40 << 20),
                      ["starting afresh: the work folder's manifest is larger than 32 MiB"]),
    "linked-manifest": (lambda d, away: (Path(away, "manifest.json").write_bytes(
        (d / "manifest.json").read_bytes()), _link(d / "manifest.json", away / "manifest.json")),
        ["starting afresh: the work folder's manifest is not a regular file"]),
    "linked-lock": (lambda d, away: _link(d / "lock", away / "created"), []),
    "damaged-segment": (lambda d, away: _flip(d / "seg-00001.nut"),
                        [f"{_SEGMENT_2} is done again: its file changed since it was finished"]),
    "grown-segment": (lambda d, away: open(d / "seg-00001.nut", "ab").write(b"\0"),
                      [f"{_SEGMENT_2} is done again: its file changed since it was finished"]),
}


@pytest.mark.parametrize("name", sorted(MISCHIEF))
def test_a_tampered_work_folder_neither_hangs_nor_escapes_nor_lets_damage_through(
        clip, tmp_path, name):
    source, whole = clip
    output = tmp_path / "out" / "clip_x2.mkv"
    away = tmp_path / "elsewhere"
    away.mkdir()
    assert _run(source, output, stop=1) == []
    folder = Path(work_folder_for(output))
    assert {"seg-00000.nut", "seg-00001.nut", "lock", "manifest.json"} <= set(os.listdir(folder))
    mischief, notes = MISCHIEF[name]
    mischief(folder, away)
    before = {p.name: p.read_bytes() for p in away.iterdir()}

    assert _run(source, output) == notes
    assert packets(output, "video") == whole
    assert not folder.exists()
    # Nothing was made or written through a link.
    assert {p.name: p.read_bytes() for p in away.iterdir()} == before


def _lumera(*args, umask=None, timeout=120):
    code = ("import os, sys\n"
            "if sys.argv[1] != '-': os.umask(int(sys.argv[1], 8))\n"
            "from lumera.cli import main\n"
            "sys.exit(main(sys.argv[2:]))")
    mask = "-" if umask is None else f"{umask:o}"
    return subprocess.run([sys.executable, "-c", code, mask, *map(str, args)],
                          capture_output=True, text=True, timeout=timeout,
                          env=subprocess_env(OMP_NUM_THREADS="1"))


# H.264 out: the length check of short FFV1 clips is not this file's concern.
_UPSCALE = ("upscale", "-m", "builtin:nearest-x2", "--device", "cpu", "--codec", "libx264",
            "-q")

# Killed by its own hand once the assembled file is whole, before it is renamed.
_KILLED_IN_ASSEMBLY = """
import os, signal, sys
import lumera.video.assemble as assemble
def killed(*args):
    print("assembled", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
assemble._check = killed
from lumera.cli import main
main(sys.argv[1:])
"""


@pytest.mark.parametrize("overwrite", [[], ["--overwrite"]])
def test_an_assembly_killed_leaves_nothing_the_next_run_does_not_remove(tmp_path, overwrite):
    source = make_clip(tmp_path / "clip.mkv", frames=12)
    out = tmp_path / "out"
    if overwrite:
        assert _lumera(*_UPSCALE, source, "-o", out).returncode == 0
    killed = subprocess.run([sys.executable, "-c", _KILLED_IN_ASSEMBLY, *_UPSCALE, str(source),
                             "-o", str(out), *overwrite], capture_output=True, text=True,
                            timeout=120, env=subprocess_env(OMP_NUM_THREADS="1"))
    assert killed.returncode == -signal.SIGKILL and "assembled" in killed.stdout, killed.stderr
    left = [p for p in out.iterdir() if p.name.startswith(".clip_x2") and p.is_file()]
    assert len(left) == 1, sorted(os.listdir(out))
    os.utime(left[0], (1, 1))  # long dead (a live writer would hold its lock)

    again = _lumera(*_UPSCALE, source, "-o", out, *overwrite)
    assert again.returncode == 0, again.stderr
    assert sorted(os.listdir(out)) == ["clip_x2.mkv"]


def test_a_second_run_on_a_locked_video_says_so_in_one_line(tmp_path):
    source = make_clip(tmp_path / "clip.mkv", frames=12)
    out = tmp_path / "out"
    held = open_work(out / "clip_x2.mkv", {"input": {}, "model": {}, "options": {},
                                            "segments": []})
    try:
        proc = _lumera(*_UPSCALE, source, "-o", out)
        assert proc.returncode == 1
        lines = [line for line in proc.stderr.splitlines() if "clip" in line]
        assert len(lines) == 1 and "another run is upscaling this video" in lines[0], proc.stderr
        assert "Traceback" not in proc.stderr and not (out / "clip_x2.mkv").exists()
        assert sorted(os.listdir(held.path)) == ["lock", "manifest.json"]
    finally:
        held.close()
    assert _lumera(*_UPSCALE, source, "-o", out).returncode == 0


@pytest.mark.parametrize("stem_bytes, umask", [(8, 0o022), (251, 0o027), (251, 0o077)])
def test_video_outputs_take_long_names_and_the_umask(tmp_path, stem_bytes, umask):
    """``stem_x2.mkv`` fills 255 bytes at 251: its work folder and temporary must fit too."""
    stem = ("é" * 200).encode()[: stem_bytes - 3].decode("utf-8", "ignore")
    stem += "a" * (stem_bytes - 3 - len(stem.encode()))
    source = make_clip(tmp_path / f"{stem}.mkv", frames=12)
    out = tmp_path / "out"
    proc = _lumera(*_UPSCALE, source, "-o", out, umask=umask)
    assert proc.returncode == 0, proc.stderr
    [result] = os.listdir(out)
    assert len(os.fsencode(result)) == stem_bytes + len(".mkv") and result.startswith(stem)
    assert stat.S_IMODE(os.stat(out / result).st_mode) == 0o666 & ~umask


def test_long_names_keep_their_work_folders_apart(tmp_path):
    first, second = (tmp_path / ("v" * 250 + tail + ".mkv") for tail in "ab")
    folders = {work_folder_for(first), work_folder_for(second)}
    assert len(folders) == 2
    assert all(len(os.fsencode(os.path.basename(f))) <= 255 for f in folders)
    assert work_folder_for(tmp_path / "film.mkv") == str(tmp_path / ".film.mkv.parts")


@pytest.mark.parametrize("name", ["lock", "manifest.json", "seg-00000.nut"])
def test_a_folder_under_a_name_of_the_run_is_left_alone_with_one_line(tmp_path, name):
    output = tmp_path / "out.mkv"
    folder = Path(work_folder_for(output))
    (folder / name).mkdir(parents=True)
    (folder / name / "mine.txt").write_text("the user's")
    with pytest.raises(WorkError, match=f"holds a folder named {name}; remove it"):
        open_work(output, {"input": {}, "model": {}, "options": {}, "segments": []})
    assert (folder / name / "mine.txt").read_text() == "the user's"
