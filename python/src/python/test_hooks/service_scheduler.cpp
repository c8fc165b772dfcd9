// Private entry points for the test suite: a bare scheduler service on its own thread,
// reachable over loopback TCP, for tests of workers that do not need the Scheduler class.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/post.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "python/module/py.hpp"
#include "scheduler/service/service.hpp"
#include "comm/tcp/tcp.hpp"
#include "python/test_hooks/hooks.hpp"
#include "python/transport/scheduler_endpoint.hpp"

namespace molvex::pyhost {
namespace {

namespace asio = boost::asio;

// Members are destroyed in reverse order, so sched goes before the io_context it was bound on. A
// std::thread must not be destroyed while joinable, so a failed start and a stop both join it
// first.
struct ServiceThread {
  asio::io_context io;
  std::thread thread;
  std::unique_ptr<service::Scheduler> sched;
};

// Guards services and next_id. Ids start at 1 and only go up, so the id of a stopped service is
// not given out again.
std::mutex services_m;
std::map<uint64_t, std::unique_ptr<ServiceThread>> services;
uint64_t next_id = 1;

// _start_service_scheduler(address) -> (id, bound address)
PyObject* start_service(PyObject*, PyObject* arg) {
  std::string_view address;
  if (!py::to_str("address", arg, address)) return nullptr;
  auto s = std::make_unique<ServiceThread>();
  auto state = std::make_shared<scheduler::SchedulerState>();
  // Queues the bind on io, but nothing runs until the thread below calls run(). The future carries
  // the result back to this thread.
  auto bound = asio::co_spawn(s->io,
                              service::Scheduler::bind_with_expander(state, std::make_shared<comm::TcpTransport>(),
                                                                     std::string(address), nullptr),
                              asio::use_future);
  // Keeps run() from returning when io has no work left, for instance right after a failed bind.
  // It is taken before the thread starts and then moved into it, so only io.stop() ends the loop.
  auto guard = asio::make_work_guard(s->io);
  ServiceThread* raw = s.get();
  s->thread = std::thread([raw, g = std::move(guard)]() mutable { raw->io.run(); });
  comm::CommResult<std::unique_ptr<service::Scheduler>> r;
  {
    // The wait gives up the interpreter lock so that other Python threads can go on during the
    // bind.
    py::AllowThreads nogil;
    r = bound.get();
  }
  if (!r) {
    // The work guard is still alive inside the thread, so without stop() the join would never
    // return.
    s->io.stop();
    {
      py::AllowThreads nogil;
      s->thread.join();
    }
    PyErr_SetString(PyExc_OSError, r.error().display().c_str());
    return nullptr;
  }
  s->sched = std::move(*r);
  std::string bound_address = s->sched->address();
  std::lock_guard l(services_m);
  uint64_t id = next_id++;
  services[id] = std::move(s);
  return Py_BuildValue("(Ks#)", static_cast<unsigned long long>(id), bound_address.data(),
                       static_cast<Py_ssize_t>(bound_address.size()));
}

// _stop_service_scheduler(id): shuts the service down and joins its thread.
PyObject* stop_service(PyObject*, PyObject* arg) {
  uint64_t id = 0;
  if (!py::to_u64("id", arg, id)) return nullptr;
  std::unique_ptr<ServiceThread> s;
  {
    // The mutex covers only the lookup and removal, not the slow shutdown. Taking the entry out
    // first means a second stop of the same id finds nothing and returns None, as an unknown id
    // does.
    std::lock_guard l(services_m);
    auto it = services.find(id);
    if (it == services.end()) Py_RETURN_NONE;
    s = std::move(it->second);
    services.erase(it);
  }
  {
    py::AllowThreads nogil;
    ServiceThread* raw = s.get();
    std::promise<void> done;
    // The scheduler is shut down and destroyed on the thread that runs its io_context, not on the
    // caller's. done can be captured by reference because this thread waits for it before leaving
    // the block.
    asio::post(raw->io, [raw, &done] {
      raw->sched->shutdown();
      raw->sched.reset();
      done.set_value();
    });
    // Must come before io.stop(). A loop stopped too early might never run the posted handler, and
    // this wait would then not end.
    done.get_future().wait();
    raw->io.stop();
    raw->thread.join();
  }
  Py_RETURN_NONE;
}

// A scripted client: registers, submits the tasks, waits until every one is in memory or
// erred, and fetches the values of those in memory.
struct Submitted {
  std::string key;
  wire::Bytes run_spec;
  std::vector<std::string> deps;
};
// The presence of an entry in the result map marks a task as settled. erred then selects whether
// exception or value is meaningful.
struct Outcome {
  bool erred = false;
  SerializedValue value;
  wire::Bytes exception;
};

// The parameters are taken by value because the coroutine outlives the co_spawn call that starts
// it; references to the caller's temporaries would dangle after the first suspension.
asio::awaitable<std::map<std::string, Outcome>> run_client(comm::TransportPtr transport, std::string address,
                                                          std::vector<Submitted> tasks) {
  auto connecting = transport->connect(address);
  auto connected = co_await std::move(connecting);
  if (!connected) throw std::runtime_error("connect: " + connected.error().display());
  comm::CommPtr c = *connected;
  static std::atomic<uint64_t> counter{0};
  // The process id separates processes and the counter separates calls within one, so every run
  // registers under its own client id.
  ClientId me("test-client-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  Message hello = envelope::ToScheduler{SchedulerMessage(sched_msg::RegisterClient{me})};
  if (!co_await c->send(std::move(hello))) throw std::runtime_error("register failed");
  sched_msg::UpdateGraph graph;
  for (auto& t : tasks) {
    TaskSpec task;
    task.key = TaskKey(t.key);
    task.run_spec = wire::SharedBytes(std::move(t.run_spec));
    for (auto& d : t.deps) task.dependencies.emplace_back(d);
    graph.keys.push_back(task.key);
    graph.tasks.push_back(std::move(task));
  }
  graph.client = me;
  // Copied before graph is moved into the message below, since the loop still needs the number of
  // keys.
  std::vector<TaskKey> wanted = graph.keys;
  Message update = envelope::ToScheduler{SchedulerMessage(std::move(graph))};
  if (!co_await c->send(std::move(update))) throw std::runtime_error("submit failed");
  std::map<std::string, Outcome> out;
  std::vector<TaskKey> in_memory;
  size_t settled = 0, fetched = 0;
  bool asked = false;
  // Two counts decide the end. With three tasks of which one errs, settled reaches 3 and in_memory
  // holds 2 keys; those values are then asked for, and the loop ends when fetched is 2. If all
  // tasks err, or none were given, no values are requested.
  while (settled < wanted.size() || fetched < in_memory.size()) {
    // Values are asked for once, and only when every task has settled, so a single request covers
    // all the keys in memory.
    if (settled == wanted.size() && !asked) {
      asked = true;
      Message desire = envelope::ToScheduler{SchedulerMessage(sched_msg::ClientDesires{in_memory, me})};
      if (!co_await c->send(std::move(desire))) throw std::runtime_error("desire failed");
    }
    auto got = co_await c->recv();
    if (!got) throw std::runtime_error("client connection: " + got.error().display());
    auto* to_client = std::get_if<envelope::ToClient>(&got->variant());
    if (!to_client) continue;
    auto& m = to_client->msg.variant();
    auto note_in_memory = [&](const TaskKey& k) {
      // A repeated notice for a key finds its entry and is not counted again. The bare out[...]
      // below creates that entry with an empty value, to be filled when the result arrives.
      if (!out.contains(k.str())) {
        out[k.str()];
        in_memory.push_back(k);
        ++settled;
      }
    };
    if (auto* one = std::get_if<client_msg::KeyInMemory>(&m)) note_in_memory(one->key);
    if (auto* many = std::get_if<client_msg::KeysInMemory>(&m))
      for (auto& k : many->keys) note_in_memory(k);
    if (auto* err = std::get_if<client_msg::TaskErred>(&m)) {
      auto& o = out[err->key.str()];
      // A second error for the same key replaces the exception but does not raise the count again.
      if (!o.erred) ++settled;
      o.erred = true;
      o.exception.assign(err->exception.begin(), err->exception.end());
    }
    if (auto* results = std::get_if<client_msg::TaskResults>(&m)) {
      for (auto& [k, v] : results->results) {
        out[k.str()].value = std::move(v);
        ++fetched;
      }
    }
    if (auto* result = std::get_if<client_msg::TaskResult>(&m)) {
      out[result->key.str()].value = std::move(result->value);
      ++fetched;
    }
  }
  c->close();
  co_return out;
}

PyObject* bytes_of(std::span<const uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// _service_compute(scheduler, [(key, run_spec, [deps])], timeout) ->
//   {key: ("value", header, [buffers]) or ("erred", exception)}
// `scheduler`: a TCP address, or a Scheduler object (reached through its own transport).
PyObject* service_compute(PyObject*, PyObject* args) {
  PyObject* target = nullptr;
  PyObject* list = nullptr;
  double timeout = 30;
  if (!PyArg_ParseTuple(args, "OOd", &target, &list, &timeout)) return nullptr;
  comm::TransportPtr transport;
  std::string address;
  // A Scheduler object supplies both its own transport and its address; any other target must be a
  // string and is reached over TCP.
  if (auto endpoint = scheduler_endpoint_of(target)) {
    transport = endpoint->transport;
    address = *endpoint->address;
  } else {
    std::string_view a;
    if (!py::to_str("scheduler", target, a)) return nullptr;
    transport = std::make_shared<comm::TcpTransport>();
    address = std::string(a);
  }
  std::vector<Submitted> tasks;
  py::Ref it = py::Ref::steal(PyObject_GetIter(list));
  if (!it) return nullptr;
  while (py::Ref item = py::Ref::steal(PyIter_Next(it.get()))) {
    const char* key = nullptr;
    Py_buffer run;
    PyObject* deps = nullptr;
    if (!PyArg_ParseTuple(item.get(), "sy*O", &key, &run, &deps)) return nullptr;
    Submitted t;
    t.key = key;
    const auto* p = static_cast<const uint8_t*>(run.buf);
    // Copied so that the view can be released at once and the task can be used later without the
    // interpreter lock.
    t.run_spec.assign(p, p + run.len);
    PyBuffer_Release(&run);
    py::Ref dit = py::Ref::steal(PyObject_GetIter(deps));
    if (!dit) return nullptr;
    while (py::Ref d = py::Ref::steal(PyIter_Next(dit.get()))) {
      const char* dk = PyUnicode_AsUTF8(d.get());
      if (!dk) return nullptr;
      t.deps.emplace_back(dk);
    }
    // PyIter_Next returns null both at the end and on an error, so the pending exception has to be
    // checked after each of these loops. Otherwise a failing iterator would look like a shorter
    // list.
    if (PyErr_Occurred()) return nullptr;
    tasks.push_back(std::move(t));
  }
  if (PyErr_Occurred()) return nullptr;
  std::map<std::string, Outcome> out;
  std::string failure;
  {
    py::AllowThreads nogil;
    asio::io_context io;
    auto fut = asio::co_spawn(io, run_client(transport, address, std::move(tasks)), asio::use_future);
    // Runs the client on this thread until io has nothing left to do or the time is up. The double
    // keeps fractions: 0.5 becomes 500,000,000 ns.
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout)));
    // get() on an unfinished future would block for good, since nobody runs io any more, so
    // readiness is checked first without waiting.
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      failure = "timed out";
    } else {
      try {
        // An exception thrown inside run_client comes out here. Only its text is kept, because the
        // Python error can be set only once the lock is held again.
        out = fut.get();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }
  if (!failure.empty()) {
    PyErr_SetString(PyExc_RuntimeError, failure.c_str());
    return nullptr;
  }
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (auto& [k, o] : out) {
    py::Ref v;
    if (o.erred) {
      v = py::Ref::steal(Py_BuildValue("(sN)", "erred", bytes_of(o.exception)));
    } else {
      py::Ref bufs = py::Ref::steal(PyList_New(0));
      if (!bufs) return nullptr;
      for (auto& b : o.value.buffers) {
        py::Ref one = py::Ref::steal(bytes_of(b));
        if (!one || PyList_Append(bufs.get(), one.get()) < 0) return nullptr;
      }
      // N gives the new header bytes to the tuple; O adds a reference for the list, which bufs
      // still owns and drops itself.
      v = py::Ref::steal(Py_BuildValue("(sNO)", "value", bytes_of(o.value.header), bufs.get()));
    }
    if (!v || PyDict_SetItemString(d.get(), k.c_str(), v.get()) < 0) return nullptr;
  }
  return d.release();
}

PyMethodDef defs[] = {
    {"_start_service_scheduler", start_service, METH_O, nullptr},
    {"_stop_service_scheduler", stop_service, METH_O, nullptr},
    {"_service_compute", service_compute, METH_VARARGS, nullptr},
};

}  // namespace

}  // namespace molvex::pyhost

namespace molvex::test_hooks {
int add_service_scheduler_hooks(PyObject* m) { return add_functions(m, pyhost::defs); }
}  // namespace molvex::test_hooks
