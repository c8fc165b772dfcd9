// The dashboard server: HTTP/1.1 (and the WebSocket upgrade of "/ws") on a thread of its
// own named "molvex-dashboard", whose accept loop hands each connection to a pool of two
// worker threads. Its handlers never read scheduler state: API queries travel over the
// observability request channel.
//
// C++ entry points for the host (the Python Scheduler):
//   parse_socket_address("127.0.0.1:8787")   the dashboard_address keyword
//   DashboardServer::start(endpoint, router)  binds, then returns the running server
//   server->address()                         the bound address (the real port for port 0)
//   server->shutdown()                        stops; also run by the destructor
// A failed start leaves nothing running; the scheduler goes on without a dashboard.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "scheduler/dashboard/router.hpp"

namespace molvex::dashboard {

// "127.0.0.1:8787" or "[::1]:8787"; none (with the parser's message) for anything else.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text, std::string* error);
// The same forms back.
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& ep);

// The CPUs the process could use before the scheduler thread pinned itself to one core
// (set once, by the scheduler thread); the dashboard thread takes them back.
void set_scheduler_full_affinity(std::vector<unsigned> cpus);
std::optional<std::vector<unsigned>> scheduler_full_affinity();

// What one scheduler's dashboard allows its visitors: the wait for a request's header (a
// client that trickles its request, or idles between requests, holds a connection that
// long), and the sessions served at once (the oldest idle one gives way to a newcomer).
struct DashboardLimits {
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);
  size_t max_sessions = 128;
};

class DashboardServer {
 public:
  // Starts the thread and waits until it listens on `address` (port 0: a free port). On
  // failure returns null with `ec` set (the bind error, or "dashboard thread exited before
  // binding"); no thread remains. A non-loopback address is served with a warning: the API
  // has no authentication.
  static std::unique_ptr<DashboardServer> start(const boost::asio::ip::tcp::endpoint& address, Router router,
                                                boost::system::error_code& ec, DashboardLimits limits = {});

  const boost::asio::ip::tcp::endpoint& address() const { return address_; }

  // Stops accepting, ends every open connection and WebSocket session (without a close
  // frame), and waits for the thread to finish, so that nothing of the server runs once it
  // returns. Idempotent.
  void shutdown();
  ~DashboardServer() { shutdown(); }

  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  struct Control;

 private:
  DashboardServer(boost::asio::ip::tcp::endpoint address, std::shared_ptr<Control> control, std::thread thread)
      : address_(address), control_(std::move(control)), thread_(std::move(thread)) {}
  boost::asio::ip::tcp::endpoint address_;
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

}  // namespace molvex::dashboard
