"""Spilled values against corruption on disk: a cluster in a subprocess spills every value,
one bit of each spill file is flipped (in a different part of the file each time), and
every value must then come back right (recomputed) or fail with a clear error."""

import os
import subprocess
import sys
import textwrap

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
