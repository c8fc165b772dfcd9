"""Writes records blobs for the tests (the collection objects that write them
in real use live outside this module)."""

import struct


def _u8(v):
    return struct.pack("<B", v)


def _u32(v):
    return struct.pack("<I", v)


def _i64(v):
    return struct.pack("<q", v)


def _bytes(b):
    return _u32(len(b)) + b


def _coord(c):
    return _u8(len(c)) + b"".join(_u32(x) for x in c)


def Dep(index, coord=()):
    return _u8(0) + _u32(index) + _coord(coord)


def Index(*elements):
    """Elements: an int, or a slice of ints and Nones."""
    out = _u8(1) + _u8(len(elements))
    for e in elements:
        if isinstance(e, slice):
            out += _u8(0)
            for part in (e.start, e.stop, e.step):
                out += _u8(0) if part is None else _u8(1) + _i64(part)
        else:
            out += _u8(1) + _i64(e)
    return out


def Ints(*values):
    return _u8(2) + _u8(len(values)) + b"".join(_i64(v) for v in values)


def List(*slots):
    return _u8(3) + _u32(len(slots)) + b"".join(slots)


def Int(v):
    return _u8(4) + _u8(0) + _i64(v)


def Float(v):
    return _u8(4) + _u8(1) + struct.pack("<d", v)


def record(name, coord, func, *slots):
    """`func` is the chunk-relative function index, or None for the identity."""
    out = _u32(name) + _coord(coord)
    out += _u8(2) if func is None else _u8(0) + _u32(func)
    return out + _u8(len(slots)) + b"".join(slots)


def chunk(names, dep_names, funcs, records):
    out = _u8(1)
    out += _u32(len(names)) + b"".join(_bytes(n.encode()) for n in names)
    out += _u32(len(dep_names)) + b"".join(_bytes(n.encode()) for n in dep_names)
    out += _u32(len(funcs)) + b"".join(_bytes(f) for f in funcs)
    return out + _u32(len(records)) + b"".join(records)


def blob(*chunks):
    return _u8(1) + _u32(len(chunks)) + b"".join(chunks)
