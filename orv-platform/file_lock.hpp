#pragma once
// An exclusive, blocking lock of a whole file, released when the lock's file
// is closed.
//
// flock() rather than fcntl() record locks: a record lock belongs to the
// process, so two threads of one process would both be granted it, while a
// flock() lock belongs to the open file, so every handle excludes every other
// one, within a process as across processes.

#include <filesystem>

#include "orv-platform/fd.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  friend IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Opens `path` for writing (created when missing, never truncated) and waits,
// without a time limit, until it holds the file's exclusive lock. An error of
// the open (a missing folder, say) is returned as the system gave it.
IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path);

}  // namespace orv::platform
