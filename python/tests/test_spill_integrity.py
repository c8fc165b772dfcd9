"""Spilled values on disk: a cluster in a subprocess spills every value and reads it back.
Values of every shape (empty to multi-MiB bytes, arrays in no C order, object arrays) come
back bit-exactly, compressed or not; and when one bit of each spill file is flipped (in a
different part of the file each time), every value still comes back right (recomputed) or
fails with a clear error."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(r"""
    import os, struct, sys, time
    import numpy as np
    import molvex

    molvex.enable_validation(True)
    spill_root = sys.argv[1]
    MiB = 1 << 20

    def make_bytes(seed):
        import random
        return random.Random(seed).randbytes(2 * MiB)  # incompressible: a raw container

    def make_array(seed):
        import numpy as np
        return (np.arange(2 * MiB, dtype=np.uint8) * seed) % 7  # compressible: a codec's container

    def expected(kind, seed):
        return make_bytes(seed) if kind == "bytes" else make_array(seed)

    def same(kind, got, seed):
        want = expected(kind, seed)
        return got == want if kind == "bytes" else (got.dtype == want.dtype and np.array_equal(got, want))

    # The parts of a file: u64 header length H, header, u64 count, u64 first length, its
    # container, ..., u32 checksum.
    def flip_offset(data, region):
        h = struct.unpack_from("<Q", data, 0)[0]
        count_at = 8 + h
        n = struct.unpack_from("<Q", data, count_at)[0]
        if region == "header length":
            return 2
        if region == "header" and h:
            return 8 + h // 2
        if region == "buffer count":
            return count_at + 1
        if region == "buffer length" and n:
            return count_at + 8
        if region == "payload" and n:
            return count_at + 16 + 200
        if region == "last header byte" and h:
            return 8 + h - 1
        return len(data) - 2  # the checksum

    REGIONS = ["header length", "header", "buffer count", "buffer length", "payload", "last header byte",
               "checksum"]

    scheduler = molvex.Scheduler()
    worker = molvex.Worker(scheduler, nthreads=1, memory_limit=1 << 30, spill_dir=spill_root)
    try:
        scheduler.wait_for_workers(1, timeout=30)
        with molvex.Client(scheduler) as c:
            specs = [(kind, seed) for seed in range(1, 8) for kind in ("bytes", "array")]
            futs = [c.submit(make_bytes if kind == "bytes" else make_array, seed, key=f"{kind}-{seed}")
                    for kind, seed in specs]
            molvex.wait(futs, timeout=60)
            # Spilling goes on in the background: take the keys and the files at a moment when
            # they agree (no file half written, no key spilled between the two reads).
            deadline = time.monotonic() + 60
            while True:
                spilled = set(worker.spilled_keys)
                files = sorted(os.path.join(worker.spill_directory, f)
                               for f in os.listdir(worker.spill_directory) if f.endswith(".spill"))
                if (len(spilled) >= len(specs) - 2 and len(files) == len(spilled)
                        and set(worker.spilled_keys) == spilled):
                    break
                assert time.monotonic() < deadline, (files, spilled)
                time.sleep(0.05)
            for i, path in enumerate(files):
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                at = flip_offset(data, REGIONS[i % len(REGIONS)])
                data[at] ^= 1 << (i % 8)
                with open(path, "r+b") as f:  # in place: the worker keeps the same file
                    f.write(data)

            wrong, errors, right = [], [], 0
            for (kind, seed), fut in zip(specs, futs):
                try:
                    got = fut.result(timeout=60)
                except Exception as e:
                    errors.append(f"{kind}-{seed}: {type(e).__name__}: {e}")
                    continue
                if same(kind, got, seed):
                    right += 1
                else:
                    wrong.append(f"{kind}-{seed}")
            assert not wrong, f"values came back wrong: {wrong}"
            print("right", right, "spilled", len(spilled), "corrupted", len(files))
            for e in errors:
                print("error", e)
    finally:
        worker.close()
        scheduler.close()
        worker.join()
