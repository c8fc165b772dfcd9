"""Records blobs: a compact binary description of a task graph that the scheduler
expands without Python objects per task.

A blob is a protocol version byte (1) and a list of chunks. Each chunk carries its own
tables of task names, dependency names and function pickles, then records that name
their task as ``(name, i, j, ...)`` by table index and coordinate, call a function of
the chunk (or the identity) and pass up to 255 positional argument slots: dependency
references, index tuples of ints and slices, int tuples, lists of slots and scalars.
All integers are little-endian.
"""

from __future__ import annotations

import struct

PROTOCOL_VERSION = 1
GRAMMAR_VERSION = 1

# Compute tags
CALL = 0
IDENTITY = 2

# Slot tags
SLOT_DEP = 0
SLOT_INDEX = 1
SLOT_INT_TUPLE = 2
SLOT_LIST = 3
SLOT_SCALAR = 4

# Index element tags and scalar number tags
INDEX_SLICE = 0
INDEX_INT = 1
SCALAR_INT = 0
SCALAR_FLOAT = 1

_U8 = struct.Struct("<B")
_U32 = struct.Struct("<I")
_I64 = struct.Struct("<q")
_F64 = struct.Struct("<d")

_U32_MAX = 2**32 - 1
_I64_MIN, _I64_MAX = -(2**63), 2**63 - 1


class Unencodable(ValueError):
    """A task or argument that the blob grammar cannot describe."""


def key_text(name, coord):
    """The key a record of task name `name` at `coord` gets: str() of the tuple."""
    if not coord:
        return "('%s',)" % name
    return "('%s', %s)" % (name, ", ".join(str(c) for c in coord))


def split_key(key):
    """(name, coord) of a tuple key whose text the blob reproduces exactly, else None."""
    if type(key) is not tuple or not key or type(key[0]) is not str or len(key) > 256:
        return None
    name = key[0]
    if "'" in name or "\\" in name or not name.isprintable():
        return None
    coord = key[1:]
    for c in coord:
        if type(c) is not int or c < 0 or c > _U32_MAX:
            return None
    return name, coord


def _is_int(v):
    return type(v) is int and _I64_MIN <= v <= _I64_MAX


class _Chunk:
    def __init__(self):
        self.names, self.name_index = [], {}
        self.deps, self.dep_index = [], {}
        self.funcs, self.func_index = [], {}
        self.records = []

    @staticmethod
    def _intern(table, index, value):
        i = index.get(value)
        if i is None:
            i = index[value] = len(table)
            table.append(value)
        return i

    def drop_deps_from(self, n):
        """Forgets the dependency names interned since the table held `n`."""
        for name in self.deps[n:]:
            del self.dep_index[name]
        del self.deps[n:]

    def encode(self):
        out = [_U8.pack(GRAMMAR_VERSION), _U32.pack(len(self.names))]
        for n in self.names:
            b = n.encode()
            out += [_U32.pack(len(b)), b]
        out.append(_U32.pack(len(self.deps)))
        for n in self.deps:
            b = n.encode()
            out += [_U32.pack(len(b)), b]
        out.append(_U32.pack(len(self.funcs)))
        for f in self.funcs:
            out += [_U32.pack(len(f)), f]
        out.append(_U32.pack(len(self.records)))
        out += self.records
        return b"".join(out)


class _Layouts(dict):
    """One compiled struct per layout, made the first time a coordinate length needs it."""

    def __init__(self, fmt):
        super().__init__()
        self._fmt = fmt

    def __missing__(self, n):
        layout = self[n] = struct.Struct(self._fmt % n)
        return layout


# name index, coordinate, compute tag, [function index], slot count
_CALL_HEAD = _Layouts("<IB%dIBIB")
_IDENTITY_HEAD = _Layouts("<IB%dIBB")
# slot tag, dependency name index, coordinate
_DEP_SLOT = _Layouts("<BIB%dI")
_INT_SLOT = struct.Struct("<BBq")
_FLOAT_SLOT = struct.Struct("<BBd")
_INT_TUPLE_HEAD = _Layouts("<BB%dq")
_LIST_HEAD = struct.Struct("<BI")
_INDEX_INT = struct.Struct("<Bq")


