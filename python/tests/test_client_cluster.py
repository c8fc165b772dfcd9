"""The Client against real clusters in this process (validation on, see conftest.py)."""

import gc
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import molvex
from waiting import run_in_thread, until

# Tasks run on worker threads of this process, so a module-level event can hold one back.
GATE = threading.Event()


def inc(x):
    return x + 1


def gated(x):
    if not GATE.wait(60):
        raise RuntimeError("gate never opened")
    return x


class Cluster:
    def __init__(self, address=None):
        self.scheduler = molvex.Scheduler(address, dashboard=False) if address else molvex.Scheduler()
        self.worker = molvex.Worker(self.scheduler if address is None else self.scheduler.address, nthreads=2)
        self.scheduler.wait_for_workers(1, timeout=30)

    def close(self):
        GATE.set()
        self.worker.close()
        self.scheduler.close()
        self.worker.join()


@pytest.fixture
def cluster():
    GATE.clear()
    c = Cluster()
    yield c
    c.close()


@pytest.fixture
def tcp_cluster():
    GATE.clear()
    c = Cluster("127.0.0.1:0")
    yield c
    c.close()


def test_round_trip_dependencies_and_errors(cluster):
    with molvex.Client(cluster.scheduler) as c:
        assert c.scheduler_address == cluster.scheduler.address
        a = c.submit(inc, 1)
        b = c.submit(inc, a)
        assert b.result(timeout=30) == 3 and a.result(timeout=30) == 2
        assert c.gather(c.map(inc, range(20)), timeout=30) == list(range(1, 21))
        bad = c.submit(int, "x")
        with pytest.raises(ValueError, match="invalid literal"):
            bad.result(timeout=30)


def echo(*args):
    return args


# Arguments a submit writes as pickle bytes itself, and some beside them that take pickle.
PLAIN_ARGUMENTS = [
    (None, True, False),
    (0, 255, 256, 65535, 65536, -1, 2**31, -(2**31) - 1, 2**63 - 1, -(2**63)),
    (2**63, -(2**100)),  # past 64 bits
    (0.0, -0.0, 1.5, float("inf"), 5e-324),
    ("", "text", "ünïcode \U0001f600", "x" * 300),
    ("lone \ud800",),  # not UTF-8
    ([1, (2, [3.5, "a"])], ()),
    ({"dict": 1}, {2, 3}, b"bytes", 3j),
]


def test_plain_arguments_arrive_as_they_were_passed(cluster):
    with molvex.Client(cluster.scheduler) as c:
        got = c.gather([c.submit(echo, *args) for args in PLAIN_ARGUMENTS], timeout=30)
        mapped = c.gather(c.map(echo, PLAIN_ARGUMENTS[0], PLAIN_ARGUMENTS[1]), timeout=30)
    assert [repr(g) for g in got] == [repr(a) for a in PLAIN_ARGUMENTS]
    assert mapped == list(zip(PLAIN_ARGUMENTS[0], PLAIN_ARGUMENTS[1]))


def test_order_of_time_out_cancellation_and_disconnect(cluster):
    c = molvex.Client(cluster.scheduler)
    done = c.submit(inc, 1)
    assert done.result(timeout=30) == 2
    # a time-out of 0 is checked before the stored value
    with pytest.raises(TimeoutError, match=r"Future result not ready after 0s \(task: "):
        done.result(timeout=0)
    held = c.submit(gated, 5)
    with pytest.raises(TimeoutError):
        held.result(timeout=0.2)
    # a stored value still answers after the scheduler is gone; a pending key does not
    cluster.scheduler.close()
    with pytest.raises(ConnectionError, match=r"before %s was delivered" % re.escape(held.key)):
        held.result(timeout=30)
    assert done.result(timeout=30) == 2
    assert held.done
    c.close()


def test_close_wakes_a_blocked_result(cluster):
    c = molvex.Client(cluster.scheduler)
    f = c.submit(gated, 1)
    join = run_in_thread(f.result)
    assert until(lambda: cluster.scheduler.n_tasks >= 1)
    c.close()
    _, err = join(timeout=5)
    assert isinstance(err, ConnectionError)


