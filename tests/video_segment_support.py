"""Small clips and readers for the segmented-video tests (imported by their children too)."""

import fractions
import os
import signal

import av
import numpy as np

from lumera.batch import Worker


# Encoders without FFmpeg's sc_threshold (they would warn that it went unused).
_NO_SCENE_CUT_OPTION = frozenset({"ffv1", "libvpx-vp9", "libx265", "prores_ks"})


def make_clip(path, *, frames=48, fps=24, gop=6, codec="libx264", bframes=2, open_gop=False,
              audio=True, size=(32, 24), vfr=False, pix_fmt="yuv420p"):
    """A moving pattern (and a sine tone) encoded with keyframes every ``gop`` frames.

    ``vfr`` spaces the frames unevenly (in milliseconds); ``open_gop`` lets
    the encoder predict across keyframes.
    """
    width, height = size
    with av.open(str(path), "w") as out:
        video = out.add_stream(codec, rate=fps)
        context = video.codec_context
        context.width, context.height, context.pix_fmt = width, height, pix_fmt
        time_base = fractions.Fraction(1, 1000) if vfr else fractions.Fraction(1, fps)
        context.time_base = time_base
        options = {"g": str(gop), "keyint_min": str(gop)}
        if codec not in _NO_SCENE_CUT_OPTION:
            # no keyframes of the encoder's own choosing: the GOP is exactly as asked
            options["sc_threshold"] = "0"
        if codec == "libx264":
            options["bf"] = str(bframes)
            options["x264-params"] = f"open-gop={int(open_gop)}:threads=1"
        context.options = options
        if audio:
            tone = out.add_stream("aac", rate=8000)
            tone.codec_context.layout = "mono"
        pts = 0
        for i in range(frames):
            rgb = np.zeros((height, width, 3), np.uint8)
            rgb[:, (i * 3) % width:(i * 3) % width + 5, 0] = 230
            rgb[(i * 2) % height, :, 1] = 200
            rgb[..., 2] = (i * 11) % 256
            frame = av.VideoFrame.from_ndarray(rgb, format="rgb24")
            frame.pts, frame.time_base = pts, time_base
            pts += (30 if i % 3 else 55) if vfr else 1
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode():
            out.mux(packet)
        if audio:
            rate, total = 8000, int(frames / fps * 8000)
            for start in range(0, total, 1024):
                count = min(1024, total - start)
                t = np.arange(start, start + count) / rate
                samples = (0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)[None]
                block = av.AudioFrame.from_ndarray(samples, format="fltp", layout="mono")
                block.sample_rate, block.pts = rate, start
                for packet in tone.encode(block):
                    out.mux(packet)
            for packet in tone.encode():
                out.mux(packet)
    return path


def video_frames(path):
    """Every decoded frame of the first video stream: (pts, planes as one array)."""
    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        return [(frame.pts, frame.to_ndarray())
                for frame in container.decode(stream)]


def packets(path, kind):
    """(pts, dts, bytes) of every packet of the streams of one kind."""
    with av.open(str(path)) as container:
        streams = [s for s in container.streams if s.type == kind]
        return [(p.pts, p.dts, bytes(p)) for p in container.demux(streams) if p.size]


class KillingSegmentWorker:
    """A cluster worker whose process dies by SIGKILL on one segment, once.

    ``marker`` is a file written before the death; while it exists the
    segment is done normally.
    """

    def __init__(self, model_bytes, *, kill_segment, marker, **options):
        from lumera.batch.cluster_segments import VideoWorker

        self._inner = VideoWorker(model_bytes, **options)
        self._kill_segment = kill_segment
        self._marker = marker

    def __call__(self, job):
        number = getattr(job, "segment", {}).get("number")
        if number == self._kill_segment and not os.path.exists(self._marker):
            with open(self._marker, "w") as marker:
                marker.write(f"{os.getpid()}\n")
            os.kill(os.getpid(), signal.SIGKILL)
        return self._inner(job)


def nearest_worker():
    from lumera.upscale.reference import nearest_checkpoint

    return Worker(nearest_checkpoint(2), device="cpu", model_name="nearest-x2")


class FailingSegmentWorker:
    """A cluster worker whose upscaler raises on every frame of one segment."""

    def __init__(self, model_bytes, *, fail_segment, **options):
        from lumera.batch.cluster_segments import VideoWorker

        self._inner = VideoWorker(model_bytes, **options)
        engine = self._inner.engine
        self._fail = fail_segment

        class Breaking:
            def get(inner, image):
                if self._current == self._fail:
                    raise RuntimeError("the upscaler broke")
                return engine.get(image)

        self._inner.engine = Breaking()
        self._current = None

    def __call__(self, job):
        self._current = getattr(job, "segment", {}).get("number")
        return self._inner(job)
