"""What the CUDA paths move and wait for per image, counted by the stand-ins.

    PYTHONPATH=src:standins python bench/gpu_counts.py [--side 1024]

No timing: the CuPy stand-in counts the bytes and copies between host and
device and the host synchronisations (``cupy._standin.counters``), and the
reads of PyTorch tensors on the host are counted by wrapping them.  Each row
puts the way lumera did it before beside the way it does it now, in one run.
What these counts are worth in time (bus speed of pinned against pageable
memory, the overlap of copies with the next image's kernels) only a GPU run
can say.
"""

import argparse
import os
import sys
import tempfile

import numpy as np

import cupy as cp
import torch

counters = sys.modules["cupy._standin"].counters


def counted(run):
    sys.modules["cupy._standin"].reset()
    run()
    return dict(counters)


def writes(side):
    from lumera.io import picsave as picsave_module
    from lumera.io.picsave import picsave

    image = cp.asarray(np.random.default_rng(1).random((side, side, 3), dtype=np.float32))
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for ext, depth in ((".png", None), (".png", 16), (".exr", None)):
            path = os.path.join(folder, "out" + ext)

            def before():
                host = image.get()  # what _to_host did: float32 into pageable memory
                picsave(path, host, bit_depth=depth)

            old = counted(before)
            new = counted(lambda: picsave(path, image, bit_depth=depth))
            rows.append((f"write {side}² float32 as {ext[1:].upper()} {depth or 'default'}", old, new))
    return rows


