#pragma once
// An exclusive lock of a whole file, released when the lock's file is
// closed.
//
// flock() rather than fcntl() record locks: a record lock belongs to the
// process, so two threads of one process would both be granted it, while a
// flock() lock belongs to the open file, so every handle excludes every other
// one, within a process as across processes.
//
// The lock file is this user's alone (0600, not followed through a link):
// anyone who can open a file can flock() it, so a lock file others could
// read would let them hold its lock for as long as they like.

#include <filesystem>

#include "orv-platform/fd.hpp"
#include "orv-platform/file_ops.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  friend IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path, LockWait wait);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Opens `path` with open_private_file() (created when missing, never
// truncated) and takes the file's exclusive lock: with LockWait::Wait it
// waits, without a time limit, until it holds it; with DontWait a lock held
// elsewhere fails at once as WouldBlock. An error of the open (a missing
// folder, say) is returned as the system gave it.
IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path, LockWait wait = LockWait::Wait);

}  // namespace orv::platform
