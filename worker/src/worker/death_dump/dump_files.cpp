/*
 * Finds, writes and reads back the files that carry a death dump from a dying worker to one that
 * starts later. On the way out, write_dump serialises the document, prints it on standard error
 * and only then prepares the directory and creates the file, so a disk failure cannot cost the
 * printed copy. On the way in, take_prior_death opens the directory once and works through that
 * descriptor, picking one recent dump and deleting it. Both sides apply check_stat to the
 * directory, and failures come back as text or an empty optional.
 */
#include "worker/death_dump/dump_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "core/config/config.hpp"
#include "worker/death_dump/dump_json.hpp"

namespace molvex::worker {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// An empty result means the directory passed. Only write permission for group or others is
// refused: mode 0755 passes, 0775 does not. The link case is seen only when the caller filled `st`
// with lstat, since stat would describe the link's target.
std::optional<std::string> check_stat(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return std::string("not a directory (or a symbolic link)");
  if (st.st_uid != ::geteuid()) return std::string("directory is owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string("directory is writable by other users");
  return std::nullopt;
}

// The serialised dump, or the fixed two-member fallback with the error's text escaped.
std::string serialise(const boost::json::value& dump) {
  // The text goes both to standard error and to the file, so a failure here still yields one JSON
  // object. That fallback has no "timestamp_ns", so take_prior_death passes over it.
  try {
    return to_sorted_compact_json(dump);
  } catch (const std::exception& e) {
    std::string out = "{\"kind\":\"molvex_worker_sigterm_dump\",\"serialization_error\":";
    append_json_string(out, e.what());
    out += '}';
    return out;
  }
}

void print_line(FILE* err, const std::string& line) {
  ::flockfile(err);
  std::fwrite(line.data(), 1, line.size(), err);
  // Flushed at once because death by a signal does not flush stdio buffers.
  std::fflush(err);
  ::funlockfile(err);
}

bool write_all(int fd, const std::string& text, std::string& error) {
  size_t off = 0;
  // write may accept only part of the text, so `off` advances by what was taken: with 100 bytes
  // and a first write of 60, the next starts at offset 60 and asks for 40.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      return false;
    }
    if (n == 0) {
      error = "failed to write whole buffer";
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

struct Candidate {
  std::string name;
  uint64_t timestamp;
  std::string text;
};

// Reads one dump file found in the directory `dfd` under the rules above.
std::optional<std::string> read_dump_file(int dfd, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that bears a dump's name; the S_ISREG test
  // below then rejects it.
  int fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Checked on the open descriptor rather than the name, so the file that was checked is the one
  // that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<uint64_t>(st.st_size) <= kMaxDumpFileBytes) {
    std::string text;
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxDumpFileBytes) {  // grew since the fstat
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string death_dump_dir(const std::optional<std::string>& configured, const std::optional<std::string>& tmpdir) {
  // A configured empty string is still taken here; ensure_private_dir refuses it later. With
  // nothing configured, no TMPDIR and uid 1000 the result is /tmp/molvex-death-dumps-1000.
  if (configured) return *configured;
  return tmpdir.value_or("/tmp") + "/molvex-death-dumps-" + std::to_string(::geteuid());
}

std::string death_dump_dir() { return death_dump_dir(config::death_dump_dir(), config::tmpdir()); }

std::optional<std::string> check_private_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_text(errno);
  return check_stat(st);
}

std::optional<std::string> ensure_private_dir(const std::string& dir) {
  if (dir.empty()) return std::string("empty directory path");
  if (dir.find('\0') != std::string::npos) return std::string("path contains a NUL byte");
  // Create each missing component, owner-only; existing ancestors are left as they are.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(errno);
  }
  return check_private_dir(dir);
}

uint64_t wall_clock_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(d).count();
  // Both bounds are tested before the cast, because converting an out-of-range floating value to
  // an integer is undefined.
  if (ns <= 0) return 0;
  if (ns >= static_cast<long double>(UINT64_MAX)) return UINT64_MAX;
  return static_cast<uint64_t>(ns);
}

std::string write_dump(boost::json::value dump, const std::optional<std::string>& dir_override, FILE* err) {
  if (!err) err = stderr;
  std::string dir = dir_override ? *dir_override : death_dump_dir();
  // The clock is read again here, so the time in the file name can be later than the document's
  // own "timestamp_ns".
  std::string path = fmt::format("{}/{}{}-{}.json", dir, kDumpFilePrefix, ::getpid(), wall_clock_ns());
  if (dump.is_object()) dump.as_object()["dump_path"] = path;  // replaced when not UTF-8 on output
  std::string text = serialise(dump);
  print_line(err, "MOLVEX_WORKER_SIGTERM_DUMP " + text + "\n");

  auto fail = [&](const std::string& error) {
    print_line(err, "MOLVEX_WORKER_SIGTERM_DUMP_WRITE_ERROR path=" + path + " error=" + error + "\n");
  };
  if (auto e = ensure_private_dir(dir)) {
    fail(*e);
    return path;  // the file is not written into a directory that failed the check
  }
  if (path.find('\0') != std::string::npos) {
    fail("path contains a NUL byte");
    return path;
  }
  // O_EXCL makes an existing file of this name an error instead of overwriting it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail(errno_text(errno));
    return path;
  }
  std::string error;
  if (!write_all(fd, text, error)) fail(error);
  ::close(fd);
  return path;
}

