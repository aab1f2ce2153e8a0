"""Model files by name from the Hugging Face Hub.

A reference reads ``hf:OWNER/REPO/FILE`` or ``hf:OWNER/REPO/FILE@REVISION``,
where ``FILE`` may lie in folders of the repository and ``REVISION`` is a
branch, tag or commit (``main`` when left out).  :func:`fetch` downloads the
file with ``huggingface_hub`` into its standard cache, so ``HF_HOME``,
``HF_HUB_CACHE``, ``HF_HUB_OFFLINE``, ``HF_ENDPOINT``, ``HF_TOKEN`` and the
other ``HF_HUB_*`` variables work as they do for every tool built on it, and
returns the cached file's path.  The file is only data: the caller opens it
with the same weights-only reader as a local model file.

Every failure is one :class:`HubError` line that says what went wrong
(unknown repository, revision or file, access refused, no network) without
the client's multi-line explanation.
"""

from __future__ import annotations

import logging
import os
import re
from dataclasses import dataclass
from typing import Any

__all__ = ["PREFIX", "MODEL_EXTENSIONS", "HubError", "HubReference", "CachedModel",
           "is_reference", "parse", "fetch", "cached_models"]

PREFIX = "hf:"

#: The file types a model may have, as for local files.
MODEL_EXTENSIONS = (".safetensors", ".pth", ".pt", ".ckpt")

_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")


class HubError(Exception):
    """A hub model that cannot be had; the message is one line."""


@dataclass(frozen=True)
class HubReference:
    """One file of one repository at one revision (None: the default branch)."""

    repo_id: str
    filename: str
    revision: str | None = None

    def __str__(self) -> str:
        at = f"@{self.revision}" if self.revision else ""
        return f"{PREFIX}{self.repo_id}/{self.filename}{at}"


@dataclass(frozen=True)
class CachedModel:
    """A model file already in the local hub cache."""

    reference: HubReference
    size: int
    path: str


def is_reference(name: str) -> bool:
    """Whether ``name`` names a hub model (starts with ``hf:``)."""
    return name.startswith(PREFIX)


def parse(name: str) -> HubReference:
    """The reference ``name`` spells; :class:`HubError` if it is malformed."""
    if not is_reference(name):
        raise HubError(f"{name}: not a hub reference (expected {PREFIX}OWNER/REPO/FILE)")
    body = name[len(PREFIX):]
    path, at, revision = body.partition("@")
    if at and (not revision or any(not part or part in (".", "..")
                                   for part in revision.split("/"))):
        raise HubError(f"{name}: empty or malformed revision after '@'")
    parts = path.split("/")
    if len(parts) < 3:
        raise HubError(f"{name}: expected {PREFIX}OWNER/REPO/FILE[@REVISION]")
    owner, repo, *file_parts = parts
    for part in (owner, repo):
        if not _NAME.fullmatch(part) or ".." in part or len(part) > 96:
            raise HubError(f"{name}: {part!r} is not a valid repository name part")
    if any(not part or part in (".", "..") for part in file_parts):
        raise HubError(f"{name}: malformed file path {'/'.join(file_parts)!r}")
    filename = "/".join(file_parts)
    if not filename.lower().endswith(MODEL_EXTENSIONS):
        raise HubError(f"{name}: not a model file (expected one of "
                       f"{', '.join(MODEL_EXTENSIONS)})")
    return HubReference(f"{owner}/{repo}", filename, revision or None)


def fetch(reference: HubReference, *, progress: bool = False) -> str:
    """The local path of ``reference``, downloaded into the hub cache if needed.

    ``progress`` shows the client's progress bar (on standard error) while
    the file downloads.
    """
    try:
        from huggingface_hub import constants, hf_hub_download
        from huggingface_hub import errors
    except ImportError:
        raise HubError(f"{reference}: hub models need huggingface_hub "
                       "(pip install huggingface_hub)") from None

    options: dict[str, Any] = {}
    if not progress:
        options["tqdm_class"] = _silent_bar()
    # The client logs each retry on its own; the one line below says it all.
    logger = logging.getLogger("huggingface_hub")
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        path = hf_hub_download(reference.repo_id, reference.filename,
                               revision=reference.revision, **options)
    except Exception as exc:
        raise HubError(f"{reference}: {_explain(exc, reference, constants, errors)}") from None
    finally:
        logger.setLevel(level)
    return os.fspath(path)


