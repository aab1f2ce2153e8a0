"""Model checkpoints for the batch tools: built-in ones, files, and what they hold.

A model is named by a file path (``.pth``, ``.pt``, ``.ckpt`` or
``.safetensors``), by a Hugging Face Hub reference
(``hf:OWNER/REPO/FILE[@REVISION]``, see :mod:`lumera.engine.hub`) or by a built-in
name such as ``builtin:lumera-x2`` (see :data:`BUILTINS`). :func:`load_model`
turns any of them into the bytes of a plain state-dict checkpoint, which is
what the workers receive, and reports every problem as one
:class:`ModelError` line naming the model (:class:`HubModelError` for a hub
model that cannot be had or used).

The trained built-ins (``builtin:lumera-x2``, ``builtin:lumera-x4``) are
safetensors files shipped inside the package; their SHA-256 digests are
recorded here and checked before the file is read, so a damaged or replaced
file is refused rather than run.

Files are read as data (see :mod:`lumera.engine.checkpoint`): weights only,
never TorchScript, with declared sizes checked before anything is allocated,
so a checkpoint cannot run code, block or exhaust memory when it is opened.
The bytes handed on are re-saved from that state dict.

:func:`describe` answers without PyTorch where it can: built-in models are
described from their construction (the same network every time), and what
was found in a model file is kept in ``$XDG_CACHE_HOME/lumera/model-info.json``
keyed by the file's real path, size and modification time, as the scales are
(see :mod:`lumera.engine.scales`); a cache that cannot be read is ignored.
"""

from __future__ import annotations

import hashlib
import io
import os
import re
from dataclasses import asdict, dataclass, field, fields
from typing import Any

from lumera.engine import hub
from lumera.utils import cachefile

__all__ = ["BUILTINS", "DEFAULT_MODEL", "TRAINED", "ModelError", "ModelNotFound", "HubModelError",
           "LoadedModel", "ModelInfo", "NearestDescriptor", "TrainedModel", "load_model",
           "prepare_model", "describe",
           "trained_path", "architecture_of"]


@dataclass(frozen=True)
class TrainedModel:
    """A built-in model trained for lumera, shipped as a safetensors file."""

    file: str
    sha256: str
    #: The network's scale and parameter count, so that ``lumera info`` need
    #: not load it (a test checks them against the shipped file).
    scale: int
    parameters: int
    #: What ``lumera info`` tells besides the descriptor's facts.
    about: tuple[str, ...] = field(default=())


_TRAINING = ("training data:   scikit-image sample photographs (CC0 / public domain): "
             "astronaut, coffee, camera, hubble_deep_field, retina, brick, grass, gravel, "
             "cell, text; area-downscaled inputs; training/train.py",
             "licence:         MIT, like lumera")

#: The trained built-ins, by name: the file in ``lumera/weights`` and its digest.
TRAINED: dict[str, TrainedModel] = {
    "builtin:lumera-x2": TrainedModel(
        "lumera-x2.safetensors",
        "f47a93ad80548019c39942175f2b9479a1a5213f82e9586b8926607c3171db66", 2, 78_636,
        ("about:           lumera's own general photo upscaler, x2",) + _TRAINING),
    "builtin:lumera-x4": TrainedModel(
        "lumera-x4.safetensors",
        "06bf3c045d439d7738d609c67a88ab53930cbd6347a2d16be1fe740c37d175ad", 4, 89_040,
        ("about:           lumera's own general photo upscaler, x4",) + _TRAINING),
}

#: What ``lumera upscale`` uses without ``-m``.
DEFAULT_MODEL = "builtin:lumera-x2"

#: Built-in models: the trained ones (:data:`TRAINED`), and reference models:
#: ``builtin:nearest-xN`` is nearest-neighbour interpolation itself in a run
#: (no network, no PyTorch: see :func:`prepare_model`), and a Compact network
#: that upscales exactly like it where :func:`load_model` gives a checkpoint;
#: ``builtin:random-xN`` a small Compact network with random weights.
BUILTINS = tuple(TRAINED) + tuple(f"builtin:{kind}-x{scale}"
                                  for kind in ("nearest", "random") for scale in range(1, 9))
