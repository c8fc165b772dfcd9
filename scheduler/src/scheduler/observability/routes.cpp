/*
 * Maps HTTP paths to scheduler requests and turns the replies into HTTP answers. ApiRouter::handle
 * finds the route, checks the method, extracts the path key and the query record, sends one
 * request over the channel and waits for its one-shot reply, which render converts to JSON or
 * text. The version list is the exception: it is answered from the shared state without asking the
 * scheduler thread. Bad input is rejected before a request is sent, so it takes no place in the
 * channel. The same class serves either the API routes or the metrics page, depending on a flag
 * set at construction.
 */
#include "scheduler/observability/routes.hpp"

#include <array>
#include <optional>
#include <vector>

#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/query_string.hpp"
#include "core/types/utf8.hpp"

namespace molvex::observability {

namespace {

// Request goes through the scheduler channel; Versions is answered directly from the router's
// state.
enum class Route : uint8_t { Request, Versions };

// Selects what handle reads from the path and the query string for a route; it also decides which
// record, if any, the request carries.
enum class Extract : uint8_t { Nothing, Key, KeyAndLimit, Limit, Tasks, Logs, Spans, Events, GraphTransitions };

struct RouteSpec {
  std::string_view pattern;  // "{}" marks the one path parameter
  Route route;
  // Not read for a Versions route, since handle answers that one before it builds a request.
  RequestKind kind;
  Extract extract;
};

// In registration order.
constexpr std::array<RouteSpec, 22> kApiRoutes{{
    {"/progress", Route::Request, RequestKind::Progress, Extract::Nothing},
    {"/v1/adaptive_target", Route::Request, RequestKind::AdaptiveTarget, Extract::Nothing},
    {"/tasks", Route::Request, RequestKind::Tasks, Extract::Tasks},
    {"/task/{}", Route::Request, RequestKind::TaskDetail, Extract::Key},
    {"/story/{}", Route::Request, RequestKind::Story, Extract::Key},
    {"/logs", Route::Request, RequestKind::Logs, Extract::Logs},
    {"/spans", Route::Request, RequestKind::Spans, Extract::Spans},
    {"/cluster", Route::Request, RequestKind::Cluster, Extract::Nothing},
    {"/versions", Route::Versions, RequestKind::Progress, Extract::Nothing},
    {"/workers", Route::Request, RequestKind::Workers, Extract::Nothing},
    {"/workers/{}", Route::Request, RequestKind::WorkerDetail, Extract::KeyAndLimit},
    {"/task/{}/dependencies", Route::Request, RequestKind::Dependencies, Extract::KeyAndLimit},
    {"/task/{}/dependents", Route::Request, RequestKind::Dependents, Extract::KeyAndLimit},
    {"/events", Route::Request, RequestKind::Events, Extract::Events},
    {"/graph", Route::Request, RequestKind::Graph, Extract::Nothing},
    {"/graph/transitions", Route::Request, RequestKind::GraphTransitions, Extract::GraphTransitions},
    {"/queued", Route::Request, RequestKind::Queued, Extract::Limit},
    {"/transfers", Route::Request, RequestKind::Transfers, Extract::Limit},
    {"/transfers/prefixes", Route::Request, RequestKind::TransferPrefixes, Extract::Nothing},
    {"/compression/prefixes", Route::Request, RequestKind::CompressionPrefixes, Extract::Nothing},
    {"/erred", Route::Request, RequestKind::Erred, Extract::Limit},
    {"/blocked", Route::Request, RequestKind::Blocked, Extract::Limit},
}};
// Kept out of the API table: a metrics-only router matches this route alone, and the API router
// does not know it.
constexpr RouteSpec kMetricsRoute{"/metrics", Route::Request, RequestKind::PrometheusMetrics, Extract::Nothing};

// Matches `path` against a pattern; the parameter (one non-empty segment, raw) goes to
// `param`.
bool match_pattern(std::string_view pattern, std::string_view path, std::string_view& param) {
  size_t hole = pattern.find("{}");
  if (hole == std::string_view::npos) return pattern == path;
  std::string_view before = pattern.substr(0, hole), after = pattern.substr(hole + 2);
  // The 1 stands for the shortest parameter. "/task/{}/dependents" has 6 characters before the
  // hole and 11 after it, so a path needs at least 18. The check also keeps the two substr calls
  // below in range and stops prefix and suffix from overlapping.
  if (path.size() < before.size() + after.size() + 1) return false;
  if (path.substr(0, before.size()) != before) return false;
  if (path.substr(path.size() - after.size()) != after) return false;
  std::string_view seg = path.substr(before.size(), path.size() - before.size() - after.size());
  // Refusing a slash keeps "/task/{}" from matching "/task/x/dependents", so the order of these
  // patterns in the table does not matter. The segment is still raw here, so a key may contain an
  // escaped slash.
  if (seg.empty() || seg.find('/') != std::string_view::npos) return false;
  param = seg;
  return true;
}

HttpAnswer empty(unsigned status) { return HttpAnswer{status, {}, {}, {}}; }
HttpAnswer plain(unsigned status, std::string body) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(body), {}};
}
HttpAnswer json(std::string body) { return HttpAnswer{200, "application/json", std::move(body), {}}; }