def finite_reads(side, tile):
    from lumera.upscale.core.torch import TorchUpscaler
    from lumera.upscale.reference import nearest_checkpoint
    from lumera.upscale.tiled import TiledUpscaler

    up = TorchUpscaler(model_bytes=nearest_checkpoint(2), device="cpu")
    image = cp.asarray(np.random.default_rng(2).random((side, side, 3), dtype=np.float32))
    reads = {"n": 0}
    originals = {name: getattr(torch.Tensor, name) for name in ("__bool__", "tolist", "item")}

    def wrap(real):
        def counting(self, *args):
            reads["n"] += 1
            return real(self, *args)
        return counting

    for name, real in originals.items():
        setattr(torch.Tensor, name, wrap(real))
    try:
        TiledUpscaler(up, tile=tile, context=0, precision="fp16").get(image)
    finally:
        for name, real in originals.items():
            setattr(torch.Tensor, name, real)
    tiles = (-(-side // tile)) ** 2
    return tiles, reads["n"]


def _nearest_worker(**options):
    from lumera.batch import Worker, load_model

    return Worker(load_model("builtin:nearest-x2").data, device="cpu", tile=0, **options)


def _png(folder, side, channels=3):
    import cv2

    path = os.path.join(folder, f"in{channels}.png")
    pixels = np.random.default_rng(3).integers(0, 256, (side, side, channels), dtype=np.uint8)
    assert cv2.imwrite(path, pixels)
    return path


def command_copies(side):
    """The command's copy of one output for an 8-bit PNG: before (float32) and now."""
    from lumera.io.picsave import _to_host
    from lumera.units import Job

    worker = _nearest_worker()
    with tempfile.TemporaryDirectory() as folder:
        job = Job(_png(folder, side), os.path.join(folder, "out.png"))
        out = worker.upscale(worker.read(job))
        old = counted(lambda: _to_host(out))  # what Worker.to_host copied
        new = counted(lambda: worker.to_host(out, job, "uint8"))
        same = open(worker.write(job, worker.to_host(out, job, "uint8"), "uint8"), "rb").read()
        reference = os.path.join(folder, "reference.png")
        worker.write(job._replace(target=reference) if hasattr(job, "_replace") else
                     Job(job.source, reference), _to_host(out), "uint8")
        assert same == open(reference, "rb").read(), "the two ways wrote different files"
    return (f"the command writes a {2 * side}² output as 8-bit PNG", old, new)


def pinned_held(side):
    """Pinned host memory held after a host-kept output of (2·side)² x 3 float32."""
    from lumera.io import transfer
    from lumera.upscale.tiled import memory

    standin = sys.modules["cupy._standin"]
    pool = cp.get_default_pinned_memory_pool()
    shape = (2 * side, 2 * side, 3)
    nbytes = int(np.prod(shape)) * 4

    def before():  # the whole output in one pinned buffer from CuPy's pool, then freed
        buffer = cp.cuda.alloc_pinned_memory(nbytes)
        np.frombuffer(buffer, np.float32, int(np.prod(shape))).reshape(shape)[...] = 0
        del buffer

    transfer._local.staging = {}  # this thread's staging buffers go back to the pool...
    pool.free_all_blocks()  # ...and the pool to the system: nothing is pinned
    assert standin.pinned_bytes() == 0
    before()
    old = standin.pinned_bytes()
    pool.free_all_blocks()
    out = memory._on_host(shape)  # now: ordinary memory, tiles through the staging buffers
    tile = cp.zeros((256, 256, 3), cp.float32)
    for y in range(0, shape[0] - 255, 256):
        transfer.copy_to_host(tile, out[y:y + 256, :256])
    new = standin.pinned_bytes()
    return nbytes, old, new


def devices_of_allocations(side):
    """Where one job's device arrays are allocated when it runs on device 1 of two."""
    import lumera.engine.device
    import lumera.upscale.core.torch
    from lumera.image.pipeline import run_jobs
    from lumera.units import Job

    standin = sys.modules["cupy._standin"]
    os.environ["CUPY_STANDIN_DEVICE_COUNT"] = "2"
    real_up, real_resolve = lumera.upscale.core.torch.TorchUpscaler, \
        lumera.engine.device.resolve_device

    def on_one(model_bytes, device):
        up = real_up(model_bytes=model_bytes, device="cpu")
        up.device_id = 1
        return up

    lumera.upscale.core.torch.TorchUpscaler = on_one
    lumera.engine.device.resolve_device = lambda device: device
    try:
        from lumera.batch import Worker, load_model

        worker = Worker(load_model("builtin:nearest-x2").data, device="cuda:1", tile=64,
                        alpha="model")
        with tempfile.TemporaryDirectory() as folder:
            job = Job(_png(folder, side, 4), os.path.join(folder, "out.png"))
            standin.reset()
            [result] = run_jobs([job], worker)
            assert result.status == "done", result.error
            return {device: tuple(entry) for device, entry in sorted(standin.allocations.items())}
    finally:
        lumera.upscale.core.torch.TorchUpscaler = real_up
        lumera.engine.device.resolve_device = real_resolve


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", type=int, default=1024)
    args = parser.parse_args()
    print("| row | before: bytes / copies / pageable bytes / syncs | now |")
    print("|---|---|---|")
    for name, old, new in writes(args.side):
        cell = lambda c: (f"{c['d2h_bytes'] / 2**20:.1f} MiB / {c['d2h_copies']} / "
                          f"{c['d2h_pageable_bytes'] / 2**20:.1f} MiB / {c['syncs']}")
        print(f"| {name} | {cell(old)} | {cell(new)} |")
    name, old, new = command_copies(args.side // 2)
    print(f"| {name} | {cell(old)} | {cell(new)} |")
    tiles, reads = finite_reads(256, 32)
    print(f"| fp16, 256² in 32 px tiles: host reads of finiteness flags | {tiles} (one per tile) | {reads} |")
    nbytes, old, new = pinned_held(args.side)
    print(f"| pinned memory held after a {2 * args.side}² float32 output kept on the host "
          f"({nbytes / 2**20:.1f} MiB) | {old / 2**20:.1f} MiB | {new / 2**20:.1f} MiB |")
    where = devices_of_allocations(args.side // 4)
    print(f"| a job on device 1 of 2 (RGBA, alpha through the model, pipeline): device arrays "
          f"allocated per device | (device 0 used: a ValueError before) | "
          + ", ".join(f"device {d}: {n} arrays, {b / 2**20:.1f} MiB" for d, (n, b) in where.items())
          + " |")


if __name__ == "__main__":
    torch.set_num_threads(2)
    main()
