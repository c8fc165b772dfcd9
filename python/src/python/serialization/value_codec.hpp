// Python values to pickle bytes and back: pickle at protocol 5 first,
// cloudpickle when pickle refuses; received exceptions rebuilt for raising.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "python/module/py.hpp"
#include "core/values/serialized_value.hpp"

namespace molvex::serialization {

// `pickle.dumps(obj)`, or `cloudpickle.dumps(obj)` when that raises. A bytes
// object, or null with the error set (cloudpickle's when both refuse; a
// non-bytes result is a TypeError). Interpreter lock held.
py::Ref dumps_value(PyObject* obj);

// Whether `obj` can be serialised the way a stored value is sent: pickle at
// protocol 5, then cloudpickle. Out-of-band buffers are only referenced, so
// large arrays inside the object cost nothing. False with the refusing
// serialiser's error set. Interpreter lock held.
bool pickles(PyObject* obj);

// The object a serialised value holds: `pickle.loads` with the out-of-band
// buffers (the borrowed ones when there are any), then without them, then
// `cloudpickle.loads`. Null with the last error set. Interpreter lock held.
py::Ref loads_value(const SerializedValue& value);

// The same without copying the owned out-of-band buffers: each reaches
// `pickle.loads` as a read-only memoryview that keeps its bytes alive, so
// arrays in the object view them (read-only, as over bytes copies). Borrowed
// buffers are still copied: their Python owner may change them. Only the
// owned buffers are taken; the header stays in `value`.
py::Ref loads_value(SerializedValue&& value);
// The same over a value that is never changed again (a stored result): the
// views keep `value` alive instead of taking its buffers.
py::Ref loads_value(std::shared_ptr<const SerializedValue> value);

// An exception instance ready to raise from an error payload: a cloudpickled
// exception (a pickled class is instantiated without arguments; any other
// object gives the TypeError raising it would), or a RuntimeError carrying
// the payload as UTF-8 text (invalid sequences replaced). Never null unless
// memory runs out. Interpreter lock held.
py::Ref loads_exception(std::span<const uint8_t> payload);

// Bytes of a bytes object, or a TypeError "'<type>' object cannot be
// converted to 'PyBytes'".
bool bytes_view(PyObject* obj, std::span<const uint8_t>& out);

}  // namespace molvex::serialization