HttpAnswer query_rejected(const std::string& message) {
  return plain(400, "Failed to deserialize query string: " + message);
}

// Chooses the answer by the alternative the reply holds: nothing gives 404, a count gives
// {"workers":3}, a text becomes the metrics page and a report is written as JSON. The reply is
// taken by non-const reference because its text is moved out.
HttpAnswer render(const ObservabilityState& state, RequestKind kind, Reply& reply) {
  if (std::holds_alternative<std::monostate>(reply)) return empty(404);
  if (auto* count = std::get_if<uint64_t>(&reply)) {
    JsonWriter w;
    w.begin_object().field_u64("workers", *count).end_object();
    return json(std::move(w).take());
  }
  if (auto* text = std::get_if<std::string>(&reply))
    return HttpAnswer{200, "text/plain; version=0.0.4", std::move(*text), {}};
  auto& report = std::get<std::unique_ptr<Report>>(reply);
  if (!report) return empty(404);
  if (kind == RequestKind::Cluster) {
    if (auto* cluster = dynamic_cast<ClusterReport*>(report.get())) {
      // The version comes from the router's map, not from the report's maker. It is cleared first,
      // so without a "molvex" entry it stays absent.
      cluster->molvex_version.reset();
      if (state.versions) {
        if (auto it = state.versions->find("molvex"); it != state.versions->end())
          cluster->molvex_version = it->second;
      }
    }
  }
  JsonWriter w;
  // The report is turned into JSON here, after the reply has arrived, so this work is not done by
  // the task that computed it.
  report->write_json(w);
  return json(std::move(w).take());
}

}  // namespace

std::string versions_json(const std::map<std::string, std::string>& versions) {
  JsonWriter w;
  w.begin_object().key("versions").begin_object();
  for (const auto& [name, version] : versions) w.field(name, version);
  w.end_object().end_object();
  return std::move(w).take();
}

// Looks at the path alone. A known path with an unsupported method still matches, and handle then
// answers it with 405.
bool ApiRouter::matches(std::string_view path) const {
  std::string_view param;
  if (metrics_only_) return match_pattern(kMetricsRoute.pattern, path, param);
  for (const auto& r : kApiRoutes)
    if (match_pattern(r.pattern, path, param)) return true;
  return false;
}

