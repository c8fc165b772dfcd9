// Module functions over the process-wide span collector: switch collection
// on and off, record spans measured in Python, read the collector's clock,
// allocate ids, and drain the spans as dicts or as a timing report.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config/config.hpp"
#include "python/module/py.hpp"
#include "python/tracing/span_names.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::tracing {
namespace {

using py::Ref;

// Everything that can fail comes before the override, so a bad capacity leaves both the
// configuration and the collector as they were.
PyObject* enable_tracing_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"capacity", nullptr};
  PyObject* capacity_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:enable_tracing", const_cast<char**>(names), &capacity_obj)) {
    return nullptr;
  }
  // Only an omitted argument keeps this default; an explicit None still goes through to_u64. The
  // signature text in enable_def repeats the number, so change both together.
  uint64_t capacity = 1'000'000;
  if (capacity_obj && !py::to_u64("capacity", capacity_obj, capacity)) return nullptr;
  // Schedulers started later in this process read the capacity from the
  // configuration table; writing the environment instead would race getenv
  // on native threads.
  config::override_tracing_capacity(capacity);
  ::molvex::enable_tracing(capacity);
  Py_RETURN_NONE;
}

PyObject* disable_tracing_fn(PyObject*, PyObject*) {
  ::molvex::disable_tracing();
  Py_RETURN_NONE;
}

// The view need not be null-terminated, so its length is passed along. Returns a new reference, or
// null with an exception set if the bytes are not valid UTF-8.
PyObject* str_of(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Turns one span into a new dict, or returns null with an exception set. Every key is present in
// each dict: a span without a count gets None, and one without keys or metadata gets empty lists.
PyObject* span_dict(const SpanEvent& e) {
  Ref keys = Ref::steal(PyList_New(static_cast<Py_ssize_t>(e.keys.size())));
  if (!keys) return nullptr;
  for (size_t i = 0; i < e.keys.size(); ++i) {
    PyObject* k = str_of(e.keys[i].view());
    if (!k) return nullptr;
    // PyList_SET_ITEM takes over the reference, so `k` is not released here. An early return while
    // later slots are still null is fine, because freeing a list skips null slots.
    PyList_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(i), k);
  }
  Ref metadata = Ref::steal(PyList_New(static_cast<Py_ssize_t>(e.metadata.size())));
  if (!metadata) return nullptr;
  for (size_t i = 0; i < e.metadata.size(); ++i) {
    // N passes both new strings to the tuple. A null from either str_of makes the whole call fail,
    // so one check on `pair` covers both.
    PyObject* pair = Py_BuildValue("(NN)", str_of(e.metadata[i].first), str_of(e.metadata[i].second));
    if (!pair) return nullptr;
    PyList_SET_ITEM(metadata.get(), static_cast<Py_ssize_t>(i), pair);
  }
  Ref count = e.count ? Ref::steal(PyLong_FromUnsignedLongLong(*e.count)) : Ref::borrow(Py_None);
  if (!count) return nullptr;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The Refs own the values until the dict has its own references, so an early return releases
  // them all. A value that could not be created is a null Ref here and is caught by the loop
  // below.
  const std::pair<const char*, Ref> items[] = {
      {"trace_id", Ref::steal(PyLong_FromUnsignedLongLong(e.trace_id))},
      {"span_id", Ref::steal(PyLong_FromUnsignedLongLong(e.span_id))},
      {"parent_span_id", Ref::steal(PyLong_FromUnsignedLongLong(e.parent_span_id))},
      {"name", Ref::steal(str_of(e.name))},
      {"start_ns", Ref::steal(PyLong_FromUnsignedLongLong(e.start_ns))},
      {"end_ns", Ref::steal(PyLong_FromUnsignedLongLong(e.end_ns))},
      {"duration_ns", Ref::steal(PyLong_FromUnsignedLongLong(e.duration_ns()))},
      {"count", count},
      {"keys", keys},
      {"metadata", metadata},
  };
  for (const auto& [name, value] : items) {
    // PyDict_SetItemString does not take over the value's reference; it adds one, and the array
    // drops its own on return.
    if (!value || PyDict_SetItemString(d.get(), name, value.get()) < 0) return nullptr;
  }
  return d.release();
}

// Taking the spans empties the collector, so a second call sees just those recorded since.
// get_trace_report drains the same collector, so a caller who wants both views of the same spans
// cannot get them by calling one after the other.
PyObject* get_spans_fn(PyObject*, PyObject*) {
  std::vector<SpanEvent> spans = take_spans();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < spans.size(); ++i) {
    PyObject* d = span_dict(spans[i]);
    if (!d) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

}  // namespace

