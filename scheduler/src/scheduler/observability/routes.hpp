// The query API's routes: the API router (mounted under "/api") and the one-route router of
// the metrics page (at the server root). Independent of the HTTP library: the dashboard
// server hands each request's method, path and query string in and writes the answer out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scheduler/observability/request.hpp"

namespace molvex::observability {

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::string allow;         // the Allow header of a 405
};

class ApiRouter {
 public:
  ApiRouter(std::shared_ptr<const ObservabilityState> state, bool metrics_only)
      : state_(std::move(state)), metrics_only_(metrics_only) {}

  // Whether `path` (below the mount point, as received, without the query) is a route.
  bool matches(std::string_view path) const;

  // Answers a request whose path matches. GET and HEAD are served (the server leaves a
  // HEAD answer's body out); any other method gets 405 with "Allow: GET,HEAD". Query
  // requests go over the channel without waiting for room: full or closed gives 503, a
  // reply slot dropped without an answer gives 503, an absent reply 404, all with empty
  // bodies; rejected path segments and query strings give the 400 texts.
  boost::asio::awaitable<HttpAnswer> handle(std::string_view method, std::string_view path,
                                            std::string_view query) const;

  const ObservabilityState& state() const { return *state_; }

 private:
  std::shared_ptr<const ObservabilityState> state_;
  bool metrics_only_;
};

// The 22 API routes, to mount under "/api".
ApiRouter observability_router(RequestSender sender,
                               std::shared_ptr<const std::map<std::string, std::string>> versions);
// "/metrics" alone, to merge at the root; its state has an empty versions map.
ApiRouter metrics_router(RequestSender sender);

// {"versions":{...}} with names in ascending byte order.
std::string versions_json(const std::map<std::string, std::string>& versions);

}  // namespace molvex::observability
