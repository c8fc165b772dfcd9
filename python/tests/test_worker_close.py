"""Closing a worker, in-process or over TCP: it leaves its scheduler (whose tasks then go
to other workers), close and join return, and starting and closing clusters again and
again, with spilling and with transfers between workers in flight at close, gives every
thread and descriptor back."""

import json
import subprocess
import sys
import textwrap

import pytest

import molvex


def inc(x):
    return x + 1


@pytest.fixture(params=["inproc", "tcp"])
def scheduler(request):
    s = molvex.Scheduler() if request.param == "inproc" else molvex.Scheduler("127.0.0.1:0", dashboard=False)
    yield s, (s if request.param == "inproc" else s.address)
    s.close()


def test_a_task_submitted_after_close_goes_to_another_worker(scheduler):
    s, target = scheduler
    w1 = molvex.Worker(target)
    w2 = molvex.Worker(target)
    try:
        with molvex.Client(s) as client:
            assert client.submit(inc, 1, workers=[w1.address]).result(timeout=30) == 2
            w1.close()
            w1.join()  # returns at once: the worker has ended
            f = client.submit(inc, 2, key="after-close")
            assert f.result(timeout=30) == 3
            assert "after-close" in w2.data_keys
            assert "after-close" not in w1.data_keys
    finally:
        w1.close()
        w2.close()


CYCLES = textwrap.dedent("""
    import json, os, sys, time
    import molvex

    mode, cycles = sys.argv[1], int(sys.argv[2])
    molvex.enable_validation(True)

    def counts():
        return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

    def big(i):
        return bytes([i % 256]) * (1 << 20)

    def size(b):
        return len(b)

    def cycle(in_flight):
        s = molvex.Scheduler() if mode == "inproc" else molvex.Scheduler("127.0.0.1:0", dashboard=False)
        target = s if mode == "inproc" else s.address
        # A memory limit that the values below overrun: the first worker spills.
        w1 = molvex.Worker(target, nthreads=2, memory_limit=3 << 20)
        w2 = molvex.Worker(target, nthreads=2)
        with molvex.Client(s) as c:
            values = [c.submit(big, i, workers=[w1.address]) for i in range(4)]
            molvex.wait(values)
            deadline = time.monotonic() + 30
            while w1.spill_metrics["spill_count"] == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            assert w1.spill_metrics["spill_count"] > 0
            # Values move from w1 (some read back from its spill files) to w2; every other
            # cycle closes both workers while they do.
            sizes = [c.submit(size, v, workers=[w2.address]) for v in values]
            if not in_flight:
                assert c.gather(sizes) == [1 << 20] * 4
            w1.close()
            w2.close()
        s.close()
        del values, sizes

    cycle(False)  # process-wide pools start on first use
    before = counts()
    for i in range(cycles):
        cycle(i % 2 == 1)
    after = counts()
    deadline = time.monotonic() + 30
    while after != before and time.monotonic() < deadline:
        time.sleep(0.05)
        after = counts()
    print(json.dumps({"before": before, "after": after}), flush=True)
""")


@pytest.mark.parametrize("mode", ["inproc", "tcp"])
def test_start_close_cycles_give_back_threads_and_descriptors(mode):
    p = subprocess.run([sys.executable, "-c", CYCLES, mode, "50"], capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stderr[-3000:]
    assert "terminate" not in p.stderr
    counts = json.loads(p.stdout.strip().splitlines()[-1])
    assert counts["after"] == counts["before"]
