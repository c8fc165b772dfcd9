// The worker's serializer and deserializer of stored values: raw bytes as
// they are, arrays in their fixed byte form, Python objects through pickle
// protocol 5 with out-of-band buffers kept as zero-copy buffers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/values/data_value.hpp"
#include "core/values/serialized_value.hpp"
#include "python/module/py.hpp"

namespace molvex::execution {

// A value or the text of what went wrong.
template <class T>
using Outcome = std::variant<T, std::string>;

// Takes the interpreter lock itself, only for Python objects (and briefly to
// reference the owner of a Python-owned array), whether or not the calling
// thread already holds it. An error when the object cannot be pickled by
// either pickle or cloudpickle, or when one of its out-of-band buffers cannot
// be exported: a value is never sent with a buffer missing.
Outcome<SerializedValue> serialize_python_value(const DataValue& value);

// Results of at most this estimated size that can never change are pickled by the
// executor thread that made them (see PyValue). Small, because the pickle is kept beside
// the object and the memory it takes is not in the value's size: bounded like this, it
// stays below what the worker already keeps for every task.
inline constexpr int64_t kPickleAheadMaxBytes = 256;

// True for objects that no code can change once made: None, the exact built-in bools,
// numbers, str and bytes, and exact tuples of them nested up to `depth` levels. Only
// types are looked at. The interpreter lock is held.
bool never_changes(PyObject* obj, int depth = 3);

// `obj` as a stored value; pickled ahead when it never changes and its estimated size
// is at most kPickleAheadMaxBytes (a pickling error only leaves the pickle out). The
// interpreter lock is held.
PyValue stored_object(PyObjectRef obj, int64_t estimated_size);

// An array in its byte form becomes an array value with a native buffer,
// without the interpreter lock; anything else is unpickled under the lock.
// A value that cannot be decoded is logged and is an error, never raw bytes
// passed on as data. The value's owned buffers become the decoded value's
// memory (the array's buffer, the out-of-band buffers an unpickled object
// views) instead of being copied.
Outcome<DataValue> deserialize_python_value(SerializedValue value);

// As deserialize_python_value for each value, in order, with the interpreter lock taken
// once for the objects among them rather than once for each. A long run gives the lock up
// for a moment every millisecond, so that a landing of many values holds no other Python
// thread up for longer than a single decode would.
std::vector<Outcome<DataValue>> deserialize_python_values(std::vector<SerializedValue> values);

}  // namespace molvex::execution
