// How a Client reaches its scheduler: through a Scheduler object of this module (its
// in-process transport and bound address), or through a transport built from an address
// string and the TLS arguments.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "comm/comm/comm.hpp"
#include "python/module/py.hpp"

namespace molvex::client {

struct SchedulerLink {
  comm::TransportPtr transport;
  std::string address;
  // Waits up to the given time for the dashboard cell; nullopt while it is not yet known,
  // else the URL or its absence. Called without the interpreter lock. Empty when the
  // scheduler object does not share its dashboard cell.
  std::function<std::optional<std::optional<std::string>>(std::chrono::nanoseconds)> wait_dashboard;
};

// The link of `scheduler` when it is a Scheduler object, else nullopt.
std::optional<SchedulerLink> scheduler_link(PyObject* scheduler);

struct TlsArgs {
  std::optional<std::string> ca_file, cert, key, server_name_override;
  bool any() const { return ca_file || cert || key || server_name_override; }
};

// The transport for an address string; null with a ValueError set.
comm::TransportPtr build_client_transport(const std::string& address, const TlsArgs& tls);

}  // namespace molvex::client
