// The summary printed to standard error when a finished-task report leaves the cluster with
// nothing waiting, processing or queued.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/metrics/metrics.hpp"

namespace molvex::service {

// The summary's text from the scheduler metrics; `now_ns` is the wall clock.
std::string completion_summary(std::string_view address, const SchedulerMetrics& m, uint64_t now_ns);

// Where the summary goes: standard error unless a test replaces it. Returns the old sink.
using SummarySink = std::function<void(std::string_view)>;
SummarySink set_completion_summary_sink(SummarySink sink);
void print_completion_summary(std::string_view text);

}  // namespace molvex::service