// The arguments are views held by a coroutine, so their text must stay alive until it has finished
// reading them. The router must live until the coroutine ends, because state_ is read again after
// the wait.
boost::asio::awaitable<HttpAnswer> ApiRouter::handle(std::string_view method, std::string_view path,
                                                     std::string_view query) const {
  const RouteSpec* spec = nullptr;
  std::string_view param;
  if (metrics_only_) {
    if (match_pattern(kMetricsRoute.pattern, path, param)) spec = &kMetricsRoute;
  } else {
    for (const auto& r : kApiRoutes) {
      if (match_pattern(r.pattern, path, param)) {
        spec = &r;
        break;
      }
    }
  }
  // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
  if (!spec) co_return empty(404);
  if (method != "GET" && method != "HEAD") co_return HttpAnswer{405, {}, {}, "GET,HEAD"};

  if (spec->route == Route::Versions) {
    // A static empty map gives both branches below the same reference type, so the shared map is
    // not copied.
    static const std::map<std::string, std::string> none;
    co_return json(versions_json(state_->versions ? *state_->versions : none));
  }

  // Extraction: path parameter first, then the query record.
  std::string key;
  if (spec->extract == Extract::Key || spec->extract == Extract::KeyAndLimit) {
    // "+" stays a plus sign in a path; only query strings use it for a blank. Decoding comes after
    // matching, so %2F in a key does not split the segment.
    key = percent_decode(param, false);
    // Checked on the decoded bytes, since escapes can produce sequences that are not UTF-8.
    if (!valid_utf8(key)) co_return plain(400, "Invalid URL: Cannot parse a path segment to a UTF-8 string");
  }
  uint64_t limit = 0;
  decltype(ObservabilityRequest::query) record;
  std::optional<std::string> rejected;
  // Each case parses into a local record and then moves it into the request's variant. The field
  // pointers refer to the local, so the move must come after parse_query. A rejected record is
  // moved as well, but the check after the switch returns before it is used.
  switch (spec->extract) {
    case Extract::KeyAndLimit:
    case Extract::Limit: {
      // These routes leave the variant empty and pass the number in the request's `limit`: absent
      // gives 50, and 5000 becomes 1000.
      LimitQuery q;
      rejected = parse_query(query, {{"limit", &q.limit}});
      limit = q.effective();
      break;
    }
    case Extract::Tasks: {
      TasksQuery q;
      rejected = parse_query(query, {{"state", &q.state}, {"prefix", &q.prefix}, {"worker", &q.worker},
                                     {"limit", &q.limit}});
      record = std::move(q);
      break;
    }
    case Extract::Logs: {
      LogsQuery q;
      rejected = parse_query(query, {{"level", &q.level},
                                     {"worker", &q.worker},
                                     {"target", &q.target},
                                     {"message_contains", &q.message_contains},
                                     {"limit", &q.limit},
                                     {"since_ns", &q.since_ns}});
      record = std::move(q);
      break;
    }
    case Extract::Spans: {
      SpansQuery q;
      rejected = parse_query(query, {{"name", &q.name},
                                     {"min_duration_ms", &q.min_duration_ms},
                                     {"task", &q.task},
                                     {"start_ns", &q.start_ns},
                                     {"end_ns", &q.end_ns},
                                     {"limit", &q.limit},
                                     {"min_span_id", &q.min_span_id},
                                     {"worker", &q.worker}});
      record = std::move(q);
      break;
    }
    case Extract::Events: {
      EventsQuery q;
      rejected = parse_query(query, {{"key", &q.key}, {"worker", &q.worker}, {"kind", &q.kind},
                                     {"since_us", &q.since_us}, {"limit", &q.limit}});
      record = std::move(q);
      break;
    }
    case Extract::GraphTransitions: {
      GraphTransitionsQuery q;
      rejected = parse_query(query, {{"since", &q.since}});
      record = std::move(q);
      break;
    }
    // The query string is not parsed for these routes, so whatever it holds is ignored and cannot
    // cause a 400.
    case Extract::Nothing:
    case Extract::Key:
      break;
  }
  if (rejected) co_return query_rejected(*rejected);

  // The sending end travels inside the request and the receiving end stays here, so each reply
  // reaches the call that asked for it.
  auto [tx, rx] = async::oneshot<Reply>();
  // Offered without waiting: a full channel means the scheduler thread is behind.
  if (!state_->sender.send(ObservabilityRequest{spec->kind, std::move(key), limit, std::move(record), std::move(tx)}))
    co_return empty(503);
  // Suspends this coroutine without blocking its thread. An empty result means that no reply came,
  // which is answered with 503, like a request the channel did not take.
  std::optional<Reply> reply = co_await rx.recv();
  if (!reply) co_return empty(503);
  co_return render(*state_, spec->kind, *reply);
}

ApiRouter observability_router(RequestSender sender,
                               std::shared_ptr<const std::map<std::string, std::string>> versions) {
  // A null map is replaced by an empty one, so "/versions" then answers with an empty object.
  if (!versions) versions = std::make_shared<const std::map<std::string, std::string>>();
  return ApiRouter(std::make_shared<const ObservabilityState>(ObservabilityState{std::move(sender), std::move(versions)}),
                   false);
}

// The empty version map only completes the shared state; the `true` flag limits this router to
// "/metrics".
ApiRouter metrics_router(RequestSender sender) {
  return ApiRouter(std::make_shared<const ObservabilityState>(ObservabilityState{
                       std::move(sender), std::make_shared<const std::map<std::string, std::string>>()}),
                   true);
}

}  // namespace molvex::observability
