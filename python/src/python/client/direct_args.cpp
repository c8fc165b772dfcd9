/*
 * Translates an argument tuple into a native tree of values that can be written as a pickle. The
 * method convert starts value at depth 0; value handles one object and calls items for tuples and
 * lists, which calls value again one level deeper. A false from any level abandons the whole tree,
 * so no partial result gets out.
 */
#include "python/client/direct_args.hpp"

#include <utility>

#include "python/client/dep_refs.hpp"

namespace molvex::client {

std::optional<pickle_emit::PickleValue> DirectArgs::convert(PyObject* args) {
  pickle_emit::PickleValue out;
  if (value(args, 0, out)) return out;
  // Failed conversions may leave an exception, and the general path must start without one.
  if (PyErr_Occurred()) PyErr_Clear();
  return std::nullopt;
}

// Each item is held while it is walked: the key of a reference is made into text by
// Python code, which might change a list on the way (the walk then gives up).
bool DirectArgs::items(PyObject* seq, int depth, pickle_emit::PickleItems& out) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PySequence_Fast_GET_SIZE(seq) != n) return false;
    py::Ref item = py::Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
    if (!value(item.get(), depth + 1, out[static_cast<size_t>(i)])) return false;
  }
  // Catches a change made while the last item was being walked, which the check inside the loop
  // would miss.
  return PySequence_Fast_GET_SIZE(seq) == n;
}

bool DirectArgs::text(PyObject* o, std::string& out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);  // fails for lone surrogates
  if (!s) return false;
  out.assign(s, static_cast<size_t>(n));
  return true;
}

bool DirectArgs::value(PyObject* o, int depth, pickle_emit::PickleValue& out) {
  using namespace pickle_emit;
  // Applies to leaves as well as containers, so the 1000 limit also bounds the native recursion
  // for a list that contains itself.
  if (depth >= kMaxArgumentDepth) return false;
  if (o == Py_None) return out = std::monostate{}, true;
  if (PyBool_Check(o)) return out = (o == Py_True), true;
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // 2**63 - 1 still fits, 2**63 overflows and gives up. -1 is both a valid value and the error
    // marker, hence the look at PyErr_Occurred.
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) return false;
    return out = static_cast<int64_t>(v), true;
  }
  if (PyFloat_CheckExact(o)) return out = PyFloat_AS_DOUBLE(o), true;
  if (PyUnicode_CheckExact(o)) {
    std::string s;
    if (!text(o, s)) return false;
    return out = std::move(s), true;
  }
  if (PyTuple_CheckExact(o)) {
    Tuple t;
    if (!items(o, depth, t.items)) return false;
    return out = std::move(t), true;
  }
  if (PyList_CheckExact(o)) {
    List l;
    if (!items(o, depth, l.items)) return false;
    return out = std::move(l), true;
  }
  const auto* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  // Compared by identity, so an instance of a subclass is refused. A null member matches nothing,
  // since an object's type is never null.
  if (type == future_ || type == taskref_) {
    py::Ref key = py::Ref::steal(PyObject_GetAttrString(o, "key"));
    py::Ref str = key ? py::Ref::steal(PyObject_Str(key.get())) : py::Ref();
    FutureKey ref;
    if (!str || !text(str.get(), ref.key)) return false;
    return out = std::move(ref), true;
  }
  return false;
}

}  // namespace molvex::client
