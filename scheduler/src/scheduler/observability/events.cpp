/*
 * Copies scheduler log events into self-contained rows and writes them in two JSON shapes.
 * compute_events filters the log from its newest end and converts just the events that fit the
 * limit, while compute_story converts each event that involves one key, in log order. Both go
 * through the EventRow constructor, which fills the optional fields a kind carries; the writers
 * then skip the absent ones. The Kind values tie the switches here to the order of the
 * alternatives in scheduler::EventKind.
 */
#include "scheduler/observability/events.hpp"

#include <algorithm>
#include <cctype>
#include <deque>

#include "scheduler/observability/cluster.hpp"

namespace molvex::observability {

namespace ev = scheduler::ev;

namespace {

// Copies the key's characters, so a row does not depend on the log entry staying alive.
std::string text(const TaskKey& k) { return std::string(k.view()); }
std::optional<std::string> text(const std::optional<TaskKey>& k) {
  return k ? std::optional<std::string>(text(*k)) : std::nullopt;
}

// The kinds, by variant index.
enum Kind : size_t {
  // The order must match the alternatives of scheduler::EventKind. The switches pick a case by
  // index and then call std::get by type, which throws std::bad_variant_access when the two
  // disagree.
  kTransition,
  kPlaced,
  kTransferStart,
  kTransferComplete,
  kTransferFailed,
  kTaskCompleted,
  kTaskErred,
  kDepsErred,
  kWorkerAdded,
  kWorkerRemoved,
  kDataFreed,
  kClientEvent,
};

// Whether one of the event's worker fields is `worker` ("transition", "deps_erred" and
// "client_event" name none).
bool names_worker(const scheduler::EventKind& kind, std::string_view worker) {
  // For transfers that name both ends, either one matches, so a worker filter finds what it sent
  // as well as what it received.
  switch (kind.index()) {
    case kPlaced:
      return std::get<ev::Placed>(kind).worker.view() == worker;
    case kTransferStart: {
      const auto& e = std::get<ev::TransferStart>(kind);
      return e.from_worker.view() == worker || e.to_worker.view() == worker;
    }
    case kTransferComplete:
      return std::get<ev::TransferComplete>(kind).worker.view() == worker;
    case kTransferFailed: {
      const auto& e = std::get<ev::TransferFailed>(kind);
      return e.from_worker.view() == worker || e.to_worker.view() == worker;
    }
    case kTaskCompleted:
      return std::get<ev::TaskCompleted>(kind).worker.view() == worker;
    case kTaskErred:
      return std::get<ev::TaskErred>(kind).worker.view() == worker;
    case kWorkerAdded:
      return std::get<ev::WorkerAdded>(kind).worker.view() == worker;
    case kWorkerRemoved:
      return std::get<ev::WorkerRemoved>(kind).worker.view() == worker;
    case kDataFreed:
      return std::get<ev::DataFreed>(kind).worker.view() == worker;
    default:
      return false;
  }
}

// The "kind" filter: kinds whose name starts with one of the pieces (trimmed, lower-cased).
std::array<bool, std::variant_size_v<scheduler::EventKind>> kinds_selected(std::string_view list) {
  // Splits the list at commas into prefixes, then tests each kind's name against them. "Worker,
  // placed" gives the pieces "worker" and "placed", which select worker_added, worker_removed and
  // placed.
  std::array<bool, std::variant_size_v<scheduler::EventKind>> selected{};
  std::vector<std::string> pieces;
  for (;;) {
    auto comma = list.find(',');
    // Without a comma the count is npos and substr takes the whole rest, so the last piece needs
    // no special case.
    std::string_view piece = list.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    // A blank piece stays in the list as an empty string, which is a prefix of every name. An
    // empty list or a trailing comma therefore selects all kinds.
    std::string lower(piece);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pieces.push_back(std::move(lower));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  for (size_t i = 0; i < selected.size(); ++i) {
    // kind_text needs an event, so each index is turned into a default-built one. The defaults
    // must stand in variant order and cover each alternative, or the flags land on the wrong
    // kinds.
    scheduler::EventKind probe = [i]() -> scheduler::EventKind {
      // kind_text reads only the index: a default value of each alternative will do.
      static const std::array<scheduler::EventKind, 12> defaults{
          ev::Transition{}, ev::Placed{}, ev::TransferStart{}, ev::TransferComplete{}, ev::TransferFailed{},
          ev::TaskCompleted{}, ev::TaskErred{}, ev::DepsErred{}, ev::WorkerAdded{}, ev::WorkerRemoved{},
          ev::DataFreed{}, ev::ClientEvent{}};
      return defaults[i];
    }();
    std::string_view name = scheduler::kind_text(probe);
    selected[i] = std::any_of(pieces.begin(), pieces.end(), [&](const std::string& p) { return name.starts_with(p); });
  }
  return selected;
}

}  // namespace

// Fills only the fields of the event's own kind. The index stored in kind later steers
// write_story, so the two switches must agree on which fields a kind sets.
EventRow::EventRow(const scheduler::Event& e)
    : timestamp_us(e.timestamp_us), kind(e.kind.index()), kind_name(scheduler::kind_text(e.kind)) {
  switch (kind) {
    case kTransition: {
      const auto& x = std::get<ev::Transition>(e.kind);
      key = text(x.key);
      from_state = to_string(x.from_state);
      to_state = to_string(x.to_state);
      break;
    }
    case kPlaced: {
      const auto& x = std::get<ev::Placed>(e.kind);
      key = text(x.key);
      worker = text(x.worker);
      // The reason becomes a fixed word for either outcome. The figures behind a locality
      // placement are kept apart in locality, which write_story prints and write_info leaves out.
      if (const auto* d = std::get_if<scheduler::DataLocality>(&x.reason)) {
        reason = "data_locality";
        locality = *d;
      } else {
        reason = "no_deps";
      }
      break;
    }
    case kTransferStart: {
      const auto& x = std::get<ev::TransferStart>(e.kind);
      key = text(x.key);
      from_worker = text(x.from_worker);
      to_worker = text(x.to_worker);
      nbytes = x.nbytes;
      for_task = text(x.for_task);
      break;
    }
    case kTransferComplete: {
      const auto& x = std::get<ev::TransferComplete>(e.kind);
      key = text(x.key);
      // The event's single worker is stored as to_worker, so the row's worker field stays absent
      // for this kind.
      to_worker = text(x.worker);
      for_task = text(x.for_task);
      break;
    }
    case kTransferFailed: {
      const auto& x = std::get<ev::TransferFailed>(e.kind);
      key = text(x.key);
      from_worker = text(x.from_worker);
      to_worker = text(x.to_worker);
      reason = x.reason;
      break;
    }
    case kTaskCompleted: {
      const auto& x = std::get<ev::TaskCompleted>(e.kind);
      key = text(x.key);
      worker = text(x.worker);
      duration_us = x.duration_us;
      nbytes = x.nbytes;
      break;
    }
    case kTaskErred: {
      const auto& x = std::get<ev::TaskErred>(e.kind);
      key = text(x.key);
      worker = text(x.worker);
      break;
    }
    case kDepsErred: {
      const auto& x = std::get<ev::DepsErred>(e.kind);
      key = text(x.key);
      cause_key = text(x.cause_key);
      break;
    }
    case kWorkerAdded:
      worker = text(std::get<ev::WorkerAdded>(e.kind).worker);
      break;
    case kWorkerRemoved:
      worker = text(std::get<ev::WorkerRemoved>(e.kind).worker);
      break;
    case kDataFreed: {
      const auto& x = std::get<ev::DataFreed>(e.kind);
      key = text(x.key);
      worker = text(x.worker);
      break;
    }
    case kClientEvent: {
      const auto& x = std::get<ev::ClientEvent>(e.kind);
      client = std::string(x.client.view());
      client_event_kind = x.client_event_kind;
      metadata = x.metadata;
      // The key is optional in this event, so the overload that passes an absent value through is
      // used here.
      key = text(x.key);
      break;
    }
  }
}

namespace {

// Leaves the name out altogether when there is no value, rather than writing a null. The second
// overload does the same for the state names, which are held as views.
void opt(JsonWriter& w, std::string_view k, const std::optional<std::string>& v) {
  if (v) w.field(k, *v);
}
void opt(JsonWriter& w, std::string_view k, const std::optional<std::string_view>& v) {
  if (v) w.field(k, *v);
}
void write_metadata(JsonWriter& w, const std::vector<std::pair<std::string, std::string>>& metadata) {
  if (metadata.empty()) return;
  w.key("metadata").begin_array();
  // Each entry is a two-element array, name then value, so the order and any repeated names
  // survive, which an object would not guarantee.
  for (const auto& [name, value] : metadata) w.begin_array().string(name).string(value).end_array();
  w.end_array();
}

}  // namespace

// Needs no switch on the kind: fields are tried in one fixed order and the constructor has already
// left out those that do not apply.
void EventRow::write_info(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_us", timestamp_us).field("kind", kind_name);
  opt(w, "key", key);
  opt(w, "worker", worker);
  opt(w, "client", client);
  opt(w, "client_event_kind", client_event_kind);
  write_metadata(w, metadata);
  opt(w, "from_worker", from_worker);
  opt(w, "to_worker", to_worker);
  if (nbytes) w.field_i64("nbytes", *nbytes);
  if (duration_us) w.field_u64("duration_us", *duration_us);
  opt(w, "from_state", from_state);
  opt(w, "to_state", to_state);
  opt(w, "reason", reason);
  opt(w, "for_task", for_task);
  opt(w, "cause_key", cause_key);
  w.end_object();
}

void EventRow::write_story(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_us", timestamp_us).field("event_type", kind_name).key("details").begin_object();
  // Inside "details" the key is written only for the three transfer kinds. The other kinds leave
  // it out even when the row has one.
  switch (kind) {
    case kTransition:
      opt(w, "from_state", from_state);
      opt(w, "to_state", to_state);
      break;
    case kPlaced:
      opt(w, "worker", worker);
      opt(w, "reason", reason);
      if (locality)
        w.field_u64("deps_local", locality->deps_local)
            .field_u64("deps_total", locality->deps_total)
            .field_i64("local_bytes", locality->local_bytes);
      break;
    case kTransferStart:
      opt(w, "key", key);
      opt(w, "from_worker", from_worker);
      opt(w, "to_worker", to_worker);
      if (nbytes) w.field_i64("nbytes", *nbytes);
      opt(w, "for_task", for_task);
      break;
    case kTransferComplete:
      opt(w, "key", key);
      opt(w, "to_worker", to_worker);
      opt(w, "for_task", for_task);
      break;
    case kTransferFailed:
      opt(w, "key", key);
      opt(w, "from_worker", from_worker);
      opt(w, "to_worker", to_worker);
      opt(w, "reason", reason);
      break;
    case kTaskCompleted:
      opt(w, "worker", worker);
      if (duration_us) w.field_u64("duration_us", *duration_us);
      if (nbytes) w.field_i64("nbytes", *nbytes);
      break;
    case kDepsErred:
      opt(w, "cause_key", cause_key);
      break;
    case kClientEvent:
      opt(w, "client", client);
      opt(w, "client_event_kind", client_event_kind);
      write_metadata(w, metadata);
      break;
    default:  // task_erred, worker_added, worker_removed, data_freed
      opt(w, "worker", worker);
      break;
  }
  // The first call closes "details", the second the row.
  w.end_object().end_object();
}

// dropped is computed from total and retained, which works because members are initialised in
// declaration order and both come before it. With total 12 and retained 10 it is 2; the comparison
// keeps the unsigned subtraction from wrapping.
EventLogCounters::EventLogCounters(const scheduler::SchedulerState& s)
    : total(s.model().event_log_total),
      retained(s.model().event_log.size()),
      capacity(s.model().event_log_capacity),
      dropped(total > retained ? total - retained : 0) {}

namespace {
// The name of the total is a parameter because the two reports use different keys for it; the
// other three keys are shared.
void write_counters(JsonWriter& w, const EventLogCounters& c, std::string_view total_name) {
  w.field_u64(total_name, c.total)
      .field_u64("event_log_retained", c.retained)
      .field_u64("event_log_capacity", c.capacity)
      .field_u64("event_log_dropped", c.dropped);
}
}  // namespace

std::unique_ptr<EventsReport> compute_events(const scheduler::SchedulerState& s, const EventsQuery& q) {
  auto r = std::make_unique<EventsReport>(s);
  r->timestamp_ms = report_timestamp_ms();
  // An absent limit gives 200 and 5000 gives 2000. A limit of 0 yields no rows, yet the matches
  // are still counted.
  const uint64_t limit = q.limit ? std::min<uint64_t>(*q.limit, 2000) : 200;
  const uint64_t since = q.since_us.value_or(0);
  std::optional<std::array<bool, std::variant_size_v<scheduler::EventKind>>> kinds;
  // Parsed once here, so each event costs a single array lookup in the filter below.
  if (q.kind) kinds = kinds_selected(*q.kind);
  // The given filters must all hold and an absent one lets everything through. An event stamped
  // exactly at since passes.
  auto passes = [&](const scheduler::Event& e) {
    if (e.timestamp_us < since) return false;
    if (q.key && !scheduler::involves_key(e.kind, *q.key)) return false;
    if (kinds && !(*kinds)[e.kind.index()]) return false;
    if (q.worker && !names_worker(e.kind, *q.worker)) return false;
    return true;
  };
  // Only the rows that stay are converted: the window is filled from the newest event back.
  const auto& log = s.model().event_log;
  std::vector<const scheduler::Event*> window;
  // The decrement happens inside the test, so the body sees size - 1 down to 0 and an empty log is
  // skipped without the unsigned index wrapping.
  for (size_t i = log.size(); i-- > 0;) {
    const auto& e = log[i];
    if (!passes(e)) continue;
    // Counted before the limit is checked, and the loop runs on when the window is full, so
    // total_matching can exceed the number of rows.
    ++r->total_matching;
    if (window.size() < limit) window.push_back(&e);
  }
  r->events.reserve(window.size());
  // The pointers refer into the log, which must not change between the scan and this copy.
  for (const auto* e : window) r->events.emplace_back(*e);
  return r;
}

void EventsReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).key("events").begin_array();
  for (const auto& e : events) e.write_info(w);
  w.end_array().field_u64("total_matching", total_matching);
  write_counters(w, log, "event_log_total");
  w.end_object();
}

std::unique_ptr<StoryReport> compute_story(const scheduler::SchedulerState& s, std::string_view key) {
  auto r = std::make_unique<StoryReport>(s);
  r->timestamp_ms = report_timestamp_ms();
  r->key = std::string(key);
  // There is no limit here: the story holds as many rows as the log has matching events, and a key
  // without any gives an empty list, not a null report.
  s.model().event_log.for_each([&](const scheduler::Event& e) {
    if (scheduler::involves_key(e.kind, key)) r->events.emplace_back(e);
  });
  return r;
}

void StoryReport::write_json(JsonWriter& w) const {
  w.begin_object().field_u64("timestamp_ms", timestamp_ms).field("key", key).key("events").begin_array();
  for (const auto& e : events) e.write_story(w);
  w.end_array();
  write_counters(w, log, "total_events_in_log");
  w.end_object();
}

}  // namespace molvex::observability
