/*
 * Builds a map from module name to version string out of the running interpreter, starting with
 * Python's own version. The walk first gathers the standard-library names, then filters the loaded
 * modules against them. Failures travel as a pending Python exception: the walk returns false with
 * it set, and the caller's warning turns it into text. Entries written before a failure stay in
 * the map.
 */
#include "python/scheduler/versions.hpp"

#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "core/logs/log.hpp"

namespace molvex::pyhost {
namespace {

using py::Ref;

// "3.13.0rc1 (main, ...)" -> "3.13.0": the leading digits of each dotted part of the first
// word, 0 for a missing third part.
std::string python_version() {
  std::string_view v = Py_GetVersion();
  v = v.substr(0, v.find(' '));
  std::string out;
  for (int part = 0; part < 3; ++part) {
    std::string digits;
    if (!v.empty()) {
      size_t dot = v.find('.');
      std::string_view p = v.substr(0, dot);
      for (char c : p) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        digits += c;
      }
      // Emptying the view after the last dot makes later passes yield "0", so "3.14" becomes
      // "3.14.0".
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    if (digits.empty()) digits = "0";
    if (part) out += '.';
    out += digits;
  }
  return out;
}

// Takes the pending exception, so the caller no longer has one set; with none pending the text
// stays "unknown error".
std::string error_text() {
  PyObject* exc = PyErr_GetRaisedException();
  std::string text = "unknown error";
  if (exc) {
    if (PyObject* s = PyObject_Str(exc)) {
      if (const char* u = PyUnicode_AsUTF8(s)) text = u;
      Py_DECREF(s);
    }
    Py_DECREF(exc);
  }
  // PyObject_Str or the UTF-8 conversion can raise an error of its own, which must not outlive
  // this call.
  PyErr_Clear();
  return text;
}

bool walk_modules(VersionMap& out) {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return false;
  Ref stdlib = Ref::steal(PyObject_GetAttrString(sys.get(), "stdlib_module_names"));
  if (!stdlib) return false;
  if (!PyAnySet_Check(stdlib.get())) {
    PyErr_SetString(PyExc_TypeError, "sys.stdlib_module_names is not a set");
    return false;
  }
  std::set<std::string, std::less<>> std_names;
  Ref it = Ref::steal(PyObject_GetIter(stdlib.get()));
  if (!it) return false;
  while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "a standard-library module name is not a str");
      return false;
    }
    const char* u = PyUnicode_AsUTF8(name.get());
    if (!u) return false;
    std_names.emplace(u);
  }
  // PyIter_Next returns null both at the end and on an error; only this check tells them apart.
  if (PyErr_Occurred()) return false;
  Ref modules = Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return false;
  if (!PyDict_Check(modules.get())) {
    PyErr_SetString(PyExc_TypeError, "sys.modules is not a dict");
    return false;
  }
  // The copy keeps its size during PyDict_Next even if sys.modules changes, and its references
  // keep the borrowed keys and modules alive.
  Ref copy = Ref::steal(PyDict_Copy(modules.get()));
  if (!copy) return false;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *module = nullptr;
  while (PyDict_Next(copy.get(), &pos, &key, &module)) {
    if (!PyUnicode_Check(key)) continue;
    const char* name = PyUnicode_AsUTF8(key);
    // A name that has no UTF-8 form, such as one with a lone surrogate, costs only its own entry.
    if (!name) {
      PyErr_Clear();
      continue;
    }
    std::string_view n(name);
    // Skips "numpy.linalg", "_abc" and "json" alike.
    if (n.find('.') != std::string_view::npos || n.starts_with('_') || std_names.contains(n)) continue;
    if (!PyModule_Check(module)) continue;
    PyObject* dict = PyModule_GetDict(module);
    if (!dict) {
      PyErr_Clear();
      continue;
    }
    PyObject* version = PyDict_GetItemString(dict, "__version__");  // borrowed
    if (!version || !PyUnicode_Check(version)) continue;
    const char* v = PyUnicode_AsUTF8(version);
    if (!v) {
      PyErr_Clear();
      continue;
    }
    out[std::string(n)] = v;
  }
  return true;
}

}  // namespace

VersionMap collect_imported_versions() {
  VersionMap out;
  out["python"] = python_version();
  if (!walk_modules(out))
    MOLVEX_WARN("molvex::scheduler", "version snapshot of sys.modules failed: {}", error_text());
  return out;
}

}  // namespace molvex::pyhost
