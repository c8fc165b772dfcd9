"""A large NumPy array moved by a cluster inside this process, in-process and over loopback TCP,
against copies of the same bytes measured in the same run.

Each case runs in a fresh interpreter, so its peak resident memory (ru_maxrss) is its own:
  baselines   memcpy (ndarray.copy) of the array; pickle protocol 5 dumps + loads with
              out-of-band buffers; in-band pickle.dumps + loads (two copies); one loopback TCP
              hop of the same bytes into a fresh buffer (what each leg of a networked move
              cannot beat: a result crosses two, worker to scheduler to client)
  result      a task makes the array on a worker; time of Future.result() once the task is done
  scatter     Client.scatter of the array until the worker holds it; then gather of it
  transfer    the array made on worker A, a task on worker B that needs it: from submitting
              that task to its (small) result
Times are best of --repeat; ratios are against the memcpy of the same run. Peak RSS is shown
as a multiple of the array's size (a case that holds the array twice shows about 2).

    PYTHONPATH=build/python .venv/bin/python bench/python_value_moves.py [--mib 1024] [--repeat 3] [--transports inproc,tcp]
"""

import argparse
import json
import os
import pickle
import resource
import socket
import subprocess
import sys
import threading
import time

import numpy as np

GOLDEN = np.uint64(0x9E3779B97F4A7C15)


