// Where death dumps live and how they are written and picked up again.
//
// The directory is MOLVEX_DEATH_DUMP_DIR when set, else "<TMPDIR or /tmp>/molvex-death-dumps-<uid>":
// one directory per user, created 0700, so that nobody else can plant, swap or read dumps in
// a shared temporary directory. Before it is used it is checked with lstat: a real directory
// (not a symbolic link), owned by this user, writable by nobody else. Dump files are created
// 0600 with O_CREAT|O_EXCL|O_NOFOLLOW; the reader opens them with O_NOFOLLOW, takes only
// regular files owned by this user and reads at most kMaxDumpFileBytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace molvex::worker {

inline constexpr std::string_view kDumpFilePrefix = "molvex-worker-sigterm-";
inline constexpr uint64_t kMaxDumpFileBytes = 8ull << 20;
inline constexpr uint64_t kPriorDeathMaxAgeNs = 300'000'000'000;

// The dump directory: `configured` when set, else a directory of this user's under `tmpdir`
// (or /tmp). The signal handler that writes dumps is the process's, so the process's
// settings (read once) choose it: death_dump_dir().
std::string death_dump_dir(const std::optional<std::string>& configured, const std::optional<std::string>& tmpdir);
std::string death_dump_dir();

// Creates the directory and its missing ancestors (0700) and checks it as above; the
// error's text on failure.
std::optional<std::string> ensure_private_dir(const std::string& dir);
// Checks an existing directory as above; the error's text on failure.
std::optional<std::string> check_private_dir(const std::string& dir);

// Wall-clock nanoseconds since the Unix epoch, 0 before it, saturating.
uint64_t wall_clock_ns();

// Sets "dump_path", prints "MOLVEX_WORKER_SIGTERM_DUMP <json>" on standard error, then
// creates the file; every failure prints one "MOLVEX_WORKER_SIGTERM_DUMP_WRITE_ERROR" line.
// Returns the file path. `dir` and `err` stand in for the settings and stderr in tests.
std::string write_dump(boost::json::value dump, const std::optional<std::string>& dir = std::nullopt,
                       FILE* err = nullptr);

// The text of the dump a worker starting at `address` reports as its predecessor's death:
// the newest recent dump naming this address, else the oldest recent dump of any worker;
// the file taken is deleted. Recent: "timestamp_ns" at most 300 s before `now_ns` and not
// after it.
std::optional<std::string> take_prior_death(const std::string& dir, std::string_view address, uint64_t now_ns);

}  // namespace molvex::worker
