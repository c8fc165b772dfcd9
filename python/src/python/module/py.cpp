/*
 * Turns Python arguments into C++ values and binds built-in functions to the module. The
 * converters share one contract: true with `out` written, or false with a Python error pending and
 * `out` untouched, so a caller can return at once. TypeErrors end in `argument_error`, either
 * directly or through `rewrap_type_error`, which puts the argument's name in front of the
 * interpreter's own text.
 */
#include "python/module/py.hpp"

#include <string>

namespace molvex::py {

bool argument_error(const char* name, std::string_view reason) {
  std::string text = "argument '";
  text += name;
  text += "': ";
  text += reason;
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

namespace {

// Re-raises a pending TypeError in the "argument '<name>': ..." form; other
// errors (OverflowError and the like) stay as they are.
bool rewrap_type_error(const char* name) {
  // Every path returns false, so a converter can return this call's result directly.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  // Takes the pending error out of the thread state, since PyObject_Str must not run with an
  // exception set.
  PyObject* exc = PyErr_GetRaisedException();
  Ref text = Ref::steal(PyObject_Str(exc));
  Py_DECREF(exc);
  if (!text) return false;
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (!utf8) return false;
  return argument_error(name, utf8);
}

bool is_numpy_bool(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  // Compared by type name, so numpy need not be imported or linked; the scalar type goes by either
  // name depending on the numpy release.
  return std::string_view(t->tp_name) == "numpy.bool" || std::string_view(t->tp_name) == "numpy.bool_";
}

}  // namespace

bool to_bool(const char* name, PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    out = (o == Py_True);
    return true;
  }
  if (is_numpy_bool(o)) {
    int r = PyObject_IsTrue(o);
    if (r < 0) return false;
    out = r != 0;
    return true;
  }
  std::string reason = "'";
  reason += Py_TYPE(o)->tp_name;
  reason += "' object cannot be converted to 'PyBool'";
  return argument_error(name, reason);
}

bool to_i64(const char* name, PyObject* o, int64_t& out) {
  long long v = PyLong_AsLongLong(o);
  // -1 is both a legal value and the failure mark; only a pending error tells them apart, so a
  // plain -1 converts normally.
  if (v == -1 && PyErr_Occurred()) return rewrap_type_error(name);
  out = v;
  return true;
}

bool to_u64(const char* name, PyObject* o, uint64_t& out) {
  // PyLong_AsUnsignedLongLong accepts nothing but int objects. Going through `__index__` first
  // admits integer-like objects such as numpy integers and still rejects floats.
  Ref as_int = Ref::steal(PyNumber_Index(o));
  if (!as_int) return rewrap_type_error(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(as_int.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return rewrap_type_error(name);
  out = v;
  return true;
}

bool to_usize(const char* name, PyObject* o, size_t& out) {
  uint64_t v = 0;
  if (!to_u64(name, o, v)) return false;
  out = static_cast<size_t>(v);
  return true;
}

bool to_f64(const char* name, PyObject* o, double& out) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return rewrap_type_error(name);
  out = v;
  return true;
}

bool to_str(const char* name, PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    std::string reason = "'";
    reason += Py_TYPE(o)->tp_name;
    reason += "' object cannot be converted to 'PyString'";
    return argument_error(name, reason);
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  // The view points into UTF-8 text cached inside `o`, so it is valid only while the caller keeps
  // that object alive.
  out = std::string_view(s, static_cast<size_t>(n));
  return true;
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref modname = Ref::steal(PyUnicode_FromString("molvex"));
  if (!modname) return -1;
  // The function object keeps the `def` pointer rather than a copy, so the entry must live as long
  // as the function does.
  Ref fn = Ref::steal(PyCMethod_New(def, module, modname.get(), nullptr));
  if (!fn) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

}  // namespace molvex::py