_BUILTIN = re.compile(r"builtin:(nearest|random)-x([1-8])")


class ModelError(Exception):
    """A model that cannot be used; the message is one line naming the model."""


class HubModelError(ModelError):
    """A hub model that cannot be downloaded, read or used (the command exits 2)."""


class ModelNotFound(ModelError):
    """No such model: the file is missing, or the built-in name is unknown (a usage error)."""


@dataclass(frozen=True)
class LoadedModel:
    """A recognised model: checkpoint bytes, display name and the descriptor."""

    name: str
    data: bytes
    descriptor: Any

    @property
    def scale(self) -> int:
        return int(self.descriptor.scale)


@dataclass(frozen=True)
class _Architecture:
    name: str
    id: str


@dataclass(frozen=True)
class NearestDescriptor:
    """What ``builtin:nearest-xN`` is in place of a network's descriptor (no network)."""

    scale: int
    purpose: str = "SR"
    input_channels: int = 3
    output_channels: int = 3
    supports_half: bool = True
    supports_bfloat16: bool = True
    architecture: _Architecture = _Architecture("nearest-neighbour interpolation", "nearest")


@dataclass(frozen=True)
class ModelInfo:
    """What ``lumera info`` shows about a model."""

    name: str
    architecture: str
    purpose: str
    scale: int
    input_channels: int
    output_channels: int
    size_minimum: int
    size_multiple_of: int
    size_square: bool
    tiling: str
    supports_half: bool
    supports_bfloat16: bool
    parameters: int
    #: A face model's fixed input side (it restores aligned face crops), else None.
    face_input: int | None = None
    #: Further lines (a trained built-in's training data and licence).
    about: tuple[str, ...] = ()

    def lines(self) -> list[str]:
        size = f"minimum {self.size_minimum}, multiple of {self.size_multiple_of}"
        if self.size_square:
            size += ", square"
        yes = {True: "yes", False: "no"}
        return [
            f"model:           {self.name}",
            f"architecture:    {self.architecture}",
            f"purpose:         {self.purpose}",
            f"scale:           {self.scale}",
            f"channels:        {self.input_channels} in, {self.output_channels} out",
            f"size:            {size}",
            f"tiling:          {self.tiling}",
            f"float16:         {yes[self.supports_half]}",
            f"bfloat16:        {yes[self.supports_bfloat16]}",
            f"parameters:      {self.parameters:,}",
        ] + ([f"input:           {self.face_input}x{self.face_input} fixed (a face model: "
              "aligned face crops)"] if self.face_input else []) + list(self.about)


def load_model(model: str | os.PathLike[str], *, progress: bool = False) -> LoadedModel:
    """Read and recognise ``model``; raise :class:`ModelError` when it cannot be used.

    A hub model is downloaded first when it is not in the hub's cache;
    ``progress`` shows the download's progress bar on standard error.
    """
    name = os.fsdecode(os.fspath(model))
    match = _BUILTIN.fullmatch(name)
    if match:
        state_dict = _builtin_state_dict(match.group(1), int(match.group(2)))
    elif name in TRAINED:
        state_dict = _read_state_dict(_checked_trained(name), name)
    elif name.startswith("builtin:"):
        raise ModelNotFound(f"{name}: no such built-in model (built-in: {', '.join(BUILTINS)})")
    elif hub.is_reference(name):
        try:
            path = hub.fetch(hub.parse(name), progress=progress)
            state_dict = _read_state_dict(path, name)
            descriptor = _recognise(name, state_dict)
        except hub.HubError as exc:
            raise HubModelError(str(exc)) from None
        except ModelError as exc:
            raise HubModelError(str(exc)) from None
        return LoadedModel(name=name, data=_save(state_dict), descriptor=descriptor)
    else:
        state_dict = _read_state_dict(name, name)
    descriptor = _recognise(name, state_dict)
    return LoadedModel(name=name, data=_save(state_dict), descriptor=descriptor)


