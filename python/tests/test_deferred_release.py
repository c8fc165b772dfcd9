"""References dropped by native threads that do not hold the interpreter lock
are queued, never block, and are released later by a thread that holds it."""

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

