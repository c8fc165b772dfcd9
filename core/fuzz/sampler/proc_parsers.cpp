// Fuzzes the /proc text parsers of the process sampler: no crash on any file content.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sampler/process_sampler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using molvex::ProcessSampler;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)ProcessSampler::parse_process_ticks(s);
  (void)ProcessSampler::parse_total_ticks(s);
  (void)ProcessSampler::parse_labelled_kb(s, "VmRSS:");
  (void)ProcessSampler::parse_labelled_kb(s, "MemTotal:");
  if (ProcessSampler::count_cpus(s) < 1) std::abort();
  return 0;
}
