"""The Client and Future against a scripted scheduler stand-in on a loopback port."""

import gc
import os
import pickle
import re
import subprocess
import sys
import textwrap

import pytest

import molvex
from molvex import molvex as native
from fake_scheduler import FakeScheduler
from waiting import run_in_thread


def inc(x):
    return x + 1


def boom(x):
    raise ValueError("bad input %d" % x)


@pytest.fixture
def fake():
    f = FakeScheduler()
    yield f
    f.stop()


@pytest.fixture
def silent():
    f = FakeScheduler(execute=False, answer_queries=False, answer_restarts=False)
    yield f
    f.stop()


def test_submit_round_trip_and_default_keys(fake):
    with molvex.Client(fake.address) as c:
        a = c.submit(inc, 1)
        b = c.submit(inc, a)
        assert b.result(timeout=10) == 3
        assert a.result() == 2 and a.result() == 2  # converted afresh each time
        number = c.id[len("client-"):]
        assert a.key == "inc-%s-1" % number and b.key == "inc-%s-2" % number
        # b's argument travelled as a placeholder and was declared a dependency
        graph = fake.messages("UpdateGraph")
        assert graph[1][1][0][2] == [a.key]
        assert a.done and repr(a) == '<molvex.Future: status=finished, key="%s">' % a.key


def test_task_error_reraises_the_original_exception(fake):
    with molvex.Client(fake.address) as c:
        f = c.submit(boom, 7)
        with pytest.raises(ValueError, match="bad input 7"):
            f.result(timeout=10)


def test_client_ids_and_keys_are_unique_across_processes(fake):
    script = textwrap.dedent(
        """
        import sys, molvex
        c = molvex.Client(sys.argv[1])
        f = c.submit(len, "ab")
        print(c.id, f.key)
        c.close()
        """
    )
    seen = set()
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", script, fake.address], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        cid, key = out.stdout.split()
        assert re.fullmatch(r"client-0-[0-9a-f]{8}", cid)
        seen.add(cid)
        seen.add(key)
    assert len(seen) == 4, seen


@pytest.mark.parametrize(
    "case, want",
    [
        # checks run in this order: time-out, then cancellation, then outcome, then disconnect
        ("timeout 0 beats a stored value", TimeoutError),
        ("restart beats a stored value", molvex.CancelledError),
        ("stored value beats a disconnect", None),
        ("disconnect without a value", ConnectionError),
    ],
)
def test_order_of_wait_outcomes(silent, case, want):
    with molvex.Client(silent.address) as c:
        f = c.submit(inc, 1, key="k")
        assert silent.wait_for(lambda m: m[0] == "UpdateGraph")
        if case != "disconnect without a value":
            silent.send(("result", "k", pickle.dumps(2)))
            f.wait_for_result(timeout=10)
        if case == "timeout 0 beats a stored value":
            with pytest.raises(TimeoutError, match=r"Future result not ready after 0s \(task: k\)"):
                f.result(timeout=0)
            return
        if case == "restart beats a stored value":
            probe = c.submit(inc, 0, key="probe")
            silent.send(("restarted",), ("result", "k", pickle.dumps(3)))
            # once the probe is cancelled, the restart has been applied
            with pytest.raises(molvex.CancelledError):
                probe.wait_for_result(timeout=10)
            with pytest.raises(molvex.CancelledError, match="Future k was cancelled by client.restart()"):
                f.wait_for_result(timeout=10)
            return
        silent.drop()
        if want is None:
            # the connection end is noticed, and the stored value still answers
            molvex.wait([f], timeout=10)
            assert f.result(timeout=10) == 2
        else:
            with pytest.raises(ConnectionError, match=r"before k was delivered \(scheduler (recv ended|send failed): "):
                f.result(timeout=10)


def test_a_value_before_a_restart_in_one_batch_never_answers_a_later_future(silent):
    with molvex.Client(silent.address) as c:
        probe = c.submit(inc, 0, key="probe")
        assert silent.wait_for(lambda m: m[0] == "UpdateGraph")
        silent.send(("result", "k", pickle.dumps("old")), ("restarted",))
        # once the probe is cancelled, the whole batch has been applied
        with pytest.raises(molvex.CancelledError):
            probe.wait_for_result(timeout=10)
        f = c.submit(inc, 1, key="k")
        with pytest.raises(TimeoutError):
            f.result(timeout=0.3)
        silent.send(("result", "k", pickle.dumps("new")))
        assert f.result(timeout=10) == "new"


