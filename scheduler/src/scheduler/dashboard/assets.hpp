// The dashboard's web interface, compiled in: a table of files generated at build time from
// the web/ directory beside this file, sorted by path bytes, each with its modification
// time and SHA-256. Nothing is read from disk at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "scheduler/observability/routes.hpp"

namespace molvex::dashboard {

struct AssetEntry {
  std::string_view path;  // relative, "/"-separated, no leading "/"
  std::string_view data;  // the file's bytes, verbatim
  std::optional<uint64_t> last_modified;  // seconds since the Unix epoch, at build time
  std::optional<uint64_t> created;        // not known to the build: absent
  std::array<uint8_t, 32> digest;         // SHA-256 of data
};

class AssetTable {
 public:
  constexpr AssetTable(const AssetEntry* entries, size_t count) : entries_(entries, count) {}
  // Exact, case-sensitive lookup; "\" counts as "/". No other normalisation: "..", leading
  // "/" or percent escapes simply find nothing.
  const AssetEntry* get(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The table built into this module.
AssetTable embedded_assets() noexcept;

// Content type from the path's extension (ASCII case ignored); "application/octet-stream"
// when there is none or it is unknown.
std::string_view content_type_for(std::string_view path);

// The file with its content type; any unknown path gets index.html as "text/html" (the
// application routes on the client side); a table without index.html gives 404 "Not found".
observability::HttpAnswer serve_asset(const AssetTable& table, std::string_view path);
inline observability::HttpAnswer serve_asset(std::string_view path) { return serve_asset(embedded_assets(), path); }

}  // namespace molvex::dashboard
