/*
 * Checks the table of files built into the dashboard and the function that answers a path from it.
 * The real table is tested for order, digests and its own file listing; lookup, fallback and
 * content types are tested on a small hand-made table, so that they don't depend on which files
 * are built in.
 */
#include "scheduler/dashboard/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace molvex::dashboard {
namespace {

TEST(EmbeddedAssets, SortedWithListingDigestsAndIndex) {
  AssetTable table = embedded_assets();
  auto entries = table.entries();
  ASSERT_GE(entries.size(), 2u);
  std::string listing;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) {
      // Strictly less, so a path that occurs twice fails as well as one out of order.
      EXPECT_LT(entries[i - 1].path, entries[i].path);
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(entries[i].data.data()), entries[i].data.size(), md);
    EXPECT_EQ(0, std::memcmp(md, entries[i].digest.data(), 32)) << entries[i].path;
    // The listing doesn't name itself. It is rebuilt here in table order, one path and a line feed
    // per entry, so the comparison below also fixes the order of its lines.
    if (entries[i].path != ".molvex-dashboard-files") {
      listing += std::string(entries[i].path) + "\n";
      EXPECT_TRUE(entries[i].last_modified) << entries[i].path;
    }
  }
  const AssetEntry* files = table.get(".molvex-dashboard-files");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->data, listing);
  ASSERT_TRUE(table.get("index.html"));
}

constexpr std::array<uint8_t, 32> kNoDigest{};
// Kept in byte order like the real table: '.' sorts before letters, and "a.JS" before "a.js"
// because 'J' is 0x4A and 'j' is 0x6A. A new entry must go in its sorted place.
const AssetEntry kFake[] = {
    {".listing", "a.js\n", std::nullopt, std::nullopt, kNoDigest},
    {"a.JS", "upper", 1, std::nullopt, kNoDigest},
    {"a.js", "js", 1, std::nullopt, kNoDigest},
    {"assets/f.woff2", "font", 1, std::nullopt, kNoDigest},
    {"index.html", "<p>index</p>", 1, std::nullopt, kNoDigest},
    {"noext", "raw", 1, std::nullopt, kNoDigest},
};

TEST(ServeAsset, LookupAndContentTypes) {
  AssetTable table(kFake, std::size(kFake));
  struct Case {
    const char* path;
    unsigned status;
    const char* type;
    const char* body;
  };
  // A backslash finds the entry stored with a slash, but "%2E" isn't decoded and a leading slash
  // isn't dropped, so those paths get the entry page with status 200.
  const Case cases[] = {
      {"a.js", 200, "text/javascript", "js"},
      {"a.JS", 200, "text/javascript", "upper"},  // exact bytes find it; the type ignores case
      {"assets/f.woff2", 200, "font/woff2", "font"},
      {"assets\\f.woff2", 200, "font/woff2", "font"},
      {".listing", 200, "application/octet-stream", "a.js\n"},
      {"noext", 200, "application/octet-stream", "raw"},
      {"A.js", 200, "text/html", "<p>index</p>"},  // case-sensitive: not found, entry page
      {"INDEX.HTML", 200, "text/html", "<p>index</p>"},
      {"assets/", 200, "text/html", "<p>index</p>"},
      {"../a.js", 200, "text/html", "<p>index</p>"},
      {"/a.js", 200, "text/html", "<p>index</p>"},
      {"a%2Ejs", 200, "text/html", "<p>index</p>"},
      {"workers", 200, "text/html", "<p>index</p>"},
  };
  for (const auto& c : cases) {
    auto a = serve_asset(table, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.content_type, c.type) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // The first four entries leave out index.html, so the fallback has no page to give.
  AssetTable no_index(kFake, 4);
  auto missing = serve_asset(no_index, "nothing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "Not found");
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
}

TEST(ServeAsset, ExtensionRules) {
  struct Case {
    const char* path;
    const char* type;
  };
  // A leading dot alone makes no extension, a trailing slash is ignored, and an empty or unknown
  // extension gets the generic type.
  const Case cases[] = {
      {"x.html", "text/html"},       {"x.css", "text/css"},
      {"x.woff", "application/font-woff"}, {"x.json", "application/json"},
      {"x.PNG", "image/png"},        {"x.svg", "image/svg+xml"},
      {".hidden", "application/octet-stream"}, {"dir.js/", "text/javascript"},
      {"a/..", "application/octet-stream"},    {"x.unknownext", "application/octet-stream"},
      {"x.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace molvex::dashboard
