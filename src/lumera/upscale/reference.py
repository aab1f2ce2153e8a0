"""Reference super-resolution checkpoints, built in memory.

A reference model runs with nothing downloaded: handy for demos and tests.
Both builders return the bytes of a PyTorch checkpoint (a plain state dict of
tensors) of the compact VGG-style network that spandrel knows as "Compact"
(Real-ESRGAN's SRVGGNetCompact). Pass the bytes to ``torch.load`` or to an
upscaler's ``model_bytes``.

The network adds a nearest-neighbour upscaled copy of its input to what its
last convolution produces. With that convolution zeroed, the model upscales
exactly like nearest-neighbour interpolation, whatever its other weights.

PyTorch and spandrel are imported only when a checkpoint is built.
"""

__all__ = ["nearest_checkpoint", "random_checkpoint"]


def nearest_checkpoint(scale=2, *, num_feat=8, num_conv=2, seed=0):
    """Return the bytes of a checkpoint that upscales like nearest-neighbour.

    The network has ``num_feat`` features and ``num_conv`` body convolutions,
    initialised from ``seed``; its last convolution has zero weight and bias,
    so its output for an ``(N, 3, H, W)`` tensor equals
    ``torch.nn.functional.interpolate(x, scale_factor=scale, mode="nearest")``
    bit for bit.
    """
    return _compact_checkpoint(scale, num_feat, num_conv, seed, zero_last=True)


def random_checkpoint(scale=2, *, num_feat=8, num_conv=2, seed=0):
    """Return the bytes of a checkpoint with random weights drawn from ``seed``.

    The same arguments always give the same bytes. The output is
    nearest-neighbour upscaling plus a small learned-looking residual, so it
    differs from :func:`nearest_checkpoint` while keeping its shape.
    """
    return _compact_checkpoint(scale, num_feat, num_conv, seed, zero_last=False)


def _compact_checkpoint(scale, num_feat, num_conv, seed, *, zero_last):
    for name, value, least in (("scale", scale, 1), ("num_feat", num_feat, 1),
                               ("num_conv", num_conv, 0)):
        if type(value) is not int or value < least:
            raise ValueError(f"{name} must be an int >= {least}, got {value!r}")

    import io

    import torch
    from spandrel.architectures.Compact import Compact

    # Draw the initial weights from a private generator state so that the
    # caller's random stream is left as it was.
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        net = Compact(num_in_ch=3, num_out_ch=3, num_feat=num_feat,
                      num_conv=num_conv, upscale=scale)
    if zero_last:
        last = net.body[-1]
        with torch.no_grad():
            last.weight.zero_()
            last.bias.zero_()

    buffer = io.BytesIO()
    torch.save(dict(net.state_dict()), buffer)
    return buffer.getvalue()
