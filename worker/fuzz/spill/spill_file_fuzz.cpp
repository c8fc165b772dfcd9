// Any byte string read back as a spill file must end in a value or an error: no crash,
// no read outside the file, no allocation sized by a length the file merely claims. A file
// that parses must describe ranges inside itself, in order, and a value that decodes must
// come back unchanged when written out and read again. Sealed with its checksum and read
// from a file, the same bytes must give the same value or fail the same way.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/compression/container.hpp"
#include "worker/spill/spill_file.hpp"

namespace sp = molvex::worker::spill;

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path p = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "molvex-spillfuzz-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sp::ByteView file(data, size);
  auto parsed = sp::parse_spill_layout(file);

  // The same bytes sealed with their checksum, as a file: the streaming reader must agree
  // with the parse and decode of the whole buffer below, value for value.
  std::vector<uint8_t> sealed_file(data, data + size);
  const uint32_t crc = sp::spill_checksum(file);
  for (int i = 0; i < 4; ++i) sealed_file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  const auto sealed_path = scratch() / "sealed.spill";
  {
    std::ofstream out(sealed_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sealed_file.data()), static_cast<std::streamsize>(sealed_file.size()));
  }
  auto streamed = sp::read_spill_file_blocking(sealed_path, uint64_t(64) << 20);

  if (auto* err = std::get_if<std::string>(&parsed)) {
    if (err->empty() || streamed.ok()) std::abort();
    return 0;
  }
  const auto& layout = std::get<sp::SpillLayout>(parsed);
  uint64_t at = layout.header_start + layout.header_len;
  if (at > size) std::abort();
  for (const auto& r : layout.ranges) {
    if (r.start < at + 8 || r.start > size || r.len > size - r.start) std::abort();
    at = r.start + r.len;
  }

  // 64 MiB at most for the whole file, as a worker with a small limit would allow.
  auto decoded = sp::decode_buffers(file, layout.ranges, uint64_t(64) << 20);
  if (auto* err = std::get_if<std::string>(&decoded)) {
    if (err->rfind("decompress error: ", 0) != 0 || streamed.ok()) std::abort();
    return 0;
  }
  auto& buffers = std::get<std::vector<sp::Bytes>>(decoded);
  if (buffers.size() != layout.ranges.size()) std::abort();
  if (!streamed.ok() || streamed.value().buffers != buffers ||
      streamed.value().header != sp::Bytes(data + layout.header_start, data + layout.header_start + layout.header_len))
    std::abort();

  // Written again (raw containers) and read back: the same header and buffers.
  std::vector<sp::Bytes> containers;
  size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  if (total > (1u << 20)) return 0;
  sp::Bytes header(data + layout.header_start, data + layout.header_start + layout.header_len);
  for (const auto& b : buffers) containers.push_back(molvex::compression::raw(b));
  auto path = scratch() / "f.spill";
  auto w = sp::write_compressed_spill(path, header, containers, {});
  if (!w.ok()) std::abort();
  auto back = sp::read_spill_file_blocking(path);
  if (!back.ok() || back.value().header != header || back.value().buffers != buffers) std::abort();
  return 0;
}
