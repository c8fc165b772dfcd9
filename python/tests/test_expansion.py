"""Expansion of submitted collection expressions into task specs."""

import pickle

import cloudpickle
import pytest
from dask._task_spec import TaskRef

import molvex
import molvex.molvex as native
from records_blob import Dep, Int, blob, chunk, record

ALL_PHASES = ["unpickle", "build_graph", "dask_order", "build_task_specs", "output_keys"]
FUNC = pickle.dumps(abs)


def expand(expr):
    return native._expand_expression(cloudpickle.dumps(expr))


def split_run_spec(run_spec):
    n = int.from_bytes(run_spec[:4], "little")
    return pickle.loads(run_spec[4:4 + n]), pickle.loads(run_spec[4 + n:])


class Expr:
    """An expression whose three methods return what the test gives it."""

    def __init__(self, binary=None, graph=None, keys=(), binary_error=None, graph_error=None, keys_error=None):
        self.binary, self.graph, self.keys = binary, graph, list(keys)
        self.binary_error, self.graph_error, self.keys_error = binary_error, graph_error, keys_error

    def __molvex_records_binary__(self):
        if self.binary_error is not None:
            raise self.binary_error
        if self.binary is None:
            raise AttributeError("no records binary")
        return self.binary

    def __molvex_graph__(self):
        if self.graph_error is not None:
            raise self.graph_error
        return self.graph

    def __molvex_output_keys__(self):
        if self.keys_error is not None:
            raise self.keys_error
        return self.keys


class GraphOnly:
    def __molvex_graph__(self):
        return [("a", abs, (-1,), None, [])]

    def __molvex_output_keys__(self):
        return ["a"]


def test_graph_path_without_records_binary():
    out = expand(GraphOnly())
    assert out["phases"] == ALL_PHASES
    assert [s[0] for s in out["specs"]] == ["a"] and out["output_keys"] == ["a"]
    func, args = split_run_spec(out["specs"][0][1])
    assert func(*args) == 1


def test_not_implemented_binary_falls_back_to_graph():
    out = expand(Expr(binary_error=NotImplementedError("no"), graph=[("g", abs, (2,), None, [])], keys=["g"]))
    assert [s[0] for s in out["specs"]] == ["g"]


def test_other_binary_error_is_final_and_skips_graph():
    out = expand(Expr(binary_error=ValueError("bad blob"), graph_error=AssertionError("graph called"), keys=[]))
    assert out["recoverable"] is False
    assert out["message"].startswith("Traceback (most recent call last):")
    assert out["message"].endswith("ValueError: bad blob")
    assert out["phases"] == ["unpickle", "build_graph"]


def test_malformed_blob_is_recoverable():
    out = expand(Expr(binary=(b"\x02", []), keys=["x"]))
    assert out == {"phases": ["unpickle", "build_graph"], "recoverable": True,
                   "message": "NotImplementedError: records protocol version 2, expected 1"}


def test_blob_tasks_come_before_extra_records_and_identity_records_run():
    data = blob(chunk(["x"], [], [FUNC], [record(0, (0,), 0, Int(-4)), record(0, (1,), None, Int(9))]))
    extra = [("total", lambda a, b: a + b, (TaskRef("('x', 0)"), TaskRef("('x', 1)")), None, ["('x', 0)", "('x', 1)"])]
    out = expand(Expr(binary=(bytearray(data), extra), keys=["total"]))
    assert out["phases"] == ALL_PHASES
    assert [s[0] for s in out["specs"]] == ["('x', 0)", "('x', 1)", "total"]
    f0, a0 = split_run_spec(out["specs"][0][1])
    f1, a1 = split_run_spec(out["specs"][1][1])
    assert f0(*a0) == 4 and f1(*a1) == 9
    assert out["specs"][2][2] == ["('x', 0)", "('x', 1)"]
    # One new trace per task.
    assert len({s[4] for s in out["specs"]}) == 3


def test_output_key_check():
    # An empty list skips the check.
    assert expand(Expr(binary=(blob(), []), keys=[]))["specs"] == []
    out = expand(Expr(binary=(blob(), []), keys=["x"]))
    assert out["recoverable"] is True
    assert out["message"] == ('NotImplementedError: expression output key "x" is not produced by the expanded graph '
                              "(0 tasks) \u2014 output-key/records lowering mismatch; falling back")
    assert out["phases"] == ALL_PHASES
    quoted = expand(Expr(graph=[("a", abs, (1,), None, [])], keys=["a", 'q"\t\\']))["message"]
    assert 'output key "q\\"\\t\\\\" is not produced by the expanded graph (1 tasks)' in quoted


def test_output_keys_error_carries_its_traceback():
    out = expand(Expr(graph=[], keys_error=KeyError("k")))
    assert out["recoverable"] is False
    assert out["message"].startswith("Traceback (most recent call last):")
    assert "__molvex_output_keys__" in out["message"]
    assert out["message"].endswith("KeyError: 'k'")


@pytest.mark.parametrize("binary, error", [
    ([b"", []], "TypeError: 'list' object cannot be converted to 'PyTuple'"),
    ((b"", [], 1), "ValueError: expected tuple of length 2, but got tuple of length 3"),
    (("blob", []), "TypeError: 'str' object cannot be converted to 'PyBytes'"),
    ((b"", "records"), "TypeError: Can't extract `str` to `Vec`"),
    ((b"", [("a", abs)]), "ValueError: expected tuple of length 5, but got tuple of length 2"),
], ids=["not a tuple", "three items", "blob a str", "records a str", "short record"])
def test_wrong_shapes_are_final(binary, error):
    out = expand(Expr(binary=binary))
    assert out["recoverable"] is False and out["message"] == error


def test_graph_errors():
    out = expand(Expr(graph=[("a", abs, (), None, ["a"])], keys=["a"]))
    assert out["recoverable"] is False
    assert out["message"] == "RuntimeError: Cycle detected between the following keys:\n  -> a\n  -> a"
    out = expand(Expr(graph_error=NotImplementedError("later")))
    assert out["recoverable"] is True and out["message"].endswith("NotImplementedError: later")


def test_unloadable_payload():
    out = native._expand_expression(b"not a pickle")
    assert out["recoverable"] is False and out["phases"] == ["unpickle"]
    assert "UnpicklingError" in out["message"]


def test_spans_of_a_successful_expansion():
    molvex.disable_tracing()
    molvex.enable_tracing(1000)
    try:
        molvex.get_spans()
        expand(GraphOnly())
        names = [s["name"] for s in molvex.get_spans()]
    finally:
        molvex.disable_tracing()
    assert names == ["scheduler.expand.unpickle", "scheduler.expand.build_graph", "scheduler.expand.dask_order",
                     "scheduler.expand.build_task_specs", "scheduler.expand.output_keys"]