def test_close_wakes_a_blocked_result(silent):
    c = molvex.Client(silent.address)
    f = c.submit(inc, 1, key="never")
    join = run_in_thread(lambda: f.result())
    assert silent.wait_for(lambda m: m[0] == "ClientDesires")
    c.close()
    _, err = join(timeout=5)
    assert isinstance(err, ConnectionError)
    assert f.done
    c.close()  # idempotent
    with pytest.raises(RuntimeError, match="Failed to send: channel closed"):
        c.submit(inc, 1)


def test_dropping_a_client_without_close_cuts_its_futures_off(silent):
    c = molvex.Client(silent.address)
    f = c.submit(inc, 1, key="k")
    del c
    gc.collect()
    assert f.done
    with pytest.raises(ConnectionError):
        f.result(timeout=10)


def test_shared_keys_are_released_only_with_their_last_future(fake):
    with molvex.Client(fake.address) as c:
        a = c.submit(inc, 1, key="shared")
        b = c.submit(inc, 1, key="shared")
        assert a.result(timeout=10) == 2
        del a
        gc.collect()
        assert b.result(timeout=10) == 2  # its value was not dropped with a
        a2 = c.submit(inc, 5, key="other")
        a2.release()
        a2.release()  # a second release of the same future changes nothing
        assert fake.wait_for(lambda m: m[0] == "ClientReleasesKeys" and m[1] == ["other"])
        assert all("shared" not in m[1] for m in fake.messages("ClientReleasesKeys"))
        del b
        gc.collect()
        assert fake.wait_for(lambda m: m[0] == "ClientReleasesKeys" and m[1] == ["shared"])
        released = [k for m in fake.messages("ClientReleasesKeys") for k in m[1]]
        assert released.count("shared") == 1 and released.count("other") == 1


def test_restart_cancels_older_futures(fake):
    with molvex.Client(fake.address) as c:
        f = c.submit(inc, 1)
        assert f.result(timeout=10) == 2
        c.restart(timeout=10)
        with pytest.raises(molvex.CancelledError):
            f.result(timeout=10)
        with pytest.raises(molvex.CancelledError):
            molvex.wait([f], timeout=10)
        with pytest.raises(molvex.CancelledError):
            c.gather([f], timeout=10)
        assert c.submit(inc, 2).result(timeout=10) == 3


def test_a_timed_out_restart_that_completes_later_still_cancels(silent):
    with molvex.Client(silent.address) as c:
        f = c.submit(inc, 1, key="k")
        with pytest.raises(TimeoutError, match=r"client.restart\(\) did not complete within 0s"):
            c.restart(timeout=0)
        (_, _, request_id) = silent.wait_for(lambda m: m[0] == "Restart")
        silent.send(("restart_complete", request_id))
        with pytest.raises(molvex.CancelledError):
            f.result(timeout=10)


def test_restart_after_disconnect_raises_connection_error(silent):
    with molvex.Client(silent.address) as c:
        assert silent.wait_for(lambda m: m[0] == "RegisterClient")
        silent.drop()
        # whether the IO thread has already gone (send error) or not (lost connection)
        join = run_in_thread(lambda: c.restart(timeout=30))
        _, err = join()
        assert isinstance(err, (ConnectionError, RuntimeError))


@pytest.mark.parametrize("query", ["dump_state", "get_scheduler_state"])
def test_queries_end_on_disconnect(silent, query):
    with molvex.Client(silent.address) as c:
        join = run_in_thread(getattr(c, query))
        assert silent.wait_for(lambda m: m[0].startswith("Query"))
        silent.drop()
        _, err = join()
        assert isinstance(err, RuntimeError) and str(err) == "Query failed"


def test_queries_answer(fake):
    with molvex.Client(fake.address) as c:
        f = c.submit(inc, 1, key="a")
        f.result(timeout=10)
        assert c.dump_state() == "fake scheduler: 1 keys"
        state = c.get_scheduler_state()
        assert list(state) == ["tasks", "workers"]
        assert [t["key"] for t in state["tasks"]] == ["a"]
        assert state["tasks"][0]["processing_on"] is None
        with pytest.raises(TypeError):
            c.get_scheduler_state(keys="a")
        c.close_worker("tcp://nowhere:1", "test")
        assert fake.wait_for(lambda m: m == ("CloseWorker", "tcp://nowhere:1", "test"))


