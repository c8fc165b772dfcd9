// The owning client's part in the telemetry queue (ownership, flushes and their message),
// played by tests.
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "python/module/py.hpp"
#include "python/telemetry/telemetry_queue.hpp"
#include "python/test_hooks/hooks.hpp"
#include "python/tracing/span_names.hpp"
#include "core/tracing/tracing.hpp"

namespace molvex::test_hooks {
namespace {

using py::Ref;
using namespace telemetry;

// Builds a new reference by decoding the bytes as UTF-8. Invalid UTF-8 gives null with an
// exception set, so callers check the result or hand it to Py_BuildValue, which then fails in
// turn.
PyObject* str_of(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* t_take_owner(PyObject*, PyObject*) { return PyBool_FromLong(take_ownership()); }
PyObject* t_give_up_owner(PyObject*, PyObject*) {
  give_up_ownership();
  Py_RETURN_NONE;
}
PyObject* t_reset(PyObject*, PyObject*) {
  reset_for_tests();
  Py_RETURN_NONE;
}

// _telemetry_flush(client_id, samples=[(ts, cpu, mem)], closed=False) ->
// None when nothing was sent, else (client, spans, events, samples) with
// spans as (name, span_id, start_ns, end_ns) and events as (kind, key,
// metadata). With `closed` the channel refuses the message.
PyObject* t_flush(PyObject*, PyObject* args) {
  const char* client;
  PyObject* samples_obj = nullptr;
  int closed = 0;
  // METH_VARARGS takes positional arguments only, so a call that sets `closed` has to pass samples
  // before it, as in ("c", [], True). None will not do for samples, since it is not iterable. The
  // p format stores the truth value of any object as 0 or 1.
  if (!PyArg_ParseTuple(args, "s|Op", &client, &samples_obj, &closed)) return nullptr;
  std::vector<ClientMetricsPoint> samples;
  if (samples_obj) {
    Ref fast = Ref::steal(PySequence_Fast(samples_obj, "samples must be a sequence"));
    if (!fast) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      ClientMetricsPoint p;
      // The K format writes an unsigned long long, which may be a different type from the struct's
      // fields, so the values are parsed into locals and then assigned.
      unsigned long long ts, mem;
      // Each sample has to be a real tuple, as PyArg_ParseTuple accepts no other sequence. The
      // item is borrowed from `fast`, which stays alive for the whole loop.
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast.get(), i), "KdK", &ts, &p.cpu_percent, &mem)) return nullptr;
      p.timestamp_ns = ts;
      p.memory_bytes = mem;
      samples.push_back(p);
    }
  }
  // The callback fills this by reference so that the message can be taken apart after flush_once
  // returns. It stays empty both when nothing is sent and when `closed` refuses the message, so
  // both cases give None.
  std::optional<Message> sent;
  flush_once(ClientId(client), [&](Message m) {
    if (closed) return false;
    sent = std::move(m);
    return true;
  }, samples);
  if (!sent) Py_RETURN_NONE;
  const auto& to = std::get<envelope::ToScheduler>(sent->variant());
  const auto& t = std::get<sched_msg::ClientTelemetry>(to.msg.variant());
  Ref spans = Ref::steal(PyList_New(0));
  Ref events = Ref::steal(PyList_New(0));
  Ref points = Ref::steal(PyList_New(0));
  if (!spans || !events || !points) return nullptr;
  for (const auto& s : t.spans) {
    // N hands the new string over to the tuple, so it needs no Ref of its own. If str_of returned
    // null, Py_BuildValue returns null and the exception already set is kept.
    Ref item = Ref::steal(Py_BuildValue("(NKKK)", str_of(s.name), static_cast<unsigned long long>(s.span_id),
                                        static_cast<unsigned long long>(s.start_ns),
                                        static_cast<unsigned long long>(s.end_ns)));
    // PyList_Append takes its own reference, so `item` can drop its one at the end of the round.
    if (!item || PyList_Append(spans.get(), item.get()) < 0) return nullptr;
  }
  for (const auto& e : t.events) {
    Ref meta = Ref::steal(PyList_New(0));
    if (!meta) return nullptr;
    for (const auto& [a, b] : e.metadata) {
      Ref pair = Ref::steal(Py_BuildValue("(NN)", str_of(a), str_of(b)));
      if (!pair || PyList_Append(meta.get(), pair.get()) < 0) return nullptr;
    }
    Ref key = e.key ? Ref::steal(str_of(e.key->view())) : Ref::borrow(Py_None);
    Ref item = Ref::steal(Py_BuildValue("(NOO)", str_of(e.kind), key.get(), meta.get()));
    if (!item || PyList_Append(events.get(), item.get()) < 0) return nullptr;
  }
  for (const auto& p : t.metrics) {
    Ref item = Ref::steal(Py_BuildValue("(KdK)", static_cast<unsigned long long>(p.timestamp_ns), p.cpu_percent,
                                        static_cast<unsigned long long>(p.memory_bytes)));
    if (!item || PyList_Append(points.get(), item.get()) < 0) return nullptr;
  }
  // O adds references for the tuple, while the three Refs release theirs on return.
  return Py_BuildValue("(NOOO)", str_of(t.client.view()), spans.get(), events.get(), points.get());
}

// _record_span_with_id(name, span_id, start_ns, end_ns): a span whose id was
// taken when it opened, recorded when it ends (as native span guards do).
PyObject* t_record_span_with_id(PyObject*, PyObject* args) {
  const char* name;
  unsigned long long id, start, end;
  if (!PyArg_ParseTuple(args, "sKKK", &name, &id, &start, &end)) return nullptr;
  SpanEvent e;
  // The parsed text belongs to the Python argument and the span can outlive this call, so the name
  // is replaced by its process-lifetime equal.
  e.name = tracing::intern_span_name(name);
  e.span_id = id;
  e.start_ns = start;
  e.end_ns = end;
  return PyBool_FromLong(record_span(std::move(e)));
}

// Python function objects keep a pointer to their PyMethodDef, so the table needs static storage.
// The all-null entry marks its end.
PyMethodDef defs[] = {
    {"_record_span_with_id", t_record_span_with_id, METH_VARARGS, nullptr},
    {"_telemetry_take_owner", t_take_owner, METH_NOARGS, nullptr},
    {"_telemetry_give_up_owner", t_give_up_owner, METH_NOARGS, nullptr},
    {"_telemetry_reset", t_reset, METH_NOARGS, nullptr},
    {"_telemetry_flush", t_flush, METH_VARARGS, nullptr},
};

}  // namespace

int add_telemetry_hooks(PyObject* module) { return add_functions(module, defs); }

}  // namespace molvex::test_hooks
