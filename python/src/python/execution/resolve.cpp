/*
 * Rebuilds a task's argument structure with each placeholder object replaced by the dependency
 * value it names. A recursive walk copies exact lists, tuples and dicts and hands every other
 * object to the placeholder lookup, which returns it unchanged or swaps it. Failure travels as a
 * null reference with the shared error slot already filled, so callers up the recursion just
 * return.
 */
#include "python/execution/resolve.hpp"

#include <string>

#include "python/execution/wire_bytes.hpp"

namespace molvex::execution {
namespace {

PyObject* key_attr_name() {
  static PyObject* name = PyUnicode_InternFromString("__molvex_future_key__");
  return name;
}

struct Resolver {
  const DependencyMap& deps;
  std::optional<worker::TaskError>& error;

  // Call with a Python error set: its text follows the prefix. The null it returns is what stops
  // the walk.
  py::Ref fail(std::string_view prefix) {
    error = serialize_error_msg(std::string(prefix) + take_error_display());
    return {};
  }

  py::Ref placeholder(PyObject* obj) {
    PyObject* attr = nullptr;
    // 1 means found, 0 absent and -1 raised; in the last two cases attr is null and the object
    // passes through as an ordinary argument.
    if (PyObject_GetOptionalAttr(obj, key_attr_name(), &attr) <= 0) {
      PyErr_Clear();  // no attribute, or a hook that raised: not a placeholder
      return py::Ref::borrow(obj);
    }
    py::Ref key = py::Ref::steal(attr);
    if (!PyUnicode_Check(key.get())) {
      error = serialize_error_msg(std::string("failed to get future key: TypeError: '") + Py_TYPE(key.get())->tp_name +
                                  "' object cannot be converted to 'PyString'");
      return {};
    }
    Py_ssize_t n = 0;
    // The text belongs to the str, so key must outlive key_text. A str with lone surrogates has no
    // UTF-8 form and fails here.
    const char* text = PyUnicode_AsUTF8AndSize(key.get(), &n);
    if (!text) return fail("failed to get future key: ");
    const std::string_view key_text(text, static_cast<size_t>(n));
    auto it = deps.find(key_text);
    if (it == deps.end()) {
      error = serialize_error_msg("missing dependency data for key: " + std::string(key_text));
      return {};
    }
    const DataValue& value = it->second;
    if (const auto* py_obj = std::get_if<PyValue>(&value)) {
      // The dependency's own object, not a copy: two placeholders with one key yield the same
      // object. It is not walked in turn, so containers inside it stay as they are.
      return py::Ref::borrow(static_cast<PyObject*>(py_obj->get()));
    }
    if (const auto* array = std::get_if<ArrayMeta>(&value)) {
      py::Ref out = array_to_pyobject(*array);
      if (!out) return fail("failed to rebuild array dep: ");
      return out;
    }
    error = serialize_error_msg("expected Python dep, got native: " + std::string(key_text));
    return {};
  }

  // The root has depth 0, so a container at depth kMaxArgumentDepth fails while a leaf there still
  // resolves. This also ends the walk of a list that contains itself. Container subclasses count
  // as leaves.
  py::Ref walk(PyObject* obj, int depth) {
    const bool container = PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj);
    if (!container) return placeholder(obj);
    if (depth >= kMaxArgumentDepth) {
      py::Ref text = py::Ref::steal(PyUnicode_FromString(kDepthExceeded));
      py::Ref exc = text ? py::Ref::steal(PyObject_CallOneArg(PyExc_RecursionError, text.get())) : py::Ref();
      if (!exc) return fail("failed to walk arguments: ");
      error = serialize_exception(exc.get(), error_display(exc.get()));
      return {};
    }
    if (PyList_CheckExact(obj)) {
      py::Ref out = py::Ref::steal(PyList_New(0));
      if (!out) return fail("failed to build list: ");
      // The list may change under hooks run by the walk: index it afresh
      // each time and hold each item while it is walked.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
        py::Ref item = py::Ref::steal(PyList_GetItemRef(obj, i));
        if (!item) return fail("failed to build list: ");
        py::Ref r = walk(item.get(), depth + 1);
        if (!r) return {};
        if (PyList_Append(out.get(), r.get()) < 0) return fail("failed to build list: ");
      }
      return out;
    }
    if (PyTuple_CheckExact(obj)) {
      const Py_ssize_t n = PyTuple_GET_SIZE(obj);
      py::Ref out = py::Ref::steal(PyTuple_New(n));
      if (!out) return fail("failed to build tuple: ");
      for (Py_ssize_t i = 0; i < n; ++i) {
        py::Ref r = walk(PyTuple_GET_ITEM(obj, i), depth + 1);
        if (!r) return {};
        // The tuple takes over the reference, hence release().
        PyTuple_SET_ITEM(out.get(), i, r.release());
      }
      return out;
    }
    py::Ref out = py::Ref::steal(PyDict_New());
    if (!out) return fail("failed to build dict: ");
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(obj, &pos, &k, &v)) {
      // PyDict_Next lends its references; own them, as a hook run by the walk could drop the
      // entry. Keys are carried over unwalked.
      py::Ref key = py::Ref::borrow(k);
      py::Ref val = py::Ref::borrow(v);
      py::Ref r = walk(val.get(), depth + 1);
      if (!r) return {};
      if (PyDict_SetItem(out.get(), key.get(), r.get()) < 0) return fail("failed to build dict: ");
      // Checked before PyDict_Next runs again, because its position is meaningless once the dict
      // has been resized.
      if (PyDict_GET_SIZE(obj) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return fail("failed to build dict: ");
      }
    }
    return out;
  }
};

}  // namespace

// On success error is left untouched; on null it has been set.
py::Ref resolve_futures(PyObject* obj, const DependencyMap& deps, std::optional<worker::TaskError>& error) {
  Resolver r{deps, error};
  py::Ref out = r.walk(obj, 0);
  PyErr_Clear();
  return out;
}

}  // namespace molvex::execution
