"""Model files from strangers: read as weights only, never run, never block, never explode."""

import io
import os
import pickle
import struct
import subprocess
import sys
import tarfile
import textwrap
import zipfile

import pytest
import torch

from lumera.batch import ModelError, load_model
from lumera.upscale.reference import nearest_checkpoint

pytestmark = pytest.mark.python_only

PYTHON = sys.executable


def _state_dict():
    return torch.load(io.BytesIO(nearest_checkpoint(2)), weights_only=True)


def _torchscript(path):
    class Twice(torch.nn.Module):
        def forward(self, x):
            return x * 2

    torch.jit.save(torch.jit.script(Twice()), str(path))


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("name", ["model.pt", "model.pth", "model.ckpt"])
def test_a_torchscript_archive_is_refused_without_loading_it(tmp_path, monkeypatch, name):
    path = tmp_path / name
    _torchscript(path)
    calls = []
    monkeypatch.setattr(torch.jit, "load", lambda *a, **k: calls.append(a) or 1 / 0)
    with pytest.raises(ModelError, match="TorchScript archive.*weights only") as info:
        load_model(path)
    assert calls == []
    assert "\n" not in str(info.value)


@pytest.mark.parametrize("name,save", [
    ("zip.pth", lambda sd, p: torch.save(sd, p)),
    ("legacy.pth", lambda sd, p: torch.save(sd, p, _use_new_zipfile_serialization=False)),
    ("wrapped.ckpt", lambda sd, p: torch.save({"state_dict": sd}, p)),
    ("model.safetensors", lambda sd, p: __import__("safetensors.torch").torch.save_file(
        {k: v.contiguous() for k, v in sd.items()}, p)),
    ("views.pth", lambda sd, p: torch.save(_views_of_one_buffer(sd), p)),
    ("tied.pth", lambda sd, p: torch.save({"params_ema": sd, "params": sd}, p)),
    ("legacy_views.pth", lambda sd, p: torch.save(_views_of_one_buffer(sd), p,
                                                  _use_new_zipfile_serialization=False)),
    ("legacy_tar.pth", lambda sd, p: _legacy_tar(p, sd)),
])
def test_ordinary_checkpoints_still_load(tmp_path, name, save):
    save(_state_dict(), str(tmp_path / name))
    assert load_model(tmp_path / name).scale == 2


def _views_of_one_buffer(state):
    """The same weights as views into one storage, 4-D ones channels-last (permuted strides)."""
    flat = torch.cat([v.flatten() for v in state.values()])
    views, at = {}, 0
    for key, value in state.items():
        if value.dim() == 4:
            n, c, h, w = value.shape
            view = flat[at:at + value.numel()].view(n, h, w, c).permute(0, 3, 1, 2)
            view.copy_(value)
        else:
            view = flat[at:at + value.numel()].view(value.shape)
        views[key], at = view, at + value.numel()
    return views


def _looping_torchscript(path):
    """A TorchScript archive whose compiled __setstate__ never returns."""
    from typing import List  # noqa: UP035 - TorchScript reads this annotation

    class Loop(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.n = 1

        def forward(self, x):
            return x

        @torch.jit.export
        def __getstate__(self) -> List[int]:  # noqa: UP006
            return [self.n]

        @torch.jit.export
        def __setstate__(self, state: List[int]) -> None:  # noqa: UP006
            self.n = state[0]
            while self.n > 0:
                self.n = self.n + 1 - 1

    torch.jit.save(torch.jit.script(Loop()), str(path))


def _shared_elements(path, *, stride_zero, features=2048):
    """A Compact checkpoint of a few KB whose weights pretend to be ``features`` wide (GBs).

    Every tensor is a view of a handful of elements: stride 0 (``expand``) or
    strides that overlap (``as_strided``, one step along every side).
    """
    from spandrel.architectures.Compact import Compact

    with torch.device("meta"):
        shapes = {k: v.shape for k, v in Compact(num_feat=features, num_conv=2,
                                                 upscale=2).state_dict().items()}
    seed = torch.zeros(2 * features + 8)
    state = {}
    for key, shape in shapes.items():
        if stride_zero:
            state[key] = seed[:1].expand(shape)
        else:
            state[key] = seed.as_strided(shape, [1] * len(shape))
    torch.save(state, str(path))
    assert path.stat().st_size < (2 * features + 8) * 4 + 4096


def _tar_checkpoint(path, target):
    """A legacy tar checkpoint whose storages member is a symlink."""
    with tarfile.open(path, "w") as archive:
        link = tarfile.TarInfo("storages")
        link.type = tarfile.SYMTYPE
        link.linkname = target
        archive.addfile(link)
        for name in ("tensors", "pickle"):
            data = b"\x80\x02K\x00."
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))


