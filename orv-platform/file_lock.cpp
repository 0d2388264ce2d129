#include "orv-platform/file_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

namespace orv::platform {

IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(IoError::from_errno(errno));
  UniqueFd fd(raw);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace orv::platform
