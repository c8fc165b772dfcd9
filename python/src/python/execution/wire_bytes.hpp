// Arrays handed to Python without copying their elements: a natively held
// array becomes a read-only NumPy array over the shared bytes, through the
// buffer type WireBytes; a Python-owned array is its owner.
#pragma once

#include "python/module/py.hpp"
#include "core/values/data_value.hpp"

namespace molvex::execution {

// The Python object for an array value: the owning object itself for a
// Python-owned buffer, a zero-copy NumPy array of the value's dtype and shape
// over a native one. Null with the error set (numpy missing, a dtype or shape
// NumPy rejects). Interpreter lock held.
py::Ref array_to_pyobject(const ArrayMeta& array);

// A read-only memoryview over `data`, through a WireBytes object that keeps
// the bytes alive; an empty bytes object when `data` is empty. Null with the
// error set. Interpreter lock held.
py::Ref shared_bytes_view(wire::SharedBytes data);

// The WireBytes type (tests look at it; it is not a module attribute).
PyTypeObject* wire_bytes_type();

}  // namespace molvex::execution
