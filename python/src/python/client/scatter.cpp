// scatter: ready-made values placed on the cluster under data keys, all in one message.
// Every value is serialised before any key is numbered for good, registered or sent, so a
// value that cannot be pickled leaves the client exactly as it was.
#include <string>
#include <unordered_map>
#include <vector>

#include "comm/compression/owned_copy.hpp"
#include "python/client/client_object.hpp"
#include "python/execution/execute.hpp"
#include "python/execution/value_callbacks.hpp"
#include "python/future/future_object.hpp"
#include "core/records/task_records.hpp"

namespace molvex::client {

namespace {

// ["a", "b"]: the strings quoted and escaped, as the scatter errors show them.
std::string key_list_text(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += future::quoted(keys[i]);
  }
  return out + "]";
}

// `set` tells whether the option was given at all, not its value: null and None count as absent,
// while False counts as given. The value is checked for type and then dropped.
bool opt_bool(const char* name, PyObject* o, bool& set) {
  set = o && o != Py_None;
  bool ignored;
  return !set || py::to_bool(name, o, ignored);
}

// `data` is borrowed from the call's arguments. `workers` is empty when omitted or None, which
// differs from an empty sequence: that gives a filled optional with no addresses.
struct Options {
  PyObject* data = nullptr;
  std::optional<std::vector<WorkerAddress>> workers;
};

// Binds the arguments and refuses the options that have no effect yet; false with the
// error set.
bool parse(PyObject* args, PyObject* kwargs, Options& o) {
  // The order is the positional order, and each index is also the option's place in `slots`, so
  // the two must change together. A null slot means the argument was not given.
  static const char* names[] = {"data", "workers", "broadcast", "direct", "timeout", "asynchronous"};
  PyObject* slots[6] = {};
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > 6) {
    PyErr_Format(PyExc_TypeError, "scatter() takes at most 6 positional arguments (%zd given)", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  std::vector<std::pair<PyObject*, PyObject*>> extra;
  if (kwargs) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      bool known = false;
      if (PyUnicode_Check(k)) {
        for (int i = 0; i < 6; ++i) {
          if (PyUnicode_CompareWithASCIIString(k, names[i]) == 0) {
            // The slot is already filled when the same argument was also passed by position.
            if (slots[i]) {
              PyErr_Format(PyExc_TypeError, "scatter() got multiple values for argument '%s'", names[i]);
              return false;
            }
            slots[i] = v;
            known = true;
          }
        }
      }
      // Unknown keywords are only collected here and judged at the end, so a missing `data`, a
      // wrong type or an unsupported option is reported before them.
      if (!known) extra.emplace_back(k, v);
    }
  }
  if (!slots[0]) {
    PyErr_SetString(PyExc_TypeError, "scatter() missing required argument 'data' (pos 1)");
    return false;
  }
  o.data = slots[0];
  if (slots[1] && slots[1] != Py_None) {
    if (PyUnicode_Check(slots[1]) || !PySequence_Check(slots[1])) {
      return py::argument_error("workers", "expected a sequence of str");
    }
    py::Ref seq = py::Ref::steal(PySequence_Fast(slots[1], "workers"));
    if (!seq) return false;
    o.workers.emplace();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      std::string_view w;
      if (!py::to_str("workers", PySequence_Fast_GET_ITEM(seq.get(), i), w)) return false;
      o.workers->emplace_back(w);
    }
  }
  bool broadcast = false;
  // Unlike the options below, broadcast=False is accepted as the default, and None is handed to
  // to_bool instead of counting as absent.
  if (slots[2] && !py::to_bool("broadcast", slots[2], broadcast)) return false;
  bool direct, asynchronous;
  if (!opt_bool("direct", slots[3], direct)) return false;
  double ignored;
  const bool timeout = slots[4] && slots[4] != Py_None;
  if (timeout && !py::to_f64("timeout", slots[4], ignored)) return false;
  if (!opt_bool("asynchronous", slots[5], asynchronous)) return false;

  std::string unsupported;
  // Collects all refused options into one error: direct=False with timeout=5 reports "direct,
  // timeout".
  auto note = [&](bool on, const char* name) {
    if (!on) return;
    if (!unsupported.empty()) unsupported += ", ";
    unsupported += name;
  };
  note(broadcast, "broadcast");
  note(direct, "direct");
  note(timeout, "timeout");
  note(asynchronous, "asynchronous");
  if (!unsupported.empty()) {
    PyErr_Format(PyExc_NotImplementedError, "Client.scatter does not support %s yet", unsupported.c_str());
    return false;
  }
  for (auto [k, v] : extra) {
    if (!PyUnicode_Check(k)) {
      PyErr_SetString(PyExc_TypeError, "scatter() keywords must be strings");
      return false;
    }
    // `hash` is accepted for either bool and has no further effect.
    if (PyUnicode_CompareWithASCIIString(k, "hash") == 0) {
      if (!PyBool_Check(v)) return py::argument_error("hash", "expected a bool");
      continue;
    }
    PyErr_Format(PyExc_TypeError, "scatter() got an unexpected keyword argument '%U'", k);
    return false;
  }
  return true;
}