// The per-name timing table of drained spans (durations in microseconds).
std::string trace_report(const std::vector<SpanEvent>& spans) {
  if (spans.empty()) return "No spans collected. Call enable_tracing() before running tasks.";
  std::map<std::string_view, std::vector<uint64_t>> by_name;  // byte order of names
  // The map keys are views of the span names, so `spans` has to outlive the map. A group exists
  // only once a duration is pushed, so no group is empty and the divisions and indexes below hold.
  for (const SpanEvent& s : spans) by_name[s.name].push_back(s.duration_ns());
  std::string out = fmt::format("=== Trace Analysis ({} spans) ===\n\nSpan Timings (\u03bcs):\n", spans.size());
  // The column widths match those of the rows below; change both formats together to keep the
  // table aligned.
  fmt::format_to(std::back_inserter(out), "{:30} {:>10} {:>10} {:>10} {:>10}\n", "", "avg", "p50", "p99", "max");
  for (auto& [name, d] : by_name) {
    // Sorting lets the median, p99 and maximum be read by index.
    std::sort(d.begin(), d.end());
    const size_t n = d.size();
    // A floating-point sum cannot wrap around as a uint64_t sum of many long durations could.
    long double sum = 0;
    for (uint64_t v : d) sum += v;
    auto us = [](long double ns) { return static_cast<double>(ns / 1000.0L); };
    // With durations of 1000, 2000, 3000 and 10000 ns, n is 4: the average is 4.0, p50 is d[2] =
    // 3.0, and p99 is d[396 / 100] = d[3] = 10.0, the same as max. p50 is thus the upper of the
    // two middle values when n is even. Up to 100 spans p99 equals max; from 101 on it picks an
    // earlier element.
    fmt::format_to(std::back_inserter(out), "{:<30} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f}\n", name,
                   us(sum / static_cast<long double>(n)), us(d[n / 2]), us(d[n * 99 / 100]), us(d[n - 1]));
  }
  return out;
}

namespace {

PyObject* get_trace_report_fn(PyObject*, PyObject*) {
  std::string text = trace_report(take_spans());
  return str_of(text);
}

// A sequence (not a str) of str, or None for none.
bool to_key_list(PyObject* obj, std::vector<TaskKey>& out) {
  // An omitted argument arrives as null and is treated like None: `out` is left as it was.
  if (!obj || obj == Py_None) return true;
  // A str is itself a sequence, so without this check "abc" would be read as the three keys "a",
  // "b" and "c".
  if (PyUnicode_Check(obj)) return py::argument_error("keys", "Can't extract `str` to `Vec`");
  // Sets, dicts and generators fail this test, as they have no access by position.
  if (!PySequence_Check(obj)) {
    return py::argument_error("keys", std::string("'") + Py_TYPE(obj)->tp_name + "' object cannot be converted to 'Sequence'");
  }
  const Py_ssize_t n = PySequence_Size(obj);
  // A negative size means that the object's own length method raised; that exception is passed on.
  if (n < 0) return false;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    if (!item) return false;
    std::string_view s;
    // `s` views text owned by `item`, so it has to be used before `item` is released at the end of
    // the round.
    if (!py::to_str("keys", item.get(), s)) return false;
    out.emplace_back(s);
  }
  return true;
}

// Checks and converts every argument before it takes an id or interns the name, so a rejected call
// uses up neither. The caller gets None whatever becomes of the span.
PyObject* record_span_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"name", "start_ns", "end_ns", "trace_id", "parent_span_id", "count", "keys", nullptr};
  PyObject *name_obj, *start_obj, *end_obj, *trace_obj = nullptr, *parent_obj = nullptr, *count_obj = nullptr,
                                                 *keys_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOO:record_span", const_cast<char**>(names), &name_obj,
                                   &start_obj, &end_obj, &trace_obj, &parent_obj, &count_obj, &keys_obj)) {
    return nullptr;
  }
  std::string_view name;
  SpanEvent e;
  if (!py::to_str("name", name_obj, name)) return nullptr;
  if (!py::to_u64("start_ns", start_obj, e.start_ns) || !py::to_u64("end_ns", end_obj, e.end_ns)) return nullptr;
  // An omitted trace or parent id keeps the value SpanEvent starts with. Unlike `count` and
  // `keys`, these two do not treat None as omitted.
  if (trace_obj && !py::to_u64("trace_id", trace_obj, e.trace_id)) return nullptr;
  if (parent_obj && !py::to_u64("parent_span_id", parent_obj, e.parent_span_id)) return nullptr;
  if (count_obj && count_obj != Py_None) {
    uint64_t c = 0;
    if (!py::to_u64("count", count_obj, c)) return nullptr;
    e.count = c;
  }
  if (!to_key_list(keys_obj, e.keys)) return nullptr;
  // The id is taken whether or not the span is kept.
  e.span_id = next_span_id();
  // `name` views the caller's str, which may be gone before the span is read, so the span gets the
  // interned text. Past the store's limit a new name is recorded as "python_unknown".
  e.name = intern_span_name(name);
  ::molvex::record_span(std::move(e));
  Py_RETURN_NONE;
}

