"""scatter, submit_graph, submit_tasks and submit_expression against a scripted scheduler."""

import pickle
import struct
import threading

import cloudpickle
import pytest

import molvex
from fake_scheduler import FakeScheduler


def inc(x):
    return x + 1


def add(a, b):
    return a + b


@pytest.fixture
def fake():
    f = FakeScheduler()
    yield f
    f.stop()


@pytest.fixture
def silent():
    f = FakeScheduler(execute=False)
    yield f
    f.stop()


def run_spec(func, *args):
    f = cloudpickle.dumps(func)
    return struct.pack("<I", len(f)) + f + pickle.dumps(args)


def number_of(client):
    return client.id[len("client-"):]


# ---------------------------------------------------------------- submit and map


def collect(*args):
    return args


def test_plain_arguments_a_submit_writes_itself_load_with_pickle(fake):
    # The scripted scheduler runs each task with plain pickle.loads.
    plain = [(None, True, 7, -(2**63), 2.5, "t\u00e9xt", [1, ("a", [])]), (), (2**64, "lone \ud800")]
    with molvex.Client(fake.address) as c:
        assert [repr(r) for r in c.gather([c.submit(collect, *a) for a in plain], timeout=10)] == [
            repr(a) for a in plain
        ]


def test_keys_priorities_and_dependencies_of_submit_and_map(fake):
    with molvex.Client(fake.address) as c:
        n = number_of(c)
        a = c.submit(inc, 1, priority=5)
        b = c.submit(inc, 2)
        d = c.submit(collect, [a], {"k": b}, a)
        pairs = c.map(add, [1, 2, 3], [10, 20], key="sq", priority=-3)
        assert d.result(timeout=10) == ([2], {"k": 3}, 2)
        assert c.gather(pairs, timeout=10) == [11, 22]
        sent = [(t[0], t[3], t[2]) for m in fake.messages("UpdateGraph") for t in m[1]]
        assert sent == [
            ("inc-%s-1" % n, (-5, 1), []),
            ("inc-%s-2" % n, (0, 2), []),
            ("collect-%s-3" % n, (0, 3), [a.key, b.key, a.key]),
            ("sq-4", (3, 4), []),
            ("sq-5", (3, 5), []),
        ]
        lock = threading.Lock()
        assert c.map(inc, []) == []
        with pytest.raises(TypeError):
            c.map(lambda x: lock, [])  # the function is pickled even for no tasks
        assert c.submit(inc, 0).key == "inc-%s-6" % n


# ---------------------------------------------------------------- scatter


def test_scatter_list_dict_and_single_values(fake):
    with molvex.Client(fake.address) as c:
        n = number_of(c)
        first = c.submit(inc, 1)
        pair = c.scatter([10, 20])
        single = c.scatter((1, 2))  # a tuple is one value
        named = c.scatter({"x": 5, 7: "seven"})
        assert [f.key for f in pair] == ["scatter-%s-2" % n, "scatter-%s-3" % n]
        assert single.key == "scatter-%s-4" % n
        assert {k: f.key for k, f in named.items()} == {"x": "x", 7: "7"}
        assert c.gather(pair + [single, named["x"], named[7]], timeout=10) == [10, 20, (1, 2), 5, "seven"]
        assert c.submit(add, pair[0], named["x"]).result(timeout=10) == 15
        assert first.key == "inc-%s-1" % n
        # one message per call, the size estimate riding along
        sent = fake.messages("ScatterData")
        assert [len(m[1]) for m in sent] == [2, 1, 2]
        assert all(m[1][0][2] > 0 for m in sent)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"broadcast": True, "timeout": 1}, NotImplementedError, "Client.scatter does not support broadcast, timeout yet"),
        ({"direct": False, "asynchronous": True}, NotImplementedError, "does not support direct, asynchronous yet"),
        ({"foo": 1}, TypeError, "scatter\\(\\) got an unexpected keyword argument 'foo'"),
        ({"hash": 1}, TypeError, "hash"),
        ({"broadcast": None}, TypeError, "broadcast"),
        ({"workers": "w1"}, TypeError, "workers"),
    ],
)
def test_scatter_refuses_options_before_sending(fake, kwargs, error, text):
    with molvex.Client(fake.address) as c:
        with pytest.raises(error, match=text):
            c.scatter([1], **kwargs)
        assert c.scatter(1, hash=False).key == "scatter-%s-1" % number_of(c)
        fake.wait_for(lambda m: m[0] == "ScatterData")
        assert len(fake.messages("ScatterData")) == 1


