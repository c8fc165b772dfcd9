"""Memory of the dashboard page while it replays a recording for a long time, in headless
Chromium (Debian's chromium, driven by playwright).

The recording is heavy on purpose: 40 task events and 40 scheduler spans per update, three
workers, a time-series point each; at the page's pace of one update per 100 ms the event
buffers reach their cap of 10,000 within 25 s and the snapshot and series buffers theirs of
3,000 after 300 s. The page is served by the dashboard over the simulated cluster
(build/scheduler/dashboard_page_server), the recording by a plain file server.

Every --every seconds, after a forced garbage collection, the page's JavaScript heap, DOM
node count and event-listener count are read. The baseline of the same run is the heap once
every buffer is full (the sample at --full seconds); the figure is the heap at the end
against it (1.0 = bounded; a leak of one update's worth per update would grow it by tens of
MB per minute).

    .venv/bin/python bench/dashboard_page_memory.py [--minutes 10] [--every 30] [--full 310]
"""

import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from playwright.sync_api import sync_playwright
from recording_files import serve_directory

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("MOLVEX_BUILD_DIR", ROOT / "build"))
SERVER = BUILD / "scheduler" / "dashboard_page_server"

WORKERS = ["tcp://127.0.0.1:40001", "tcp://127.0.0.1:40002", "tcp://127.0.0.1:40003"]


def recording(n_updates, per_update=40):
    """n_updates updates of the feed's form, 100 ms apart, with fresh events in each."""
    t0 = time.time_ns()
    lines = []
    for u in range(n_updates):
        now = t0 + u * 100_000_000
        tasks = [{"key": f"inc-{u}-{i}", "worker": WORKERS[i % 3], "thread_id": i % 4,
                  "startstops": [{"action": "transfer", "start_ns": now - 60_000_000, "stop_ns": now - 50_000_000},
                                 {"action": "compute", "start_ns": now - 50_000_000, "stop_ns": now - 1_000_000}],
                  "erred": False} for i in range(per_update)]
        spans = [{"name": "decide_worker", "start_ns": now - 2_000_000 + i, "stop_ns": now - 1_000_000 + i, "count": 6}
                 for i in range(per_update)]
        workers = [{"address": a, "instance_type": None, "nthreads": 4, "cpu_percent": 150.0 + (u + j) % 50,
                    "memory_used": (1 << 30) + (u % 100) * (1 << 20), "memory_total": 8 << 30, "gil_wait_pct": 1.0,
                    "send_bandwidth": 2e7, "recv_bandwidth": 1.8e7, "external_send_bandwidth": 0.0,
                    "external_recv_bandwidth": 0.0, "logical_send_bandwidth": 2e7, "logical_recv_bandwidth": 1.8e7,
                    "spill_bandwidth": 0.0, "unspill_bandwidth": 0.0, "device_write_bandwidth": 0.0,
                    "device_read_bandwidth": 0.0, "tasks_processing": 4, "tasks_in_memory": 100 + u,
                    "occupancy": 0.5, "paused": False, "spilled_bytes": 0, "bytes_sent": u * 2_000_000,
                    "bytes_received": u * 1_800_000, "send_count": u * 10, "wire_bytes_sent": u * 1_500_000,
                    "exec_call_ns": u * 300_000_000, "recv_wire_ns": u * 40_000_000}
                   for j, a in enumerate(WORKERS)]
        point = {"timestamp_ns": now, "cpu_percent": 20.0, "memory_bytes": 200 << 20, "busy_ns": 20_000_000,
                 "sender_busy_ns": 1_000_000, "tasks_completed": u * per_update, "ready_tasks": 10}
        lines.append(json.dumps({
            "status": {"workers": 3, "clients": 1, "tasks": 1000, "tasks_processing": 12, "tasks_memory": 300,
                       "tasks_waiting": 20, "memory_total": 16 << 30, "workers_memory_total": 16 << 30, "cloud": None, "region": None,
                       "error_log_count": 0},
            "workers": workers, "task_stream": tasks, "scheduler_stream": spans, "client_stream": [],
            "scheduler_timeseries": [point], "client_timeseries": [], "latest_client_metric": None,
            "active_client_phases": [],
            "prefixes": [{"name": "inc", "state_counts": [0, 20, 0, 0, 12, 300, 0, 0], "duration_average": 0.05,
                          "memory_bytes": 300 * 4096, "cumulative_duration": u * 0.5,
                          "cumulative_bytes": u * 4096, "time_remaining": 1.0}],
            "graph_generation": 1,
        }, separators=(",", ":")))
    return gzip.compress("\n".join(lines).encode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--every", type=float, default=30.0)
    ap.add_argument("--full", type=float, default=310.0, help="seconds after which every buffer is full")
    ap.add_argument("--updates", type=int, default=1200, help="updates in the recording (it loops)")
    args = ap.parse_args()
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium or not SERVER.exists():
        sys.exit(f"needs chromium and {SERVER}")

    tmp = Path(tempfile.mkdtemp())
    (tmp / "rec.ndjson.gz").write_bytes(recording(args.updates))
    server = subprocess.Popen([str(SERVER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    files = serve_directory(tmp)
    samples = []
    try:
        with sync_playwright() as p:
            browser = p.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
            page = browser.new_page(viewport={"width": 1440, "height": 900})
            cdp = page.context.new_cdp_session(page)
            cdp.send("Performance.enable")
            page.goto(f"http://127.0.0.1:{port}/?replay=http://127.0.0.1:{files.server_address[1]}/rec.ndjson.gz")
            page.wait_for_function("document.querySelector('.conn').textContent.includes('Connected')", timeout=60000)
            start = time.monotonic()
            end = start + args.minutes * 60
            next_at = start
            while True:
                now = time.monotonic()
                if now >= next_at:
                    cdp.send("HeapProfiler.collectGarbage")
                    m = {x["name"]: x["value"] for x in cdp.send("Performance.getMetrics")["metrics"]}
                    samples.append((now - start, m["JSHeapUsedSize"], m["Nodes"], m["JSEventListeners"]))
                    t, heap, nodes, listeners = samples[-1]
                    print(f"{t:7.1f} s  heap {heap / 2**20:7.2f} MiB  nodes {int(nodes):6d}  listeners {int(listeners):5d}",
                          flush=True)
                    next_at += args.every
                if now >= end:
                    break
                time.sleep(min(1.0, max(0.0, next_at - now)))
            browser.close()
    finally:
        server.stdin.close()
        server.wait(timeout=10)
        files.shutdown()
    full = [s for s in samples if s[0] >= args.full]
    if full:
        base, last = full[0], samples[-1]
        print(f"heap when every buffer is full ({base[0]:.0f} s): {base[1] / 2**20:.2f} MiB; "
              f"at the end ({last[0]:.0f} s): {last[1] / 2**20:.2f} MiB; ratio {last[1] / base[1]:.3f}")
        print(f"DOM nodes {int(base[2])} -> {int(last[2])}; listeners {int(base[3])} -> {int(last[3])}")
    first = samples[1] if len(samples) > 1 else samples[0]
    print(f"heap after {first[0]:.0f} s: {first[1] / 2**20:.2f} MiB; at the end: {samples[-1][1] / 2**20:.2f} MiB")


if __name__ == "__main__":
    main()
