// A stored value taken out under the state mutex and serialised after it is released.
// Serialising a Python object may wait for the interpreter lock, which every executor
// thread of the process also wants, and then pickle an object of any size; meanwhile no
// loop of the worker could take the state (finish a task, start the next, answer a peer).
#pragma once

#include <utility>
#include <variant>

#include "core/values/data_value.hpp"
#include "core/values/serialized_value.hpp"
#include "worker/lib/records.hpp"

namespace molvex::worker {

class ValueToSerialize {
 public:
  // Under the state mutex. Objects and arrays are shared handles, taken without the
  // interpreter lock; plain bytes are serialised at once, as copying them out first
  // would be a second copy of the same bytes.
  ValueToSerialize(const DataValue& value, const SerializeCallback& serialize)
      : v_(std::holds_alternative<wire::Bytes>(value) ? Held(std::in_place_type<SerializedValue>, serialize(value))
                                                      : Held(std::in_place_type<DataValue>, value)) {}

  // After the mutex is released; once.
  SerializedValue serialize(const SerializeCallback& serialize) && {
    if (auto* done = std::get_if<SerializedValue>(&v_)) return std::move(*done);
    return serialize(std::get<DataValue>(v_));
  }

 private:
  using Held = std::variant<DataValue, SerializedValue>;
  Held v_;
};

}  // namespace molvex::worker
