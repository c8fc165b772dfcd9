/*
 * Rebuilds a tree of task arguments with each dependency reference swapped for a placeholder
 * object that carries its key. Walker does the recursion over lists, tuples and dicts and hands
 * everything else to a callback; lower_dep_refs and extract_futures differ only in that callback.
 * The first accepts two reference types and any key that str() can convert, the second accepts
 * futures alone, insists on str keys and also collects them. A callback may run Python code, so
 * the walk holds its items and watches for containers that change. Errors travel up as an empty
 * Ref with the Python exception set.
 */
#include "python/client/dep_refs.hpp"

#include <string_view>

#include "python/serialization/lookups.hpp"
#include "core/values/py_object.hpp"

namespace molvex::client {
namespace {

// The walk shared by both functions. `reference` sets `matched` and returns
// the placeholder (or null with an error) for an object it replaces; with
// `matched` left false the object stays as it is.
template <class Reference>
struct Walker {
  Reference reference;

  py::Ref walk(PyObject* obj, int depth) {
    // Exact types only: a namedtuple or OrderedDict is treated as a leaf and returned as it is, so
    // references inside it are not found.
    const bool container = PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj);
    if (!container) {
      bool matched = false;
      py::Ref out = reference(obj, matched);
      if (matched) return out;
      return py::Ref::borrow(obj);
    }
    // The root is at depth 0 and only containers are limited. 1000 nested lists pass, the
    // innermost being at depth 999; one more raises. A list that contains itself ends here too.
    if (depth >= kMaxArgumentDepth) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while walking task arguments");
      return {};
    }
    if (PyList_CheckExact(obj)) {
      py::Ref out = py::Ref::steal(PyList_New(0));
      if (!out) return {};
      // The size is read again each round and items are taken as strong references, because
      // reading a key can run Python code that alters this list. For the same reason the copy
      // grows by append rather than being sized up front.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
        py::Ref item = py::Ref::steal(PyList_GetItemRef(obj, i));
        if (!item) return {};
        py::Ref r = walk(item.get(), depth + 1);
        if (!r || PyList_Append(out.get(), r.get()) < 0) return {};
      }
      return out;
    }
    if (PyTuple_CheckExact(obj)) {
      // A tuple cannot change, so one size and borrowed items are enough here.
      const Py_ssize_t n = PyTuple_GET_SIZE(obj);
      py::Ref out = py::Ref::steal(PyTuple_New(n));
      if (!out) return {};
      for (Py_ssize_t i = 0; i < n; ++i) {
        py::Ref r = walk(PyTuple_GET_ITEM(obj, i), depth + 1);
        if (!r) return {};
        PyTuple_SET_ITEM(out.get(), i, r.release());
      }
      return out;
    }
    py::Ref out = py::Ref::steal(PyDict_New());
    if (!out) return {};
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    // Only values are walked; a reference used as a dict key stays as it is.
    while (PyDict_Next(obj, &pos, &k, &v)) {
      // PyDict_Next lends its key and value. They are held across the walk, which could otherwise
      // free them by changing the dict.
      py::Ref key = py::Ref::borrow(k);
      py::Ref val = py::Ref::borrow(v);
      py::Ref r = walk(val.get(), depth + 1);
      if (!r || PyDict_SetItem(out.get(), key.get(), r.get()) < 0) return {};
      // PyDict_Next must not continue over a dict that was resized, so the walk stops before the
      // next step.
      if (PyDict_GET_SIZE(obj) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return {};
      }
    }
    return out;
  }
};

template <class Reference>
py::Ref walk_with(PyObject* obj, Reference reference) {
  Walker<Reference> w{std::move(reference)};
  return w.walk(obj, 0);
}

// Returns a borrowed pointer to the class, looked up once per thread and kept in `slot`. A failed
// import leaves the slot empty, so the next call tries again.
PyObject* simple_namespace() {
  thread_local PyObjectRef slot;
  if (!slot) {
    py::Ref cls = serialization::import_attr("types", "SimpleNamespace");
    if (!cls) return nullptr;
    slot = PyObjectRef::retain_locked(cls.get());
  }
  return static_cast<PyObject*>(slot.get());
}

}  // namespace

// The key is stored without a type check, so callers turn it into a str first.
py::Ref make_placeholder(PyObject* key_str) {
  PyObject* cls = simple_namespace();
  if (!cls) return {};
  py::Ref ns = py::Ref::steal(PyObject_CallNoArgs(cls));
  if (!ns || PyObject_SetAttrString(ns.get(), "__molvex_future_key__", key_str) < 0) return {};
  return ns;
}

py::Ref lower_dep_refs(PyObject* obj, PyObject* future_type, PyObject* taskref_type) {
  return walk_with(obj, [&](PyObject* o, bool& matched) -> py::Ref {
    int r = PyObject_IsInstance(o, future_type);
    // The second type is asked about only after a clean "no" (0); an error (-1) from the first
    // test must not be overwritten.
    if (r == 0) r = PyObject_IsInstance(o, taskref_type);
    if (r < 0) {
      // Setting `matched` with an empty result is how a failure is reported. Left false, the walk
      // would keep the object and carry on with an exception pending.
      matched = true;
      return {};
    }
    if (r == 0) return {};
    matched = true;
    py::Ref key = py::Ref::steal(PyObject_GetAttrString(o, "key"));
    py::Ref text = key ? py::Ref::steal(PyObject_Str(key.get())) : py::Ref();
    if (!text) return {};
    return make_placeholder(text.get());
  });
}

py::Ref extract_futures(PyObject* obj, PyObject* future_type, std::vector<TaskKey>& deps) {
  return walk_with(obj, [&](PyObject* o, bool& matched) -> py::Ref {
    int r = PyObject_IsInstance(o, future_type);
    if (r == 0) return {};
    matched = true;
    if (r < 0) return {};
    py::Ref key = py::Ref::steal(PyObject_GetAttrString(o, "key"));
    if (!key) return {};
    if (!PyUnicode_Check(key.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(key.get())->tp_name);
      return {};
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key.get(), &n);
    if (!s) return {};
    // Builds an exact str from the text, so a key of a str subclass does not put that subclass
    // into the placeholder.
    py::Ref exact = py::Ref::steal(PyUnicode_FromStringAndSize(s, n));
    py::Ref ph = exact ? make_placeholder(exact.get()) : py::Ref();
    if (!ph) return {};
    // Done last, so a reference that fails adds nothing; keys found before it remain in `deps`.
    // `s` points into `key`, which is still held. For [f1, (f2, f1)] the keys are appended as f1,
    // f2, f1.
    deps.emplace_back(std::string_view(s, static_cast<size_t>(n)));
    return ph;
  });
}

}  // namespace molvex::client