def _legacy_tar(path, state, *, stride_zero=False):
    """A checkpoint in PyTorch's oldest layout (a tar of storages, tensors and a pickle),
    which today's PyTorch still reads but no longer writes: one float storage per
    tensor, or (``stride_zero``) a one-element storage that every tensor repeats."""
    def member(archive, name, chunks):
        data = b"".join(chunks)
        info = tarfile.TarInfo(name)
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))

    def pickled(obj):
        return pickle.dumps(obj, protocol=2)

    class Tensor:
        def __init__(self, key):
            self.key = key

    class Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            return str(obj.key) if isinstance(obj, Tensor) else None

    values = [v.contiguous() for v in state.values()]
    storages, tensors = [pickled(len(values))], [pickled(len(values))]
    for index, value in enumerate(values):
        data = value.flatten()[:1] if stride_zero else value.flatten()
        storages += [pickled((index, "cpu", torch.FloatStorage)),
                     struct.pack("<q", data.numel()), data.numpy().tobytes()]
        strides = (0,) * value.dim() if stride_zero else value.stride()
        # (key, storage, original type): PyTorch ignores the type, spandrel's
        # unpickler refuses the tensor classes, so it is left out
        tensors += [pickled((1000 + index, index, None)),
                    struct.pack("<ii", value.dim(), 0),
                    struct.pack(f"<{value.dim()}q", *value.shape),
                    struct.pack(f"<{value.dim()}q", *strides), struct.pack("<q", 0)]
    storages.append(pickled([]))
    main = io.BytesIO()
    Pickler(main, protocol=2).dump({k: Tensor(1000 + i) for i, k in enumerate(state)})
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as archive:
        member(archive, "sys_info", [pickled({"protocol_version": 1001})])
        member(archive, "storages", storages)
        member(archive, "tensors", tensors)
        member(archive, "pickle", [main.getvalue()])


def _compact_shapes(features):
    from spandrel.architectures.Compact import Compact

    with torch.device("meta"):
        return {k: torch.empty(v.shape, device="cpu") for k, v in
                Compact(num_feat=features, num_conv=2, upscale=2).state_dict().items()}


def _huge_zip(path, declared):
    """A zip checkpoint whose pickle declares ``declared`` float elements for a tiny record."""
    torch.save({"w": torch.zeros(10, 100)}, str(path))
    with zipfile.ZipFile(path) as source:
        records = {i.filename: source.read(i) for i in source.infolist()}
    [pkl] = [n for n in records if n.endswith("/data.pkl")]
    old = b"M\xe8\x03"  # BININT2 1000, the storage's element count
    assert records[pkl].count(old) == 1
    records[pkl] = records[pkl].replace(old, b"J" + declared.to_bytes(4, "little"))
    with zipfile.ZipFile(path, "w") as out:
        for name, data in records.items():
            out.writestr(name, data)


def _zip_bomb(path, megabytes=256):
    """A zip checkpoint whose one storage is compressed zeros, far beyond the file."""
    torch.save({"w": torch.zeros(4)}, str(path))
    with zipfile.ZipFile(path) as source:
        records = {i.filename: source.read(i) for i in source.infolist()}
    [pkl] = [n for n in records if n.endswith("/data.pkl")]
    numel = megabytes << 18  # float32 elements
    records[pkl] = records[pkl].replace(b"K\x04", b"J" + numel.to_bytes(4, "little"))
    [data] = [n for n in records if n.endswith("/data/0")]
    zeros = bytes(1 << 20)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as out:
        for name, payload in records.items():
            if name != data:
                out.writestr(name, payload)
        with out.open(data, "w", force_zip64=True) as stream:
            for _ in range(megabytes):
                stream.write(zeros)
    assert path.stat().st_size < (megabytes << 20) // 64


def _huge_legacy(path, declared):
    torch.save({"w": torch.zeros(10, 100)}, str(path), _use_new_zipfile_serialization=False)
    data = path.read_bytes()
    old = b"M\xe8\x03"
    head = data.find(old)
    path.write_bytes(data[:head] + b"J" + declared.to_bytes(4, "little") + data[head + 3:])


# Child processes: the old reader blocked on a link to stdin and allocated
# the declared size; a timeout and the peak resident size show both.
_OPEN = textwrap.dedent("""
    import resource, sys
    import torch
    from lumera.batch import ModelError, describe
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        describe(sys.argv[1])
        print("loaded")
    except ModelError as exc:
        print("refused:", exc)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print("grown-mib:", grown // 1024)
""")


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("make,message", [
    (_looping_torchscript, "a TorchScript archive, which holds code"),
    (lambda p: _tar_checkpoint(p, "/dev/stdin"), "member 'storages' is a link"),
    (lambda p: os.mkfifo(p), "not a regular file (a FIFO)"),
    (lambda p: _huge_zip(p, 750_000_000), "declares 3,000,000,000 bytes but its record holds"),
    (lambda p: _huge_legacy(p, 750_000_000), "declare 3,000,000,000 bytes, more than"),
    (_zip_bomb, "unpacks to 268,435,456 bytes, more than 64 times"),
    (lambda p: _shared_elements(p, stride_zero=True), "has a stride of 0 (size [2048, 3, 3, 3]"),
    (lambda p: _shared_elements(p, stride_zero=False), "has overlapping strides (size [2048"),
    (lambda p: _legacy_tar(p, _compact_shapes(2048), stride_zero=True),
     "has a stride of 0 (size [2048, 3, 3, 3]"),
])
def test_a_hostile_model_file_is_refused_promptly_in_small_memory(tmp_path, make, message):
    path = tmp_path / "model.pth"
    make(path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")
    # stdin stays open and silent, as on a terminal nobody types into
    child = subprocess.Popen([PYTHON, "-c", _OPEN, str(path)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        # What blocks here blocks for ever (a loop, a read of the silent stdin):
        # the timeout only tells that apart, on a machine however loaded.
        out, err = child.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("opening the model blocked")
    assert child.returncode == 0, err
    assert "refused:" in out and message in out, out
    grown = int(out.rsplit("grown-mib:", 1)[1])
    assert grown < 300, out
