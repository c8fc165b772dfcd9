// How many span names were interned beyond the built-in ones, and the collector capacity
// the configuration gives, for tests of the span collector.
#include "core/config/config.hpp"
#include "python/module/py.hpp"
#include "python/test_hooks/hooks.hpp"
#include "python/tracing/span_names.hpp"

namespace molvex::test_hooks {
namespace {

PyObject* extra_span_names(PyObject*, PyObject*) { return PyLong_FromSize_t(tracing::extra_span_names()); }
PyObject* tracing_capacity(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(config::tracing_capacity()); }

PyMethodDef defs[] = {
    {"_extra_span_names", extra_span_names, METH_NOARGS, nullptr},
    {"_tracing_capacity", tracing_capacity, METH_NOARGS, nullptr},
};

}  // namespace

int add_tracing_hooks(PyObject* module) { return add_functions(module, defs); }

}  // namespace molvex::test_hooks