def test_scatter_dict_key_conflicts(fake):
    with molvex.Client(fake.address) as c:
        with pytest.raises(RuntimeError, match=r'^Cannot scatter duplicate keys: \["1"\]$'):
            c.scatter({1: "a", "1": "b", 2: "c"})
        c.scatter({"k": 1})["k"].result(timeout=10)
        with pytest.raises(RuntimeError, match=r'^Cannot scatter to existing keys: \["k"\]$'):
            c.scatter({"k": 2, "other": 3})
        assert len(fake.messages("ScatterData")) == 1


def test_unpicklable_scatter_raises_before_anything_is_numbered_or_sent(fake):
    with molvex.Client(fake.address) as c:
        with pytest.raises(TypeError, match="lock"):
            c.scatter([1, threading.Lock()])
        with pytest.raises(TypeError):
            c.scatter({"fine": 1, "bad": threading.Lock()})
        f = c.scatter(3)
        assert f.key == "scatter-%s-1" % number_of(c)  # the failed calls took no number
        assert f.result(timeout=10) == 3
        assert [[v[0] for v in m[1]] for m in fake.messages("ScatterData")] == [[f.key]]


# ---------------------------------------------------------------- submit_graph / submit_tasks


def test_submit_graph_runs_records_with_their_priorities_and_trace(fake):
    with molvex.Client(fake.address) as c:
        tasks = [("a", run_spec(inc, 1), [], 5), ("b", bytearray(run_spec(inc, 10)), [], -2147483648)]
        fa, fb = c.submit_graph(tasks, ["a", "b"], trace_id=7)
        assert (fa.result(timeout=10), fb.result(timeout=10)) == (2, 11)
        (msg,) = fake.messages("UpdateGraph")
        assert [(t[0], t[3], t[4]) for t in msg[1]] == [("a", (0, 5), 7), ("b", (0, -2147483648), 7)]
        assert msg[2] == ["a", "b"]
        # without a trace id every task has its own
        c.submit_graph([("c", run_spec(inc, 2), [], 0), ("d", run_spec(inc, 3), [], 0)], [])
        traces = [t[4] for t in fake.wait_for(lambda m: m[0] == "UpdateGraph" and m[1] and m[1][0][0] == "c")[1]]
        assert len(set(traces)) == 2 and 0 not in traces
        # no tasks: the output keys of earlier work still get futures
        (again,) = c.submit_graph([], ["a"])
        assert again.result(timeout=10) == 2
        assert c.submit_graph([], []) == []


@pytest.mark.parametrize(
    "record, error, text",
    [
        (("k", b"", []), TypeError, "tasks"),
        (["k", b"", [], 0], TypeError, "tasks"),
        ((1, b"", [], 0), TypeError, "tasks"),
        (("k", "text", [], 0), TypeError, "tasks"),
        (("k", [1, 256], [], 0), TypeError, "tasks"),
        (("k", b"", "dep", 0), TypeError, "tasks"),
        (("k", b"", [], 2147483648), OverflowError, "task priority 2147483648 is outside the supported i32 range"),
    ],
)
def test_submit_graph_refuses_bad_records_before_sending(fake, record, error, text):
    with molvex.Client(fake.address) as c:
        with pytest.raises(error, match=text):
            c.submit_graph([record], ["k"])
        with pytest.raises(TypeError):
            c.submit_graph("tasks", [])
        c.submit(inc, 1).result(timeout=10)
        assert len(fake.messages("UpdateGraph")) == 1


def test_submit_tasks_lowers_records_with_dependencies(fake):
    with molvex.Client(fake.address) as c:
        base = c.submit(inc, 0)
        records = [
            ("x", inc, (base,), None, [base.key]),
            ("y", add, (1,), {"b": 100}, []),
        ]
        fx, fy = c.submit_tasks(records, ["x", "y"])
        assert c.gather([fx, fy], timeout=10) == [2, 101]
        with pytest.raises(ValueError, match="length 5"):
            c.submit_tasks([("z", inc, (1,), None)], ["z"])


# ---------------------------------------------------------------- submit_expression


