"""TorchUpscaler.get on real spandrel architectures: each checkpoint is made
from spandrel's own architecture class with random weights, loaded through
the upscaler, and `get` must give what calling the loaded descriptor on the
same tensor gives (the descriptor knows how its network is called, pads to
the size requirements, crops and clamps)."""

import io

import cupy
import numpy as np
import pytest
import spandrel
import torch

from lumera.color.bgr import bgr_to_rgb, rgb_to_bgr
from lumera.transform.resize import INTER_AUTO, resize
from lumera.upscale.reference import nearest_checkpoint, random_checkpoint
from lumera.utils.dlpack import to_cupy, to_tensor
from lumera.utils.dtypes import to_float32
from upscaler_support import TorchUpscaler, Untouchable, upscaler

CPU = torch.device("cpu")


def esrgan():
    from spandrel.architectures.ESRGAN import ESRGAN

    return ESRGAN(in_nc=3, out_nc=3, num_filters=8, num_blocks=1, scale=2)


def span():
    from spandrel.architectures.SPAN import SPAN

    return SPAN(num_in_ch=3, num_out_ch=3, feature_channels=8, upscale=2)


def safmn():
    from spandrel.architectures.SAFMN import SAFMN

    return SAFMN(dim=8, n_blocks=1, ffn_scale=2.0, upscaling_factor=2)


def drunet():
    from spandrel.architectures.DRUNet import DRUNet

    # Three colour channels and the noise-level map the descriptor adds.
    return DRUNet(in_nc=4, out_nc=3, nc=[8, 8, 8, 8], nb=3)


def fdncnn():
    from spandrel.architectures.DnCNN import DnCNN

    # FDnCNN: the descriptor adds a noise-level channel to the image.
    return DnCNN(in_nc=4, out_nc=3, nc=8, nb=8, act_mode="R", mode="FDnCNN")


def restoreformer():
    from spandrel.architectures.RestoreFormer import RestoreFormer

    return RestoreFormer(n_embed=16, embed_dim=8, ch=32, ch_mult=(1, 2), num_res_blocks=1,
                         z_channels=8)


def gfpgan():
    from spandrel.architectures.GFPGAN import GFPGAN

    # spandrel's loader knows only the full-size network (512 x 512 output,
    # 512 style features), so it cannot be made smaller.
    return GFPGAN(out_size=512, num_style_feat=512, channel_multiplier=2,
                  decoder_load_path=None, fix_decoder=False, num_mlp=8,
                  input_is_latent=True, different_w=True, narrow=1, sft_half=True)


def checkpoint(build, seed=0):
    """The state dict bytes of a freshly built network."""
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        net = build()
    buffer = io.BytesIO()
    torch.save(net.state_dict(), buffer)
    return buffer.getvalue()


# (builder, architecture id, purpose, scale, minimum, multiple_of, image height, width)
ARCHITECTURES = {
    "ESRGAN": (esrgan, "ESRGAN", "SR", 2, 2, 1, 13, 18),
    "SPAN": (span, "SPAN", "SR", 2, 0, 1, 13, 18),
    # multiple_of > 1, the image a multiple of it in neither direction
    "SAFMN": (safmn, "SAFMN", "SR", 2, 0, 8, 21, 27),
    "DRUNet": (drunet, "DRUNet", "Restoration", 1, 0, 8, 21, 27),
    "FDnCNN": (fdncnn, "DnCNN", "Restoration", 1, 0, 1, 13, 18),
    # A face model without a minimum: the image keeps its size and is
    # padded to a multiple of 32 by the descriptor.
    "RestoreFormer": (restoreformer, "RestoreFormer", "FaceSR", 1, 0, 32, 40, 52),
    # A face model with a minimum: the image is resized to 512 x 512 first.
    "GFPGAN": (gfpgan, "GFPGAN", "FaceSR", 1, 512, 1, 24, 20),
}


@pytest.fixture(scope="module", params=list(ARCHITECTURES))
def loaded(request):
    build, *facts = ARCHITECTURES[request.param]
    return TorchUpscaler(model_bytes=checkpoint(build), device="cpu"), facts


def bgr_image(height, width, seed=1):
    rng = np.random.default_rng(seed)
    return cupy.asarray(rng.integers(0, 255, (height, width, 3), dtype=np.uint8, endpoint=True))


def descriptor_output(up, image):
    """What the loaded descriptor gives for `image` turned into its tensor."""
    tensor = to_tensor(to_float32(bgr_to_rgb(image)), device=CPU)
    torch.manual_seed(7)  # networks that draw noise draw the same noise
    with torch.no_grad():
        return rgb_to_bgr(to_cupy(up.model(tensor))).get()


def test_get_runs_the_network_as_its_descriptor_does(loaded, monkeypatch):
    up, (arch_id, purpose, scale, minimum, multiple_of, height, width) = loaded
    assert up.architecture.id == arch_id and up.purpose == purpose and up.scale == scale
    assert (up.size_requirements.minimum, up.size_requirements.multiple_of) == (minimum,
                                                                              multiple_of)
    image = bgr_image(height, width)
    resized = purpose == "FaceSR" and minimum > 0
    source = resize(image, (minimum, minimum), interpolation=INTER_AUTO) if resized else image
    if not resized:
        monkeypatch.setattr(upscaler, "resize", Untouchable("resize"))
    expected = descriptor_output(up, source)

    torch.manual_seed(7)
    out = up.get(image)
    assert type(out) is cupy.ndarray and out.dtype == np.float32
    assert out.shape == expected.shape == (source.shape[0] * scale, source.shape[1] * scale, 3)
    assert float(out.max()) > float(out.min())  # not a degenerate comparison
    np.testing.assert_allclose(out.get(), expected, rtol=0, atol=1e-6)
    assert 0 <= float(out.min()) and float(out.max()) <= 1


# ---------------------------------------------------------------------------
# The network is whatever the descriptor holds when `get` runs.


def nearest_network():
    state = torch.load(io.BytesIO(nearest_checkpoint(2)), weights_only=True)
    return spandrel.ModelLoader().load_from_state_dict(state).model.eval()


class Overshoot(torch.nn.Module):
    """x2 nearest-neighbour, stretched beyond [0, 1]."""

    def forward(self, x):
        return torch.nn.functional.interpolate(x, scale_factor=2, mode="nearest") * 3 - 1


def load_nearest_weights(descriptor):
    descriptor.model.load_state_dict(nearest_network().state_dict())


def swap(network):
    def replace(descriptor):
        # spandrel's `model` is a read-only property over this attribute.
        descriptor._model = network

    return replace


@pytest.mark.parametrize(("change", "stretch"), [
    (load_nearest_weights, False),
    (swap(nearest_network()), False),
    (swap(Overshoot()), True),
], ids=["weights-loaded", "network-swapped", "overshooting-network-swapped"])
def test_a_replaced_network_takes_effect(change, stretch):
    up = TorchUpscaler(model_bytes=random_checkpoint(2, seed=4), device="cpu")
    pixels = np.random.default_rng(3).integers(0, 255, (5, 6, 3), dtype=np.uint8)
    image = cupy.asarray(pixels)
    before = up.get(image).get()
    change(up.model)
    out = up.get(image).get()
    nearest = (pixels.astype(np.float32) / np.float32(255)).repeat(2, 0).repeat(2, 1)
    expected = np.clip(nearest * 3 - 1, 0, 1) if stretch else nearest
    assert not np.allclose(before, expected, atol=1e-3)
    np.testing.assert_array_equal(out, expected)