// One value ready to go: its key, its bytes and its size estimate.
struct Prepared {
  std::string key;
  SerializedValue value;
  int64_t nbytes = 0;
};

// Measures, serialises and copies one value. It is appended to `out` only when all of that worked,
// so `out` never holds a half-made entry.
bool prepare(PyObject* value, std::string key, bool framed, std::vector<Prepared>& out) {
  Prepared p;
  p.key = std::move(key);
  p.nbytes = execution::get_sizeof(value);
  auto s = execution::serialize_python_value(DataValue(PyObjectRef::retain_locked(value)));
  // A string in the variant is the failure text; it becomes a TypeError naming the key, so the
  // user can tell which value was at fault.
  if (auto* err = std::get_if<std::string>(&s)) {
    PyErr_Format(PyExc_TypeError, "cannot scatter %s: %s", future::quoted(p.key).c_str(), err->c_str());
    return false;
  }
  p.value = std::move(std::get<SerializedValue>(s));
  // The value leaves the client: borrowed buffers become owned copies, which carry the sum
  // taken as they were copied when they will be framed.
  materialize_buffers(p.value, framed ? compression::summed_copy : compression::plain_copy);
  out.push_back(std::move(p));
  return true;
}

// The existing-key check of a dict scatter; false with the error set.
bool refuse_existing(ClientObject* c, const std::vector<std::string>& keys) {
  // Asks the scheduler about exactly these keys; any task it reports back is one that already
  // exists, so an empty list is the good case.
  std::vector<TaskKey> wanted(keys.begin(), keys.end());
  const uint64_t id = next_query_id();
  auto r = run_query(c, SchedulerMessage{sched_msg::QuerySchedulerState{id, std::move(wanted), true, false}}, id);
  if (!r) return false;
  const auto* st = std::get_if<query_resp::SchedulerState>(&r->variant());
  if (!st) {
    PyErr_SetString(PyExc_RuntimeError, "Unexpected response");
    return false;
  }
  if (st->state.tasks.empty()) return true;
  std::vector<std::string> existing;
  for (const auto& t : st->state.tasks) existing.push_back(t.key.str());
  PyErr_Format(PyExc_RuntimeError, "Cannot scatter to existing keys: %s", key_list_text(existing).c_str());
  return false;
}

}  // namespace

