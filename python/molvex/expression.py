"""Task graphs of Dask collections as molvex submissions.

`lower_graph` turns a graph (Dask's task objects) into what a client submits: a records
blob for the tasks whose calls the blob grammar can describe, and plain task records
``(key, func, args, kwargs, deps)`` for the rest. `GraphExpression` carries both to the
scheduler as one pickled payload; the scheduler asks it for its graph and output keys.
"""

from __future__ import annotations

from dask._task_spec import Alias, DataNode, Task, TaskRef, _identity_cast

from . import records as _records


def key_text(key):
    """The molvex key of a Dask key: a str as it is, anything else as its str()."""
    return key if isinstance(key, str) else str(key)


def run_node(node, values):
    """Runs one Dask task object with its dependencies' values, keyed by Dask key."""
    return node(values)


def _dep_key(value):
    return value.key if isinstance(value, TaskRef) else None


class _NotPlain(Exception):
    pass


def _plain(arg):
    """An argument as the blob's plain values and references, or _NotPlain."""
    if isinstance(arg, DataNode):
        return arg.value
    if type(arg) is Alias:  # an inline reference
        return TaskRef(arg.target)
    if isinstance(arg, Task):
        # A list of references and literals is a call of the identity cast; anything
        # else is a nested call that only the generic road runs.
        if arg.func is _identity_cast and arg.kwargs.get("typ") is list and len(arg.kwargs) == 1:
            return [_plain(a) for a in arg.args]
        raise _NotPlain
    return arg


def _blob_args(node):
    """The plain positional arguments of a task the blob can describe, else None."""
    if type(node) is Alias:
        return [TaskRef(node.target)]
    if type(node) is not Task or node.kwargs or not callable(node.func):
        return None
    try:
        return [_plain(a) for a in node.args]
    except _NotPlain:
        return None


class Lowered:
    """One graph ready to submit: its records blob (or None), the task records outside
    the blob, every task as a record (the roads without a blob) and the output keys."""

    def __init__(self, blob, extra, records, output_keys):
        self.blob = blob
        self.extra = extra
        self.records = records
        self.output_keys = output_keys

    @property
    def task_count(self):
        return len(self.records)


def generic_record(key, node):
    deps = list(node.dependencies)
    return (key_text(key), run_node, (node, {d: TaskRef(d) for d in deps}), None, [key_text(d) for d in deps])


def lower_graph(graph, order, output_keys, existing, func_pickle):
    """`graph`: Dask key -> task object; `order`: the keys to submit, dependencies first;
    `existing`: Dask key -> molvex key of values already on the cluster; `func_pickle(f)` the
    pickle of a callable (cached by the caller)."""
    writer = _records.RecordsWriter()
    extra, records = [], []
    for key in order:
        if key in existing:
            held = existing[key]
            if held != key_text(key):
                # The graph names a future under another key: an alias task.
                records.append((key_text(key), _identity, (TaskRef(held),), None, [held]))
                extra.append(records[-1])
            continue
        node = graph[key]
        record = generic_record(key, node)
        records.append(record)
        args = _blob_args(node)
        if args is not None:
            func = None if type(node) is Alias else func_pickle(node.func)
            try:
                writer.add(key, func, args, _dep_key)
                continue
            except _records.Unencodable:
                pass
        extra.append(record)
    blob = writer.blob() if writer.count else None
    return Lowered(blob, extra, records, [key_text(k) for k in output_keys])


def _identity(x):
    return x


class GraphExpression:
    """A graph the scheduler expands itself: the blob and the records outside it, or,
    without a blob, every record."""

    def __init__(self, blob, records, output_keys):
        self._blob = blob
        self._records = records
        self._output_keys = output_keys

    def __molvex_records_binary__(self):
        if self._blob is None:
            raise NotImplementedError("graph has no records blob")
        return (self._blob, self._records)

    def __molvex_graph__(self):
        if self._blob is not None:
            raise NotImplementedError("graph lives in its records blob")
        return self._records

    def __molvex_output_keys__(self):
        return self._output_keys