class Graph:
    """An expression whose graph is given as task records."""

    def __init__(self, records, keys):
        self.records, self.keys = records, keys

    def __molvex_graph__(self):
        return self.records

    def __molvex_output_keys__(self):
        return self.keys


class Broken(Graph):
    def __molvex_records_binary__(self):
        raise ValueError("cannot describe this graph")


def test_submit_expression_sends_the_fingerprint_and_returns_futures(fake):
    with molvex.Client(fake.address) as c:
        expr = cloudpickle.dumps(Graph([("abc", inc, (41,), None, [])], ["abc"]))
        (f,) = c.submit_expression(expr, ["abc"])
        assert f.result(timeout=10) == 42
        (msg,) = fake.messages("SubmitExpression")
        assert (msg[2], msg[3]) == (1, 0xC11AB6D2519BC2B2)


def test_submit_expression_fallback_and_failure_clean_up(fake):
    with molvex.Client(fake.address) as c:
        # the output key is produced by no task: recoverable, so NotImplementedError
        with pytest.raises(NotImplementedError, match='expression output key "nope" is not produced'):
            c.submit_expression(cloudpickle.dumps(Graph([("k", inc, (1,), None, [])], ["nope"])), ["nope"])
        # the futures handed out for the failed call were given up again
        fake.wait_for(lambda m: m[0] == "ClientReleasesKeys" and "nope" in m[1])
        # a final failure is raised as the rebuilt error (its text, when it cannot be unpickled)
        with pytest.raises(RuntimeError, match="ValueError: cannot describe this graph"):
            c.submit_expression(cloudpickle.dumps(Broken([], ["k"])), ["k"])
        # the client is still usable, with the same keys
        (f,) = c.submit_tasks([("nope", inc, (2,), None, [])], ["nope"])
        assert f.result(timeout=10) == 3


class Huge:
    """A sequence longer than any graph the scheduler can order."""

    def __len__(self):
        return 2**31

    def __getitem__(self, i):
        raise AssertionError("the keys must not be read")


def test_submit_expression_refuses_a_key_count_past_i32_before_any_side_effect(fake):
    with molvex.Client(fake.address) as c:
        with pytest.raises(OverflowError, match="2147483648"):
            c.submit_expression(b"payload", Huge())
        c.submit(inc, 1).result(timeout=10)
        assert fake.messages("SubmitExpression") == []


def test_submit_expression_ends_on_disconnect(silent):
    with molvex.Client(silent.address) as c:
        out = {}

        def call():
            try:
                c.submit_expression(b"x", ["k"])
            except BaseException as e:  # noqa: BLE001 - handed to the test
                out["error"] = e

        t = threading.Thread(target=call, daemon=True)
        t.start()
        silent.wait_for(lambda m: m[0] == "SubmitExpression")
        silent.drop()
        t.join(10)
        assert not t.is_alive()
        assert isinstance(out["error"], ConnectionError)
        assert str(out["error"]).startswith("Connection to scheduler closed before the expression submission was acknowledged")
        assert str(out["error"]).endswith(".")


# ---------------------------------------------------------------- collection entry points


def test_entry_point_keyword_arguments(fake, monkeypatch):
    import molvex.dask as md

    client = molvex.Client(fake.address)

    calls = []
    monkeypatch.setattr(md, "get", lambda *a, **k: calls.append(("get", a[1:], k)) or "G")
    monkeypatch.setattr(md, "client_compute", lambda *a, **k: calls.append(("compute", a[1:], k)) or "C")
    monkeypatch.setattr(md, "persist", lambda *a, **k: calls.append(("persist", a[1:], k)) or "P")
    assert client.get({}, [], sync=False, extra=1) == "G"
    client.get({}, [], sync=0)
    assert client.compute("c") == "C"
    with pytest.raises(TypeError, match="sync"):
        client.compute("c", sync=1)
    assert client.persist("c", optimize_graph=False, more=2) == "P"
    assert calls == [
        ("get", ({}, []), {"sync": False}),
        ("get", ({}, []), {"sync": True}),
        ("compute", ("c",), {"sync": False, "optimize_graph": True}),
        ("persist", ("c",), {"optimize_graph": False, "more": 2}),
    ]
    assert list(calls[3][2]) == ["optimize_graph", "more"]
    client.close()
