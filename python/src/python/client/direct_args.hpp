// Arguments made of None, bools, ints of 64 bits, floats, strs, exact tuples and lists of
// them, and dependency references are written straight as pickle opcodes: no placeholder
// object is made and no pickler runs, which is most of what a task costs to submit. They
// load as what pickling them would give, and the worker loads them without the unpickler
// (execution/plain_args.hpp). Anything else, and anything that fails on the way, goes the
// general way, which then raises what it raises.
#pragma once

#include <optional>
#include <string>

#include "python/module/py.hpp"
#include "python/pickle_emit/pickle_value.hpp"

namespace molvex::client {

class DirectArgs {
 public:
  // References are instances of exactly `future` or `taskref`; with both null, an argument
  // tree holding a reference goes the general way.
  DirectArgs(PyObject* future, PyObject* taskref) : future_(future), taskref_(taskref) {}

  // The tree of the argument tuple, or nothing (with no Python error set).
  std::optional<pickle_emit::PickleValue> convert(PyObject* args);

 private:
  bool items(PyObject* seq, int depth, pickle_emit::PickleItems& out);
  bool text(PyObject* o, std::string& out);
  bool value(PyObject* o, int depth, pickle_emit::PickleValue& out);

  PyObject* future_;
  PyObject* taskref_;
};

}  // namespace molvex::client
