// The module's constants and its own exception type.
#include "python/module/py.hpp"

namespace molvex::py {
namespace {

int add_debug_mode(PyObject* m) { return PyModule_AddObjectRef(m, "DEBUG_MODE", Py_False); }

int add_inner_mtls_sni(PyObject* m) { return PyModule_AddStringConstant(m, "INNER_MTLS_SNI", "molvex-ws-mtls"); }

PyObject* cancelled_error = nullptr;

int add_cancelled_error(PyObject* m) {
  if (!cancelled_error) {
    cancelled_error = PyErr_NewException("molvex.CancelledError", PyExc_Exception, nullptr);
    if (!cancelled_error) {
      PyObject* cause = PyErr_GetRaisedException();
      Ref text = Ref::steal(PyObject_Str(cause));
      Py_DECREF(cause);
      PyErr_Format(PyExc_RuntimeError, "Failed to initialize new exception type.%s%s", text ? " " : "",
                   text ? PyUnicode_AsUTF8(text.get()) : "");
      return -1;
    }
  }
  return PyModule_AddObjectRef(m, "CancelledError", cancelled_error);
}

MOLVEX_MODULE_ENTRY(order::DEBUG_MODE, "DEBUG_MODE", add_debug_mode);
MOLVEX_MODULE_ENTRY(order::INNER_MTLS_SNI, "INNER_MTLS_SNI", add_inner_mtls_sni);
MOLVEX_MODULE_ENTRY(order::CancelledError, "CancelledError", add_cancelled_error);

}  // namespace

PyObject* cancelled_error_type() { return cancelled_error; }

}  // namespace molvex::py
