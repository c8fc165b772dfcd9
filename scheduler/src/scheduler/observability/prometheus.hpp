// "/metrics": the scheduler's gauges and counters as a text exposition page (format 0.0.4),
// built on the scheduler thread in one pass so every number comes from the same instant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/scheduler/state.hpp"

namespace molvex::observability {

// Backslashes doubled, then line feeds as \n, then double quotes as \".
std::string label_value(std::string_view v);
// "name{label=\"value\"} number\n"
void sample(std::string& out, std::string_view name, std::string_view label, std::string_view value,
            std::string_view number);
// Shortest text that reads back as `v`, positional, no fraction when whole; 0 for negative
// values and NaN.
std::string prometheus_seconds(double v);

std::string compute_prometheus_metrics(const scheduler::SchedulerState& state);

}  // namespace molvex::observability
