// Who may say what on a scheduler connection. The id a connection registered with is the
// peer's identity: a message that claims to come from another worker or client, and the
// notices only the scheduler itself makes (PeerDisconnected, ClientClosed), are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/messages/message.hpp"

namespace molvex::comm {

// Why `msg`, received on the connection of `peer`, must not reach the scheduler; nullopt when
// it may. The reason is safe to log: kinds, field names and quoted ids, never a payload.
std::optional<std::string> identity_violation(std::string_view peer, const Message& msg);

}  // namespace molvex::comm
