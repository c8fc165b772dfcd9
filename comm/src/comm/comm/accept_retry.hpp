// What an accept loop does about a failed accept: a shortage of the moment (descriptors,
// memory, a peer that gave up) is waited out and retried, a little longer each time; only
// a failure of the listener itself ends the loop.
#pragma once

#include <algorithm>
#include <chrono>

#include "comm/comm/error.hpp"

namespace molvex::comm {

// The waits between retries: `first` after the first failure, doubled after each further
// one up to `max`, back to `first` after an accept succeeds.
struct AcceptBackoff {
  std::chrono::milliseconds first{10};
  std::chrono::milliseconds max{1000};

  std::chrono::milliseconds after(std::chrono::milliseconds delay) const { return std::min(delay * 2, max); }
};

// True for accept failures that say nothing about the listener itself: the process is out
// of descriptors or memory for the moment, or a peer gave up mid-handshake.
bool is_transient_accept_error(const CommError& err);

}  // namespace molvex::comm
