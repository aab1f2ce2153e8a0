"""The command on a video against a plain PyAV loop at the same settings, whole processes.

    PYTHONPATH=src:standins python bench/video_command.py [--frames 96] [--size 320x180]
        [--threads 4] [--reps 3] [--model builtin:nearest-x2] [--crf N] [--preset P]

The command is ``python -m lumera upscale CLIP -m MODEL --device cpu`` (the
CuPy stand-in).  The clip is H.264 (BT.709 limited range, a keyframe every
250 frames) with an AAC track, 25 fps.

With a network that costs nothing (``builtin:nearest-x2``, the default) the
command is set against a plain PyAV loop in a child process that does what a
careful user would write by hand at the command's own settings: decode with
the same decoder threads, convert each picture to BGR and back with the
command's own colour conversion (``lumera/video/color.py``, loaded on its
own), repeat every pixel twice each way, encode with the command's encoder
options exactly as a segment's encoder gets them (pinned thread count, the
instruction sets libx264 is kept to, the input's time base and colour tags)
and copy the audio, with the allocator settings the command gives itself
(glibc's large blocks from the heap, reused; huge pages for PyTorch's).  Start-up is in both timings.  Runs interleaved, median
of the per-repetition ratios; every repetition checks that the two outputs
hold the same frame count and the same pictures, plane for plane.

With a real network (``--model builtin:lumera-x2``, or any model the command
takes) the command is set against the network's own time on the same frames
(the spandrel descriptor alone, the frames decoded beforehand, the same
thread count) plus the encoder's own time on the upscaled frames at the
command's settings (already in the encoder's pixel format), both measured in
one child process after its imports, with the command's allocator settings.
That child also times the network's own start-up, from its launch to the
descriptor built (the interpreter, PyTorch, spandrel, the checkpoint), which
no run of the network can do without: the ratio is given both with it
(command / (start-up + network + encoder), whole processes on both sides)
and without it (command / (network + encoder)).

``--phases`` runs the command once more with timestamps (in a child that
wraps the frame filter) and prints the breakdown: start-up (to the first
frame's network call), the first frame, the steady frame rate and finishing
(from the last frame's network call to the process's end).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from video import make_clip  # noqa: E402

# The plain loop: PyAV, NumPy and the command's colour conversion module,
# nothing else of lumera.
PLAIN = r"""
import importlib.util, json, sys
from fractions import Fraction
import av, numpy as np
source, target, settings_path, color_path = sys.argv[1:5]
spec = importlib.util.spec_from_file_location("colour", color_path)
colour = importlib.util.module_from_spec(spec)
sys.modules["colour"] = colour
spec.loader.exec_module(colour)
s = json.load(open(settings_path))
tags = colour.ColourTags(*s["tags"])
with av.open(source) as inp, av.open(target, "w", options=s["muxer"]) as out:
    stream = inp.streams.video[0]
    stream.codec_context.thread_type = "SLICE"
    audio = inp.streams.audio[0]
    video = out.add_stream(s["codec"], rate=stream.average_rate)
    ctx = video.codec_context
    ctx.framerate = stream.average_rate
    ctx.width, ctx.height, ctx.pix_fmt = s["width"], s["height"], s["pix_fmt"]
    ctx.time_base = video.time_base = stream.time_base
    for name in ("colorspace", "color_range", "color_primaries", "color_trc"):
        value = getattr(stream.codec_context, name)
        if value:
            setattr(ctx, name, value)
    ctx.options = s["options"]
    sound = out.add_stream_from_template(audio)
    for packet in inp.demux(stream, audio):
        if packet.stream is audio:
            if packet.dts is not None:
                packet.stream = sound
                out.mux(packet)
            continue
        for frame in packet.decode():
            bgr = colour.to_bgr(frame, tags)
            big = np.repeat(np.repeat(bgr, 2, 0), 2, 1).astype(np.float32) / np.float32(255)
            new = colour.from_bgr(big, s["pix_fmt"], tags)
            new.pts, new.time_base = frame.pts, frame.time_base
            if frame.duration:
                new.duration = frame.duration
            for out_packet in video.encode(new):
                out.mux(out_packet)
    for out_packet in video.encode(None):
        out.mux(out_packet)
"""

# The network alone and the encoder alone, each timed after the imports; and
# the network's own start-up: from the process's launch to the descriptor
# built (the interpreter, PyTorch, spandrel and the checkpoint).
PARTS = r"""
import json, os, sys, time
launched = float(os.environ["BENCH_LAUNCHED"])
import av, numpy as np, torch
torch.set_num_threads(int(sys.argv[3]))
import spandrel
from lumera.engine.models import load_model
from lumera.video.color import ColourTags, from_bgr, to_bgr
source, settings_path = sys.argv[1], sys.argv[2]
s = json.load(open(settings_path))
tags = ColourTags(*s["tags"])
descriptor = load_model(s["model"]).descriptor.to("cpu").eval()
startup = time.time() - launched
with av.open(source) as inp:
    stream = inp.streams.video[0]
    frames = [(f.pts, f.duration, to_bgr(f, tags)) for f in inp.decode(stream)]
    time_base, rate = stream.time_base, stream.average_rate
