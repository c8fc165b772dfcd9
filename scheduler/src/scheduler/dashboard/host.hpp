// What the scheduler's host (the Python Scheduler and its scheduler thread) calls to bring
// the query API and the dashboard up and down, in start-up order:
//
//   auto [tx, rx] = observability::request_channel();        // before the start-up sequence
//   auto dash = start_dashboard(address, tx, versions, state.last_active);   // may fail: logged
//   ... bind listeners ...
//   start_dashboard_updates(executor, listen_address, dash.updates, state_access);   // update_loop.hpp
//   summary::set_scheduler_address(listen_address);
//   auto console = summary::ConsoleHold::take();                // the service holds it
//   observability::start_observability_handler(executor, std::move(rx), view, book);
//   ... the scheduler runs, holding `tx` ...
//   dash.server.reset();   // at scheduler shutdown: stops the dashboard thread
//   tx.reset();            // the handler task drains what is queued and ends
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scheduler/dashboard/server.hpp"
#include "scheduler/dashboard/update_channel.hpp"
#include "scheduler/observability/request.hpp"

namespace molvex::dashboard {

// The keyword's default: loopback only (the API has no authentication).
inline constexpr std::string_view kDefaultDashboardAddress = "127.0.0.1:8787";

// The `dashboard_address` keyword; throws std::invalid_argument with "Invalid dashboard
// address: " and the parser's message.
boost::asio::ip::tcp::endpoint parse_dashboard_address(std::string_view text);

struct StartedDashboard {
  std::unique_ptr<DashboardServer> server;  // null: no dashboard
  std::optional<std::string> url;           // "http://" + the bound address, when running
  // The feed's channel, shared with the server's "/ws" sessions; the update loop publishes
  // on it. Present even when the server failed to start (the loop then never builds).
  std::shared_ptr<UpdateChannel> updates;
};

// Builds the API router (with the versions map) and the metrics router over clones of
// `sender`, and starts the server on `address`. A failure is logged at warn level as
// "Failed to start dashboard on <address>: <error>" and the scheduler runs on without one.
StartedDashboard start_dashboard(const boost::asio::ip::tcp::endpoint& address,
                                 const observability::RequestSender& sender,
                                 std::shared_ptr<const std::map<std::string, std::string>> versions,
                                 std::shared_ptr<scheduler::LastActive> last_active, DashboardLimits limits = {});

}  // namespace molvex::dashboard
