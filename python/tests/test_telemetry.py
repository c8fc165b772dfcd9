"""The client telemetry queue and its flushes."""

import gc

import pytest

import molvex
import molvex.molvex as native


@pytest.fixture
def owned():
    """The queue empty, its cursor past every span held, and owned."""
    # A future of an earlier test of this process, kept alive by a reference cycle (a
    # traceback's frames), records its release when the collector frees it: freed now, not
    # in the middle of a test that counts the queue's events.
    gc.collect()
    native._telemetry_reset()
    molvex.disable_tracing()
    molvex.enable_tracing(10_000)
    molvex.get_spans()
    assert native._telemetry_take_owner()
    yield
    native._telemetry_reset()
    molvex.disable_tracing()
    molvex.get_spans()


def flush(samples=None, closed=False):
    return native._telemetry_flush("client-1", samples or [], closed)


def test_events_without_an_owner_are_dropped():
    # Spans and releases that earlier tests of this process recorded would be flushed too.
    gc.collect()
    native._telemetry_reset()
    molvex.disable_tracing()
    molvex.get_spans()
    assert molvex.record_event("lost") is None
    assert native._telemetry_take_owner()
    assert not native._telemetry_take_owner(), "one owner at a time"
    try:
        assert flush() is None
    finally:
        native._telemetry_reset()


def test_queue_bound_and_flush_batches(owned):
    for i in range(801):
        molvex.record_event("ev", str(i))
    shipped = []
    for _ in range(4):
        client, spans, events, samples = flush()
        assert client == "client-1" and spans == [] and samples == [] and len(events) == 200
        shipped += [e[1] for e in events]
    assert shipped == [str(i) for i in range(800)]
    assert flush() is None


def test_event_fields_and_argument_errors(owned):
    molvex.record_event("released", key="k", metadata=[("a", "b")])
    molvex.record_event(kind="plain")
    _, _, events, _ = flush()
    assert events == [("released", "k", [("a", "b")]), ("plain", None, [])]
    for bad, error, text in [
        ({"metadata": {"a": "b"}}, TypeError, "argument 'metadata': 'dict' object cannot be converted to 'Sequence'"),
        ({"metadata": "ab"}, TypeError, "argument 'metadata': Can't extract `str` to `Vec`"),
        ({"metadata": [["a", "b"]]}, TypeError, "argument 'metadata': 'list' object cannot be converted to 'PyTuple'"),
        ({"metadata": [("a", "b", "c")]}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ({"key": 5}, TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
    ]:
        with pytest.raises(error) as info:
            molvex.record_event("bad", **bad)
        assert str(info.value) == text
    assert flush() is None


def test_client_spans_shipped_once_in_bounded_batches(owned):
    for i in range(250):
        molvex.record_span("client.submit.send", i, i + 1)
    molvex.record_span("scheduler.transition", 0, 1)
    _, spans, _, _ = flush()
    assert [s[2] for s in spans] == list(range(200))
    _, spans, _, _ = flush()
    assert [s[2] for s in spans] == list(range(200, 250))
    assert flush() is None
    # The collector still holds every span for get_spans.
    assert len(molvex.get_spans()) == 251


def test_span_that_ends_after_a_flush_is_shipped_once(owned):
    early_id = molvex.new_span_id()  # a long span opened first...
    molvex.record_span("client.short", 5, 6)
    _, spans, _, _ = flush()
    assert [s[0] for s in spans] == ["client.short"]
    native._record_span_with_id("client.long", early_id, 1, 9)  # ...ends after the flush
    _, spans, _, _ = flush()
    assert [(s[0], s[1]) for s in spans] == [("client.long", early_id)]
    assert flush() is None


def test_samples_and_closed_channel(owned):
    assert flush([(5, 12.5, 1024)]) == ("client-1", [], [], [(5, 12.5, 1024)])
    molvex.record_event("gone")
    molvex.record_span("client.gone", 1, 2)
    assert flush(closed=True) is None
    # Queue and cursor advanced all the same.
    assert flush() is None