def test_restart_cancels_futures_created_before_it(cluster):
    with molvex.Client(cluster.scheduler) as c:
        done = c.submit(inc, 1)
        assert done.result(timeout=30) == 2
        running = c.submit(gated, 7)
        waiter = run_in_thread(lambda: running.result(timeout=60))
        GATE.set()  # the running task finishes on its own; its late result is dropped
        c.restart(timeout=60)
        for f in (done, running):
            with pytest.raises(molvex.CancelledError, match="was cancelled by client.restart()"):
                f.result(timeout=30)
        _, err = waiter(timeout=30)
        assert err is None or isinstance(err, molvex.CancelledError)
        # the scheduler's answer for a key the restart forgot does not replace the cancellation
        with pytest.raises(molvex.CancelledError):
            c.gather([done, running], timeout=30)
        assert c.submit(inc, 10).result(timeout=30) == 11


def test_queries_answer_and_end_on_disconnect(cluster):
    c = molvex.Client(cluster.scheduler)
    f = c.submit(inc, 1, key="q")
    assert f.result(timeout=30) == 2
    assert isinstance(c.dump_state(), str)
    state = c.get_scheduler_state(keys=["q"], workers=True)
    assert [t["key"] for t in state["tasks"]] == ["q"] and state["tasks"][0]["state"] == "Memory"
    assert [w["address"] for w in state["workers"]] == [cluster.worker.address]
    cluster.scheduler.close()
    for query in (c.dump_state, c.get_scheduler_state):
        _, err = run_in_thread(query)(timeout=10)
        assert isinstance(err, RuntimeError)
        assert str(err) in ("Query failed", "Failed to send: channel closed")
    c.close()


def test_shared_keys_are_released_only_with_their_last_future(cluster):
    with molvex.Client(cluster.scheduler) as c:
        a = c.submit(inc, 1, key="shared")
        b = c.submit(inc, 1, key="shared")
        assert a.result(timeout=30) == 2

        def known():
            return [t["key"] for t in c.get_scheduler_state(keys=["shared"])["tasks"]]

        del a
        gc.collect()
        assert b.result(timeout=30) == 2
        assert known() == ["shared"]
        del b
        gc.collect()
        assert until(lambda: known() == [])


def test_client_ids_and_keys_are_unique_across_processes(tcp_cluster):
    script = textwrap.dedent(
        """
        import sys, molvex
        with molvex.Client(sys.argv[1]) as c:
            f = c.submit(len, "ab")
            assert f.result(timeout=60) == 2
            print(c.id, f.key)
        """
    )
    seen = set()
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", script, tcp_cluster.scheduler.address], capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 0, out.stderr[-2000:]
        cid, key = out.stdout.split()
        assert re.fullmatch(r"client-0-[0-9a-f]{8}", cid)
        seen.update((cid, key))
    assert len(seen) == 4, seen


@pytest.mark.parametrize("call", ["gather", "wait"])
def test_a_list_cleared_by_another_thread_during_gather_or_wait(cluster, call):
    import molvex.molvex as native

    with molvex.Client(cluster.scheduler) as c:
        futures = [c.submit(gated, i) for i in range(20)]
        before = native._gather_futures_scanned()
        if call == "gather":
            join = run_in_thread(lambda: c.gather(futures, timeout=60))
            assert until(lambda: native._gather_futures_scanned() > before)
        else:
            join = run_in_thread(lambda: molvex.wait(futures, timeout=60))
            time.sleep(0.2)  # no count to watch: a pause that lets wait() begin waiting
        # The call holds the only references left once the list is emptied.
        futures.clear()
        gc.collect()
        junk = [threading.Event() for _ in range(2000)]  # takes over freed memory, if any
        GATE.set()
        value, error = join(60)
        assert error is None, repr(error)
        assert value == (list(range(20)) if call == "gather" else None)
        del junk
