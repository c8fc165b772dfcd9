// The scheduler service's expression expander backed by the Python expansion of submitted
// collection expressions.
#pragma once

#include "service/expression.hpp"

namespace molvex::pyhost {

service::ExpanderPtr make_service_expander();

}  // namespace molvex::pyhost