def test_gather_order_repeats_and_fail_fast(fake):
    with molvex.Client(fake.address) as c:
        a, b = c.submit(inc, 1), c.submit(inc, 10)
        assert c.gather([b, a, b], timeout=10) == [11, 2, 11]
        bad = c.submit(boom, 3)
        with pytest.raises(ValueError, match="bad input 3"):
            c.gather([a, bad, b], timeout=10)
        with pytest.raises(TypeError):
            c.gather("ab")
        assert c.gather([]) == []
        before = native._gather_futures_scanned()
        many = c.map(inc, range(50))
        assert c.gather(many, timeout=10) == list(range(1, 51))
        assert native._gather_futures_scanned() - before < 50 * 3


def test_map_keys_and_batches():
    # The batch size is read once per process: a child with its own setting.
    code = textwrap.dedent("""
        import os, sys
        sys.path.insert(0, os.environ["TESTS_DIR"])
        import pytest, molvex
        from fake_scheduler import FakeScheduler
        molvex.enable_validation(True)
        def inc(x):
            return x + 1
        fake = FakeScheduler()
        try:
            with molvex.Client(fake.address) as c:
                futs = c.map(inc, [1, 2, 3, 4, 5], key="sq")
                assert c.gather(futs, timeout=10) == [2, 3, 4, 5, 6]
                assert [f.key for f in futs] == ["sq-1", "sq-2", "sq-3", "sq-4", "sq-5"]
                assert [len(m[1]) for m in fake.messages("UpdateGraph")] == [2, 2, 1]
                assert c.map(inc, []) == []
                with pytest.raises(TypeError, match="map\\(\\) requires at least one iterable"):
                    c.map(inc)
        finally:
            fake.stop()
        print("ok", flush=True)
    """)
    env = dict(os.environ, MOLVEX_MAP_BATCH_SIZE="2", TESTS_DIR=os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0 and out.stdout.split() == ["ok"], out.stdout[-2000:] + out.stderr[-4000:]


@pytest.mark.parametrize(
    "memory, text",
    [(0, "0 B"), (1023, "1023 B"), (1024, "1.0 KiB"), (1280, "1.2 KiB"), (1048576, "1.0 MiB"),
     (1073741824, "1.00 GiB"), (1099511627776, "1.00 TiB")],
)
def test_repr_html_figures(fake, memory, text):
    fake.memory = memory
    with molvex.Client(fake.address, dashboard_address="http://h:1/?a=<b>&c='d'") as c:
        html = c._repr_html_()
        assert ">%s</span><span" % text in html
        assert 'href="http://h:1/?a=&lt;b&gt;&amp;c=&#39;d&#39;"' in html
        assert html.count("molvex-client-stats") == 1


def test_repr_html_is_bounded_against_a_silent_scheduler(silent):
    with molvex.Client(silent.address) as c:
        html = c._repr_html_()
        assert "molvex-client-stats" not in html
        assert "molvex-client-dashboard-button" not in html
        assert html.endswith("</code></div></div>")
    # and with the IO thread gone it returns at once
    assert "molvex-client-stats" not in c._repr_html_()


def test_construction_errors_and_accessors(fake):
    with pytest.raises(TypeError, match="scheduler must be a Scheduler object or a string address"):
        molvex.Client(42)
    with pytest.raises(ValueError):
        molvex.Client(fake.address, connect_timeout=-1)
    with pytest.raises(ConnectionError, match=r"^connect to 127\.0\.0\.1:1: io error: "):
        molvex.Client("127.0.0.1:1")
    with molvex.Client(fake.address) as c:
        assert c.asynchronous is False
        assert c.scheduler_address == fake.address
        assert c.dashboard_address is None
        assert repr(c) == '<molvex.Client: scheduler="%s" id="%s">' % (fake.address, c.id)
        assert molvex.Future.__dask_future__ is True
        f = c.submit(inc, 1, key='a"b')
        g = c.submit(inc, 1, key='a"b')
        assert f.__dask_tokenize__() == g.__dask_tokenize__() == ("Future", 'a"b')
        assert 'key="a\\"b"' in repr(f)
        assert f._repr_html_().endswith("key=</span>a&quot;b</div>")
    with pytest.raises(ValueError):
        with molvex.Client(fake.address):
            raise ValueError("propagates after close")


def test_funcname():
    import functools

    class Callable:
        def __call__(self):
            pass

        def __str__(self):
            return "callme"

    assert molvex.funcname(inc) == "inc"
    assert molvex.funcname(lambda: 0) == "lambda"
    assert molvex.funcname(functools.partial(inc, 1)) == "inc"
    assert molvex.funcname(Callable()) == "callme"

    class Faulty:
        """Attributes that fail to read: the name falls back to the next source."""

        @property
        def func(self):
            raise RuntimeError("no func here")

        def __call__(self):
            pass

        def __str__(self):
            return "faulty"

    assert molvex.funcname(Faulty()) == "faulty"
