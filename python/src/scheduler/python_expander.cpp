/*
 * Adapts the client library's Python expander to the scheduler service's expander interface: each
 * payload and phase callback goes through one stored callable, and the variant it returns is moved
 * into the service's own result types.
 */
#include "scheduler/python_expander.hpp"

#include "client/expand.hpp"

namespace molvex::pyhost {
namespace {

class PythonExpander final : public service::ExpressionExpander {
 public:
  std::variant<service::Expansion, service::ExpansionError> expand(std::span<const uint8_t> payload,
                                                                   const service::PhaseCallback& phase) override {
    client::ExpansionResult r = expand_(wire::SharedBytes(payload), phase);
    if (auto* out = std::get_if<client::ExpansionOutput>(&r))
      return service::Expansion{std::move(out->specs), std::move(out->output_keys)};
    // Without an output the variant must hold the error; std::get throws on a mismatch.
    auto& err = std::get<client::ExpansionError>(r);
    return service::ExpansionError{std::move(err.message), err.recoverable};
  }

 private:
  client::ExpressionExpander expand_ = client::make_python_expander();
};

}  // namespace

service::ExpanderPtr make_service_expander() { return std::make_shared<PythonExpander>(); }

}  // namespace molvex::pyhost