// The result takes the shape of the input: a list gives a list of futures, a dict a dict under its
// original keys, anything else one future. The type tests are exact, so a tuple or a subclass of
// list or dict is scattered as a single value.
PyObject* client_scatter(PyObject* self, PyObject* args, PyObject* kwargs) {
  Options o;
  if (!parse(args, kwargs, o)) return nullptr;
  Borrow b(self, true);
  if (!b) return nullptr;
  ClientObject* c = as_client(self);
  const std::string prefix = "scatter-" + c->client_number + "-";
  // Numbers are drawn from this local copy and stored back only once every value is serialised.
  // With the counter at 4, a list of three gets the suffixes 5, 6 and 7; if the second value
  // fails, the counter is still 4.
  uint64_t n = c->task_counter;
  std::vector<Prepared> prepared;
  // A client built from a Scheduler object hands values over inside the process.
  const bool framed = !c->link.has_value();
  py::Ref dict_keys;  // the key objects of a dict, in order

  if (PyList_CheckExact(o.data)) {
    // A copy: serialising may run Python code that changes the list.
    py::Ref items = py::Ref::steal(PyList_GetSlice(o.data, 0, PyList_GET_SIZE(o.data)));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      if (!prepare(PyList_GET_ITEM(items.get(), i), prefix + std::to_string(++n), framed, prepared)) return nullptr;
    }
  } else if (PyDict_CheckExact(o.data)) {
    // A snapshot for the same reason as the list copy. Both loops below walk it, so entry i of
    // `texts` belongs to pair i even if the dict changes in between.
    py::Ref pairs = py::Ref::steal(PyDict_Items(o.data));
    if (!pairs) return nullptr;
    std::vector<std::string> texts;
    std::unordered_map<std::string, int> seen;
    std::vector<std::string> repeated;
    dict_keys = py::Ref::steal(PyList_New(0));
    if (!dict_keys) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      PyObject* k = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), i), 0);
      // Data keys are text, so distinct dict keys can collide: 1 and "1" both become "1" and are
      // refused as duplicates. The original objects are kept in dict_keys for the result.
      py::Ref s = py::Ref::steal(PyObject_Str(k));
      if (!s) return nullptr;
      Py_ssize_t len;
      const char* text = PyUnicode_AsUTF8AndSize(s.get(), &len);
      if (!text) return nullptr;
      texts.emplace_back(text, static_cast<size_t>(len));
      // The count is read before it is raised, so the first sighting is not reported and each
      // later one is; a text seen three times is listed twice.
      if (seen[texts.back()]++ > 0) repeated.push_back(texts.back());
      if (PyList_Append(dict_keys.get(), k) < 0) return nullptr;
    }
    if (!repeated.empty()) {
      PyErr_Format(PyExc_RuntimeError, "Cannot scatter duplicate keys: %s", key_list_text(repeated).c_str());
      return nullptr;
    }
    // Asked before anything is serialised, so a clash costs one query and no copying. An empty
    // dict skips the query.
    if (!texts.empty() && !refuse_existing(c, texts)) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      // Dict values keep their own keys, yet each still uses up one number of the counter.
      ++n;
      PyObject* v = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), i), 1);
      if (!prepare(v, texts[static_cast<size_t>(i)], framed, prepared)) return nullptr;
    }
  } else {
    if (!prepare(o.data, prefix + std::to_string(++n), framed, prepared)) return nullptr;
  }

  // Every value is ready: number, register and send.
  c->task_counter = n;
  std::vector<ScatterDataSpec> specs;
  specs.reserve(prepared.size());
  py::Ref futures = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(prepared.size())));
  if (!futures) return nullptr;
  for (size_t i = 0; i < prepared.size(); ++i) {
    TaskKey key(prepared[i].key);
    // Registered before the send, so each key has its slot by the time the scheduler hears of it.
    py::Ref f = future::make_future(c->shared, key);
    if (!f) return nullptr;
    PyList_SET_ITEM(futures.get(), static_cast<Py_ssize_t>(i), f.release());
    specs.push_back(ScatterDataSpec{std::move(key), std::move(prepared[i].value), prepared[i].nbytes});
  }
  Message msg{envelope::ToScheduler{
      SchedulerMessage{sched_msg::ScatterData{std::move(specs), c->shared->client_id, std::move(o.workers)}}}};
  if (auto err = c->shared->send(std::move(msg))) return raise_send_error(*err), nullptr;

  if (PyList_CheckExact(o.data)) return futures.release();
  // Without dict_keys the input was a single value, so the list holds exactly one future. It needs
  // a reference of its own because the list is destroyed on return.
  if (!dict_keys) return Py_NewRef(PyList_GET_ITEM(futures.get(), 0));
  py::Ref out = py::Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // dict_keys and the futures were filled in the same order, so index i pairs each original key
  // with its future.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dict_keys.get()); ++i) {
    if (PyDict_SetItem(out.get(), PyList_GET_ITEM(dict_keys.get(), i), PyList_GET_ITEM(futures.get(), i)) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

}  // namespace molvex::client
