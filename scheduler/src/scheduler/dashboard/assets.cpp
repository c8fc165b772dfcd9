/*
 * Answers dashboard requests from an in-memory table of files. A path is looked up by binary
 * search; a hit is sent with the content type its extension maps to, and a miss falls back to the
 * index page. The answer gets its own copy of the file's bytes.
 */
#include "scheduler/dashboard/assets.hpp"

#include <algorithm>
#include <string>

namespace molvex::dashboard {

// The search needs entries sorted by path bytes and stored with "/". lower_bound gives the first
// path not below the key, which may be a different one, hence the equality check. The pointer
// returned leads into the table's entries.
const AssetEntry* AssetTable::get(std::string_view path) const {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(p),
                             [](const AssetEntry& e, std::string_view k) { return e.path < k; });
  if (it == entries_.end() || it->path != p) return nullptr;
  return &*it;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "..") return std::nullopt;
  size_t dot = last.rfind('.');
  // A name that only starts with a dot has no extension: ".map" gives none, "app.js.map" gives
  // "map". A trailing dot gives an empty extension, which matches no entry.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

struct Mime {
  std::string_view ext, type;
};
constexpr Mime kMimeTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"woff2", "font/woff2"},
    {"woff", "application/font-woff"},
    {"ttf", "font/ttf"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
};

}  // namespace

std::string_view content_type_for(std::string_view path) {
  if (auto ext = extension(path)) {
    for (const auto& m : kMimeTypes)
      if (iequals(m.ext, *ext)) return m.type;
  }
  return "application/octet-stream";
}

observability::HttpAnswer serve_asset(const AssetTable& table, std::string_view path) {
  if (const AssetEntry* e = table.get(path))
    return {200, std::string(content_type_for(path)), std::string(e->data), {}};
  // The fallback answers 200, not 404, so the status does not tell a missing file from a
  // client-side route.
  if (const AssetEntry* index = table.get("index.html")) return {200, "text/html", std::string(index->data), {}};
  return {404, "text/plain; charset=utf-8", "Not found", {}};
}

}  // namespace molvex::dashboard