def prepare_model(model: str | os.PathLike[str], *, progress: bool = False) -> LoadedModel:
    """What a run upscales with: :func:`load_model`'s model, or the interpolation itself.

    ``builtin:nearest-xN`` comes back as the bytes that stand for
    nearest-neighbour interpolation (:func:`lumera.upscale.nearest.checkpoint`)
    and a :class:`NearestDescriptor`, without PyTorch: a worker given those
    bytes repeats pixels and runs no network. :func:`load_model` itself
    still gives the reference network's checkpoint for that name, for
    callers that build a network from the bytes.
    """
    name = os.fsdecode(os.fspath(model))
    match = _BUILTIN.fullmatch(name)
    if match and match.group(1) == "nearest":
        from lumera.upscale import nearest

        scale = int(match.group(2))
        return LoadedModel(name=name, data=nearest.checkpoint(scale),
                           descriptor=NearestDescriptor(scale))
    return load_model(model, progress=progress)


def architecture_of(path: str | os.PathLike[str]) -> str | None:
    """The architecture spandrel would see in a ``.safetensors`` file, from its header alone.

    None when spandrel recognises none. Only the header (names, shapes and
    types) is read, so this is quick even for a file of gigabytes; other file
    types raise :class:`ModelError` (their contents must be unpickled to
    know).
    """
    name = os.fsdecode(os.fspath(path))
    if not name.lower().endswith(".safetensors"):
        raise ModelError(f"{name}: only a safetensors header can be read without loading")
    import torch
    from safetensors import safe_open
    from spandrel import MAIN_REGISTRY, canonicalize_state_dict

    _DTYPES = {"F16": torch.float16, "BF16": torch.bfloat16, "F32": torch.float32,
               "F64": torch.float64}
    try:
        with safe_open(name, framework="pt") as stream:
            shapes = {key: (stream.get_slice(key).get_shape(),
                            _DTYPES.get(stream.get_slice(key).get_dtype(), torch.float32))
                      for key in stream.keys()}
    except Exception as exc:
        raise ModelError(f"{name}: not a safetensors file ({_first_line(exc)})") from None
    state = canonicalize_state_dict({key: torch.empty(shape, dtype=dtype, device="meta")
                                     for key, (shape, dtype) in shapes.items()})
    for support in MAIN_REGISTRY.architectures("detection"):
        try:
            if support.architecture.detect(state):
                return str(support.architecture.name)
        except Exception:
            continue
    return None


def trained_path(name: str) -> str:
    """The shipped file of the trained built-in ``name`` (digest not checked)."""
    from importlib.resources import files

    # The package is installed as files (its compiled modules need that too).
    return str(files("lumera").joinpath("weights", TRAINED[name].file))


def _checked_trained(name: str) -> str:
    path = trained_path(name)
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as stream:
            for block in iter(lambda: stream.read(1 << 20), b""):
                digest.update(block)
    except OSError as exc:
        raise ModelError(f"{name}: the shipped weights cannot be read "
                         f"({exc.strerror or exc}); reinstall lumera") from None
    if digest.hexdigest() != TRAINED[name].sha256:
        raise ModelError(f"{name}: the shipped weights are damaged (SHA-256 "
                         f"{digest.hexdigest()[:16]}..., expected "
                         f"{TRAINED[name].sha256[:16]}...); reinstall lumera")
    return path


def describe(model: str | os.PathLike[str], *, progress: bool = False) -> ModelInfo:
    """What ``model`` is, for display (see the module docstring for what is kept).

    A hub model is loaded (downloaded first when it is not in the hub's
    cache, with ``progress`` on standard error).
    """
    name = os.fsdecode(os.fspath(model))
    match = _BUILTIN.fullmatch(name)
    if match:
        return builtin_info(match.group(1), int(match.group(2)))
    if name in TRAINED:
        _checked_trained(name)
        return trained_info(name)
    if hub.is_reference(name):
        return _info(name, load_model(name, progress=progress).descriptor)
    if name.startswith("builtin:"):
        raise ModelNotFound(f"{name}: no such built-in model (built-in: {', '.join(BUILTINS)})")
    from lumera.engine import scales

    key = scales.file_key(name)
    if key is not None:  # what spandrel makes of a file may change with its version
        key = f"{key}\0{_version('spandrel')}"
    kept = _kept_infos().get(key) if key is not None else None
    if kept is not None:
        return ModelInfo(**{**kept, "name": name})
    info = _info(name, _recognise(name, _read_state_dict(name, name)))
    if key is not None:
        _keep_info(key, info)
    return info


