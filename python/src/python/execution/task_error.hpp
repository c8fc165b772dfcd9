// How a failed task is reported: a pickled exception the client raises again
// and a traceback text; and how a Python error is written inside a message.
#pragma once

#include <string>
#include <string_view>

#include "worker/lib/records.hpp"
#include "python/module/py.hpp"

namespace molvex::execution {

// "<qualified type name>: <str(exc)>", or "<name>: <exception str() failed>".
// Interpreter lock held; leaves no error set.
std::string error_display(PyObject* exc);

// Takes the pending Python error (clearing it) and returns its display.
std::string take_error_display();

// A task error carrying a RuntimeError with `message`; the message itself is
// the traceback. Never fails, leaves no error set. Interpreter lock held.
worker::TaskError serialize_error_msg(std::string_view message);

// A task error carrying `exc` itself (cloudpickled; its display as UTF-8 when
// it cannot be pickled) and `traceback`. Interpreter lock held.
worker::TaskError serialize_exception(PyObject* exc, std::string traceback);

}  // namespace molvex::execution
