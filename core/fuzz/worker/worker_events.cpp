// Drives the simulated worker runtime with choices taken from the fuzzer's bytes: every
// invariant must hold after every event, no instruction may name what does not exist,
// and nothing may be left on disk once all work is drained and every key freed.
#include <cstdio>
#include <cstdlib>

#include "../../tests/worker/sim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  bool exhausted = false;
  molvex::worker::sim::Sim sim([&]() -> uint64_t {
    if (pos + 2 > size) {
      exhausted = true;
      return 0;
    }
    uint64_t v = static_cast<uint64_t>(data[pos]) | (static_cast<uint64_t>(data[pos + 1]) << 8);
    pos += 2;
    return v;
  });
  if (!sim.run(100000, [&] { return !exhausted; })) {
    std::fprintf(stderr, "%s\nlast events:\n", sim.failure.c_str());
    for (const auto& t : sim.trail) std::fprintf(stderr, "%s\n", t.c_str());
    std::abort();
  }
  return 0;
}
