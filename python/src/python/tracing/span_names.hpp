// Span names that live as long as the process, for spans named at run time
// (from Python, or from the wire).
#pragma once

#include <cstddef>
#include <string_view>

namespace molvex::tracing {

// Names not in the fixed table are copied once into a store of at most this
// many; past it every new name maps to "python_unknown", so a caller that
// makes up names cannot grow the process without bound.
inline constexpr size_t kMaxExtraSpanNames = 4096;

// The process-lifetime text equal to `name` (or "python_unknown", see above).
std::string_view intern_span_name(std::string_view name);

// Names copied into the extra store so far (tests).
size_t extra_span_names();

}  // namespace molvex::tracing
