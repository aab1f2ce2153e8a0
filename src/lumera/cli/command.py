"""The ``lumera`` command.

    lumera upscale INPUT... [-m MODEL] [-o OUTDIR] [options]
    lumera info MODEL
    lumera models

Exit status: 0 when every input was upscaled or skipped, 1 when something
failed, 2 for bad usage (a missing model file, an unknown built-in model, a
device this machine does not have, a hub model that cannot be had or used
included), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import signal
import sys
import warnings
from collections.abc import Iterator
from typing import Any, TextIO

from lumera import __version__

__all__ = ["main", "run"]

PROG = "lumera"
EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130


def main(argv: list[str] | None = None) -> int:
    """Run the command with ``argv`` (default: the process arguments); return the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    previous = _catch_interrupts()
    try:
        if args.command == "info":
            return _info(args)
        if args.command == "models":
            return _models()
        return _upscale(args, parser)
    except KeyboardInterrupt:
        _interrupted()
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # Output piped into a reader that went away: nothing more to say.
        sys.stderr = open(os.devnull, "w")  # noqa: SIM115 - silence the shutdown flush
        return EXIT_FAILED
    finally:
        if previous is not None and not _INTERRUPTS:
            signal.signal(signal.SIGINT, previous)


def run() -> int:
    """The process's entry point: :func:`main` with the process arguments.

    When the command is done, every file it wrote is closed and renamed into
    place; what is left in memory (PyTorch's and spandrel's modules above all)
    goes with the process.  The interpreter's last cyclic collection would
    walk those objects once more for nothing, about a second with PyTorch
    loaded, so they are moved out of its reach first (``gc.freeze``); exit
    handlers and the flushing of standard output still run.
    """
    import gc

    from lumera.utils import heap

    # The process is the command's own: the allocator may be set for each
    # image and frame (lumera.utils.heap).
    heap.own_process()
    _huge_pages()
    status = main()
    gc.freeze()
    return status


def _huge_pages() -> None:
    """Have PyTorch's processor allocator ask for huge pages (2 MiB) for its
    blocks of 2 MiB and more (``THP_MEM_ALLOC_ENABLE``, read once, at its
    first allocation: so only before PyTorch is imported).  A block that
    glibc maps afresh then costs one page fault per 2 MiB instead of one per
    4 KiB: what the freed blocks kept for reuse do not reach, the network's
    blocks in a thread of its own (a video's segments) and the inputs larger
    than ``heap.SMALL_INPUT``.  A user's own setting stays; where the kernel
    gives huge pages to no one, nothing changes."""
    if "torch" not in sys.modules:
        os.environ.setdefault("THP_MEM_ALLOC_ENABLE", "1")


# Ctrl-C: the first stops the run cleanly (KeyboardInterrupt: the write in
# progress finishes, a Ray started here is shut down); a second one while
# that cleanup runs ends the process at once, with the same message and
# status. A Ray left behind is then stopped by its watcher (lumera.batch.reaper).
_INTERRUPTS: list[str] = []


def _catch_interrupts() -> Any:
    """Install the Ctrl-C handler (main thread only); return the one it replaces."""
    import threading

    if threading.current_thread() is not threading.main_thread():
        return None
    _INTERRUPTS.clear()
    return signal.signal(signal.SIGINT, _on_interrupt)


def _on_interrupt(signum: int, frame: Any) -> None:
    if _INTERRUPTS:
        _interrupted()
        os._exit(EXIT_INTERRUPTED)
    _INTERRUPTS.append("first")
    raise KeyboardInterrupt


