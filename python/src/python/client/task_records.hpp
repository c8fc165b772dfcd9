// Python task records — (key, func, args, kwargs, deps) tuples — to pending
// tasks: the function pickled once per distinct (func, kwargs) pair, the
// arguments with their dependency references replaced by placeholders and
// pickled. The result needs no interpreter to become task specs.
#pragma once

#include <string>
#include <vector>

#include "python/module/py.hpp"
#include "python/records_proto/blob.hpp"
#include "core/values/py_object.hpp"

namespace molvex::client {

// The references may be dropped without the interpreter lock.
struct TaskRecord {
  std::string key;
  PyObjectRef func;
  PyObjectRef args;    // a tuple
  PyObjectRef kwargs;  // None or anything else; checked when the function is pickled
  std::vector<std::string> deps;

  PyObject* func_obj() const { return static_cast<PyObject*>(func.get()); }
  PyObject* args_obj() const { return static_cast<PyObject*>(args.get()); }
  PyObject* kwargs_obj() const { return static_cast<PyObject*>(kwargs.get()); }
};

// A sequence (not a str) of 5-tuples: key str, func, args tuple, kwargs,
// deps sequence of str. False with TypeError or ValueError set.
bool task_records_from(PyObject* seq, std::vector<TaskRecord>& out);

// Appends one pending task per record, in order. False with the first Python
// error met; what was appended by this call is removed again. Interpreter
// lock held.
bool records_to_pending(const std::vector<TaskRecord>& records, std::vector<records_proto::Pending>& out);

}  // namespace molvex::client