class RecordsWriter:
    """Collects records and writes the blob.

    ``add(key, func_pickle, args, is_dep)`` encodes one task or raises `Unencodable`
    without changing anything; `is_dep(obj)` returns the dependency key an argument
    stands for, or None. ``func_pickle`` None means the identity function.
    """

    def __init__(self, chunk_records=100_000):
        self._chunks = []
        self._chunk_records = chunk_records
        self.count = 0

    def add(self, key, func_pickle, args, is_dep):
        parts = split_key(key)
        if parts is None:
            raise Unencodable("key %r" % (key,))
        if len(args) > 255:
            raise Unencodable("more than 255 arguments")
        fresh = not self._chunks or len(self._chunks[-1].records) >= self._chunk_records
        chunk = _Chunk() if fresh else self._chunks[-1]
        deps_before = len(chunk.deps)
        body = []
        try:
            for a in args:
                self._slot(a, is_dep, 0, chunk, body)
        except Unencodable:
            chunk.drop_deps_from(deps_before)
            raise
        if fresh:
            self._chunks.append(chunk)
        name, coord = parts
        n = len(coord)
        name_i = _Chunk._intern(chunk.names, chunk.name_index, name)
        if func_pickle is None:
            head = _IDENTITY_HEAD[n].pack(name_i, n, *coord, IDENTITY, len(args))
        else:
            func_i = _Chunk._intern(chunk.funcs, chunk.func_index, func_pickle)
            head = _CALL_HEAD[n].pack(name_i, n, *coord, CALL, func_i, len(args))
        body.insert(0, head)
        chunk.records.append(b"".join(body))
        self.count += 1

    def _slot(self, value, is_dep, depth, chunk, out):
        """Appends the bytes of one slot to `out`; dependency names are interned as they
        are met (`add` forgets them again when the record fails)."""
        if depth > 100:
            raise Unencodable("arguments nested too deeply")
        dep = is_dep(value)
        if dep is not None:
            parts = split_key(dep)
            if parts is None:
                raise Unencodable("dependency %r" % (dep,))
            name, coord = parts
            i = chunk.dep_index.get(name)
            if i is None:
                i = chunk.dep_index[name] = len(chunk.deps)
                chunk.deps.append(name)
            out.append(_DEP_SLOT[len(coord)].pack(SLOT_DEP, i, len(coord), *coord))
            return
        t = type(value)
        if t is int:
            if not _I64_MIN <= value <= _I64_MAX:
                raise Unencodable("integer out of range")
            out.append(_INT_SLOT.pack(SLOT_SCALAR, SCALAR_INT, value))
            return
        if t is float:
            out.append(_FLOAT_SLOT.pack(SLOT_SCALAR, SCALAR_FLOAT, value))
            return
        if t is tuple:
            if len(value) > 255:
                raise Unencodable("tuple longer than 255")
            if all(_is_int(v) for v in value):
                out.append(_INT_TUPLE_HEAD[len(value)].pack(SLOT_INT_TUPLE, len(value), *value))
                return
            parts = [_U8.pack(SLOT_INDEX) + _U8.pack(len(value))]
            for v in value:
                if _is_int(v):
                    parts.append(_INDEX_INT.pack(INDEX_INT, v))
                elif type(v) is slice:
                    parts.append(_U8.pack(INDEX_SLICE))
                    for p in (v.start, v.stop, v.step):
                        if p is None:
                            parts.append(_U8.pack(0))
                        elif _is_int(p):
                            parts.append(_U8.pack(1) + _I64.pack(p))
                        else:
                            raise Unencodable("slice part %r" % (p,))
                else:
                    raise Unencodable("tuple element %r" % (type(v).__name__,))
            out.append(b"".join(parts))
            return
        if t is list:
            if len(value) > _U32_MAX:
                raise Unencodable("list too long")
            out.append(_LIST_HEAD.pack(SLOT_LIST, len(value)))
            for v in value:
                self._slot(v, is_dep, depth + 1, chunk, out)
            return
        raise Unencodable("argument of type %s" % t.__name__)

    def blob(self):
        return b"".join([_U8.pack(PROTOCOL_VERSION), _U32.pack(len(self._chunks))] + [c.encode() for c in self._chunks])
