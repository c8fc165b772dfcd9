/*
 * Turns the dashboard's address text into an endpoint and puts the server together from its parts.
 * One update channel is made first and shared by the router's state and the returned struct, so
 * what is published on it reaches the "/ws" sessions. A bad address throws, while a failed start
 * is only logged.
 */
#include "scheduler/dashboard/host.hpp"

#include <stdexcept>

#include "core/logs/log.hpp"

namespace molvex::dashboard {

boost::asio::ip::tcp::endpoint parse_dashboard_address(std::string_view text) {
  std::string error;
  auto ep = parse_socket_address(text, &error);
  if (!ep) throw std::invalid_argument("Invalid dashboard address: " + error);
  return *ep;
}

StartedDashboard start_dashboard(const boost::asio::ip::tcp::endpoint& address,
                                 const observability::RequestSender& sender,
                                 std::shared_ptr<const std::map<std::string, std::string>> versions,
                                 std::shared_ptr<scheduler::LastActive> last_active, DashboardLimits limits) {
  StartedDashboard out;
  out.updates = new_update_channel();
  auto state = std::make_shared<const DashboardState>(DashboardState{out.updates});
  Router router = build_router(state, observability::observability_router(sender, std::move(versions)),
                               observability::metrics_router(sender), std::move(last_active));
  boost::system::error_code ec;
  out.server = DashboardServer::start(address, std::move(router), ec, limits);
  if (!out.server) {
    MOLVEX_WARN("molvex_scheduler::dashboard", "Failed to start dashboard on {}: {}", format_socket_address(address),
                ec.message());
    return out;
  }
  // Built from the bound address, not the requested one: asked for port 0, the URL shows the port
  // the system picked.
  out.url = "http://" + format_socket_address(out.server->address());
  return out;
}

}  // namespace molvex::dashboard
