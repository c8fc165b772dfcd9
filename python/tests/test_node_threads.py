"""Every thread of a node belongs to it: an idle in-process cluster runs only the threads of
its scheduler, workers and client (and one console thread for the process while any
scheduler lives), and closing them all leaves the thread list as it was before they
started."""

import json
import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import collections, json, os
    import molvex
    try:
        import numpy  # its math library's threads start at import: not the cluster's
    except ImportError:
        pass

    molvex.enable_validation(True)

    def names():
        out = collections.Counter()
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as f:
                    out[f.read().strip()] += 1
            except FileNotFoundError:
                pass  # ended meanwhile
        return out

    def inc(x):
        return x + 1

    before = names()
    s = molvex.Scheduler()
    w1 = molvex.Worker(s, nthreads=2)
    w2 = molvex.Worker(s, nthreads=2)
    c = molvex.Client(s)
    assert c.submit(inc, 1).result(timeout=30) == 2
    during = names()
    # A second scheduler shares the process's one console thread; it stays with the one left.
    s2 = molvex.Scheduler()
    two_schedulers = names()["mvx-console"]
    s2.close()
    one_left = names()["mvx-console"]
    c.close()
    w1.close()
    w2.close()
    w1.join()
    w2.join()
    s.close()
    after = names()
    print(json.dumps({"before": before, "during": during, "after": after,
                      "two_schedulers": two_schedulers, "one_left": one_left}), flush=True)
""")


def test_closing_an_in_process_cluster_gives_back_every_thread_it_started():
    env = {**os.environ, "MOLVEX_SUMMARY": "100ms", "MOLVEX_STALL_TIMEOUT": "1s"}
    p = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120, env=env)
    assert p.returncode == 0, p.stderr[-3000:]
    assert "terminate" not in p.stderr
    r = json.loads(p.stdout.strip().splitlines()[-1])
    # Closing joins: no waiting for threads to wind down on their own.
    assert r["after"] == r["before"]
    during = r["during"]
    assert during["mvx-console"] == 1
    assert r["two_schedulers"] == 1 and r["one_left"] == 1
    assert during["mvx-scheduler"] == 1 and during["mvx-worker"] == 2 and during["mvx-client-io"] == 1
    # Nothing polls or waits on a process-wide thread of its own any more.
    for gone in ("mvx-summary", "mvx-stall", "mvx-metric-span"):
        assert gone not in during