#: The built-in models' network: RealESRGAN's Compact with these sizes.
_BUILTIN_FEATURES, _BUILTIN_CONVS = 8, 2


def builtin_info(kind: str, scale: int) -> ModelInfo:
    """A built-in model's description, from how it is built (no PyTorch needed)."""
    if kind == "nearest":
        return ModelInfo(name=f"builtin:nearest-x{scale}",
                         architecture="nearest-neighbour interpolation (no network)",
                         purpose="SR" if scale > 1 else "Restoration", scale=scale,
                         input_channels=3, output_channels=3,
                         size_minimum=0, size_multiple_of=1, size_square=False,
                         tiling="not needed (every image runs whole)",
                         supports_half=True, supports_bfloat16=True, parameters=0,
                         about=(f"about:           each pixel becomes a block of {scale}x{scale}, "
                                "exactly; no network runs",))
    f, body, out = _BUILTIN_FEATURES, _BUILTIN_CONVS, 3 * scale * scale
    # first convolution and its PReLU, the body's convolutions and PReLUs, the last one
    parameters = (3 * f * 9 + f + f) + body * (f * f * 9 + f + f) + (f * out * 9 + out)
    return ModelInfo(name=f"builtin:{kind}-x{scale}", architecture="RealESRGAN Compact",
                     purpose="SR" if scale > 1 else "Restoration", scale=scale,
                     input_channels=3, output_channels=3,
                     size_minimum=0, size_multiple_of=1, size_square=False, tiling="supported",
                     supports_half=True, supports_bfloat16=True, parameters=parameters)


def trained_info(name: str) -> ModelInfo:
    """A trained built-in's description, from :data:`TRAINED` (no PyTorch needed)."""
    trained = TRAINED[name]
    return ModelInfo(name=name, architecture="RealESRGAN Compact", purpose="SR",
                     scale=trained.scale, input_channels=3, output_channels=3,
                     size_minimum=0, size_multiple_of=1, size_square=False, tiling="supported",
                     supports_half=True, supports_bfloat16=True,
                     parameters=trained.parameters, about=trained.about)


def _info(name: str, d: Any) -> ModelInfo:
    size = d.size_requirements
    return ModelInfo(
        name=name,
        architecture=str(d.architecture.name),
        purpose=str(d.purpose),
        scale=int(d.scale),
        input_channels=int(d.input_channels),
        output_channels=int(d.output_channels),
        size_minimum=int(size.minimum),
        size_multiple_of=int(size.multiple_of),
        size_square=bool(size.square),
        tiling=str(getattr(d.tiling, "name", d.tiling)).lower().replace("_", " "),
        supports_half=bool(d.supports_half),
        supports_bfloat16=bool(d.supports_bfloat16),
        parameters=sum(int(p.numel()) for p in d.model.parameters()),
        face_input=int(size.minimum) if d.purpose == "FaceSR" else None,
    )


_INFO_FILE = "model-info.json"
_INFO_LIMIT = 256


def _version(package: str) -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version(package)
    except PackageNotFoundError:
        return "?"


def _info_path() -> str:
    from lumera.engine import scales

    return os.path.join(os.path.dirname(scales.cache_path()), _INFO_FILE)


def _kept_infos() -> dict[str, dict[str, Any]]:
    data = cachefile.read_json(_info_path())
    if not isinstance(data, dict):
        return {}
    # ``about`` is for the trained built-ins alone, which are never kept here
    types = {f.name: f.type for f in fields(ModelInfo) if f.name != "about"}
    kept = {}
    for key, entry in data.items():
        if isinstance(key, str) and isinstance(entry, dict) and entry.keys() == types.keys():
            try:
                ModelInfo(**entry).lines()
            except (TypeError, ValueError):
                continue
            if all(_fits(entry[n], types[n]) for n in types):
                kept[key] = entry
    return kept