def _interrupted() -> None:
    if "said" not in _INTERRUPTS:
        _INTERRUPTS.append("said")
        _say("interrupted")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Upscale images and videos with super-resolution networks, "
                               "on the GPU.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    up = commands.add_parser(
        "upscale", help="upscale images and videos",
        description="Upscale image and video files, folders and glob patterns into OUTDIR, "
                    "mirroring the input tree. Existing outputs are skipped unless "
                    "--overwrite.",
        epilog="MODEL is a checkpoint file (.pth, .pt, .ckpt, .safetensors), a Hugging Face "
               "Hub file hf:OWNER/REPO/FILE[@REVISION] (downloaded into the hub's cache; "
               "HF_HOME, HF_HUB_OFFLINE and HF_TOKEN apply), or a built-in model: "
               "builtin:lumera-x2 (the default) and builtin:lumera-x4, lumera's own "
               "photo upscalers, or the reference models builtin:nearest-xN (exactly "
               "nearest-neighbour) and builtin:random-xN (random weights), N from 1 to 8; "
               "'lumera models' lists them. "
               "Grey images stay grey, alpha is kept where the format holds it. "
               "--format same keeps each input's format and depth (16-bit stays 16-bit, EXR "
               "stays EXR; formats that cannot be written become PNG); another format keeps "
               "the depth where it can hold it, else takes the nearest it holds.")
    up.add_argument("inputs", nargs="+", metavar="INPUT", help="image file, folder or glob")
    up.add_argument("-m", "--model", default=None, metavar="MODEL",
                    help="model to upscale with (default: builtin:lumera-x2)")
    up.add_argument("-o", "--output", metavar="OUTDIR",
                    help="folder for the results (default: beside each input)")
    up.add_argument("--device", default="auto", type=_device, metavar="auto|cpu|cuda[:N]",
                    help="where to run (default: auto, CUDA when there is a GPU)")
    up.add_argument("--tile", default="auto", type=_tile, metavar="auto|N|0",
                    help="tile side in pixels for large images, 0 never to tile (default: auto)")
    up.add_argument("--threads", type=_threads, metavar="N",
                    help="processor threads for the network and the codecs (default: "
                         "OMP_NUM_THREADS, else every core this process may use)")
    up.add_argument("--precision", default="auto", choices=["auto", "fp32", "fp16", "bf16"],
                    help="arithmetic of the network (default: auto)")
    up.add_argument("--backend", default="torch", choices=["torch", "onnx", "auto"],
                    help="what runs the network: torch (PyTorch, the default), onnx (ONNX "
                         "Runtime; the model is exported once and cached) or auto (the "
                         "faster of the two, measured once per model and tile size)")
    up.add_argument("--format", default="same", choices=["same", "png", "tif", "jpg", "exr"],
                    dest="fmt", help="output format (default: same as the input)")
    up.add_argument("--bit-depth", type=int, choices=[8, 16], metavar="8|16",
                    help="output bit depth (default: the input's; 16 is half floats for EXR)")
    up.add_argument("--quality", type=_quality, metavar="0-100",
                    help="JPEG quality (default: 95)")
    up.add_argument("--suffix", default="_x{scale}", metavar="TEXT",
                    help="added to each output's name; {scale} is the model's scale "
                         "(default: _x{scale})")
    up.add_argument("-r", "--recursive", action="store_true", help="also look in subfolders")
    up.add_argument("--overwrite", action="store_true", help="replace existing outputs")
    up.add_argument("-q", "--quiet", action="store_true",
                    help="no progress; only the failures, and the summary when something failed")
    up.add_argument("-v", "--verbose", action="store_true",
                    help="also show what the libraries said: each image's messages, warnings, Ray's log")
    up.add_argument("--ray", nargs="?", const="local", metavar="ADDRESS",
                    help="spread the images over a Ray cluster (no ADDRESS: a local one)")
    up.add_argument("--alpha", default="resize", choices=["resize", "model", "drop"],
                    help="alpha channel: resize (bicubic, the default), model (through the "
                         "network as three equal channels) or drop")
    up.add_argument("--hdr", action="store_true",
                    help="map float images with values outside [0, 1] into [0, 1] for the "
                         "network and back (default: such values are clipped, with a warning)")
    _video_arguments(up)

    info = commands.add_parser("info", help="describe a model",
                               description="Describe a model: architecture, scale, channels, "
                                           "size requirements and what it supports.")
    info.add_argument("model", metavar="MODEL",
                      help="checkpoint file, hf:OWNER/REPO/FILE[@REVISION] or builtin:NAME")
    commands.add_parser("models", help="list the built-in models and the hub models in the cache",
                        description="List the built-in models, and the model files of the "
                                    "Hugging Face Hub cache (HF_HOME) that -m hf:... can use "
                                    "without downloading.")
    return parser


def _video_arguments(up: argparse.ArgumentParser) -> None:
    from lumera.video.kind import CONTAINERS

    group = up.add_argument_group(
        "videos", "Video inputs (found by probing the file) become videos of the same "
                  "container, every other stream copied.")
    group.add_argument("--container", choices=sorted(CONTAINERS),
                       help="output container (default: the input's)")
    group.add_argument("--codec", metavar="ENCODER",
                       help="FFmpeg video encoder, e.g. libx264, libx265, libsvtav1, "
                            "libvpx-vp9, ffv1, prores_ks, hevc_nvenc (default: the input's "
                            "family, else libx264)")
    group.add_argument("--crf", type=_crf, metavar="N", help="constant quality of the encoder")
    group.add_argument("--preset", metavar="NAME", help="encoder preset (e.g. slow, 6, p5)")
    group.add_argument("--encoder-option", action="append", default=[], type=_key_value,
                       metavar="KEY=VALUE", dest="encoder_options",
                       help="an FFmpeg option of the encoder (repeatable)")


