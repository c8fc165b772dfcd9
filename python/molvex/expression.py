"""Task graphs of Dask collections as molvex submissions.

`lower_graph` turns a graph (Dask's task objects) into what a client submits: a records
blob for the tasks whose calls the blob grammar can describe, and plain task records
``(key, func, args, kwargs, deps)`` for the rest. `GraphExpression` carries both to the
scheduler as one pickled payload; the scheduler asks it for its graph and output keys.

A task whose arguments are references, literals and containers of them becomes a record
that calls its function directly, with `TaskRef` standing for each dependency; only the
rest travel as the task object itself, run by `run_node`. Pickling a task object costs
several times a direct record, on the client, on the scheduler and again on the worker.
"""

from __future__ import annotations

import functools
import struct

from dask._task_spec import Alias, DataNode, Dict, GraphNode, List, Task, TaskRef, Tuple, _identity_cast

from . import records as _records
from .molvex import Future


def key_text(key):
    """The molvex key of a Dask key: a str as it is, anything else as its str()."""
    return key if isinstance(key, str) else str(key)


def run_node(node, values):
    """Runs one Dask task object with its dependencies' values, keyed by Dask key."""
    return node(values)


def _identity(x):
    return x


class _Splat:
    """Calls a function with the items of one list as its positional arguments: a call
    of more arguments than a blob record holds passes them as one list."""

    __slots__ = ("func",)

    def __init__(self, func):
        self.func = func

    def __call__(self, args):
        return self.func(*args)

    def __reduce__(self):
        return (_Splat, (self.func,))


def _dep_key(value):
    return value.key if isinstance(value, TaskRef) else None


class _NotDirect(Exception):
    pass


_ATOMS = frozenset((int, float, str, bytes, bool, type(None), complex))
_CONTAINERS = (list, tuple, dict)


def _literal(value, depth=0):
    """A literal as it is, once it is known to hold no reference that the lowering would
    replace by a placeholder (it looks into exact lists, tuples and dicts): inside a task
    object such a reference is data, passed to the function as it is. Task objects held
    as data (a fused task's inner graph) pass as they are: nothing looks into them."""
    t = type(value)
    if t in _ATOMS:
        return value
    if t in _CONTAINERS:
        if depth > 100:
            raise _NotDirect
        for v in value.values() if t is dict else value:
            if type(v) not in _ATOMS:
                _literal(v, depth + 1)
        return value
    if isinstance(value, (TaskRef, Future)):
        raise _NotDirect
    return value


def _arg(arg, depth=0):
    """One argument of a task as the plain value its call receives: dependencies as
    `TaskRef`, nested lists, tuples and dicts as containers of the same kind."""
    t = type(arg)
    if t in _ATOMS:  # the most common argument: passed as it is
        return arg
    if t is TaskRef:
        return arg
    if t is DataNode:
        return _literal(arg.value)
    if t is Alias:  # an inline reference
        return TaskRef(arg.target)
    if depth > 100:
        raise _NotDirect
    if t is List:
        return [_arg(a, depth + 1) for a in arg.args]
    if t is Tuple:
        return tuple(_arg(a, depth + 1) for a in arg.args)
    if t is Dict:
        items = arg.args
        out = {}
        for i in range(0, len(items), 2):
            k = items[i]
            if isinstance(k, (GraphNode, TaskRef)):
                raise _NotDirect
            out[k] = _arg(items[i + 1], depth + 1)
        return out
    if t is Task:
        # A list or tuple of references and literals is a call of the identity cast;
        # any other nested call only runs inside its task object.
        if arg.func is _identity_cast and len(arg.kwargs) == 1:
            typ = arg.kwargs.get("typ")
            if typ is list:
                return [_arg(a, depth + 1) for a in arg.args]
            if typ is tuple:
                return tuple(_arg(a, depth + 1) for a in arg.args)
        raise _NotDirect
    if isinstance(arg, GraphNode):  # a call of another kind
        raise _NotDirect
    return _literal(arg)


def _scalar_id(v, depth=0):
    """A hashable stand-in of a scalar or a tuple of them, exact to the type and the bits
    (1, 1.0 and True differ, and so do 0.0 and -0.0), else None."""
    t = type(v)
    if t in _KWARG_ATOMS:
        return (t, v)
    if t is float:
        return (t, _F64_BITS.pack(v))
    if t is tuple and depth < 10:
        out = []
        for item in v:
            item_id = _scalar_id(item, depth + 1)
            if item_id is None:
                return None
            out.append(item_id)
        return (t, tuple(out))
    return None


