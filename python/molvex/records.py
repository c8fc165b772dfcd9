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


def _coord(coord):
    return _U8.pack(len(coord)) + b"".join(_U32.pack(c) for c in coord)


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

    def _chunk(self):
        if not self._chunks or len(self._chunks[-1].records) >= self._chunk_records:
            self._chunks.append(_Chunk())
        return self._chunks[-1]

    def add(self, key, func_pickle, args, is_dep):
        parts = split_key(key)
        if parts is None:
            raise Unencodable("key %r" % (key,))
        if len(args) > 255:
            raise Unencodable("more than 255 arguments")
        chunk = self._chunk()
        slots = [self._slot(a, is_dep, 0) for a in args]
        name, coord = parts
        out = [_U32.pack(_Chunk._intern(chunk.names, chunk.name_index, name)), _coord(coord)]
        if func_pickle is None:
            out.append(_U8.pack(IDENTITY))
        else:
            out += [_U8.pack(CALL), _U32.pack(_Chunk._intern(chunk.funcs, chunk.func_index, func_pickle))]
        out.append(_U8.pack(len(slots)))
        # Dependency names are interned only once the whole record has encoded.
        body = b"".join(out) + b"".join(s if type(s) is bytes else s(chunk) for s in _flatten_slots(slots))
        chunk.records.append(body)
        self.count += 1

    def _slot(self, value, is_dep, depth):
        if depth > 100:
            raise Unencodable("arguments nested too deeply")
        dep = is_dep(value)
        if dep is not None:
            parts = split_key(dep)
            if parts is None:
                raise Unencodable("dependency %r" % (dep,))
            name, coord = parts

            def dep_slot(chunk, name=name, coord=coord):
                i = _Chunk._intern(chunk.deps, chunk.dep_index, name)
                return _U8.pack(SLOT_DEP) + _U32.pack(i) + _coord(coord)

            return [dep_slot]
        t = type(value)
        if t is int:
            if not _is_int(value):
                raise Unencodable("integer out of range")
            return [_U8.pack(SLOT_SCALAR) + _U8.pack(SCALAR_INT) + _I64.pack(value)]
        if t is float:
            return [_U8.pack(SLOT_SCALAR) + _U8.pack(SCALAR_FLOAT) + _F64.pack(value)]
        if t is tuple:
            if len(value) > 255:
                raise Unencodable("tuple longer than 255")
            if all(_is_int(v) for v in value):
                return [_U8.pack(SLOT_INT_TUPLE) + _U8.pack(len(value)) + b"".join(_I64.pack(v) for v in value)]
            out = [_U8.pack(SLOT_INDEX) + _U8.pack(len(value))]
            for v in value:
                if _is_int(v):
                    out.append(_U8.pack(INDEX_INT) + _I64.pack(v))
                elif type(v) is slice:
                    parts = [_U8.pack(INDEX_SLICE)]
                    for p in (v.start, v.stop, v.step):
                        if p is None:
                            parts.append(_U8.pack(0))
                        elif _is_int(p):
                            parts.append(_U8.pack(1) + _I64.pack(p))
                        else:
                            raise Unencodable("slice part %r" % (p,))
                    out.append(b"".join(parts))
                else:
                    raise Unencodable("tuple element %r" % (type(v).__name__,))
            return [b"".join(out)]
        if t is list:
            if len(value) > _U32_MAX:
                raise Unencodable("list too long")
            out = [_U8.pack(SLOT_LIST) + _U32.pack(len(value))]
            for v in value:
                out += self._slot(v, is_dep, depth + 1)
            return out
        raise Unencodable("argument of type %s" % t.__name__)

    def blob(self):
        return b"".join([_U8.pack(PROTOCOL_VERSION), _U32.pack(len(self._chunks))] + [c.encode() for c in self._chunks])


def _flatten_slots(slots):
    for s in slots:
        yield from s