def _crf(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value <= 100:
        raise argparse.ArgumentTypeError(f"must be a number from 0 to 100, not {text!r}")
    return value


def _key_value(text: str) -> tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key.strip():
        raise argparse.ArgumentTypeError(f"must be KEY=VALUE, not {text!r}")
    return key.strip(), value


def _device(text: str) -> str:
    if not re.fullmatch(r"auto|cpu|cuda(:\d+)?", text):
        raise argparse.ArgumentTypeError(f"must be auto, cpu, cuda or cuda:N, not {text!r}")
    return text


def _tile(text: str) -> int | str:
    if text == "auto":
        return text
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be auto, 0 or a tile side in pixels, not {text!r}")
    return value


def _threads(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"must be a positive number of threads, not {text!r}")
    return int(text)


def _quality(text: str) -> int:
    if not text.isdigit() or not 0 <= int(text) <= 100:
        raise argparse.ArgumentTypeError(f"must be 0 to 100, not {text!r}")
    return int(text)


def _say(message: str, stream: TextIO | None = None) -> None:
    print(f"{PROG}: {message}", file=stream or sys.stderr, flush=True)


def _info(args: argparse.Namespace) -> int:
    from lumera.engine.models import HubModelError, ModelError, ModelNotFound, describe

    try:
        info = describe(args.model, progress=sys.stderr.isatty())
    except ModelNotFound as exc:
        _say(f"error: {exc}")
        return EXIT_USAGE
    except ModelError as exc:
        _say(f"error: {exc}")
        return EXIT_USAGE if isinstance(exc, HubModelError) else EXIT_FAILED
    print("\n".join(info.lines()))
    return 0


def _models() -> int:
    from lumera.engine.hub import cached_models
    from lumera.engine.models import BUILTINS, DEFAULT_MODEL, TRAINED, ModelError, architecture_of

    lines = ["built-in:"]
    for name in BUILTINS:
        if name in TRAINED:
            what = TRAINED[name].about[0].partition(":")[2].strip()
        elif name.startswith("builtin:nearest"):
            what = "reference: nearest-neighbour interpolation, no network"
        else:
            what = "reference: random weights"
        default = " (default)" if name == DEFAULT_MODEL else ""
        lines.append(f"  {name:<22} {what}{default}")
    cached = cached_models()
    lines.append("in the hub cache:" if cached else "in the hub cache: none")
    for model in cached:
        try:
            architecture = architecture_of(model.path)
            what = architecture or "not a super-resolution model"
        except ModelError:
            what = "checked when used"
        lines.append(f"  {str(model.reference):<60} {_size(model.size):>9}  {what}")
    print("\n".join(lines))
    return 0


def _size(n: int) -> str:
    for unit in ("B", "KB", "MB", "GB"):
        if n < 1000 or unit == "GB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1000  # type: ignore[assignment]
    return f"{n} B"


def _ray_device_problem(device: str) -> str | None:
    """Why ``--device cpu`` cannot run on a cluster with the real CuPy, else None.

    Ray hides every GPU from an actor that asks for none (it sets
    ``CUDA_VISIBLE_DEVICES`` to ""), and lumera's images live in GPU memory:
    such an actor's CuPy reaches no device.  The stand-in CuPy needs none.
    """
    if device != "cpu":
        return None
    from lumera.engine.device import is_standin

    try:
        if is_standin():
            return None
    except ImportError:
        pass
    return ("--device cpu with --ray: Ray hides the GPUs from workers that ask for none, and "
            "lumera keeps images in GPU memory; use --device cuda (or auto)")


def _upscale(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from lumera.batch.cluster import ClusterError
    from lumera.engine.device import DeviceError, DeviceNotHere, cupy_problem, is_standin
    from lumera.batch.planner import PlanError
    from lumera.engine.models import DEFAULT_MODEL, HubModelError, ModelError, ModelNotFound
    from lumera.batch.run import upscale_files
    from lumera.video.kind import VideoOptions

    # With --ray the images are placed on the workers, which check for
    # themselves; this machine may have no GPU.
    problem = cupy_problem() if args.ray is None else _ray_device_problem(args.device)
    if problem is not None:
        _say(f"error: {problem}")
        return EXIT_FAILED
    if args.ray is None and is_standin() and not args.quiet:
        _say("note: CuPy is the NumPy stand-in; images stay in host memory")
    with _console(args) as verbose:
        reporter = _Notes(_reporter(args.quiet), verbose)
        try:
            summary = upscale_files(
                args.inputs, args.output, args.model or DEFAULT_MODEL, device=args.device,
                tile=args.tile,
                precision=args.precision, fmt=args.fmt, bit_depth=args.bit_depth,
                suffix=args.suffix, recursive=args.recursive, overwrite=args.overwrite,
                quality=args.quality, progress=reporter, ray_address=args.ray,
                video=VideoOptions(args.container, args.codec, args.crf, args.preset,
                                   tuple(args.encoder_options)),
                alpha=args.alpha, hdr=args.hdr, verbose=verbose, backend=args.backend,
                threads=args.threads, model_progress=not args.quiet and sys.stderr.isatty())
        except PlanError as exc:
            parser.exit(EXIT_USAGE, f"{PROG}: error: {exc}\n")
        except (ModelNotFound, DeviceNotHere) as exc:
            reporter.close()
            _say(f"error: {exc}")
            return EXIT_USAGE
        except (ModelError, DeviceError, ClusterError) as exc:
            reporter.close()
            _say(f"error: {exc}")
            return EXIT_USAGE if isinstance(exc, HubModelError) else EXIT_FAILED
        except ModuleNotFoundError as exc:
            if exc.name != "ray":
                raise
            reporter.close()
            _say("error: --ray needs Ray: pip install 'lumera[ray]'")
            return EXIT_FAILED
        finally:
            reporter.close()
        if not args.quiet:
            for text in summary.notes:
                if text not in reporter.told:
                    _say(f"note: {text}")
        if not args.quiet or not summary.ok:  # -q: quiet on success, the summary after failures
            _say(summary.line())
        return 0 if summary.ok else EXIT_FAILED


class _Notes:
    """A reporter that also shows each result's note, and with ``verbose`` its messages."""

    def __init__(self, inner: Any, verbose: bool) -> None:
        self.inner = inner
        self.verbose = verbose

    def __getattr__(self, name: str) -> Any:
        return getattr(self.inner, name)

    def begin(self, total: int, settled: list[Any]) -> None:
        self.inner.begin(total, settled)

    def result(self, result: Any) -> None:
        self.inner.result(result)
        lines = [f"note: {result.note}"] if getattr(result, "note", None) else []
        if self.verbose:
            lines += getattr(result, "messages", [])
        if lines:
            from tqdm import tqdm

            for line in lines:
                tqdm.write(f"{PROG}: {result.source}: {line}", file=sys.stderr)

    def close(self) -> None:
        self.inner.close()


@contextlib.contextmanager
def _console(args: argparse.Namespace) -> Iterator[bool]:
    """The screen for one run; yields whether it is verbose, and restores everything after.

    The image libraries' messages are caught per image on descriptor 2, so
    this program's own text goes to a copy of it. File names that are not
    UTF-8 are shown as their bytes, like ls does. Without ``-v``, other
    libraries' warnings are hidden, and with ``--ray`` descriptor 2 itself
    goes to the null device (Ray's core writes its log lines straight there).
    """
    from lumera.engine.guard import protect_stderr

    verbose = bool(getattr(args, "verbose", False))
    before = sys.stderr
    saved_fd = None
    with warnings.catch_warnings():
        protect_stderr()
        for stream in (sys.stdout, sys.stderr):
            reconfigure = getattr(stream, "reconfigure", None)
            if reconfigure is not None:
                reconfigure(errors="surrogateescape")
        if not verbose:
            _quiet_libraries()
            if args.ray is not None:
                saved_fd = _native_stderr_aside()
        try:
            yield verbose
        finally:
            ours = sys.stderr
            if ours is not before:
                sys.stderr = before
                with contextlib.suppress(OSError, ValueError):
                    ours.close()
            if saved_fd is not None:
                with contextlib.suppress(OSError):
                    os.dup2(saved_fd, 2)
                os.close(saved_fd)


def _native_stderr_aside() -> int | None:
    """Point descriptor 2 at the null device; return a copy of what it was (None: unchanged).

    ``sys.stderr`` is already a copy of descriptor 2 (see :func:`_console`),
    so this program's text goes on as before.
    """
    try:
        sys.stderr.flush()
        saved = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
    except (OSError, AttributeError, ValueError):
        return None
    os.dup2(null, 2)
    os.close(null)
    return saved


def _quiet_libraries() -> None:
    """Hide the warnings of other libraries (lumera's own still show); -v shows them."""
    warnings.filterwarnings("ignore")
    warnings.filterwarnings("default", module=r"lumera(\.|$)")


def _reporter(quiet: bool) -> Any:
    from lumera.cli.progress import BarReporter, LineReporter, QuietReporter

    if quiet:
        return QuietReporter()
    if sys.stderr.isatty():
        return BarReporter()
    return LineReporter()