def _kwargs_id(kwargs):
    """A hashable stand-in of keyword arguments without references: scalars compare by
    type and bits, other values by identity (the graph keeps them alive meanwhile)."""
    out = []
    for k, v in kwargs.items():
        if type(v) is DataNode:
            v = v.value
        elif isinstance(v, GraphNode):  # evaluated before the call
            raise _NotDirect
        v_id = _scalar_id(v)
        if v_id is None:
            v_id = ("object", id(_literal(v)))
        out.append((k, v_id))
    return tuple(out)


_KWARG_ATOMS = frozenset((int, str, bytes, bool, type(None)))
_F64_BITS = struct.Struct("<d")


def direct_call(node, kwargs_table=None):
    """(func, args, kwargs) of a task that can run as a plain call of its function, else
    None. Keyword arguments must hold no references; equal ones share one dict out of
    `kwargs_table`, so that the function with them is pickled once."""
    t = type(node)
    if t is Alias:
        return _identity, (TaskRef(node.target),), None
    try:
        if t is DataNode:
            return _identity, (_literal(node.value),), None
        if t is not Task or not callable(node.func):
            return None
        kwargs = None
        if node.kwargs:
            if kwargs_table is None:
                return None
            ident = _kwargs_id(node.kwargs)
            kwargs = kwargs_table.get(ident)
            if kwargs is None:
                kwargs = kwargs_table[ident] = {
                    k: v.value if type(v) is DataNode else v for k, v in node.kwargs.items()}
        return node.func, tuple([_arg(a) for a in node.args]), kwargs
    except _NotDirect:
        return None


def generic_record(key, node):
    deps = list(node.dependencies)
    return (key_text(key), run_node, (node, {d: TaskRef(d) for d in deps}), None, [key_text(d) for d in deps])


def task_record(key, node, call, text=None):
    """The task record of one task: a direct call when it has one, else its task object.
    `text`: the key's molvex key, when the caller has it already."""
    if call is None:
        return generic_record(key, node)
    return (key_text(key) if text is None else text, call[0], call[1], call[2],
            [d if type(d) is str else key_text(d) for d in node.dependencies])


class Lowered:
    """One graph ready to submit: its records blob (or None), the task records outside
    the blob, the output keys, the keys the graph produces and, made only when asked for,
    every task as a record (the roads without a blob)."""

    def __init__(self, blob, extra, output_keys, produced, build_records):
        self.blob = blob
        self.extra = extra
        self.output_keys = output_keys
        self.produced = produced
        self._build_records = build_records
        self._records = None

    @property
    def task_count(self):
        return len(self.produced)

    @property
    def records(self):
        if self._records is None:
            self._records = self._build_records()
        return self._records


def lower_graph(graph, order, output_keys, existing, func_pickle, blob=True):
    """`graph`: Dask key -> task object; `order`: the keys to submit, dependencies first;
    `existing`: Dask key -> molvex key of values already on the cluster; `func_pickle(f)` the
    pickle of a callable (cached by the caller); `blob` False writes every task as a record."""
    writer = _records.RecordsWriter()
    extra, produced = [], set()
    kwargs_table = {}
    # (function, keyword arguments, splat) -> the pickle of what a blob record calls
    bound = {}
    for key in order:
        if key in existing:
            alias = _alias_record(key, existing[key])
            if alias is not None:
                extra.append(alias)
                produced.add(alias[0])
            continue
        node = graph[key]
        text = key if type(key) is str else key_text(key)
        produced.add(text)
        call = direct_call(node, kwargs_table)
        # Only tuple keys go into a blob: a string key never splits.
        if call is not None and blob and type(key) is tuple and _records.split_key(key) is not None:
            func, args, kwargs = call
            splat = len(args) > 255
            if func is _identity:
                func_bytes = None
            elif not splat and kwargs is None:
                func_bytes = func_pickle(func)
            else:
                which = (id(func), id(kwargs), splat)
                func_bytes = bound.get(which)
                if func_bytes is None:
                    f = func if kwargs is None else functools.partial(func, **kwargs)
                    func_bytes = bound[which] = func_pickle(_Splat(f) if splat else f)
            try:
                writer.add(key, func_bytes, ([*args],) if splat else args, _dep_key)
                continue
            except _records.Unencodable:
                pass
        extra.append(task_record(key, node, call, text))

    def build_records():
        if not writer.count:
            # Nothing went into a blob: `extra` already holds every task's record, in order.
            return extra
        records = []
        table = {}
        for key in order:
            if key not in existing:
                records.append(task_record(key, graph[key], direct_call(graph[key], table)))
            elif (alias := _alias_record(key, existing[key])) is not None:
                records.append(alias)
        return records

    return Lowered(writer.blob() if writer.count else None, extra, [key_text(k) for k in output_keys], produced,
                   build_records)


def _alias_record(key, held):
    """The record of a task that names the future held under `held` by another key, else
    None."""
    if held == key_text(key):
        return None
    return (key_text(key), _identity, (TaskRef(held),), None, [held])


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
