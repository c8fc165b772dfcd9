/*
 * Gives a client its transport in one of two ways: scheduler_link copies it out of a scheduler
 * object, and build_client_transport builds one from an address with the TLS settings passed on
 * unchanged.
 */
#include "python/client/scheduler_link.hpp"

#include "python/transport/build_transport.hpp"
#include "python/transport/scheduler_endpoint.hpp"

namespace molvex::client {

std::optional<SchedulerLink> scheduler_link(PyObject* scheduler) {
  auto endpoint = pyhost::scheduler_endpoint_of(scheduler);
  if (!endpoint) return std::nullopt;
  // The null leaves wait_dashboard empty, so a caller must test it before calling.
  return SchedulerLink{endpoint->transport, *endpoint->address, nullptr};
}

comm::TransportPtr build_client_transport(const std::string& address, const TlsArgs& tls) {
  transport::TransportOptions options;
  options.tls_cert = tls.cert;
  options.tls_key = tls.key;
  options.tls_ca_file = tls.ca_file;
  options.tls_server_name_override = tls.server_name_override;
  // A client never serves, so it never asks its peers for certificates.
  options.require_client_cert = false;
  return transport::build_transport(address, options);
}

}  // namespace molvex::client
