/*
 * Takes flock() on a privately opened file and moves the descriptor into the returned FileLock.
 */
#include "orv-platform/file_lock.hpp"

#include <cerrno>

#include <sys/file.h>

namespace orv::platform {

IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path, LockWait wait) {
  auto fd = open_private_file(path, /*create=*/true);
  if (!fd) return std::unexpected(fd.error());
  const int op = wait == LockWait::Wait ? LOCK_EX : LOCK_EX | LOCK_NB;
  while (::flock(fd->get(), op) != 0) {
    // A signal restarts the wait; EWOULDBLOCK under LOCK_NB returns at once.
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return FileLock(std::move(*fd));
}

}  // namespace orv::platform
