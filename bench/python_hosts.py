"""Start and close latency of the Python hosts, each as the median of 50, against a
baseline of the same run: a Python thread started and joined around a raw socket that
connects to the scheduler (for Worker) or binds and listens (for Scheduler).

    .venv/bin/python bench/python_hosts.py [--n 50]
"""

import argparse
import socket
import statistics
import threading
import time

import molvex
import molvex.molvex as native


def median_of(n, fn):
    samples = []
    for _ in range(n):
        samples.append(fn())
    return statistics.median(samples)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def start_close(n, make):
    """Medians of constructing a host and of closing it again."""
    start, close = [], []
    for _ in range(n):
        t0 = time.perf_counter()
        host = make()
        t1 = time.perf_counter()
        host.close()
        t2 = time.perf_counter()
        start.append(t1 - t0)
        close.append(t2 - t1)
    return statistics.median(start), statistics.median(close)


def baseline_connect(host, port):
    def body():
        with socket.create_connection((host, port)):
            pass
    t = threading.Thread(target=body)
    t.start()
    t.join()


def baseline_listen():
    def body():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
    t = threading.Thread(target=body)
    t.start()
    t.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=50)
    n = ap.parse_args().n

    ident, address = native._start_service_scheduler("127.0.0.1:0")
    host, port = address.rsplit(":", 1)
    try:
        base = median_of(n, lambda: timed(lambda: baseline_connect(host, int(port))))
        ws, wc = start_close(n, lambda: molvex.Worker(address))
        print(f"baseline thread + raw connect: {base * 1e6:9.1f} us")
        print(f"Worker(address):               {ws * 1e6:9.1f} us   ratio {ws / base:7.1f}")
        print(f"Worker.close():                {wc * 1e6:9.1f} us   ratio {wc / base:7.1f}")
    finally:
        native._stop_service_scheduler(ident)

    base = median_of(n, lambda: timed(baseline_listen))
    print(f"baseline thread + bind/listen: {base * 1e6:9.1f} us")
    for label, kwargs in [("Scheduler()", {}), ("Scheduler(\"127.0.0.1:0\")", dict(address="127.0.0.1:0",
                                                                                 dashboard=False))]:
        ss, sc = start_close(n, lambda: molvex.Scheduler(**kwargs))
        print(f"{label:<30} {ss * 1e6:9.1f} us   ratio {ss / base:7.1f}")
        print(f"{'  .close()':<30} {sc * 1e6:9.1f} us   ratio {sc / base:7.1f}")


if __name__ == "__main__":
    main()