""")


def test_a_flipped_bit_in_any_part_of_a_spill_file_never_gives_a_wrong_value(tmp_path):
    env = dict(os.environ)
    # Spill everything past a few MiB; the limit itself is far above what the process uses,
    # so the worker never pauses.
    env.update(MOLVEX_SPILL_FRACTION="0.004", MOLVEX_SPILL_TARGET_FRACTION="0.002", MOLVEX_LOG="warn")
    proc = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    summary = next(line for line in lines if line.startswith("right "))
    _, right, _, spilled, _, corrupted = summary.split()
    assert int(corrupted) == int(spilled) >= 12
    errors = [line for line in lines if line.startswith("error ")]
    # Each value is recomputed (its key is still wanted) or its failure says what happened.
    assert int(right) + len(errors) == 14
    for e in errors:
        assert "checksum mismatch" in e or "lost" in e, e
    # The worker named the corruption in its log.
    assert "checksum mismatch" in proc.stderr, proc.stderr[-4000:]


ROUND_TRIP = textwrap.dedent(r"""
    import sys, time
    import numpy as np
    import molvex

    molvex.enable_validation(True)
    MiB = 1 << 20

    def noise(n, seed):
        import random
        return random.Random(seed).randbytes(n)

    def strided(seed):
        import numpy as np
        a = np.random.default_rng(seed).random((1024, 1536))
        return a[::-3, 1::2]  # neither C nor Fortran order, negative stride

    def fortran(seed):
        import numpy as np
        return np.asfortranarray(np.arange(512 * 768, dtype=np.int32).reshape(512, 768) * seed)

    def objects(seed):
        import numpy as np
        return np.array([{"k": seed}, "x" * 5000, None, 2.5, b"\x00" * 7000, (1, [2])] * 50, dtype=object)

    def filler(seed):
        return noise(8 * MiB, 1000 + seed)

    SIZES = [0, 1, 4095, 4096, 4097, 3 * MiB + 1]
    makers = {f"bytes-{n}": (noise, n) for n in SIZES}
    makers.update({"strided": (strided, 1), "fortran": (fortran, 2), "objects": (objects, 3)})

    def expected(key):
        fn, arg = makers[key]
        return fn(arg, 7) if fn is noise else fn(arg)

    def same(want, got):
        if isinstance(want, np.ndarray):
            if not (isinstance(got, np.ndarray) and got.dtype == want.dtype and got.shape == want.shape):
                return False
            if want.dtype == object:
                return all(a == b for a, b in zip(want.tolist(), got.tolist()))
            return want.tobytes() == got.tobytes()
        return type(got) is type(want) and got == want

    scheduler = molvex.Scheduler()
    worker = molvex.Worker(scheduler, nthreads=1, memory_limit=1 << 30, spill_dir=sys.argv[1])
    try:
        scheduler.wait_for_workers(1, timeout=30)
        with molvex.Client(scheduler) as c:
            futs = {}
            for key, (fn, arg) in makers.items():
                futs[key] = c.submit(fn, arg, 7, key=key) if fn is noise else c.submit(fn, arg, key=key)
            molvex.wait(list(futs.values()), timeout=60)
            # Newer values push the ones above out to disk.
            fill = [c.submit(filler, i, key=f"filler-{i}") for i in range(4)]
            molvex.wait(fill, timeout=60)
            deadline = time.monotonic() + 60
            # Values of a byte or two may stay in memory; everything else goes to disk.
            must_spill = {key for key in makers if key not in ("bytes-0", "bytes-1")}
            while not must_spill <= set(worker.spilled_keys):
                assert time.monotonic() < deadline, (sorted(must_spill), sorted(worker.spilled_keys))
                time.sleep(0.05)
            wrong = [key for key, fut in futs.items() if not same(expected(key), fut.result(timeout=60))]
            assert not wrong, f"values came back wrong: {wrong}"
            print("round trip ok", len(futs))
    finally:
        worker.close()
        scheduler.close()
        worker.join()
""")


@pytest.mark.parametrize("no_compress", ["1", "0"], ids=["raw", "codecs"])
def test_values_of_every_shape_come_back_from_spill_bit_exactly(tmp_path, no_compress):
    env = dict(os.environ)
    env.update(MOLVEX_SPILL_FRACTION="0.004", MOLVEX_SPILL_TARGET_FRACTION="0.002", MOLVEX_LOG="warn",
               MOLVEX_SPILL_NO_COMPRESS=no_compress)
    proc = subprocess.run([sys.executable, "-c", ROUND_TRIP, str(tmp_path)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "round trip ok 9" in proc.stdout, proc.stdout + proc.stderr
