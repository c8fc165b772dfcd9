// The end of a worker's spill directory: removed, and its lock let go.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

namespace molvex::worker {

// Stands in for std::filesystem::remove_all (a test makes the removal fail).
using RemoveTree = std::function<void(const std::filesystem::path&, std::error_code&)>;

// Removes `dir` (the worker's spill directory, when it has one) while the lock is still
// held, unlinks "<dir>.lock" only when the directory is gone and the file is still the one
// `lock_fd` locked, and closes `lock_fd` (set to -1). A directory left on disk keeps its
// lock file, which marks it as an orphan for the next worker's set-up to remove.
void remove_spill_directory(int& lock_fd, const std::optional<std::filesystem::path>& dir,
                            const RemoveTree& remove = {});

}  // namespace molvex::worker
