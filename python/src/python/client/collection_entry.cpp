// get, compute and persist: thin doors into the pure-Python package's molvex.dask.
#include "python/client/client_object.hpp"

namespace molvex::client {
namespace {

// Uses py::to_bool purely as a test. Its error has to be cleared, since the caller carries on and
// would otherwise make further Python calls with an exception pending.
bool is_bool(PyObject* o) {
  bool ignored;
  if (py::to_bool("sync", o, ignored)) return true;
  PyErr_Clear();
  return false;
}

// molvex.dask.<name>(self, *positional, **call_kwargs)
PyObject* call_dask(const char* name, PyObject* self, std::initializer_list<PyObject*> positional, PyObject* call_kwargs) {
  // Imported at call time, so the package is needed only once one of these methods is used. Later
  // calls find the module in sys.modules.
  py::Ref mod = py::Ref::steal(PyImport_ImportModule("molvex.dask"));
  if (!mod) return nullptr;
  py::Ref fn = py::Ref::steal(PyObject_GetAttrString(mod.get(), name));
  if (!fn) return nullptr;
  // One slot more than `positional`, because the client itself goes first.
  py::Ref args = py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(positional.size() + 1)));
  if (!args) return nullptr;
  // PyTuple_SET_ITEM steals a reference while `self` and the positional objects are only borrowed
  // here, so each gets a new one.
  PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(self));
  Py_ssize_t i = 1;
  for (PyObject* p : positional) PyTuple_SET_ITEM(args.get(), i++, Py_NewRef(p));
  return PyObject_Call(fn.get(), args.get(), call_kwargs);
}

// Copies the caller's extra keyword arguments after `out`'s own entries, skipping `own`.
bool copy_rest(PyObject* kwargs, PyObject* out, std::initializer_list<const char*> own) {
  if (!kwargs) return true;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  // The keys and values are borrowed from `kwargs`. Only `out`, a different dict, is written
  // during the loop, as PyDict_Next requires.
  while (PyDict_Next(kwargs, &pos, &k, &v)) {
    bool skip = false;
    // The comparison returns 0 for equal text, so `skip` becomes true as soon as one of the names
    // in `own` matches.
    for (const char* o : own) skip = skip || PyUnicode_CompareWithASCIIString(k, o) == 0;
    if (!skip && PyDict_SetItem(out, k, v) < 0) return false;
  }
  return true;
}

// Borrowed reference, good for as long as `kwargs` holds the value. Null without an error means
// the keyword was not given; `kwargs` itself is null when the call had no keywords.
PyObject* kw_value(PyObject* kwargs, const char* name) { return kwargs ? PyDict_GetItemString(kwargs, name) : nullptr; }

}  // namespace

// `dsk` and `keys` may come by position or by name, position winning, while `sync` is read by name
// only. Other keywords are not passed on.
PyObject* client_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject *dsk = nullptr, *keys = nullptr;
  if (!PyArg_UnpackTuple(args, "get", 0, 2, &dsk, &keys)) return nullptr;
  if (!dsk) dsk = kw_value(kwargs, "dsk");
  if (!keys) keys = kw_value(kwargs, "keys");
  if (!dsk || !keys) {
    PyErr_SetString(PyExc_TypeError, "get() missing required arguments 'dsk' and 'keys'");
    return nullptr;
  }
  PyObject* sync = kw_value(kwargs, "sync");
  // Only a real bool decides; anything else (0, None) leaves the default.
  PyObject* sync_value = sync && is_bool(sync) ? (PyObject_IsTrue(sync) ? Py_True : Py_False) : Py_True;
  // The O format takes a new reference, so handing it the borrowed True or False is correct.
  py::Ref call_kwargs = py::Ref::steal(Py_BuildValue("{sO}", "sync", sync_value));
  if (!call_kwargs) return nullptr;
  return call_dask("get", self, {dsk, keys}, call_kwargs.get());
}

// Settles each option from its position first, then its keyword, then the default. For compute(x,
// True, foo=1) the result is client_compute(self, x, sync=True, optimize_graph=True, foo=1).
PyObject* client_compute(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* collections = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : kw_value(kwargs, "collections");
  if (!collections || PyTuple_GET_SIZE(args) > 3) {
    PyErr_SetString(PyExc_TypeError, "compute() takes collections, sync=False, optimize_graph=True");
    return nullptr;
  }
  PyObject* sync_o = PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1) : kw_value(kwargs, "sync");
  PyObject* opt_o = PyTuple_GET_SIZE(args) > 2 ? PyTuple_GET_ITEM(args, 2) : kw_value(kwargs, "optimize_graph");
  bool sync = false, optimize = true;
  if (sync_o && !py::to_bool("sync", sync_o, sync)) return nullptr;
  if (opt_o && !py::to_bool("optimize_graph", opt_o, optimize)) return nullptr;
  py::Ref call_kwargs =
      py::Ref::steal(Py_BuildValue("{sOsO}", "sync", sync ? Py_True : Py_False, "optimize_graph", optimize ? Py_True : Py_False));
  // The method's own names must be left out of the copy: "collections" is already passed by
  // position and would be a duplicate argument, and the raw "sync" and "optimize_graph" objects
  // would overwrite the checked bools.
  if (!call_kwargs || !copy_rest(kwargs, call_kwargs.get(), {"collections", "sync", "optimize_graph"})) return nullptr;
  return call_dask("client_compute", self, {collections}, call_kwargs.get());
}

// Works like client_compute without `sync`. A `sync` keyword is therefore an extra here and
// travels on to molvex.dask.persist unchanged.
PyObject* client_persist(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* collections = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : kw_value(kwargs, "collections");
  if (!collections || PyTuple_GET_SIZE(args) > 2) {
    PyErr_SetString(PyExc_TypeError, "persist() takes collections, optimize_graph=True");
    return nullptr;
  }
  PyObject* opt_o = PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1) : kw_value(kwargs, "optimize_graph");
  bool optimize = true;
  if (opt_o && !py::to_bool("optimize_graph", opt_o, optimize)) return nullptr;
  py::Ref call_kwargs = py::Ref::steal(Py_BuildValue("{sO}", "optimize_graph", optimize ? Py_True : Py_False));
  if (!call_kwargs || !copy_rest(kwargs, call_kwargs.get(), {"collections", "optimize_graph"})) return nullptr;
  return call_dask("persist", self, {collections}, call_kwargs.get());
}

}  // namespace molvex::client