PyObject* now_ns_fn(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(::molvex::now_ns()); }
PyObject* new_trace_id_fn(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(next_trace_id()); }
PyObject* new_span_id_fn(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(next_span_id()); }

// Functions taking keywords have three parameters, but PyMethodDef holds a two-parameter pointer.
// Python casts it back according to the flags, so such a function must carry METH_KEYWORDS. Going
// through void (*)() keeps compilers from warning about the mismatched cast.
template <class F>
PyCFunction cfn(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Python reads the part before the "--" line as the function's text signature, shown by help() and
// inspect, and the rest as its docstring. The definitions are static because function objects keep
// pointers to them.
PyMethodDef enable_def = {"enable_tracing", cfn(enable_tracing_fn), METH_VARARGS | METH_KEYWORDS,
                          "enable_tracing(capacity=1000000)\n--\n\nEnable span collection with given capacity"};
PyMethodDef disable_def = {"disable_tracing", disable_tracing_fn, METH_NOARGS,
                           "disable_tracing()\n--\n\nDisable span collection"};
PyMethodDef get_spans_def = {"get_spans", get_spans_fn, METH_NOARGS,
                             "get_spans()\n--\n\nGet collected spans as list of dicts"};
PyMethodDef report_def = {"get_trace_report", get_trace_report_fn, METH_NOARGS,
                          "get_trace_report()\n--\n\nGet trace report as formatted string"};
// The defaults in this signature are text only; the behaviour comes from record_span_fn.
PyMethodDef record_def = {
    "record_span", cfn(record_span_fn), METH_VARARGS | METH_KEYWORDS,
    "record_span(name, start_ns, end_ns, trace_id=0, parent_span_id=0, count=None, keys=None)\n--\n\n"
    "Record a span from Python.\n\n`trace_id` links a series of related client spans (and the resulting\n"
    "scheduler/worker spans) into one trace. Pass 0 if you don't care.\n`count` is for items processed (e.g. tasks "
    "serialized); `keys` lists\ntask keys this span pertains to so it can be located via per-task\nstory queries."};
PyMethodDef now_def = {"now_ns", now_ns_fn, METH_NOARGS,
                       "now_ns()\n--\n\nGet current timestamp in nanoseconds (for manual span recording)"};
PyMethodDef trace_id_def = {"new_trace_id", new_trace_id_fn, METH_NOARGS,
                            "new_trace_id()\n--\n\nAllocate a fresh trace id (Python-facing)."};
PyMethodDef span_id_def = {"new_span_id", new_span_id_fn, METH_NOARGS,
                           "new_span_id()\n--\n\nAllocate a fresh span id (Python-facing). Pair with `record_span`\n"
                           "when you want a parent span id that other spans can reference."};

// Each wrapper binds one definition, giving the entries below a function that needs only the
// module. A further function needs a definition, a wrapper and an entry.
int add_enable(PyObject* m) { return py::add_function(m, &enable_def); }
int add_disable(PyObject* m) { return py::add_function(m, &disable_def); }
int add_get_spans(PyObject* m) { return py::add_function(m, &get_spans_def); }
int add_report(PyObject* m) { return py::add_function(m, &report_def); }
int add_record(PyObject* m) { return py::add_function(m, &record_def); }
int add_now(PyObject* m) { return py::add_function(m, &now_def); }
int add_trace_id(PyObject* m) { return py::add_function(m, &trace_id_def); }
int add_span_id(PyObject* m) { return py::add_function(m, &span_id_def); }

MOLVEX_MODULE_ENTRY(py::order::enable_tracing, "enable_tracing", add_enable);
MOLVEX_MODULE_ENTRY(py::order::disable_tracing, "disable_tracing", add_disable);
MOLVEX_MODULE_ENTRY(py::order::get_spans, "get_spans", add_get_spans);
MOLVEX_MODULE_ENTRY(py::order::get_trace_report, "get_trace_report", add_report);
MOLVEX_MODULE_ENTRY(py::order::record_span, "record_span", add_record);
MOLVEX_MODULE_ENTRY(py::order::now_ns, "now_ns", add_now);
MOLVEX_MODULE_ENTRY(py::order::new_trace_id, "new_trace_id", add_trace_id);
MOLVEX_MODULE_ENTRY(py::order::new_span_id, "new_span_id", add_span_id);

}  // namespace
}  // namespace molvex::tracing
