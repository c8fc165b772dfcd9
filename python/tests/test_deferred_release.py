"""References dropped by native threads that do not hold the interpreter lock
are queued, never block, and are released later by a thread that holds it."""

import subprocess
import sys
import threading
import time
import weakref

import molvex.molvex as native


class Payload:
    pass


def settle():
    native._drain_deferred_releases()


def test_queued_release_waits_for_a_lock_holder():
    settle()
    obj = Payload()
    before = sys.getrefcount(obj)
    queued = native._release_without_lock(obj, False)
    assert queued == 1
    # The native thread dropped its reference, but without the lock it could
    # only queue the release: the count is still raised by one.
    assert sys.getrefcount(obj) == before + 1
    assert native._drain_deferred_releases() == 1
    assert sys.getrefcount(obj) == before


def test_queued_release_frees_the_object_once_drained():
    settle()
    obj = Payload()
    ref = weakref.ref(obj)
    native._release_without_lock(obj, False)
    del obj
    assert ref() is not None, "the queued reference keeps the object alive"
    native._drain_deferred_releases()
    assert ref() is None


def test_main_thread_drains_on_its_own():
    settle()
    obj = Payload()
    ref = weakref.ref(obj)
    assert native._release_without_lock(obj) >= 1
    del obj
    # No explicit drain: the interpreter runs the requested drain on the main
    # thread at its next check for pending work.
    deadline = time.monotonic() + 10
    while ref() is not None and time.monotonic() < deadline:
        time.sleep(0.001)
    assert ref() is None


def test_release_from_python_threads_is_not_lost():
    settle()
    objs = [Payload() for _ in range(50)]
    refs = [weakref.ref(o) for o in objs]

    def drop(chunk):
        for o in chunk:
            native._release_without_lock(o)

    threads = [threading.Thread(target=drop, args=(objs[i::5],)) for i in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    del objs, t, threads
    deadline = time.monotonic() + 10
    while any(r() is not None for r in refs) and time.monotonic() < deadline:
        time.sleep(0.001)
    assert all(r() is None for r in refs)



WORKER = """
import sys, molvex
w = molvex.Worker(sys.argv[1])
print("ready", flush=True)
w.join()
"""


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def until(pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred() and time.monotonic() < deadline:
        time.sleep(0.02)
    return pred()


def test_a_worker_whose_main_thread_waits_in_join_frees_a_released_value():
    # The worker's main thread never runs Python code again after join() begins, so the
    # interpreter's pending calls never run there: the worker's own threads must free what
    # its runtime released without the lock.
    import molvex

    with molvex.Scheduler("127.0.0.1:0", dashboard=False) as s:
        p = subprocess.Popen([sys.executable, "-c", WORKER, s.address], stdout=subprocess.PIPE, text=True)
        try:
            assert p.stdout.readline().strip() == "ready"
            with molvex.Client(s) as c:
                # A local function: pickled by value, as the worker cannot import this module.
                f = c.submit(lambda: b"x" * (1 << 30))
                molvex.wait([f])
                assert f.done
                assert until(lambda: resident_bytes(p.pid) > (900 << 20), 60)
                del f
                assert until(lambda: resident_bytes(p.pid) < (512 << 20), 60), resident_bytes(p.pid)
        finally:
            p.kill()
            p.wait(timeout=60)
