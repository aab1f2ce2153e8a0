"""Video in, video out: frames streamed through an upscaler with every other stream kept.

>>> from lumera.video import VideoReader, upscale_video
>>> with VideoReader("clip.mkv") as reader:                    # doctest: +SKIP
...     for frame in reader:
...         frame.image, frame.pts, frame.time_base            # CuPy BGR, uint8/uint16
>>> upscale_video("clip.mkv", "clip_x2.mkv", upscaler)          # doctest: +SKIP

Needs PyAV (``pip install "lumera[video]"``); this package imports it only
when a video is opened.
"""

from lumera.video.color import ColourTags
from lumera.video.kind import is_video
from lumera.video.probe import VIDEO_EXTENSIONS, VideoError, VideoInfo, probe
from lumera.video.reader import Frame, VideoReader, keyframes
from lumera.video.upscale import VideoResult, upscale_video
from lumera.video.writer import VideoWriter, choose_pix_fmt, default_codec, encoder_options

__all__ = ["ColourTags", "Frame", "VIDEO_EXTENSIONS", "VideoError", "VideoInfo",
           "VideoReader", "VideoResult", "VideoWriter", "choose_pix_fmt", "default_codec",
           "encoder_options", "is_video", "keyframes", "probe", "upscale_video"]
