// gather (one ClientDesires, a forward-only scan of the results) and the module function
// wait (slots only, nothing fetched).
#include <atomic>
#include <chrono>
#include <unordered_set>

#include "python/client/client_object.hpp"
#include "python/future/future_object.hpp"
#include "python/serialization/value_codec.hpp"

namespace molvex::client {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<uint64_t> GATHER_FUTURES_SCANNED{0};

// The futures of a sequence argument (a str is refused); false with the error set.
// `keep` is a tuple of its own, never the caller's list: the futures are read while the
// interpreter lock is given up, when another thread may empty that list.
bool futures_arg(PyObject* o, std::vector<PyObject*>& out, py::Ref& keep) {
  if (PyUnicode_Check(o) || !PySequence_Check(o) || PyDict_Check(o)) {
    py::argument_error("futures", "expected a sequence of Future");
    return false;
  }
  keep = py::Ref::steal(PySequence_Tuple(o));
  if (!keep) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(keep.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* f = PySequence_Fast_GET_ITEM(keep.get(), i);
    if (!future::is_future(f)) {
      py::argument_error("futures", "expected a sequence of Future");
      return false;
    }
    out.push_back(f);
  }
  return true;
}

bool parse(PyObject* args, PyObject* kwargs, const char* fmt, std::vector<PyObject*>& futs, py::Ref& keep,
           std::optional<double>& timeout) {
  static const char* kw[] = {"futures", "timeout", nullptr};
  PyObject *f = nullptr, *t = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), &f, &t)) return false;
  return futures_arg(f, futs, keep) && future::to_timeout("timeout", t, timeout);
}

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

bool raise_payload(const wire::SharedBytes& bytes) {
  py::Ref exc = serialization::loads_exception(bytes.span());
  if (exc) PyErr_SetRaisedException(exc.release());
  return false;
}

}  // namespace

PyObject* client_gather(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> futs;
  py::Ref keep;
  std::optional<double> timeout;
  if (!parse(args, kwargs, "O|O:gather", futs, keep, timeout)) return nullptr;
  Borrow b(self, false);
  if (!b) return nullptr;
  client_io::ClientShared& shared = *as_client(self)->shared;

  std::vector<TaskKey> keys;
  keys.reserve(futs.size());
  for (PyObject* f : futs) keys.push_back(future::future_key(f));
  if (!keys.empty()) {
    (void)shared.send(Message{envelope::ToScheduler{SchedulerMessage{sched_msg::ClientDesires{keys, shared.client_id}}}});
  }
  const auto start = Clock::now();
  const std::unordered_set<TaskKey, TaskKeyHash, TaskKeyEq> wanted(keys.begin(), keys.end());
  {
    std::lock_guard l(shared.first_error_m);
    shared.first_error.reset();
  }
  size_t cursor = 0;
  // The wait runs without the interpreter lock, taking it back only for a signal check per
  // slice and for the answer: the key texts were copied out and `keep` holds every future,
  // whose epoch is fixed at its creation. Taking the lock on each stored batch instead
  // contended with every executor thread in the process for it.
  enum class Verdict { Slice, Failed, Early, Done, Cancelled, Disconnected };
  for (;;) {
    const auto elapsed = Clock::now() - start;
    if (timeout && elapsed >= seconds(*timeout)) {
      std::string text = "gather() timed out after " + future::timeout_text(*timeout) + "s";
      PyErr_SetString(PyExc_TimeoutError, text.c_str());
      return nullptr;
    }
    if (!future::check_signals()) return nullptr;
    std::chrono::nanoseconds slice = 100ms;
    if (timeout) slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(*timeout) - elapsed));
    const auto slice_end = Clock::now() + slice;
    Verdict verdict = Verdict::Slice;
    client_io::OutcomePtr failed;
    std::optional<std::pair<TaskKey, wire::SharedBytes>> early;
    {
      py::AllowThreads unlocked;
      for (;;) {
        const uint64_t gen = shared.batch_generation_now();
        // A restart emptied the results: whatever is stored now for a future made before it
        // (say, the scheduler's error for a key it no longer knows) is not that future's
        // outcome, so the scan stops there and the future is reported cancelled.
        const uint64_t epoch = shared.restart_epoch.load();
        auto current = [&](size_t i) { return future::future_epoch(futs[i]) == epoch; };
        uint64_t scanned = 0;
        {
          std::lock_guard l(shared.results_m);
          if (shared.results.empty()) {
            scanned = cursor < keys.size() ? 1 : 0;
          } else {
            while (cursor < keys.size() && current(cursor)) {
              ++scanned;
              auto it = shared.results.find(keys[cursor]);
              if (it == shared.results.end()) break;
              if (std::holds_alternative<client_io::ErrorPayload>(*it->second)) {
                failed = it->second;
                break;
              }
              ++cursor;
            }
          }
        }
        GATHER_FUTURES_SCANNED.fetch_add(scanned);
        if (failed) {
          verdict = Verdict::Failed;
          break;
        }
        {
          std::lock_guard l(shared.first_error_m);
          if (shared.first_error && wanted.count(shared.first_error->first)) early = shared.first_error;
        }
        if (early) {
          // Only a future made since the last restart can own the error.
          bool own = false;
          for (size_t i = 0; i < keys.size() && !own; ++i) own = current(i) && keys[i] == early->first;
          if (own) {
            verdict = Verdict::Early;
            break;
          }
          early.reset();
        }
        if (cursor >= keys.size()) {
          verdict = Verdict::Done;
          break;
        }
        if (future::future_epoch(futs[cursor]) != shared.restart_epoch.load()) {
          verdict = Verdict::Cancelled;
          break;
        }
        if (!shared.connected.load()) {
          verdict = Verdict::Disconnected;
          break;
        }
        const auto now = Clock::now();
        if (now >= slice_end) break;
        shared.wait_batch(gen, slice_end - now);
      }
    }
    switch (verdict) {
      case Verdict::Slice:
        continue;
      case Verdict::Failed:
        return raise_payload(std::get<client_io::ErrorPayload>(*failed).bytes), nullptr;
      case Verdict::Early:
        return raise_payload(early->second), nullptr;
      case Verdict::Done: {
        py::Ref out = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(futs.size())));
        if (!out) return nullptr;
        for (size_t i = 0; i < futs.size(); ++i) {
          py::Ref v = future::wait_for_result(futs[i], timeout);
          if (!v) return nullptr;
          PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v.release());
        }
        return out.release();
      }
      case Verdict::Cancelled: {
        std::string text = "Future " + keys[cursor].str() + " was cancelled by client.restart()";
        PyErr_SetString(py::cancelled_error_type(), text.c_str());
        return nullptr;
      }
      case Verdict::Disconnected: {
        std::string text =
            "Connection to scheduler closed before gather completed" + client_io::reason_detail(shared) + ".";
        PyErr_SetString(PyExc_ConnectionError, text.c_str());
        return nullptr;
      }
    }
  }
}

