"""The span functions over the process-wide collector."""

import os
import subprocess
import sys
import textwrap

import pytest

import molvex
import molvex.molvex as native


@pytest.fixture
def tracing():
    """Recording on with the given capacity and an empty collector; off after."""

    def start(capacity):
        molvex.disable_tracing()
        molvex.enable_tracing(capacity)

    yield start
    molvex.disable_tracing()
    molvex.get_spans()


def run_fresh(code):
    env = dict(os.environ)
    env.pop("MOLVEX_TRACING_CAPACITY", None)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_fresh_process():
    out = run_fresh("""
        import time, molvex
        print(molvex.get_spans())
        print(molvex.get_trace_report())
        before = time.time_ns()
        now = molvex.now_ns()
        print(before <= now <= time.time_ns())
        print(molvex.new_trace_id(), molvex.new_trace_id())
    """)
    assert out.splitlines() == [
        "[]", "No spans collected. Call enable_tracing() before running tasks.", "True", "1 2"]


def test_capacity_goes_to_the_configuration_not_the_environment():
    out = run_fresh("""
        import os, molvex, molvex.molvex as native
        molvex.enable_tracing()
        print(native._tracing_capacity())
        molvex.enable_tracing(500)
        print(native._tracing_capacity(), os.environ.get("MOLVEX_TRACING_CAPACITY"))
        # Recording was on already: the collector keeps its capacity.
        for i in range(600):
            molvex.record_span("client.x", i, i + 1)
        print(len(molvex.get_spans()))
    """)
    assert out.splitlines() == ["1000000", "500 None", "600"]


def test_ring_keeps_the_newest(tracing):
    tracing(2)
    for i in range(3):
        molvex.record_span("client.ring", 10 * i, 10 * i + 5)
    spans = molvex.get_spans()
    assert [s["start_ns"] for s in spans] == [10, 20]
    assert molvex.get_spans() == []


def test_span_dict_fields(tracing):
    tracing(10)
    trace = molvex.new_trace_id()
    parent = molvex.new_span_id()
    molvex.record_span("worker.exec.call", 10, 5, trace, parent, count=3, keys=["k1", "k2"])
    molvex.record_span(name="my.own.span", start_ns=1, end_ns=4, count=None)
    first, second = molvex.get_spans()
    assert list(first) == ["trace_id", "span_id", "parent_span_id", "name", "start_ns", "end_ns", "duration_ns",
                           "count", "keys", "metadata"]
    assert first["trace_id"] == trace and first["parent_span_id"] == parent
    assert first["span_id"] > parent and second["span_id"] > first["span_id"]
    assert (first["name"], first["duration_ns"], first["count"], first["keys"], first["metadata"]) == (
        "worker.exec.call", 0, 3, ["k1", "k2"], [])
    assert (second["name"], second["duration_ns"], second["count"], second["trace_id"]) == ("my.own.span", 3, None, 0)


def test_disable_keeps_collected_spans_and_still_takes_ids(tracing):
    tracing(10)
    molvex.record_span("client.a", 1, 2)
    molvex.disable_tracing()
    before = molvex.new_span_id()
    molvex.record_span("client.b", 1, 2)
    assert molvex.new_span_id() == before + 2
    assert [s["name"] for s in molvex.get_spans()] == ["client.a"]


@pytest.mark.parametrize("kwargs, text", [
    ({"trace_id": None}, "argument 'trace_id': "),
    ({"keys": "abc"}, "argument 'keys': Can't extract `str` to `Vec`"),
    ({"keys": [1]}, "argument 'keys': 'int' object cannot be converted to 'PyString'"),
    ({"start_ns": -1}, None),
], ids=["trace_id None", "keys a str", "key not a str", "negative time"])
def test_record_span_argument_errors(tracing, kwargs, text):
    tracing(10)
    args = {"name": "client.bad", "start_ns": 1, "end_ns": 2, **kwargs}
    with pytest.raises((TypeError, OverflowError)) as info:
        molvex.record_span(**args)
    if text:
        assert info.type is TypeError and str(info.value).startswith(text)
    assert molvex.get_spans() == []
    with pytest.raises(TypeError, match="argument 'name'"):
        molvex.record_span(b"client.x", 1, 2)


def test_report(tracing):
    tracing(100)
    for d in (4000, 1000, 3000, 2000):
        molvex.record_span("client.b", 100, 100 + d)
    long_name = "client." + "n" * 30
    molvex.record_span(long_name, 0, 1500)
    molvex.record_span("client.a", 0, 0)
    report = molvex.get_trace_report()
    assert report == (
        "=== Trace Analysis (6 spans) ===\n\n"
        "Span Timings (\u03bcs):\n"
        + " " * 30 + "        avg        p50        p99        max\n"
        + "client.a" + " " * 22 + "        0.0        0.0        0.0        0.0\n"
        + "client.b" + " " * 22 + "        2.5        3.0        4.0        4.0\n"
        + long_name + "        1.5        1.5        1.5        1.5\n"
    )
    assert molvex.get_trace_report() == "No spans collected. Call enable_tracing() before running tasks."


def test_report_percentiles_over_a_hundred():
    out = run_fresh("""
        import molvex
        molvex.enable_tracing(1000)
        for d in range(1, 201):
            molvex.record_span("client.p", 0, d * 1000)
        print(molvex.get_trace_report().splitlines()[-1])
    """)
    # n = 200: p50 is d[100] = 101 us, p99 is d[198] = 199 us.
    assert out.split() == ["client.p", "100.5", "101.0", "199.0", "200.0"]


def test_extra_span_names_are_bounded():
    out = run_fresh("""
        import molvex, molvex.molvex as native
        molvex.enable_tracing(10)
        for i in range(5000):
            molvex.record_span(f"made.up.{i}", 0, 1)
        molvex.record_span("made.up.1", 0, 1)
        molvex.record_span("client.gather", 0, 1)
        print(native._extra_span_names())
        print([s["name"] for s in molvex.get_spans()][-4:])
    """)
    count, names = out.splitlines()
    assert int(count) == 4096
    assert names == "['python_unknown', 'python_unknown', 'made.up.1', 'client.gather']"


def test_docstrings_start_with_the_signature():
    assert molvex.record_span.__text_signature__ == (
        "(name, start_ns, end_ns, trace_id=0, parent_span_id=0, count=None, keys=None)")
    assert molvex.enable_tracing.__doc__ == "Enable span collection with given capacity"
    names = [n for n in vars(native) if not n.startswith("_")]
    i = names.index("enable_tracing")
    assert names[i:i + 9] == ["enable_tracing", "disable_tracing", "get_spans", "get_trace_report", "record_span",
                              "now_ns", "new_trace_id", "new_span_id", "record_event"]