def _fits(value: Any, declared: str) -> bool:
    kinds = {"str": (str,), "int": (int,), "bool": (bool,), "int | None": (int, type(None))}
    wanted = kinds.get(str(declared))
    if wanted is None:
        return False
    if bool not in wanted and isinstance(value, bool):
        return False
    return isinstance(value, wanted)


def _keep_info(key: str, info: ModelInfo) -> None:
    data = _kept_infos()
    entry = asdict(info)
    del entry["about"]
    cachefile.put_newest(data, key, entry, _INFO_LIMIT)
    cachefile.write_json(_info_path(), data)


def _builtin_state_dict(kind: str, scale: int) -> dict[str, Any]:
    import torch

    from lumera.upscale.reference import nearest_checkpoint, random_checkpoint

    build = nearest_checkpoint if kind == "nearest" else random_checkpoint
    return torch.load(io.BytesIO(build(scale)), weights_only=True)


def _read_state_dict(path: str, name: str) -> dict[str, Any]:
    """The state dict in the file ``path``; messages name the model ``name``."""
    if not os.path.exists(path):
        raise ModelNotFound(f"{name}: no such model file")
    if os.path.isdir(path):
        raise ModelError(f"{name}: is a folder, not a model file")
    ext = os.path.splitext(path)[1].lower()
    if ext not in hub.MODEL_EXTENSIONS:
        raise ModelError(f"{name}: unknown model file type {ext or '(no extension)'!r} "
                         "(expected .pth, .pt, .ckpt or .safetensors)")
    import pickle

    from spandrel import canonicalize_state_dict

    from lumera.engine.checkpoint import CheckpointRefused, read_weights

    try:
        state_dict = read_weights(path)
        if isinstance(state_dict, dict):
            state_dict = canonicalize_state_dict(state_dict)
    except CheckpointRefused as exc:
        raise ModelError(f"{name}: refused: {exc}") from None
    except pickle.UnpicklingError as exc:
        if "weights only" in str(exc).lower() or "forbidden" in str(exc):
            raise ModelError(f"{name}: refused: the checkpoint holds Python objects besides "
                             f"tensors, which could run code ({_first_line(exc)})") from None
        raise ModelError(f"{name}: not a PyTorch checkpoint ({_first_line(exc)})") from None
    except OSError as exc:
        raise ModelError(f"{name}: cannot read: {exc.strerror or _first_line(exc)}") from None
    except MemoryError:
        raise
    except Exception as exc:
        what = "safetensors" if ext == ".safetensors" else "PyTorch checkpoint"
        raise ModelError(f"{name}: not a {what} ({_first_line(exc)})") from None
    if not isinstance(state_dict, dict) or not state_dict:
        raise ModelError(f"{name}: the checkpoint holds no weights")
    return state_dict


def _recognise(name: str, state_dict: dict[str, Any]) -> Any:
    from spandrel import ImageModelDescriptor, ModelLoader, UnsupportedModelError

    try:
        descriptor = ModelLoader(device="cpu").load_from_state_dict(state_dict)
    except UnsupportedModelError:
        raise ModelError(f"{name}: not a super-resolution model (spandrel recognises no "
                         "model architecture in this checkpoint)") from None
    except Exception as exc:
        raise ModelError(f"{name}: the checkpoint does not fit its architecture "
                         f"({_first_line(exc)})") from None
    if not isinstance(descriptor, ImageModelDescriptor):
        raise ModelError(f"{name}: not a super-resolution model (a {descriptor.purpose} "
                         f"model, {descriptor.architecture.name}, not an image upscaler)")
    return descriptor


def _save(state_dict: dict[str, Any]) -> bytes:
    import torch

    buffer = io.BytesIO()
    torch.save(state_dict, buffer)
    return buffer.getvalue()


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    line = text.splitlines()[0] if text else ""
    return f"{type(exc).__name__}: {line}" if line else type(exc).__name__
