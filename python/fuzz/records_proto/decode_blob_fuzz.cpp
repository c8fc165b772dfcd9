// Decodes arbitrary bytes as a records blob. A blob that decodes has its
// argument trees written as pickles, and small graphs go on to task specs, so
// the emitter and the lowering see whatever the decoder lets through.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "python/pickle_emit/emit.hpp"
#include "python/records_proto/blob.hpp"
#include "python/records_proto/finalize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t identity[] = {0x80, 0x04, 0x4E, 0x2E};
  auto decoded = molvex::records_proto::decode_blob({data, size}, identity);
  if (!decoded.ok()) {
    if (decoded.error->empty() || !decoded.tasks.empty()) std::abort();
    return 0;
  }
  for (const auto& task : decoded.tasks) {
    const auto& tree = std::get<molvex::pickle_emit::PickleValue>(task.args);
    auto bytes = molvex::pickle_emit::emit_pickle(tree);
    if (bytes.size() < 4 || bytes[0] != 0x80 || bytes.back() != 0x2E) std::abort();
  }
  if (decoded.tasks.size() <= 256) {
    const size_t n = decoded.tasks.size();
    auto result = molvex::records_proto::finalize_task_specs(std::move(decoded.tasks), 0);
    if (auto* specs = std::get_if<std::vector<molvex::TaskSpec>>(&result); specs && specs->size() != n) std::abort();
  }
  return 0;
}