outs = []
start = time.perf_counter()
with torch.inference_mode():
    for _, _, bgr in frames:
        # Channels-last, as the command hands frames to the network.
        rgb = torch.from_numpy(np.ascontiguousarray(bgr[:, :, ::-1]))
        tensor = rgb.unsqueeze(0).permute(0, 3, 1, 2).float().div(255)
        outs.append(descriptor(tensor))
network = time.perf_counter() - start
pictures = []
for (pts, duration, _), out in zip(frames, outs):
    image = out[0].permute(1, 2, 0).flip(-1).contiguous().numpy()
    frame = from_bgr(image, s["pix_fmt"], tags)
    frame.pts, frame.time_base = pts, time_base
    if duration:
        frame.duration = duration
    pictures.append(frame)
del outs
context = av.CodecContext.create(s["codec"], "w")
context.width, context.height, context.pix_fmt = s["width"], s["height"], s["pix_fmt"]
context.time_base, context.framerate = time_base, rate
context.options = s["options"]
start = time.perf_counter()
packets = 0
for frame in pictures:
    packets += len(context.encode(frame))
packets += len(context.encode(None))
encoder = time.perf_counter() - start
print(json.dumps({"network": network, "encoder": encoder, "startup": startup,
                  "frames": len(frames), "packets": packets}))
"""

# The command with timestamps: each frame's network call, and the end.
PHASES = r"""
import json, os, sys, time
launched = float(os.environ["BENCH_LAUNCHED"])
marks = {"interpreter": time.time() - launched, "calls": [], "forward": 0.0}
import lumera.video.segment_encoder as encoder
inner = encoder.UpscaleFilter.upscale
def forward(call):
    def timed(self, image):
        begun = time.perf_counter()
        try:
            return call(self, image)
        finally:
            marks["forward"] += time.perf_counter() - begun
    return timed
def upscale(self, image, pts):
    if not marks["calls"]:  # spandrel is imported by now: its descriptor's call, timed
        import spandrel
        spandrel.ImageModelDescriptor.__call__ = forward(spandrel.ImageModelDescriptor.__call__)
    begun = time.time() - launched
    out = inner(self, image, pts)
    marks["calls"].append((begun, time.time() - launched))
    return out
encoder.UpscaleFilter.upscale = upscale
import atexit
@atexit.register
def tell():
    marks["exit"] = time.time() - launched
    with open(os.environ["BENCH_MARKS"], "w") as file:
        json.dump(marks, file)
