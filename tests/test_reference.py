import io
import os
import subprocess
import sys

import pytest

torch = pytest.importorskip("torch")
spandrel = pytest.importorskip("spandrel")

from lumera.upscale.reference import nearest_checkpoint, random_checkpoint  # noqa: E402

pytestmark = pytest.mark.python_only

BUILDERS = [nearest_checkpoint, random_checkpoint]


def load(checkpoint):
    state_dict = torch.load(io.BytesIO(checkpoint), weights_only=True)
    return spandrel.ModelLoader().load_from_state_dict(state_dict)


def run(descriptor, x):
    with torch.no_grad():
        return descriptor.model.eval()(x)


@pytest.fixture
def image():
    generator = torch.Generator().manual_seed(1234)
    return torch.rand((1, 3, 11, 7), generator=generator, dtype=torch.float32)


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize(
    ("scale", "num_feat", "num_conv"), [(2, 8, 2), (4, 8, 2), (3, 4, 0), (2, 16, 3)]
)
def test_loads_as_compact_image_model(builder, scale, num_feat, num_conv):
    descriptor = load(builder(scale, num_feat=num_feat, num_conv=num_conv))
    assert isinstance(descriptor, spandrel.ImageModelDescriptor)
    assert descriptor.architecture.id == "Compact"
    assert descriptor.purpose == "SR"
    assert descriptor.scale == scale
    assert (descriptor.input_channels, descriptor.output_channels) == (3, 3)
    assert descriptor.tags == [f"{num_feat}nf", f"{num_conv}nc"]


@pytest.mark.parametrize("scale", [1, 2, 4])
@pytest.mark.parametrize("seed", [0, 7])
def test_nearest_checkpoint_is_nearest_neighbour(image, scale, seed):
    out = run(load(nearest_checkpoint(scale, seed=seed)), image)
    expected = torch.nn.functional.interpolate(image, scale_factor=scale, mode="nearest")
    assert out.dtype == torch.float32
    assert torch.equal(out, expected)


@pytest.mark.parametrize("scale", [2, 4])
def test_random_checkpoint_differs_from_nearest(image, scale):
    out = run(load(random_checkpoint(scale)), image)
    nearest = run(load(nearest_checkpoint(scale)), image)
    assert out.shape == nearest.shape == (1, 3, 11 * scale, 7 * scale)
    assert torch.isfinite(out).all()
    assert not torch.equal(out, nearest)


@pytest.mark.parametrize("builder", BUILDERS)
def test_seed_decides_the_bytes(builder):
    assert builder(2, seed=3) == builder(2, seed=3)
    assert builder(2, seed=3) != builder(2, seed=4)


def test_seeds_give_different_random_models(image):
    first, second = (run(load(random_checkpoint(2, seed=s)), image) for s in (0, 1))
    assert not torch.equal(first, second)


@pytest.mark.parametrize("builder", BUILDERS)
def test_bytes_hold_a_plain_state_dict(builder):
    checkpoint = builder(2)
    assert checkpoint[:2] == b"PK"  # torch.save's zip container
    safe = torch.load(io.BytesIO(checkpoint), weights_only=True)
    full = torch.load(io.BytesIO(checkpoint), weights_only=False)
    assert type(safe) is dict and list(safe) == list(full)
    assert all(torch.equal(safe[key], full[key]) for key in safe)
    assert all(t.device.type == "cpu" and t.dtype == torch.float32 for t in safe.values())


def test_callers_random_stream_is_untouched():
    torch.manual_seed(99)
    expected = torch.rand(4)
    torch.manual_seed(99)
    random_checkpoint(2, seed=5)
    assert torch.equal(torch.rand(4), expected)


@pytest.mark.parametrize(
    "kwargs",
    [{"scale": 0}, {"scale": 2.0}, {"scale": True}, {"num_feat": 0}, {"num_conv": -1}],
)
@pytest.mark.parametrize("builder", BUILDERS)
def test_bad_arguments_are_refused(builder, kwargs):
    with pytest.raises(ValueError, match=next(iter(kwargs))):
        builder(**kwargs)


def test_import_stays_light():
    code = (
        "import sys, lumera.upscale.reference; "
        "print(sorted(m for m in ('torch', 'spandrel') if m in sys.modules))"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env
    )
    assert result.stdout.strip() == "[]"
