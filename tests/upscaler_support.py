"""Helpers shared by the upscaler tests: traceback entries, bare instances,
recording fakes for the module's collaborators."""

import traceback
import types

from lumera.upscale.core import torch as upscaler

TorchUpscaler = upscaler.TorchUpscaler
SOURCE = "lumera/upscale/core/torch"
MODULE = "lumera.upscale.core.torch"


def at(function, line):
    """The traceback entry of `TorchUpscaler.<function>` at `line`."""
    return (f"{MODULE}.TorchUpscaler.{function}", line)


def entries(exc):
    """The module's traceback entries of `exc`, outermost first."""
    return [
        (frame.name, frame.lineno)
        for frame in traceback.extract_tb(exc.__traceback__)
        if frame.filename == SOURCE
    ]


def bare(**attributes):
    """An instance whose constructor never ran, with the given attributes."""
    instance = TorchUpscaler.__new__(TorchUpscaler)
    vars(instance).update(attributes)
    return instance


class Untouchable:
    """Fails the test on any attribute access or call."""

    def __init__(self, what):
        object.__setattr__(self, "_what", what)

    def __getattr__(self, name):
        raise AssertionError(f"{object.__getattribute__(self, '_what')}.{name} was touched")

    def __call__(self, *args, **kwargs):
        raise AssertionError(f"{object.__getattribute__(self, '_what')} was called")


class Item:
    """A weak-referenceable stand-in for an image or a tensor."""

    def __init__(self, tag, shape=(4, 4, 3)):
        self.tag = tag
        self.shape = shape

    def __repr__(self):
        return f"Item({self.tag!r})"


class Manager:
    """A recording context manager; `__enter__`/`__exit__` live on the class."""

    def __init__(self, log, name, swallow=False, exit_error=None, exit_result=None):
        self.log, self.name = log, name
        self.swallow, self.exit_error, self.exit_result = swallow, exit_error, exit_result

    def __enter__(self):
        self.log.append((self.name, "enter"))
        return "entered"

    def __exit__(self, kind, value, tb):
        self.log.append((self.name, "exit", kind, value))
        if self.exit_error is not None:
            raise self.exit_error
        if self.swallow:
            return True
        return self.exit_result


def fake_cp(log, **manager_options):
    """A `cp` whose `cuda.Device(n)` records its argument and gives a Manager."""

    def device(*args, **kwargs):
        log.append(("Device", args, kwargs))
        return Manager(log, f"device{args[0]}", **manager_options)

    return types.SimpleNamespace(cuda=types.SimpleNamespace(Device=device))


# ---------------------------------------------------------------------------
# A descriptor that is not an ImageModelDescriptor, reached through the real
# loader: a copy of spandrel's registry with one more architecture.


def masked_registry():
    """(registry, checkpoint bytes) for a tiny MaskedImageModelDescriptor."""
    import io

    import spandrel
    import torch
    from spandrel import ArchSupport, Architecture, MaskedImageModelDescriptor

    class Tiny(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 3, 1)

        def forward(self, x):
            return self.conv(x)

    class MaskProbe(Architecture):
        def __init__(self):
            super().__init__(id="mask_probe", detect=lambda sd: "mask_probe.conv.weight" in sd)

        def load(self, state_dict):
            inner = {k.removeprefix("mask_probe."): v for k, v in state_dict.items()}
            return MaskedImageModelDescriptor(
                Tiny(), inner, architecture=self, purpose="Inpainting", tags=[],
                supports_half=False, supports_bfloat16=False, input_channels=3,
                output_channels=3)

    registry = spandrel.MAIN_REGISTRY.copy()
    registry.add(ArchSupport.from_architecture(MaskProbe()))
    buffer = io.BytesIO()
    torch.save({f"mask_probe.{k}": v for k, v in Tiny().state_dict().items()}, buffer)
    return registry, buffer.getvalue()