std::optional<std::string> take_prior_death(const std::string& dir, std::string_view address, uint64_t now_ns) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(dfd, &st) != 0 || check_stat(st)) {
    ::close(dfd);
    return std::nullopt;
  }
  // From here the stream owns `dfd`: closedir closes it, so it is closed by hand only when
  // fdopendir fails.
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return std::nullopt;
  }
  std::optional<Candidate> mine, oldest;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kDumpFilePrefix) || !name.ends_with(".json") || !valid_utf8(name)) continue;
    auto text = read_dump_file(dfd, e->d_name);
    if (!text) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) continue;
    const auto& obj = v.get_object();
    auto ts_it = obj.find("timestamp_ns");
    if (ts_it == obj.end()) continue;
    uint64_t ts = 0;
    // The parser stores a non-negative integer as int64 when it fits and as uint64 only above
    // that, so both kinds must be accepted. Negative and fractional values are skipped.
    if (ts_it->value().is_uint64()) {
      ts = ts_it->value().get_uint64();
    } else if (ts_it->value().is_int64() && ts_it->value().get_int64() >= 0) {
      ts = static_cast<uint64_t>(ts_it->value().get_int64());
    } else {
      continue;
    }
    // The first test also guards the subtraction, which would wrap for a timestamp later than
    // `now_ns`. An age of exactly 300 s still counts as recent.
    if (ts > now_ns || now_ns - ts > kPriorDeathMaxAgeNs) continue;
    auto w = obj.find("worker");
    std::string_view worker = w != obj.end() && w->value().is_string() ? std::string_view(w->value().get_string()) : "";
    Candidate c{std::string(name), ts, std::move(*text)};
    // With `now_ns` at 1000 s, dumps of this address from 800 s and 900 s yield the one from 900
    // s. If there are none, other workers' dumps from 750 s and 950 s yield the one from 750 s. A
    // dump without a "worker" string counts as another worker's unless `address` is empty.
    if (worker == address) {
      if (!mine || ts >= mine->timestamp) mine = std::move(c);
    } else if (!oldest || ts < oldest->timestamp) {
      oldest = std::move(c);
    }
  }
  std::optional<Candidate> chosen = mine ? std::move(mine) : std::move(oldest);
  // Must come before closedir, which closes `dfd`. Deleting the file keeps a later start from
  // reporting the same death again.
  if (chosen) ::unlinkat(dfd, chosen->name.c_str(), 0);  // a failure to delete is ignored
  ::closedir(d);
  return chosen ? std::optional<std::string>(std::move(chosen->text)) : std::nullopt;
}

}  // namespace molvex::worker