from lumera.cli import run
sys.exit(run())
"""


# The allocator settings the command gives itself (lumera.cli.command), given
# to the other side too: large blocks from the heap, reused.
ALLOCATOR = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": str(1 << 30),
             "THP_MEM_ALLOC_ENABLE": "1"}


def settings(clip: Path, model: str, crf: float | None,
             preset: str | None) -> dict[str, object]:
    """The encoder settings and colour tags a segment of ``clip`` is given by the command."""
    import av

    from lumera.engine.models import load_model
    from lumera.video.color import ColourTags
    from lumera.video.resumable import encoder_settings
    from lumera.video.x264 import repeatable_options

    scale = load_model(model).scale
    with av.open(str(clip)) as container:
        stream = container.streams.video[0]
        chosen = encoder_settings(stream, scale, crf=crf, preset=preset)
        ctx = stream.codec_context
        first = next(container.decode(stream))
        tags = ColourTags.settle(ctx.colorspace, ctx.color_range, ctx.color_primaries,
                                 ctx.color_trc, width=first.width, height=first.height,
                                 pix_fmt=first.format.name)
        timescale = str(stream.time_base.denominator)
    return {"codec": chosen.codec, "pix_fmt": chosen.pix_fmt, "width": chosen.width,
            "height": chosen.height,
            "options": repeatable_options(chosen.codec, chosen.options),
            "tags": [tags.matrix, tags.range, tags.primaries, tags.transfer],
            "muxer": {"fflags": "+bitexact", "video_track_timescale": timescale},
            "model": model}


def pictures(path: Path) -> list[list[np.ndarray]]:
    """Every video frame of ``path``, plane by plane (no conversion)."""
    import av

    with av.open(str(path)) as container:
        return [[np.frombuffer(plane, np.uint8).reshape(plane.height, plane.line_size)
                 [:, :plane.width].copy() for plane in frame.planes]
                for frame in container.decode(video=0)]


def compare(a: Path, b: Path, frames: int, exact: int) -> str:
    """How the pictures of ``a`` and ``b`` agree; raises unless they are the same.

    The first ``exact`` frames must be the same plane for plane: those of
    the command's first segment but its last 40 (libx264's rate control looks
    40 frames ahead, and the segment's encoder sees its end there, where the
    plain loop's sees more frames).  After them the command starts a fresh
    encoder at its cut, where the plain loop's carries on, so the two are
    lossy encodes of the same pictures that may differ: their mean
    difference must stay below one code value.
    """
    x, y = pictures(a), pictures(b)
    if len(x) != frames or len(y) != frames:
        raise RuntimeError(f"frame counts {len(x)} and {len(y)}, {frames} expected")
    worst, total, count = 0, 0.0, 0
    for n, (one, two) in enumerate(zip(x, y)):
        for p, q in zip(one, two):
            diff = np.abs(p.astype(np.int16) - q)
            if n < exact and diff.any():
                raise RuntimeError(f"frame {n} differs by up to {int(diff.max())} code values")
            worst = max(worst, int(diff.max()))
            total += float(diff.sum())
            count += diff.size
    if total / count >= 1.0:
        raise RuntimeError(f"the pictures differ by {total / count:.2f} code values on average")
    if exact >= frames or not worst:
        return "the same pictures"
    return (f"the same pictures in the first {exact} frames; after them a mean difference "
            f"of {total / count:.3f} code values, {worst} at most")


def first_segment(clip: Path) -> tuple[int, int]:
    """The frames that must come out the same (see :func:`compare`), and the segment count."""
    from lumera.video.cuts import index_video
    from lumera.video.segments import plan_segments

    segments = plan_segments(index_video(clip))
    if len(segments) == 1:
        return segments[0].frames, 1
    return max(0, segments[0].frames - 40), len(segments)


def command_line(clip: Path, out: Path, model: str, threads: int, crf: float | None,
                 preset: str | None) -> list[str]:
    extra = (["--crf", f"{crf:g}"] if crf is not None else []) + \
            (["--preset", preset] if preset else [])
    return ["upscale", str(clip), "-m", model, "--device", "cpu", "-o", str(out), "-q",
            "--threads", str(threads), *extra]


def phases(clip: Path, tmp: Path, env: dict[str, str],
           args: argparse.Namespace) -> tuple[float, float]:
    """Print the command's phases; return its time from the first frame's network call
    on, and the time its network calls took, summed."""
    marks = tmp / "marks.json"
    out = tmp / "phases"
    launched = time.time()
    done = subprocess.run([sys.executable, "-c", PHASES,
                           *command_line(clip, out, args.model, args.threads, args.crf,
                                         args.preset)],
                          env=dict(env, BENCH_LAUNCHED=repr(launched), BENCH_MARKS=str(marks),
                                   XDG_CACHE_HOME=str(tmp / "cache-phases")),
                          capture_output=True)
    total = time.time() - launched
    if done.returncode:
        raise RuntimeError(f"phases failed: {done.stderr.decode()[-2000:]}")
    data = json.loads(marks.read_text())
    calls = data["calls"]
    first_begun, first_done = calls[0]
    last_done = calls[-1][1]
    steady = (len(calls) - 1) / (last_done - first_done) if len(calls) > 1 else float("nan")
    print("| phase | seconds |\n|---|---|")
    print(f"| interpreter up | {data['interpreter']:.2f} |")
    print(f"| start-up (to the first frame's network call) | {first_begun:.2f} |")
    print(f"| first frame | {first_done - first_begun:.3f} |")
    print(f"| frames 2 to {len(calls)} ({steady:.1f} fps) | {last_done - first_done:.2f} |")
    print(f"| finishing (last call to exit) | {total - last_done:.2f} |")
    print(f"| whole process | {total:.2f} |")
    busy = sum(done - begun for begun, done in calls)
    print(f"| the network thread's frames, summed | {busy:.2f} |")
    print(f"| of which the descriptor's own calls | "
          f"{data['forward']:.2f} |")
    return total - first_begun, busy


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=96)
    parser.add_argument("--size", default="320x180")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--model", default="builtin:nearest-x2")
    parser.add_argument("--crf", type=float, default=None)
    parser.add_argument("--preset", default=None)
    parser.add_argument("--phases", action="store_true")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads),
               PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "standins")]))
    nearest = args.model == "builtin:nearest-x2"
    print(f"{args.frames} frames {width}x{height}, {args.model}, {args.threads} threads, "
          f"median of {args.reps}, load average {os.getloadavg()[0]:.1f}", flush=True)
    with tempfile.TemporaryDirectory() as name:
        tmp = Path(name)
        clip = tmp / "clip.mp4"
        make_clip(str(clip), args.frames, width, height)
        chosen = settings(clip, args.model, args.crf, args.preset)
        settings_path = tmp / "settings.json"
        settings_path.write_text(json.dumps(chosen))
        exact, count = first_segment(clip)
        print(f"encoder: {chosen['codec']} {chosen['pix_fmt']} {chosen['options']}; "
              f"{count} segment(s)")
        sides = ("command", "plain") if nearest else ("command", "parts")
        seconds: dict[str, list[float]] = {side: [] for side in sides}
        parts: list[dict[str, float]] = []
        agree = ""
        for rep in range(args.reps):
            outs = {}
            order = sides if rep % 2 == 0 else sides[::-1]
            for side in order:
                env_side = dict(env, XDG_CACHE_HOME=str(tmp / f"cache-{side}-{rep}"))
                if side != "command":
                    env_side.update(ALLOCATOR)
                if side == "command":
                    out = tmp / f"cmd-{rep}"
                    command = [sys.executable, "-m", "lumera",
                               *command_line(clip, out, args.model, args.threads, args.crf,
                                             args.preset)]
                elif side == "plain":
                    out = tmp / f"plain-{rep}.mp4"
                    command = [sys.executable, "-c", PLAIN, str(clip), str(out),
                               str(settings_path), str(ROOT / "src/lumera/video/color.py")]
                else:
                    command = [sys.executable, "-c", PARTS, str(clip), str(settings_path),
                               str(args.threads)]
                start = time.perf_counter()
                env_side["BENCH_LAUNCHED"] = repr(time.time())
                done = subprocess.run(command, env=env_side, capture_output=True)
                seconds[side].append(time.perf_counter() - start)
                if done.returncode:
                    raise RuntimeError(f"{side} failed: {done.stderr.decode()[-2000:]}")
                if side == "parts":
                    found = json.loads(done.stdout.decode().strip().splitlines()[-1])
                    if found["packets"] != args.frames or found["frames"] != args.frames:
                        raise RuntimeError(f"the parts run gave {found}")
                    parts.append(found)
                outs[side] = out if side == "plain" else next(out.iterdir(), None) \
                    if side == "command" else None
            print(f"  repetition {rep + 1}: " + ", ".join(
                f"{side} {seconds[side][-1]:.2f} s" for side in sides) +
                (f" (start-up {parts[-1]['startup']:.2f} s, network {parts[-1]['network']:.2f} s, "
                 f"encoder {parts[-1]['encoder']:.2f} s)" if parts else "") + f"; load {os.getloadavg()[0]:.1f}", flush=True)
            if nearest:
                agree = compare(outs["command"], outs["plain"], args.frames, exact)
            else:
                got = len(pictures(outs["command"]))
                if got != args.frames:
                    raise RuntimeError(f"the command gave {got} frames")
                agree = f"{got} frames in the command's output"
        command = seconds["command"]
        if nearest:
            ratio = statistics.median(c / p for c, p in zip(command, seconds["plain"]))
            print("| run | median (s) |\n|---|---|")
            print(f"| command | {statistics.median(command):.2f} |")
            print(f"| plain PyAV loop | {statistics.median(seconds['plain']):.2f} |")
            print(f"command / plain PyAV loop: {ratio:.3f}; {agree}")
        else:
            sums = [p["network"] + p["encoder"] for p in parts]
            ratio = statistics.median(c / s for c, s in zip(command, sums))
            whole = statistics.median(c / (s + p["startup"])
                                      for c, s, p in zip(command, sums, parts))
            print("| run | median (s) |\n|---|---|")
            print(f"| command, whole process | {statistics.median(command):.2f} |")
            print(f"| network's start-up (interpreter, PyTorch, spandrel, descriptor) | "
                  f"{statistics.median(p['startup'] for p in parts):.2f} |")
            print(f"| network alone | {statistics.median(p['network'] for p in parts):.2f} |")
            print(f"| encoder alone | {statistics.median(p['encoder'] for p in parts):.2f} |")
            print(f"command / (start-up + network + encoder): {whole:.3f}")
            print(f"command / (network + encoder), the parts after their imports: {ratio:.3f}; "
                  f"{agree}")
        print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
        if args.phases:
            frames_on, busy = phases(clip, tmp, env, args)
            if parts:
                network = statistics.median(p["network"] + p["encoder"] for p in parts)
                print(f"command from its first frame on / (network + encoder): "
                      f"{frames_on / network:.3f}")
                print(f"the command's network thread / network alone: "
                      f"{busy / statistics.median(p['network'] for p in parts):.3f}")


if __name__ == "__main__":
    main()
