// The Python class Client: a user's connection to one scheduler. Its methods live in the
// files named for what they do; this header is what they share.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "async/asyncutil/channel.hpp"
#include "python/client/client_settings.hpp"
#include "python/client/scheduler_link.hpp"
#include "python/client_io/shared_state.hpp"
#include "python/module/py.hpp"

namespace molvex::client {

class ClientNode;

struct ClientObject {
  PyObject_HEAD
  client_io::SharedPtr shared;
  std::shared_ptr<ClientNode> node;  // the IO thread; null once closed
  std::string client_number;
  std::string scheduler_address;
  std::optional<std::string> dashboard_address;
  std::optional<SchedulerLink> link;  // when built from a Scheduler object
  bool telemetry_owner;
  ClientSettings settings;
  uint64_t task_counter;
  // 0 free, > 0 that many shared users, -1 one exclusive user.
  int borrow;
};

inline ClientObject* as_client(PyObject* o) { return reinterpret_cast<ClientObject*>(o); }

// Shared or exclusive use of the client for one method call; a call that cannot have it
// fails at once with RuntimeError "Already borrowed" / "Already mutably borrowed".
class Borrow {
 public:
  Borrow(PyObject* self, bool exclusive);
  ~Borrow();
  explicit operator bool() const { return ok_; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  ClientObject* c_;
  bool exclusive_;
  bool ok_;
};

// Raises RuntimeError with a send failure's text; returns false.
bool raise_send_error(const std::string& text);

// The methods, each defined in its own file.
PyObject* client_submit(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_map(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scatter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_gather(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_submit_graph(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_submit_tasks(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_submit_expression(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_restart(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_close_worker(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_dump_state(PyObject* self, PyObject* args);
PyObject* client_get_scheduler_state(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_repr_html(PyObject* self, PyObject* args);
PyObject* client_get(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_compute(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_persist(PyObject* self, PyObject* args, PyObject* kwargs);

// The state query exchange: the answer, or nullopt with the error set. Waits in 100 ms
// slices, checking signals and the connection.
std::optional<SchedulerQueryResponse> run_query(ClientObject* c, SchedulerMessage query, uint64_t query_id);
uint64_t next_query_id();

// The dashboard URL: the constructor's, else the Scheduler object's once it is known.
// nullopt with the error set when a signal handler raised.
std::optional<std::optional<std::string>> dashboard_url(ClientObject* c);

}  // namespace molvex::client
