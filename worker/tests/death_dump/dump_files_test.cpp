/*
 * Checks how a dump reaches the disk and how a later worker picks it up again. The writing tests
 * compare the printed line with the file, and try directories that must be refused. The pickup
 * tests plant dump files with chosen timestamps, pass in the current time, and look at both the
 * returned text and which files remain. Permissions matter on both sides, so the tests set modes
 * explicitly.
 */
#include "worker/death_dump/dump_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "common/temp_tree.hpp"

namespace molvex::worker {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// What write_dump printed on its standard error.
class CapturedErr {
 public:
  // tmpfile gives an unnamed file that disappears when closed, so the capture leaves nothing
  // behind.
  CapturedErr() : f_(std::tmpfile()) {}
  ~CapturedErr() { std::fclose(f_); }
  FILE* file() { return f_; }
  // Reads from the start each time, so it returns everything printed so far, not just what is new.
  std::string text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* f_;
};

std::string slurp(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps the permission and special bits.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DumpDirectory, FromTheSettings) {
  struct Case {
    std::optional<std::string> dump_dir, tmpdir;
    std::string expected;
  };
  // The effective user id is part of the default directory name, which keeps users sharing one
  // temporary directory apart. An explicit dump directory is used as given, with no suffix.
  const std::string uid = std::to_string(::geteuid());
  const Case cases[] = {
      {"/a/b", "/x", "/a/b"},
      {std::nullopt, "/x", "/x/molvex-death-dumps-" + uid},
      {std::nullopt, std::nullopt, "/tmp/molvex-death-dumps-" + uid},
  };
  for (const auto& c : cases) EXPECT_EQ(death_dump_dir(c.dump_dir, c.tmpdir), c.expected);
}

TEST(WriteDump, PrintsThenWritesTheSameTextIntoAPrivateFile) {
  TempTree t;
  std::string dir = t.str("a/b/dumps");  // missing, with its parents
  CapturedErr err;
  boost::json::object doc{{"worker", "w"}, {"active_io", 1}, {"kind", "molvex_worker_sigterm_dump"}};
  std::string path = write_dump(doc, dir, err.file());

  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir));
  std::string name = fs::path(path).filename().string();
  EXPECT_TRUE(name.starts_with("molvex-worker-sigterm-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".json"));
  std::string file = slurp(path);
  // The printed line is the prefix, the file's exact text and a newline; the file itself has no
  // trailing newline.
  EXPECT_EQ(err.text(), "MOLVEX_WORKER_SIGTERM_DUMP " + file + "\n");
  // The document passed in has no dump_path. The writer adds it, so the path has to be settled
  // before the text is made, and members come out sorted whatever their order in doc.
  EXPECT_EQ(file, R"({"active_io":1,"dump_path":")" + path + R"(","kind":"molvex_worker_sigterm_dump","worker":"w"})");
  EXPECT_EQ(mode_of(dir), 0700u);
  // Parents created on the way are private as well, not just the last directory.
  EXPECT_EQ(mode_of(t.str("a")), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(WriteDump, RefusesDirectoriesOthersCouldTamperWith) {
  TempTree t;
  fs::create_directory(t.path("real"));
  fs::create_directory_symlink(t.path("real"), t.path("link"));
  // The mode is set with chmod afterwards because the umask would normally remove the write bit
  // for others at creation.
  fs::create_directory(t.path("shared"));
  ::chmod(t.str("shared").c_str(), 0777);
  fs::create_directory(t.path("readonly"));
  ::chmod(t.str("readonly").c_str(), 0500);

  struct Case {
    std::string dir;
    std::string error;
  };
  const Case cases[] = {
      {t.str("link"), "not a directory (or a symbolic link)"},
      {t.str("shared"), "directory is writable by other users"},
      {t.str("readonly"), ::geteuid() == 0 ? "" : "Permission denied"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) continue;  // root writes anywhere
    CapturedErr err;
    // The path comes back even when the write fails, so the return value alone does not show
    // success; the error line and the missing file do.
    std::string path = write_dump(boost::json::object{{"kind", "k"}}, c.dir, err.file());
    std::string text = err.text();
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The dump is still printed in full before the error line, so a refused directory does not
    // lose it.
    EXPECT_TRUE(text.starts_with("MOLVEX_WORKER_SIGTERM_DUMP {")) << text;
    EXPECT_EQ(text.substr(nl + 1),
              "MOLVEX_WORKER_SIGTERM_DUMP_WRITE_ERROR path=" + path + " error=" + c.error + "\n");
    EXPECT_FALSE(fs::exists(path));
  }
  // Nothing was written through the link into its target either.
  EXPECT_TRUE(fs::is_empty(t.path("real")));
}

// Writes a dump file named like the writer's with the given content.
void put(const TempTree& t, const std::string& name, const std::string& text) {
  t.write("d/" + name, text);
  ::chmod(t.str("d/" + name).c_str(), 0600);
}

// The worker name is inserted without escaping, so it must not contain quotes or backslashes.
std::string dump_text(uint64_t ts, const char* worker) {
  return R"({"timestamp_ns":)" + std::to_string(ts) + R"(,"worker":")" + worker + R"(","kind":"k"})";
}

TEST(PriorDeath, PicksTheNewestOfThisWorkerElseTheOldestRecentOne) {
  constexpr uint64_t s = 1'000'000'000;
  // Far enough from zero that subtracting up to 301 s cannot wrap the unsigned value.
  const uint64_t now = 10'000 * s;
  struct File {
    const char* name;
    std::string text;
  };
  struct Case {
    const char* title;
    std::vector<File> files;
    std::optional<const char*> taken;
  };
  // In the first row another worker's dump is the newest at 5 s, yet this worker's own wins, and
  // of its two the one 10 s old beats the one 100 s old. With no own dump the oldest is taken, so
  // 100 s beats 50 s. An age of 300 s is still accepted, 301 s is not, and neither is a timestamp
  // 1 ns ahead of now.
  const std::vector<Case> cases = {
      {"two of this worker",
       {{"molvex-worker-sigterm-1-1.json", dump_text(now - 10 * s, "me")},
        {"molvex-worker-sigterm-1-2.json", dump_text(now - 100 * s, "me")},
        {"molvex-worker-sigterm-1-3.json", dump_text(now - 5 * s, "other")}},
       "molvex-worker-sigterm-1-1.json"},
      {"only another worker's",
       {{"molvex-worker-sigterm-1-1.json", dump_text(now - 100 * s, "other")},
        {"molvex-worker-sigterm-1-2.json", dump_text(now - 50 * s, "third")}},
       "molvex-worker-sigterm-1-1.json"},
      {"too old, in the future",
       {{"molvex-worker-sigterm-1-1.json", dump_text(now - 301 * s, "me")},
        {"molvex-worker-sigterm-1-2.json", dump_text(now + 1, "me")}},
       std::nullopt},
      {"exactly 300 s old", {{"molvex-worker-sigterm-1-1.json", dump_text(now - 300 * s, "me")}},
       "molvex-worker-sigterm-1-1.json"},
      {"bad timestamps, bad names, not JSON",
       {{"molvex-worker-sigterm-1-1.json", R"({"timestamp_ns":"5","worker":"me"})"},
        {"molvex-worker-sigterm-1-2.json", R"({"timestamp_ns":-5,"worker":"me"})"},
        {"molvex-worker-sigterm-1-3.json", "not json"},
        {"molvex-worker-sigterm-1-4.json", "[1,2]"},
        {"other-1.json", dump_text(now, "me")},
        {"molvex-worker-sigterm-1-5.txt", dump_text(now, "me")}},
       std::nullopt},
      {"no worker member counts as another worker",
       {{"molvex-worker-sigterm-1-1.json", R"({"timestamp_ns":)" + std::to_string(now) + "}"}},
       "molvex-worker-sigterm-1-1.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempTree t;
    fs::create_directory(t.path("d"));
    ::chmod(t.str("d").c_str(), 0700);
    for (const auto& f : c.files) put(t, f.name, f.text);
    auto got = take_prior_death(t.str("d"), "me", now);
    if (!c.taken) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    std::string expected;
    for (const auto& f : c.files)
      if (std::string(f.name) == *c.taken) expected = f.text;
    EXPECT_EQ(got, expected);
    // Taking a dump removes its file, so it is reported once; the loop below checks that the files
    // passed over stay.
    EXPECT_FALSE(fs::exists(t.path(std::string("d/") + *c.taken)));
    for (const auto& f : c.files) {
      if (std::string(f.name) != *c.taken) {
        EXPECT_TRUE(fs::exists(t.path(std::string("d/") + f.name))) << f.name;
      }
    }
  }
}

TEST(PriorDeath, IgnoresLinksOversizedFilesAndUnsafeDirectories) {
  constexpr uint64_t now = 1'000'000'000'000;
  TempTree t;
  fs::create_directory(t.path("d"));
  ::chmod(t.str("d").c_str(), 0700);
  t.write("elsewhere.json", dump_text(now, "me"));
  fs::create_symlink(t.path("elsewhere.json"), t.path("d/molvex-worker-sigterm-1-1.json"));
  std::string big = dump_text(now, "me");
  // Inserted just before the closing brace, so the text remains valid JSON with a good timestamp
  // and is turned down for its size alone.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kMaxDumpFileBytes, 'x') + "\"");
  put(t, "molvex-worker-sigterm-1-2.json", big);
  EXPECT_FALSE(take_prior_death(t.str("d"), "me", now).has_value());
  // The link was not followed, so its target is still there.
  EXPECT_TRUE(fs::exists(t.path("elsewhere.json")));

  // A good dump in a directory reached through a link, or writable by others, is not read.
  put(t, "molvex-worker-sigterm-1-3.json", dump_text(now, "me"));
  fs::create_directory_symlink(t.path("d"), t.path("via-link"));
  EXPECT_FALSE(take_prior_death(t.str("via-link"), "me", now).has_value());
  ::chmod(t.str("d").c_str(), 0777);
  EXPECT_FALSE(take_prior_death(t.str("d"), "me", now).has_value());
  ::chmod(t.str("d").c_str(), 0700);
  // The same file is accepted once the directory is private again. This shows that the two
  // refusals above were due to the directory, and that they left the dump in place.
  EXPECT_EQ(take_prior_death(t.str("d"), "me", now), dump_text(now, "me"));
}

}  // namespace
}  // namespace molvex::worker
