"""The package's own imports: no circles, and no room importing one above it.

Read from the source with ``ast`` (nothing is imported), function-level
imports included: a lazy import is still a dependency.
"""

from __future__ import annotations

import ast
import importlib
import os
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"

#: The rooms, lowest first. A module may import modules of its own room and
#: of rooms on lower rows; rooms on one row are siblings that never import
#: each other (an image never reaches into a video, nor the reverse).
LAYERS: list[tuple[str, ...]] = [
    ("lumera",),  # the package itself: its version, nothing else
    ("lumera.utils",),
    ("lumera.color", "lumera.transform"),
    ("lumera.io",),
    ("lumera.upscale",),
    ("lumera.units",),
    ("lumera.engine",),
    ("lumera.image", "lumera.video"),
    ("lumera.batch",),
    ("lumera.cli",),
    ("lumera.__main__",),  # python -m lumera
]


def _modules(src: Path) -> dict[str, tuple[Path, bool]]:
    """Every module below ``src/lumera`` by dotted name, with whether it is a package."""
    found = {}
    for path in (src / "lumera").rglob("*.py"):
        parts = list(path.relative_to(src).with_suffix("").parts)
        package = parts[-1] == "__init__"
        if package:
            parts.pop()
        found[".".join(parts)] = (path, package)
    return found


def import_graph(src: Path) -> dict[str, set[str]]:
    """Each module's imports of other lumera modules (``from pkg import sub`` names ``pkg.sub``)."""
    modules = _modules(src)
    graph: dict[str, set[str]] = {}
    for name, (path, package) in modules.items():
        edges: set[str] = set()
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                edges.update(a.name for a in node.names if a.name.split(".")[0] == "lumera")
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    base = name.split(".") if package else name.split(".")[:-1]
                    base = base[:len(base) - node.level + 1]
                    target = ".".join(base + ([node.module] if node.module else []))
                else:
                    target = node.module or ""
                if target.split(".")[0] != "lumera":
                    continue
                for alias in node.names:
                    sub = f"{target}.{alias.name}"
                    edges.add(sub if sub in modules else target)
        edges.discard(name)
        graph[name] = {e for e in edges if e in modules}
    return graph


def room(module: str) -> tuple[int, str]:
    """The row of ``module``'s room and the room's name (the longest one that holds it)."""
    best: tuple[int, str] | None = None
    for row, rooms in enumerate(LAYERS):
        for r in rooms:
            if (module == r or module.startswith(r + ".")) and (best is None
                                                               or len(r) > len(best[1])):
                best = (row, r)
    if best is None:
        raise KeyError(f"{module} is in no room of LAYERS: give it one")
    return best


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The import circles, one path each (Tarjan's strongly connected components)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def upward(graph: dict[str, set[str]]) -> list[str]:
    """Imports of a higher room, or of a sibling room, as ``a -> b`` lines."""
    wrong = []
    for module, targets in sorted(graph.items()):
        row, own = room(module)
        for target in sorted(targets):
            trow, other = room(target)
            if other != own and trow >= row:
                wrong.append(f"{module} -> {target}")
    return wrong


def test_no_import_circles():
    assert cycles(import_graph(SRC)) == []


def test_no_room_imports_a_higher_or_sibling_room():
    assert upward(import_graph(SRC)) == []


def test_every_module_has_a_room():
    for module in import_graph(SRC):
        room(module)


def _tree(tmp_path: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        path = tmp_path / "lumera" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


@pytest.mark.parametrize("files, circles, wrong", [
    ({"__init__.py": "", "engine/__init__.py": "", "engine/a.py": "from lumera.engine import b",
      "engine/b.py": "def f():\n    from lumera.engine.a import x\n"},
     [["lumera.engine.a", "lumera.engine.b"]], []),
    ({"__init__.py": "", "engine/__init__.py": "", "engine/w.py": "import lumera.batch.run",
      "batch/__init__.py": "", "batch/run.py": "from ..engine import w"},
     [["lumera.batch.run", "lumera.engine.w"]], ["lumera.engine.w -> lumera.batch.run"]),
    ({"__init__.py": "", "image/__init__.py": "", "image/a.py": "from lumera.video import b",
      "video/__init__.py": "", "video/b.py": "from lumera.units import Job",
      "units.py": ""},
     [], ["lumera.image.a -> lumera.video.b"]),
    ({"__init__.py": "", "batch/__init__.py": "from .run import go", "batch/run.py": "go = 1",
      "cli/__init__.py": "from lumera.batch import go\nfrom . import x", "cli/x.py": ""},
     [], []),
])
def test_the_checks_find_circles_and_wrong_ways(tmp_path, files, circles, wrong):
    graph = import_graph(_tree(tmp_path, files))
    assert cycles(graph) == circles
    assert upward(graph) == wrong


# --- what the layout promises at run time ----------------------------------------


@pytest.mark.parametrize("alpha, pix_fmt", [("resize", "yuv420p"), ("resize", "yuva420p"),
                                            ("drop", "yuva420p")])
def test_a_run_probes_each_video_once(tmp_path, monkeypatch, alpha, pix_fmt):
    pytest.importorskip("av")
    from video_support import make_clip

    from lumera.batch import upscale_files

    probe_module = importlib.import_module("lumera.video.probe")

    codec = "ffv1" if pix_fmt == "yuv420p" else "libvpx-vp9"
    clip = make_clip(tmp_path / ("clip.mkv" if codec == "ffv1" else "clip.webm"), codec=codec,
                     pix_fmt=pix_fmt, frames=4, subtitles=False, attachment=False,
                     chapters=False, audio=False)
    import cv2
    import numpy as np

    cv2.imwrite(str(tmp_path / "photo.png"), np.zeros((4, 6, 3), np.uint8))
    probed: list[str] = []
    real = probe_module.probe

    def counted(path):
        probed.append(os.path.abspath(os.fspath(path)))
        return real(path)

    monkeypatch.setattr(probe_module, "probe", counted)
    summary = upscale_files([clip, str(tmp_path / "photo.png")], tmp_path / "out",
                            "builtin:nearest-x2", device="cpu", alpha=alpha)
    assert summary.done == 2, [(r.source, r.error) for r in summary.results]
    assert probed == [os.path.abspath(clip)]


def test_staged_threads_stop_together_and_raise_the_first_failure():
    import threading

    from lumera.utils.stages import END, Stages

    stages = Stages()
    first, second = Stages.bounded(1), Stages.bounded(0)
    assert second.maxsize == 1  # a queue always holds at least one item
    seen: list[int] = []
    released = threading.Event()

    def produce():
        for i in range(100):
            if not stages.put(first, i):
                released.set()
                return
        stages.put(first, END)

    def middle():
        for item in stages.items(first):
            seen.append(item)
            if item == 3:
                raise KeyError("the middle stage broke")
            stages.put(second, item)

    def consume():
        for _ in stages.items(second):
            pass

    with pytest.raises(KeyError, match="the middle stage broke"):
        stages.run(middle, [("produce", produce), ("consume", consume)], second)
    # The producer saw the stop and left without filling the rest; nothing is alive.
    assert seen == [0, 1, 2, 3] and released.is_set()
    assert not [t for t in threading.enumerate() if t.name in ("produce", "consume")]

    stages = Stages()
    q = Stages.bounded(2)

    def failing_side():
        raise OSError("a side stage broke")

    def waiting_middle():
        for _ in stages.items(q):  # ends once the failure stops the stages
            pass

    with pytest.raises(OSError, match="a side stage broke"):
        stages.run(waiting_middle, [("side", failing_side)], q)
