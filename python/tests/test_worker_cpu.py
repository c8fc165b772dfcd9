"""Per-worker CPU figures of workers that share one process.

An in-process cluster runs every worker in the same process; each must report the CPU time
of its own threads, so that the dashboard's per-worker figures and their sum stay true.
"""

import json
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(r"""
    import json, threading, time, urllib.request
    import molvex
    molvex.enable_validation(True)

    STARTED, STOP = threading.Event(), threading.Event()

    def spin():
        # Pure CPU on one executor thread until the main thread has seen enough. The event
        # is looked up, not captured: the function travels pickled by value.
        main = __import__("__main__")
        stop = main.STOP
        main.STARTED.set()
        n = 0
        while not stop.is_set():
            n += 1
        return n

    def workers(url):
        with urllib.request.urlopen(url + "/api/workers", timeout=30) as r:
            body = json.loads(r.read())
        rows = body["workers"] if isinstance(body, dict) else body
        return {w["address"]: w for w in rows}

    with molvex.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        busy = molvex.Worker(s, nthreads=2)
        idle = molvex.Worker(s, nthreads=2)
        s.wait_for_workers(2, timeout=60)
        with molvex.Client(s) as client:
            fut = client.submit(spin, workers=[busy.address])
            seen = None
            try:
                assert STARTED.wait(120)
                # The second heartbeat after the task started covers a whole interval of
                # spinning (a new heartbeat shows as a new figure of the busy worker).
                figures = []
                for _ in range(1200):
                    rows = workers(s.dashboard_address)
                    figure = rows[busy.address]["cpu_percent"]
                    if not figures or figure != figures[-1]:
                        figures.append(figure)
                    if len(figures) == 3:
                        seen = rows
                        break
                    time.sleep(0.05)
            finally:
                STOP.set()
            fut.result(timeout=120)
        busy.close()
        idle.close()
    print(json.dumps({"busy": busy.address, "idle": idle.address, "rows": seen}))
""")


def test_in_process_workers_report_their_own_threads_cpu():
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.strip().splitlines()[-1])
    rows = result["rows"]
    assert rows is not None, "no new heartbeats while the task spun"
    busy, idle = rows[result["busy"]], rows[result["idle"]]
    # On a loaded machine the spinning thread may get half a core or less; what matters is
    # that it shows, and that the idle worker does not show it too. Before, both reported the
    # whole process: the idle one as busy as the busy one.
    assert busy["cpu_percent"] > 20, (busy, idle)
    assert idle["cpu_percent"] < 25, (busy, idle)
    assert busy["cpu_percent"] > 4 * idle["cpu_percent"], (busy, idle)
    total_threads = 4  # two workers of two threads
    assert busy["cpu_percent"] + idle["cpu_percent"] <= 100 * total_threads
