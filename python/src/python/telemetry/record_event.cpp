// molvex.record_event: Python code's events for the client's telemetry queue.
#include <string>
#include <vector>

#include "python/module/py.hpp"
#include "python/telemetry/telemetry_queue.hpp"

namespace molvex::telemetry {
namespace {

using py::Ref;

// None, or a sequence (not a str, not a mapping) of 2-tuples of str.
bool to_metadata(PyObject* obj, std::vector<std::pair<std::string, std::string>>& out) {
  // A missing argument arrives as null and counts as None: `out` stays empty.
  if (!obj || obj == Py_None) return true;
  // A str is itself a sequence, so it has to be refused first; otherwise an empty one would pass
  // as no metadata.
  if (PyUnicode_Check(obj)) return py::argument_error("metadata", "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) {
    return py::argument_error("metadata",
                              std::string("'") + Py_TYPE(obj)->tp_name + "' object cannot be converted to 'Sequence'");
  }
  const Py_ssize_t n = PySequence_Size(obj);
  // A `__len__` written in Python can raise, and its error is left set.
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    if (!item) return false;
    if (!PyTuple_Check(item.get())) {
      return py::argument_error(
          "metadata", std::string("'") + Py_TYPE(item.get())->tp_name + "' object cannot be converted to 'PyTuple'");
    }
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                   PyTuple_GET_SIZE(item.get()));
      return false;
    }
    // Views into the tuple's strings, valid while `item` holds the tuple; emplace_back copies them
    // into `out`.
    std::string_view a, b;
    if (!py::to_str("metadata", PyTuple_GET_ITEM(item.get(), 0), a) ||
        !py::to_str("metadata", PyTuple_GET_ITEM(item.get(), 1), b)) {
      return false;
    }
    out.emplace_back(a, b);
  }
  return true;
}

// The event is built completely before it is queued, so an argument error queues nothing.
PyObject* record_event_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"kind", "key", "metadata", nullptr};
  PyObject *kind_obj, *key_obj = nullptr, *metadata_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:record_event", const_cast<char**>(names), &kind_obj, &key_obj,
                                   &metadata_obj)) {
    return nullptr;
  }
  ClientEventWire e;
  std::string_view kind;
  if (!py::to_str("kind", kind_obj, kind)) return nullptr;
  e.kind = kind;
  // None and a missing key are the same: the event keeps its default key.
  if (key_obj && key_obj != Py_None) {
    std::string_view key;
    if (!py::to_str("key", key_obj, key)) return nullptr;
    e.key = TaskKey(key);
  }
  if (!to_metadata(metadata_obj, e.metadata)) return nullptr;
  // The queue may drop the event, having no owner or being full, and Python still gets None.
  push_event(std::move(e));
  Py_RETURN_NONE;
}

// METH_KEYWORDS makes the interpreter pass three arguments where PyCFunction declares two, hence
// the cast through a plain function pointer.
PyMethodDef record_event_def = {
    "record_event", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record_event_fn)),
    METH_VARARGS | METH_KEYWORDS,
    "record_event(kind, key=None, metadata=None)\n--\n\nPython entry point: record a client event into the global queue."};

int add_record_event(PyObject* m) { return py::add_function(m, &record_event_def); }
MOLVEX_MODULE_ENTRY(py::order::record_event, "record_event", add_record_event);

}  // namespace
}  // namespace molvex::telemetry