def make(nbytes):
    # Multiplying by an odd constant wraps into words no codec shrinks, at memory speed.
    a = np.arange(nbytes // 8, dtype=np.uint64)
    a *= GOLDEN
    return a


def check(a, nbytes):
    # A strided sample: every page of the array is looked at once, cheaply.
    idx = np.arange(0, nbytes // 8, 512, dtype=np.uint64)
    return a.nbytes == nbytes and bool((a[idx.astype(np.int64)] == idx * GOLDEN).all())


def sample_sum(a):
    return int(a[::512].sum())


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def best(fn, repeat, setup=None):
    times = []
    for _ in range(repeat):
        state = setup() if setup else None
        t0 = time.perf_counter()
        fn(state)
        times.append(time.perf_counter() - t0)
    return min(times)


def run_baseline(nbytes, repeat):
    a = make(nbytes)

    def copy(_):
        b = a.copy()
        del b

    def pickle5(_):
        bufs = []
        head = pickle.dumps(a, protocol=5, buffer_callback=bufs.append)
        b = pickle.loads(head, buffers=bufs)
        assert b.nbytes == nbytes

    def inband(_):
        b = pickle.loads(pickle.dumps(a, protocol=5))
        assert b.nbytes == nbytes

    def tcp_hop(_):
        listener = socket.create_server(("127.0.0.1", 0))
        sender = socket.create_connection(listener.getsockname())
        receiver, _ = listener.accept()
        listener.close()
        into = np.empty(nbytes, dtype=np.uint8)
        view = memoryview(into)
        writer = threading.Thread(target=sender.sendall, args=(memoryview(a).cast("B"),))
        writer.start()
        got = 0
        while got < nbytes:
            n = receiver.recv_into(view[got:])
            assert n > 0
            got += n
        writer.join()
        sender.close()
        receiver.close()

    return {
        "memcpy": best(copy, repeat),
        "pickle5_oob": best(pickle5, repeat),
        "pickle_inband": best(inband, repeat),
        "tcp_hop": best(tcp_hop, repeat),
    }


class Cluster:
    def __init__(self, transport, nworkers):
        import molvex

        self.molvex = molvex
        self.scheduler = (
            molvex.Scheduler("127.0.0.1:0", dashboard=False) if transport == "tcp" else molvex.Scheduler(dashboard=False)
        )
        target = self.scheduler.address if transport == "tcp" else self.scheduler
        self.workers = [molvex.Worker(target, nthreads=1) for _ in range(nworkers)]
        self.scheduler.wait_for_workers(nworkers, timeout=60)
        self.client = molvex.Client(self.scheduler.address if transport == "tcp" else self.scheduler)

    def close(self):
        self.client.close()
        for w in self.workers:
            w.close()
        self.scheduler.close()
        for w in self.workers:
            w.join()


def run_case(case, transport, nbytes, repeat):
    cluster = Cluster(transport, 2 if case == "transfer" else 1)
    c, mv = cluster.client, cluster.molvex
    out = {}
    try:
        if case == "result":

            def ready():
                f = c.submit(make, nbytes)
                mv.wait([f], timeout=600)
                return f

            def fetch(f):
                v = f.result(timeout=600)
                assert check(v, nbytes)
                f.release()

            out["result"] = best(fetch, repeat, ready)
        elif case == "scatter":
            a = make(nbytes)
            out["scatter"] = out["gather"] = float("inf")
            for _ in range(repeat):
                t0 = time.perf_counter()
                [f] = c.scatter([a])
                mv.wait([f], timeout=600)
                t1 = time.perf_counter()
                [v] = c.gather([f], timeout=600)
                t2 = time.perf_counter()
                assert check(v, nbytes)
                del v
                f.release()
                out["scatter"] = min(out["scatter"], t1 - t0)
                out["gather"] = min(out["gather"], t2 - t1)
        else:
            a_addr, b_addr = (w.address for w in cluster.workers)
            expected = int((np.arange(0, nbytes // 8, 512, dtype=np.uint64) * GOLDEN).sum())

            def ready():
                f = c.submit(make, nbytes, workers=[a_addr])
                mv.wait([f], timeout=600)
                return f

            def transfer(f):
                g = c.submit(sample_sum, f, workers=[b_addr])
                assert g.result(timeout=600) == expected
                g.release()
                f.release()

            out["transfer"] = best(transfer, repeat, ready)
    finally:
        cluster.close()
    return out


def child(args):
    if args.case == "baseline":
        out = run_baseline(args.nbytes, args.repeat)
    else:
        out = run_case(args.case, args.transport, args.nbytes, args.repeat)
    out["peak"] = peak_bytes()
    print(json.dumps(out))


def spawn(case, transport, nbytes, repeat):
    cmd = [sys.executable, __file__, "--child", case, "--transport", transport, "--nbytes", str(nbytes)]
    cmd += ["--repeat", str(repeat)]
    env = dict(os.environ, MOLVEX_SUMMARY="off")
    p = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=3600)
    if p.returncode != 0:
        sys.exit(f"{case}/{transport} failed ({p.returncode}):\n{p.stderr[-4000:]}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--transports", default="inproc,tcp")
    parser.add_argument("--cases", default="result,scatter,transfer")
    parser.add_argument("--child")
    parser.add_argument("--transport", default="inproc")
    parser.add_argument("--nbytes", type=int)
    args = parser.parse_args()
    if args.child:
        args.case = args.child
        return child(args)

    nbytes = args.mib * 2**20
    base = spawn("baseline", "-", nbytes, args.repeat)
    memcpy = base["memcpy"]
    print(f"array of {args.mib} MiB; memcpy {memcpy:.3f} s ({nbytes / memcpy / 1e9:.1f} GB/s)")
    print(f"  {'case':<28}{'time s':>9}{'x memcpy':>10}{'peak RSS / size':>17}")
    print(f"  {'pickle5 out-of-band':<28}{base['pickle5_oob']:9.3f}{base['pickle5_oob'] / memcpy:10.2f}")
    print(f"  {'pickle in-band':<28}{base['pickle_inband']:9.3f}{base['pickle_inband'] / memcpy:10.2f}")
    hop = base["tcp_hop"]
    print(f"  {'one loopback TCP hop':<28}{hop:9.3f}{hop / memcpy:10.2f}{'':17}  ({nbytes / hop / 1e9:.2f} GB/s)")
    print(f"  {'baselines process':<28}{'':9}{'':10}{base['peak'] / nbytes:17.2f}")
    for transport in args.transports.split(","):
        for case in args.cases.split(","):
            r = spawn(case, transport, nbytes, args.repeat)
            for name, t in r.items():
                if name == "peak":
                    continue
                hops = f"  {t / hop:.2f}x one TCP hop" if transport == "tcp" else ""
                print(f"  {transport + ' ' + name:<28}{t:9.3f}{t / memcpy:10.2f}{r['peak'] / nbytes:17.2f}{hops}")


if __name__ == "__main__":
    main()
