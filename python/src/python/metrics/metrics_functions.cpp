// get_metrics, print_metrics and reset_metrics: the figures of every scheduler,
// worker and client of this process, summed (those that have ended included),
// seen from Python.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/metrics/process_metrics.hpp"
#include "python/module/py.hpp"
#include "python/serialization/func_pickle.hpp"

namespace molvex::py {
namespace {

double count_of(const MetricTimer& t) { return static_cast<double>(t.count.load(std::memory_order_relaxed)); }
double ms_of(const MetricTimer& t) { return static_cast<double>(t.total_ns.load(std::memory_order_relaxed)) / 1e6; }
double us_of(const MetricTimer& t) {
  const double n = count_of(t);
  if (n <= 0) return 0.0;
  return static_cast<double>(t.total_ns.load(std::memory_order_relaxed)) / n / 1000.0;
}

bool put(PyObject* dict, const std::string& key, double value) {
  Ref v = Ref::steal(PyFloat_FromDouble(value));
  return v && PyDict_SetItemString(dict, key.c_str(), v.get()) == 0;
}

// <name>_count, <name>_ms (unless `with_total` is false) and <name>_us.
bool put_timer(PyObject* dict, const char* name, const MetricTimer& t, bool with_total = true) {
  const std::string n(name);
  if (!put(dict, n + "_count", count_of(t))) return false;
  if (with_total && !put(dict, n + "_ms", ms_of(t))) return false;
  return put(dict, n + "_us", us_of(t));
}

bool put_counter(PyObject* dict, const char* name, const MetricCounter& c) {
  return put(dict, name, static_cast<double>(c.load()));
}

Ref scheduler_dict() {
  SchedulerMetrics m;
  sum_process_metrics(m);
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  PyObject* o = d.get();
  if (!put_timer(o, "transition_total", m.transition_total) ||
      !put_timer(o, "transition_released_waiting", m.transition_released_waiting, false) ||
      !put_timer(o, "transition_waiting_processing", m.transition_waiting_processing, false) ||
      !put_timer(o, "transition_processing_memory", m.transition_processing_memory, false) ||
      !put_timer(o, "handle_update_graph", m.handle_update_graph) ||
      !put_timer(o, "handle_task_finished", m.handle_task_finished) ||
      !put_counter(o, "tasks_submitted", m.tasks_submitted) || !put_counter(o, "tasks_completed", m.tasks_completed) ||
      !put_counter(o, "messages_sent_to_workers", m.messages_sent_to_workers) ||
      !put_counter(o, "messages_sent_to_clients", m.messages_sent_to_clients) ||
      !put_counter(o, "messages_received", m.messages_received) ||
      !put_counter(o, "batches_received", m.batches_received) ||
      !put_counter(o, "wire_sends_to_workers", m.wire_sends_to_workers) ||
      !put_counter(o, "wire_sends_to_clients", m.wire_sends_to_clients) ||
      !put_counter(o, "wire_recv_from_workers", m.wire_recv_from_workers) ||
      !put_counter(o, "wire_recv_from_clients", m.wire_recv_from_clients)) {
    return {};
  }
  return d;
}

Ref worker_dict() {
  WorkerCounters m;
  sum_process_metrics(m);
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  PyObject* o = d.get();
  if (!put_timer(o, "task_execute", m.task_execute) || !put_timer(o, "exec_acquire_gil", m.exec_acquire_gil) ||
      !put_timer(o, "exec_deserialize", m.exec_deserialize) || !put_timer(o, "exec_call", m.exec_call) ||
      !put_timer(o, "exec_serialize_result", m.exec_serialize_result) ||
      !put_counter(o, "tasks_executed", m.tasks_executed) || !put_counter(o, "tasks_failed", m.tasks_failed) ||
      !put_counter(o, "messages_sent", m.messages_sent) || !put_counter(o, "messages_received", m.messages_received) ||
      !put_counter(o, "wire_sends_to_scheduler", m.wire_sends_to_scheduler) ||
      !put_counter(o, "wire_recv_from_scheduler", m.wire_recv_from_scheduler) ||
      !put_counter(o, "wire_batches_recv_from_scheduler", m.wire_batches_recv_from_scheduler)) {
    return {};
  }
  return d;
}

Ref python_dict() {
  PythonMetrics m;
  sum_process_metrics(m);
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  PyObject* o = d.get();
  if (!put_timer(o, "submit_total", m.submit_total) || !put_timer(o, "cloudpickle_dumps", m.cloudpickle_dumps) ||
      !put_timer(o, "cloudpickle_loads", m.cloudpickle_loads) ||
      !put_timer(o, "future_result_wait", m.future_result_wait) || !put_counter(o, "submits", m.submits) ||
      !put_counter(o, "wire_sends_to_scheduler", m.wire_sends_to_scheduler) ||
      !put_counter(o, "wire_recv_from_scheduler", m.wire_recv_from_scheduler)) {
    return {};
  }
  return d;
}

PyObject* get_metrics(PyObject*, PyObject*) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  Ref s = scheduler_dict(), w = s ? worker_dict() : Ref(), p = w ? python_dict() : Ref();
  if (!p || PyDict_SetItemString(out.get(), "scheduler", s.get()) < 0 ||
      PyDict_SetItemString(out.get(), "worker", w.get()) < 0 ||
      PyDict_SetItemString(out.get(), "python", p.get()) < 0) {
    return nullptr;
  }
  return out.release();
}

// Writes one whole line to the process's standard output (file descriptor 1,
// not sys.stdout); false with the Python error set when the write fails.
bool write_line(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      PyErr_SetString(PyExc_OSError,
                      fmt::format("failed printing to stdout: {} (os error {})", std::strerror(err), err).c_str());
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool timer_line(int indent, std::string_view label, const MetricTimer& t) {
  const uint64_t count = t.count.load(std::memory_order_relaxed);
  if (count == 0) return true;
  std::string line(static_cast<size_t>(indent), ' ');
  line += label;
  const size_t width = code_points(label);
  if (width < 20) line.append(20 - width, ' ');
  line += fmt::format(" {:>8} calls, {:>8.1f}\u03bcs avg, {:>8.1f}ms total\n", count, us_of(t), ms_of(t));
  return write_line(line);
}

bool counter_line(std::string_view label, uint64_t value) {
  return write_line(fmt::format("{}{:>8}\n", label, value));
}

PyObject* print_metrics(PyObject*, PyObject*) {
  SchedulerMetrics s;
  WorkerCounters w;
  PythonMetrics p;
  sum_process_metrics(s);
  sum_process_metrics(w);
  sum_process_metrics(p);
  const bool ok =
      write_line("\n=== Performance Metrics ===\n\n") && write_line("Scheduler:\n") &&
      timer_line(2, "transitions:", s.transition_total) &&
      timer_line(4, "released\u2192waiting:", s.transition_released_waiting) &&
      timer_line(4, "waiting\u2192processing:", s.transition_waiting_processing) &&
      timer_line(4, "processing\u2192memory:", s.transition_processing_memory) &&
      timer_line(2, "handle_update_graph:", s.handle_update_graph) &&
      timer_line(2, "handle_task_finished:", s.handle_task_finished) &&
      counter_line("  tasks_submitted:       ", s.tasks_submitted.load()) &&
      counter_line("  tasks_completed:       ", s.tasks_completed.load()) &&
      counter_line("  msgs_received:         ", s.messages_received.load()) &&
      counter_line("  batches_received:      ", s.batches_received.load()) &&
      counter_line("  msgs_to_workers:       ", s.messages_sent_to_workers.load()) &&
      counter_line("  msgs_to_clients:       ", s.messages_sent_to_clients.load()) && write_line("\nWorker:\n") &&
      timer_line(2, "task_execute:", w.task_execute) && timer_line(4, "acquire_gil:", w.exec_acquire_gil) &&
      timer_line(4, "import_pickle:", w.exec_import_pickle) && timer_line(4, "deserialize:", w.exec_deserialize) &&
      timer_line(6, "deser_func:", w.exec_deser_func) && timer_line(6, "deser_args:", w.exec_deser_args) &&
      timer_line(6, "resolve_deps:", w.exec_resolve_deps) && timer_line(4, "call:", w.exec_call) &&
      timer_line(4, "serialize_result:", w.exec_serialize_result) &&
      counter_line("  tasks_executed:        ", w.tasks_executed.load()) &&
      counter_line("  tasks_failed:          ", w.tasks_failed.load()) &&
      counter_line("  msgs_sent:             ", w.messages_sent.load()) &&
      counter_line("  msgs_received:         ", w.messages_received.load()) && write_line("\nPython Bindings:\n") &&
      timer_line(2, "submit_total:", p.submit_total) && timer_line(2, "cloudpickle_dumps:", p.cloudpickle_dumps) &&
      timer_line(2, "cloudpickle_loads:", p.cloudpickle_loads) &&
      timer_line(2, "future_result_wait:", p.future_result_wait) &&
      counter_line("  submits:               ", p.submits.load()) &&
      counter_line("  func_cache_hits:       ", serialization::FUNC_CACHE_HITS.load(std::memory_order_relaxed)) &&
      counter_line("  func_cache_misses:     ", serialization::FUNC_CACHE_MISSES.load(std::memory_order_relaxed)) &&
      write_line("\n");
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

PyObject* reset_metrics(PyObject*, PyObject*) {
  reset_process_metrics();
  serialization::FUNC_CACHE_HITS.store(0, std::memory_order_relaxed);
  serialization::FUNC_CACHE_MISSES.store(0, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef get_metrics_def = {"get_metrics", get_metrics, METH_NOARGS,
                               "get_metrics()\n--\n\nGet all metrics as a dictionary."};
PyMethodDef print_metrics_def = {"print_metrics", print_metrics, METH_NOARGS,
                                 "print_metrics()\n--\n\nPrint a summary of all metrics."};
PyMethodDef reset_metrics_def = {"reset_metrics", reset_metrics, METH_NOARGS,
                                 "reset_metrics()\n--\n\nReset all metrics to zero."};

int add_get_metrics(PyObject* m) { return add_function(m, &get_metrics_def); }
int add_print_metrics(PyObject* m) { return add_function(m, &print_metrics_def); }
int add_reset_metrics(PyObject* m) { return add_function(m, &reset_metrics_def); }

MOLVEX_MODULE_ENTRY(order::get_metrics, "get_metrics", add_get_metrics);
MOLVEX_MODULE_ENTRY(order::reset_metrics, "reset_metrics", add_reset_metrics);
MOLVEX_MODULE_ENTRY(order::print_metrics, "print_metrics", add_print_metrics);

}  // namespace
}  // namespace molvex::py
