"""A cluster under memory pressure: two TCP workers in a subprocess, with a memory limit not
far above what the process needs before any data, compute an array graph whose chunks do not
fit. Values must be spilled, received values must go straight to disk, and the answers must be
those of Dask's synchronous scheduler."""

import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(r"""
    import os, sys, threading, time
    import numpy as np
    import dask, dask.array as da
    import molvex

    molvex.enable_validation(True)
    spill_root = sys.argv[1]

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    # The limit sits above what the process holds now by less than the graph's data (8
    # chunks of 16 MB, a few products of them): spilling has to start, and arrivals find
    # memory three-quarters used.
    limit = int(resident() * 1.6) + (96 << 20)

    # Receive-to-disk files live only until their value is read back: watch for them.
    seen, stop = set(), threading.Event()
    def watch():
        while not stop.is_set():
            for root, _, names in os.walk(spill_root):
                seen.update(n for n in names if n.endswith("_recv.spill"))
            time.sleep(0.002)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()

    scheduler = molvex.Scheduler("127.0.0.1:0", dashboard=False)
    workers = [molvex.Worker(scheduler.address, nthreads=2, memory_limit=limit, spill_dir=spill_root)
               for _ in range(2)]
    try:
        scheduler.wait_for_workers(2, timeout=30)
        x = da.random.default_rng(3).random((4000, 4000), chunks=(500, 4000))
        graph = ((x.T @ x)[:100].sum(axis=0) + x.sum(), (x * 2).std(axis=0))
        want = dask.compute(*graph, scheduler="sync")
        with molvex.Client(scheduler.address) as c:
            got = dask.compute(*graph, scheduler=c.get)
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w)
        spills = sum(w.spill_metrics["spill_count"] for w in workers)
        received = sum(w.transfer_metrics["recv_count"] for w in workers)
    finally:
        stop.set()
        watcher.join()
        for w in workers:
            w.close()
        scheduler.close()
    print("spills", spills, "received", received, "received_to_disk", len(seen))
""")


def test_spilling_and_receiving_to_disk_give_the_synchronous_answers(tmp_path):
    r = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], capture_output=True, text=True,
                       timeout=600, env={**os.environ, "PYTHONFAULTHANDLER": "1"})
    assert r.returncode == 0, r.stderr[-4000:]
    assert "Traceback" not in r.stderr, r.stderr[-4000:]
    summary = [line for line in r.stdout.splitlines() if line.startswith("spills ")]
    assert summary, r.stdout[-2000:]
    _, spills, _, received, _, to_disk = summary[-1].split()
    assert int(spills) > 0
    assert int(received) > 0
    assert int(to_disk) > 0
