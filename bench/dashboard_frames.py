"""Frame times of the dashboard's Overview while a cluster of 20,000 tasks streams task events
into it, in headless Chromium (Debian's chromium, driven by playwright).

The page is served by the dashboard over the simulated cluster (build/scheduler/dashboard_page_server)
and replays a recording made here, served by a plain file server: the simulated cluster
streams too few events to fill the page's buffers. The recording is a cluster of four workers
with four threads each, 20,000 tasks in its graph, 60 finished tasks (a third with a transfer
before the computation) and 20 scheduler spans per update; at one update per 100 ms the task
stream holds its cap of 10,000 events after about 17 s, and the Overview redraws at most every
200 ms.

Two phases, each on a fresh page and measured for --seconds after --warmup seconds:
  baseline: the same Overview over an empty cluster (same workers and metrics, no tasks);
  loaded:   the Overview over the 20,000-task cluster, its stream full before measuring starts.
Measured in the page: every frame (the time between consecutive requestAnimationFrame
callbacks), the script time of each frame that ran any animation-frame callback of the page
(its renders: the Overview redraws inside one), and long tasks (over 50 ms); from the browser,
the main thread's busy time. The figures: p50/p95/max of frames and of render time, the share
of frames over 33 ms, and each against the baseline of the same run.

    .venv/bin/python bench/dashboard_frames.py [--seconds 60] [--warmup 25] [--server PATH]

--server runs another build of the page server (another build of the page's code: the assets
are compiled in), for a before/after comparison in one sitting.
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

WORKERS = [f"tcp://10.0.0.{i}:40{i:03d}" for i in range(1, 5)]
THREADS = 4
PREFIXES = ["load-parquet", "getitem", "add", "sum-aggregate"]
TOTAL_TASKS = 20_000

# Every animation-frame callback of the page runs timed; a loop of our own records the frames.
PROBE = """
(() => {
  const raf = window.requestAnimationFrame.bind(window);
  const B = window.__frames = { on: false, gaps: [], work: [], long: [], frame: 0, spent: 0, last: null };
  const loop = (t) => {
    if (B.on && B.last !== null) { B.gaps.push(t - B.last); if (B.spent > 0) B.work.push(B.spent); }
    B.last = t; B.spent = 0;
    raf(loop);
  };
  raf(loop);
  window.requestAnimationFrame = (cb) => raf((t) => {
    const s = performance.now();
    try { cb(t); } finally { B.spent += performance.now() - s; }
  });
  new PerformanceObserver((list) => { if (B.on) for (const e of list.getEntries()) B.long.push(e.duration); })
    .observe({ type: "longtask", buffered: false });
})();
"""


def recording(n_updates, per_update=60, spans=20, loaded=True):
    """n_updates updates of the feed's form, 100 ms apart."""
    t0 = time.time_ns()
    lane_free = {(w, t): t0 for w in WORKERS for t in range(THREADS)}
    lines = []
    n = 0
    for u in range(n_updates):
        now = t0 + u * 100_000_000
        tasks = []
        if loaded:
            for i in range(per_update):
                w, th = WORKERS[i % len(WORKERS)], (i // len(WORKERS)) % THREADS
                prefix = PREFIXES[n // 5 % len(PREFIXES)]  # colours alternate within a lane
                start = max(lane_free[(w, th)], now - 100_000_000)
                stops = []
                if n % 3 == 0:
                    stops.append({"action": "transfer", "start_ns": start, "stop_ns": start + 3_000_000})
                    start += 3_000_000
                stop = min(start + 8_000_000 + (n * 7919) % 14_000_000, now)
                stops.append({"action": "compute", "start_ns": start, "stop_ns": max(stop, start + 100_000)})
                lane_free[(w, th)] = stops[-1]["stop_ns"]
                erred = n % 97 == 0
                event = {"key": f"('{prefix}-{n // 4 % 997:x}e3b0c4', {n})", "worker": w, "thread_id": th,
                         "startstops": stops, "erred": erred}
                if erred:
                    event["exception_text"] = "ValueError: bad input"
                tasks.append(event)
                n += 1
        sched = [{"name": ("decide_worker", "transitions", "update_graph")[i % 3], "start_ns": now - 2_000_000 + i * 50_000,
                  "stop_ns": now - 1_950_000 + i * 50_000, "count": 3} for i in range(spans if loaded else 0)]
        done = (u * per_update) % TOTAL_TASKS if loaded else 0
        workers = [{"address": a, "instance_type": None, "nthreads": THREADS, "cpu_percent": 250.0 + (u + j) % 100,
                    "memory_used": (1 << 30) + (u % 100) * (1 << 20), "memory_total": 8 << 30, "gil_wait_pct": 1.0,
                    "send_bandwidth": 2e7, "recv_bandwidth": 1.8e7, "external_send_bandwidth": 0.0,
                    "external_recv_bandwidth": 0.0, "logical_send_bandwidth": 2e7, "logical_recv_bandwidth": 1.8e7,
                    "spill_bandwidth": 0.0, "unspill_bandwidth": 0.0, "device_write_bandwidth": 0.0,
                    "device_read_bandwidth": 0.0, "tasks_processing": THREADS if loaded else 0,
                    "tasks_in_memory": done // len(WORKERS), "occupancy": 0.5 if loaded else 0.0, "paused": False,
                    "spilled_bytes": 0, "bytes_sent": u * 2_000_000, "bytes_received": u * 1_800_000,
                    "send_count": u * 10, "wire_bytes_sent": u * 1_500_000, "exec_call_ns": u * 300_000_000,
                    "recv_wire_ns": u * 40_000_000}
                   for j, a in enumerate(WORKERS)]
        point = {"timestamp_ns": now, "cpu_percent": 20.0, "memory_bytes": 200 << 20, "busy_ns": 20_000_000,
                 "sender_busy_ns": 1_000_000, "tasks_completed": u * per_update if loaded else 0, "ready_tasks": 10}
        per = TOTAL_TASKS // len(PREFIXES)
        prefixes = []
        if loaded:
            for p in PREFIXES:
                memory = min(per, done // len(PREFIXES))
                processing = min(THREADS, per - memory)
                prefixes.append({"name": p, "state_counts": [0, per - memory - processing, 0, 0, processing, memory, 0, 0],
                                 "duration_average": 0.015, "memory_bytes": memory * 4096,
                                 "cumulative_duration": memory * 0.015, "cumulative_bytes": memory * 4096,
                                 "time_remaining": (per - memory) * 0.015})
        lines.append(json.dumps({
            "status": {"workers": len(WORKERS), "clients": 1, "tasks": TOTAL_TASKS if loaded else 0,
                       "tasks_processing": len(WORKERS) * THREADS if loaded else 0, "tasks_memory": done,
                       "tasks_waiting": TOTAL_TASKS - done if loaded else 0, "memory_total": 32 << 30, "workers_memory_total": 32 << 30, "cloud": None,
                       "region": None, "error_log_count": 0},
            "workers": workers, "task_stream": tasks, "scheduler_stream": sched, "client_stream": [],
            "scheduler_timeseries": [point], "client_timeseries": [], "latest_client_metric": None,
            "active_client_phases": [], "prefixes": prefixes, "graph_generation": 1,
        }, separators=(",", ":")))
    return gzip.compress("\n".join(lines).encode())


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")


def measure(browser, url, warmup, seconds, stream_full):
    page = browser.new_page(viewport={"width": 1440, "height": 900})
    page.add_init_script(PROBE)
    errors = []
    page.on("pageerror", lambda e: errors.append(str(e)))
    cdp = page.context.new_cdp_session(page)
    cdp.send("Performance.enable")
    page.goto(url)
    page.wait_for_function("document.querySelector('.conn').textContent.includes('Connected')", timeout=60000)
    page.wait_for_timeout(warmup * 1000)
    events = page.evaluate("import('./assets/core.js').then((m) => m.S.tasks.length)")
    if stream_full and events < 10_000:
        sys.exit(f"the task stream holds {events} events after the warm-up: raise --warmup")
    busy = lambda: {m["name"]: m["value"] for m in cdp.send("Performance.getMetrics")["metrics"]}["TaskDuration"]  # noqa: E731
    page.evaluate("window.__frames.on = true")
    b0, t0 = busy(), time.monotonic()
    page.wait_for_timeout(seconds * 1000)
    b1, t1 = busy(), time.monotonic()
    data = page.evaluate("(() => { const B = window.__frames; B.on = false; return { gaps: B.gaps, work: B.work, long: B.long }; })()")
    page.close()
    if errors:
        sys.exit(f"page errors: {errors[:3]}")
    data["busy"] = (b1 - b0) / (t1 - t0)
    data["events"] = events
    return data


def summary(name, d):
    g, w = d["gaps"], d["work"]
    slow = sum(1 for x in g if x > 33.4) / max(1, len(g))
    print(f"{name:8s} stream {d['events']:6d} events | frames {len(g):5d}: p50 {quantile(g, .5):6.1f} ms  "
          f"p95 {quantile(g, .95):6.1f}  max {max(g, default=float('nan')):6.1f}  over 33 ms {slow * 100:5.1f}% | "
          f"render {len(w):4d}: p50 {quantile(w, .5):6.1f} ms  p95 {quantile(w, .95):6.1f}  max {max(w, default=float('nan')):6.1f} | "
          f"long tasks {len(d['long']):4d} | main thread busy {d['busy'] * 100:5.1f}%")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--warmup", type=float, default=25.0, help="seconds before measuring: the stream fills")
    ap.add_argument("--server", type=Path, default=SERVER)
    args = ap.parse_args()
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium or not args.server.exists():
        sys.exit(f"needs chromium and {args.server}")

    tmp = Path(tempfile.mkdtemp())
    # Long enough not to loop while measured: a loop goes back in time.
    n_updates = int((args.warmup + args.seconds) * 10) + 300
    (tmp / "loaded.ndjson.gz").write_bytes(recording(n_updates))
    (tmp / "empty.ndjson.gz").write_bytes(recording(n_updates, loaded=False))
    server = subprocess.Popen([str(args.server)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    files = serve_directory(tmp)
    replay = f"http://127.0.0.1:{port}/?replay=http://127.0.0.1:{files.server_address[1]}/"
    try:
        with sync_playwright() as p:
            browser = p.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
            base = measure(browser, replay + "empty.ndjson.gz", args.warmup, args.seconds, False)
            summary("baseline", base)
            loaded = measure(browser, replay + "loaded.ndjson.gz", args.warmup, args.seconds, True)
            summary("loaded", loaded)
            browser.close()
    finally:
        server.stdin.close()
        server.wait(timeout=10)
        files.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)
    for label, q in (("p50", 0.5), ("p95", 0.95)):
        print(f"frame {label}: loaded {quantile(loaded['gaps'], q):.1f} ms / baseline {quantile(base['gaps'], q):.1f} ms "
              f"= {quantile(loaded['gaps'], q) / quantile(base['gaps'], q):.2f}x; "
              f"render {label}: {quantile(loaded['work'], q):.1f} ms / {quantile(base['work'], q):.1f} ms "
              f"= {quantile(loaded['work'], q) / quantile(base['work'], q):.2f}x")
    print(f"main thread busy: loaded {loaded['busy'] * 100:.1f}% / baseline {base['busy'] * 100:.1f}% "
          f"= {loaded['busy'] / max(base['busy'], 1e-9):.2f}x")


if __name__ == "__main__":
    main()