namespace {

PyObject* wait_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> futs;
  py::Ref keep;
  std::optional<double> timeout;
  if (!parse(args, kwargs, "O|O:wait", futs, keep, timeout)) return nullptr;
  if (futs.empty()) Py_RETURN_NONE;
  const auto start = Clock::now();
  for (;;) {
    if (timeout && Clock::now() - start >= seconds(*timeout)) {
      std::string text = "wait() timed out after " + future::timeout_text(*timeout) + "s";
      PyErr_SetString(PyExc_TimeoutError, text.c_str());
      return nullptr;
    }
    if (!future::check_signals()) return nullptr;
    PyObject* pending = nullptr;
    for (PyObject* f : futs) {
      // A restart took this future's task away: no notice will ever come for it.
      const auto& shared = future::future_client(f);
      if (future::future_epoch(f) != shared->restart_epoch.load()) {
        std::string text = "Future " + future::future_key(f).str() + " was cancelled by client.restart()";
        PyErr_SetString(py::cancelled_error_type(), text.c_str());
        return nullptr;
      }
      if (!future::slot_signalled(f)) {
        pending = f;
        break;
      }
    }
    if (!pending) Py_RETURN_NONE;
    py::AllowThreads unlocked;
    future::wait_slot(pending, 100ms);
  }
}

PyObject* gather_futures_scanned(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(GATHER_FUTURES_SCANNED.load()); }

PyMethodDef wait_def = {
    "wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_fn)), METH_VARARGS | METH_KEYWORDS,
    "wait(futures, timeout=None)\n--\n\nWait for futures to complete without fetching results.\nUnlike gather(), this "
    "does NOT send ClientDesires - it only waits for KeyInMemory notifications."};
PyMethodDef scanned_def = {"_gather_futures_scanned", gather_futures_scanned, METH_NOARGS,
                           "_gather_futures_scanned()\n--\n\nTotal number of futures inspected by gather's wait loop "
                           "since process start (monotonic, never reset)."};

int add_wait(PyObject* m) { return py::add_function(m, &wait_def); }
int add_scanned(PyObject* m) { return py::add_function(m, &scanned_def); }

MOLVEX_MODULE_ENTRY(py::order::gather_futures_scanned, "_gather_futures_scanned", add_scanned);
MOLVEX_MODULE_ENTRY(py::order::wait, "wait", add_wait);

}  // namespace

}  // namespace molvex::client
