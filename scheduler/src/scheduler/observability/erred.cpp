/*
 * Turns the failed tasks of a scheduler state into rows and failure groups, in two passes over the
 * same task list. Both passes take the worker from the event log and the message from
 * failure_text, and the second groups messages by error_signature. The lookup maps hold views into
 * the state and its log, so neither may change until compute_erred returns. The report owns copies
 * of its texts and can be written later.
 */
#include "scheduler/observability/erred.hpp"

#include <algorithm>
#include <cctype>

#include <boost/unordered/unordered_flat_map.hpp>

#include "scheduler/observability/cluster.hpp"

namespace molvex::observability {

// Walks back line by line and returns a view into text, which must outlive the result. With the
// lines "A", "B: x" and a lone space, each ended by a newline, two blank lines are passed before
// "B: x" is returned.
std::string_view error_signature(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t end = text.size();
  for (;;) {
    // At end 0, end - 1 would wrap to npos and rfind would search the whole text again, so a text
    // starting with a newline could loop forever.
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return "<no message>";
}

std::unique_ptr<ErredReport> compute_erred(const scheduler::SchedulerState& s, uint64_t limit) {
  auto r = std::make_unique<ErredReport>();
  r->timestamp_ms = report_timestamp_ms();
  std::vector<const scheduler::TaskState*> erred = tasks_in_state(s, SchedulerTaskState::Erred);
  r->total = erred.size();
  if (erred.empty()) return r;

  // A key that erred more than once keeps the worker of the last event visited. Keys without a
  // retained TaskErred event get no worker.
  boost::unordered_flat_map<std::string_view, std::string_view> recorded;
  s.model().event_log.for_each([&](const scheduler::Event& e) {
    if (const auto* te = std::get_if<scheduler::ev::TaskErred>(&e.kind)) recorded[te->key.view()] = te->worker.view();
  });
  auto worker_of = [&](const scheduler::TaskState& t) -> std::optional<std::string> {
    auto it = recorded.find(t.key.view());
    return it == recorded.end() ? std::nullopt : std::optional<std::string>(std::string(it->second));
  };

  // The limit cuts in tasks_in_state order, before the sort below; total and the groups still
  // cover all erred tasks.
  for (size_t i = 0; i < erred.size() && i < limit; ++i) {
    const auto& t = *erred[i];
    ErredTaskInfo row;
    row.key = std::string(t.key.view());
    row.worker = worker_of(t);
    row.n_dependents = t.dependents.size();
    for (const auto& d : t.dependents) {
      auto it = s.model().tasks.find(d);
      // A dependent counts as blocked in any state but Memory; one missing from the table is not
      // counted.
      if (it != s.model().tasks.end() && (*it).second.state != SchedulerTaskState::Memory) ++row.n_dependents_blocked;
    }
    if (auto text = failure_text(t)) row.exception_text = std::string(*text);
    r->tasks.push_back(std::move(row));
  }
  std::stable_sort(r->tasks.begin(), r->tasks.end(), [](const ErredTaskInfo& a, const ErredTaskInfo& b) {
    return a.n_dependents_blocked > b.n_dependents_blocked;
  });

  boost::unordered_flat_map<std::string_view, size_t> group_at;
  std::vector<ErredGroupInfo> groups;
  for (const auto* tp : erred) {
    const auto& t = *tp;
    auto text = failure_text(t);
    if (!text) {
      ++r->n_secondary;
      continue;
    }
    auto sig = error_signature(*text);
    // The value is the index a new group would get: the second distinct signature maps to 1, just
    // before groups grows to two.
    auto [it, fresh] = group_at.try_emplace(sig, groups.size());
    auto worker = worker_of(t);
    if (fresh) {
      groups.emplace_back();
      groups.back().signature = std::string(sig);
      groups.back().sample_key = std::string(t.key.view());
      groups.back().sample_worker = worker;
      groups.back().traceback = std::string(*text);
    }
    // Taken after emplace_back, which may move the elements and leave an earlier reference
    // dangling.
    auto& g = groups[it->second];
    ++g.count;
    if (worker) ++g.n_root;
    std::string_view prefix = t.prefix_id < s.model().prefixes.size() ? s.model().prefixes[t.prefix_id].name.view() : "";
    auto p = std::find_if(g.prefixes.begin(), g.prefixes.end(), [&](const auto& e) { return e.first == prefix; });
    if (p == g.prefixes.end())
      g.prefixes.emplace_back(std::string(prefix), 1);
    else
      ++p->second;
    // The first task with a known worker replaces a sample without one; all three fields change
    // together so they describe the same task.
    if (worker && !g.sample_worker) {
      g.sample_key = std::string(t.key.view());
      g.sample_worker = worker;
      g.traceback = std::string(*text);
    }
  }
  // Counted before the cut: 25 signatures give n_groups 25 but 20 written groups.
  r->n_groups = groups.size();
  for (auto& g : groups)
    std::stable_sort(g.prefixes.begin(), g.prefixes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  if (groups.size() > kErredGroupsShown) groups.resize(kErredGroupsShown);
  r->groups = std::move(groups);
  return r;
}

void ErredReport::write_json(JsonWriter& w) const {
  begin_task_rows(w);
  for (const auto& t : tasks) {
    w.begin_object().field("key", t.key);
    if (t.worker) w.field("worker", *t.worker);
    w.field_u64("n_dependents", t.n_dependents).field_u64("n_dependents_blocked", t.n_dependents_blocked);
    if (t.exception_text) w.field("exception_text", *t.exception_text);
    w.end_object();
  }
  w.end_array().field_u64("n_groups", n_groups).key("groups").begin_array();
  for (const auto& g : groups) {
    w.begin_object()
        .field("signature", g.signature)
        .field_u64("count", g.count)
        .field_u64("n_root", g.n_root)
        .key("prefixes")
        .begin_array();
    for (const auto& [name, n] : g.prefixes) w.begin_object().field("name", name).field_u64("count", n).end_object();
    w.end_array().field("sample_key", g.sample_key);
    if (g.sample_worker) w.field("sample_worker", *g.sample_worker);
    w.field("traceback", g.traceback).end_object();
  }
  w.end_array().field_u64("n_secondary", n_secondary).end_object();
}

}  // namespace molvex::observability