def cached_models() -> list[CachedModel]:
    """Model files of model repositories in the hub cache, by reference."""
    try:
        from huggingface_hub import scan_cache_dir
        from huggingface_hub.errors import CacheNotFound
    except ImportError:
        return []
    try:
        cache = scan_cache_dir()
    except (CacheNotFound, OSError):
        return []
    found: list[CachedModel] = []
    for repo in cache.repos:
        if repo.repo_type != "model":
            continue
        for revision in repo.revisions:
            # A revision a branch or tag points to is named by it; others by commit.
            refs = sorted(revision.refs)
            name = None if "main" in refs else (refs[0] if refs else revision.commit_hash)
            for file in revision.files:
                relative = os.path.relpath(file.file_path, revision.snapshot_path)
                relative = relative.replace(os.sep, "/")
                if relative.lower().endswith(MODEL_EXTENSIONS):
                    found.append(CachedModel(HubReference(repo.repo_id, relative, name),
                                             int(file.size_on_disk), os.fspath(file.file_path)))
    found.sort(key=lambda model: str(model.reference))
    return found


def _explain(exc: BaseException, reference: HubReference, constants: Any, errors: Any) -> str:
    """What went wrong, in words, from the client's exception and its causes.

    When the hub's answer is an error the client cannot classify (a plain
    404 or 403, as proxies and caches give), or the network is down, the
    client says only that the file is not in the cache; the cause it kept
    tells the rest.
    """
    try:
        from httpx2 import TransportError  # the client's HTTP library
        transport: tuple[type[BaseException], ...] = (TransportError,)
    except ImportError:
        transport = ()

    offline = bool(constants.HF_HUB_OFFLINE)
    chain: list[BaseException] = []
    link: BaseException | None = exc
    while link is not None and link not in chain:
        chain.append(link)
        link = link.__cause__ or link.__context__
    at = f" at revision {reference.revision!r}" if reference.revision else ""
    for cause in chain:
        if isinstance(cause, errors.GatedRepoError):
            return ("a gated repository: accept its terms on the hub and log in "
                    "(hf auth login, or set HF_TOKEN)")
        if isinstance(cause, errors.RepositoryNotFoundError):
            return (f"no such repository {reference.repo_id!r} on the hub, or it is private "
                    f"(HTTP {_status(cause)}; log in with hf auth login or set HF_TOKEN)")
        if isinstance(cause, errors.RevisionNotFoundError):
            return f"no revision {reference.revision or 'main'!r} in {reference.repo_id}"
        if isinstance(cause, errors.RemoteEntryNotFoundError):
            return f"no file {reference.filename!r} in {reference.repo_id}{at}"
        if isinstance(cause, errors.HfHubHTTPError) and cause.response is not None:
            status = _status(cause)
            if status == 404:
                return (f"not found on the hub (HTTP 404): no repository {reference.repo_id!r}, "
                        f"or no file {reference.filename!r} in it{at}")
            if status in (401, 403):
                return (f"the hub refused access (HTTP {status}): the repository is private, "
                        "gated or not served here (log in with hf auth login or set HF_TOKEN)")
            return f"the hub answered HTTP {status}"
        if isinstance(cause, errors.FileMetadataError):
            return (f"{constants.ENDPOINT} does not answer like a hub "
                    f"({_first_line(cause)})")
        if isinstance(cause, errors.HFValidationError):
            return _first_line(cause)
        if isinstance(cause, (*transport, errors.OfflineModeIsEnabled, ConnectionError)) \
                and not offline:
            return (f"cannot reach the hub at {constants.ENDPOINT} "
                    f"({_first_line(cause)}), and the file is not in the cache")
    if isinstance(exc, errors.LocalEntryNotFoundError):
        if offline:
            return "not in the hub cache, and HF_HUB_OFFLINE is set"
        return f"cannot reach the hub at {constants.ENDPOINT}, and the file is not in the cache"
    if isinstance(exc, OSError):
        return f"cannot store the download: {exc.strerror or _first_line(exc)}"
    return f"download failed ({type(exc).__name__}: {_first_line(exc)})"


def _silent_bar() -> type:
    from tqdm.auto import tqdm

    class Silent(tqdm):  # type: ignore[misc, valid-type]
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            kwargs["disable"] = True
            super().__init__(*args, **kwargs)

    return Silent


def _status(exc: BaseException) -> int | str:
    response = getattr(exc, "response", None)
    return getattr(response, "status_code", None) or "?"


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__
