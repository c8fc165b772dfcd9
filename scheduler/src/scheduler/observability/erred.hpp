// "/erred": the failed tasks with what they hold up, and their failures grouped by the
// last meaningful line of the exception text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scheduler/observability/task_rows.hpp"

namespace molvex::observability {

struct ErredTaskInfo {
  std::string key;
  std::optional<std::string> worker;  // left out when absent
  uint64_t n_dependents = 0;
  uint64_t n_dependents_blocked = 0;
  std::optional<std::string> exception_text;  // left out when absent
};

struct ErredGroupInfo {
  std::string signature;
  uint64_t count = 0;
  uint64_t n_root = 0;
  std::vector<std::pair<std::string, uint64_t>> prefixes;
  std::string sample_key;
  std::optional<std::string> sample_worker;
  std::string traceback;
};

struct ErredReport final : TaskRowsReport<ErredTaskInfo> {
  uint64_t n_groups = 0;
  std::vector<ErredGroupInfo> groups;
  uint64_t n_secondary = 0;
  void write_json(JsonWriter& w) const override;
};

inline constexpr size_t kErredGroupsShown = 20;

// The last non-blank line, trimmed; "<no message>" when there is none.
std::string_view error_signature(std::string_view text);

std::unique_ptr<ErredReport> compute_erred(const scheduler::SchedulerState& state, uint64_t limit);

}  // namespace molvex::observability
