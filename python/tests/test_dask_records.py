"""Dask task objects lowered on the client: each task takes the cheapest form that runs it
exactly (a blob record, a record calling its function, or the task object itself)."""

import operator
import pickle

import pytest
from dask._task_spec import Alias, DataNode, Dict, List, Task, TaskRef, Tuple

from molvex.expression import lower_graph, run_node


def form(node):
    key = node.key
    graph = {("d", 0): DataNode(("d", 0), 1), "s": DataNode("s", 2), key: node}
    lowered = lower_graph(graph, list(graph), [key], {}, pickle.dumps)
    [record] = [r for r in lowered.records if r[0] == str(key)]
    extra = {r[0]: r for r in lowered.extra}
    if str(key) not in extra:
        return "blob", record
    return ("task object" if extra[str(key)][1] is run_node else "call"), record


@pytest.mark.parametrize("node, want", [
    (Task(("t", 0), operator.add, TaskRef(("d", 0)), 2), "blob"),
    (Task(("t", 0), operator.add, TaskRef("s"), 2), "call"),  # a dependency the blob cannot name
    (Task("t", operator.add, TaskRef(("d", 0)), 2), "call"),  # a key the blob cannot write
    (Task(("t", 0), max, *[TaskRef(("d", 0))] * 300), "blob"),
    (Task(("t", 0), len, List(TaskRef(("d", 0)), 3)), "blob"),
    (Task(("t", 0), len, DataNode(None, "text")), "call"),
    (Task(("t", 0), len, Tuple(TaskRef(("d", 0)), TaskRef("s"))), "call"),
    (Task(("t", 0), len, Dict(a=TaskRef("s"))), "call"),
    (Alias(("t", 0), ("d", 0)), "blob"),
    (DataNode(("t", 0), 2**80), "call"),
    (Task(("t", 0), round, TaskRef(("d", 0)), ndigits=2), "blob"),
    (Task(("t", 0), round, DataNode(None, "x"), ndigits=2), "call"),
    (Task(("t", 0), sorted, TaskRef(("d", 0)), key=abs), "blob"),
    (Task(("t", 0), sorted, TaskRef(("d", 0)), key=DataNode(None, abs)), "blob"),
    (Task(("t", 0), round, 1.5, ndigits=TaskRef(("d", 0))), "task object"),  # a keyword dependency
    (Task(("t", 0), round, 1.5, ndigits=Alias(("d", 0))), "task object"),
    (Task(("t", 0), round, 1.5, ndigits=Task(None, abs, -1)), "task object"),  # a keyword call
    (Task(("t", 0), abs, Task(None, operator.neg, TaskRef(("d", 0)))), "task object"),  # a nested call
    (Task(("t", 0), len, DataNode(None, [TaskRef("s")])), "task object"),  # a reference held as data
    (Task(("t", 0), len, {"inner": Task("inner", abs, TaskRef("s"))}, TaskRef(("d", 0))), "call"),  # a task as data
    (Task(("t", 0), len, List(TaskRef("s"), DataNode(None, {"k": TaskRef("s")}))), "task object"),
], ids=["blob call", "flat dependency", "flat key", "300 arguments", "list of references", "str literal",
        "tuple of references", "dict of references", "alias", "int beyond 64 bits", "keywords", "keywords, str literal",
        "keyword function", "keyword data node", "keyword dependency", "keyword alias",
        "keyword call", "nested call",
        "reference as data", "task as data", "reference as data in a list"])
def test_each_task_takes_the_cheapest_form_that_runs_it(node, want):
    got, record = form(node)
    assert got == want
    # Whatever the form, the record lists the task's dependencies.
    assert sorted(record[4]) == sorted(str(d) for d in node.dependencies)


def test_submission_order_puts_each_key_after_its_inputs_once_and_names_what_is_held():
    from molvex.dask import _order

    # A diamond over a leaf, a key held on the cluster already, and a future's key that the
    # graph names without holding it.
    graph = {
        "leaf": DataNode("leaf", 1),
        "left": Task("left", operator.neg, TaskRef("leaf")),
        "right": Task("right", operator.add, TaskRef("leaf"), TaskRef("held")),
        "top": Task("top", operator.add, TaskRef("left"), TaskRef("right")),
        "other": Task("other", operator.neg, TaskRef("future-key")),
    }
    existing = {"held": "held-on-cluster"}
    order = _order(graph, existing, ["top", "other", "left"])
    assert sorted(order) == sorted(["leaf", "left", "right", "held", "top", "future-key", "other"])
    position = {k: i for i, k in enumerate(order)}
    for key, node in graph.items():
        for dep in node.dependencies:
            assert position[dep] < position[key], (dep, key)
    assert existing == {"held": "held-on-cluster", "future-key": "future-key"}
    with pytest.raises(KeyError):
        _order(graph | {"bad": Task("bad", operator.neg, TaskRef(("missing", 0)))}, {}, ["bad"])
