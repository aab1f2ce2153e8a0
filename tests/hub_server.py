"""A small stand-in for the Hugging Face Hub's file endpoints, on 127.0.0.1.

It answers ``HEAD`` and ``GET /{owner}/{repo}/resolve/{revision}/{path}`` the
way the hub does (``X-Repo-Commit``, ``ETag``, ``Content-Length``; errors
with the hub's ``X-Error-Code``), for the files it is given, so that the real
``huggingface_hub`` client can be pointed at it with ``HF_ENDPOINT``.
"""

from __future__ import annotations

import hashlib
import http.server
import threading
import urllib.parse
from dataclasses import dataclass, field

COMMIT = "0123456789abcdef0123456789abcdef01234567"


@dataclass
class Repo:
    files: dict[str, bytes]
    #: Branch or tag names served besides the commit itself.
    revisions: tuple[str, ...] = ("main",)
    #: How access is refused: None (served), "gated", "private" or "forbidden"
    #: (a plain 403 without the hub's error code, as proxies give).
    access: str | None = None


@dataclass
class HubServer:
    repos: dict[str, Repo] = field(default_factory=dict)

    def __post_init__(self) -> None:
        handler = _handler(self)
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def endpoint(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def __enter__(self) -> "HubServer":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


def _handler(hub: HubServer) -> type[http.server.BaseHTTPRequestHandler]:
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format: str, *args: object) -> None:
            pass

        def do_HEAD(self) -> None:
            self._answer(body=False)

        def do_GET(self) -> None:
            self._answer(body=True)

        def _fail(self, status: int, code: str | None) -> None:
            self.send_response(status)
            if code:
                self.send_header("X-Error-Code", code)
                self.send_header("X-Error-Message", code)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def _answer(self, body: bool) -> None:
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            parts = path.strip("/").split("/")
            if len(parts) < 5 or parts[2] != "resolve":
                return self._fail(404, None)
            repo_id, revision, filename = "/".join(parts[:2]), parts[3], "/".join(parts[4:])
            repo = hub.repos.get(repo_id)
            if repo is None or repo.access == "private":
                return self._fail(401, "RepoNotFound")
            if repo.access == "gated":
                return self._fail(403, "GatedRepo")
            if repo.access == "forbidden":
                return self._fail(403, None)
            if revision not in repo.revisions and revision != COMMIT:
                return self._fail(404, "RevisionNotFound")
            data = repo.files.get(filename)
            if data is None:
                self.send_response(404)
                self.send_header("X-Error-Code", "EntryNotFound")
                self.send_header("X-Repo-Commit", COMMIT)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("ETag", f'"{hashlib.sha256(data).hexdigest()}"')
            self.send_header("X-Repo-Commit", COMMIT)
            self.end_headers()
            if body:
                self.wfile.write(data)

    return Handler
