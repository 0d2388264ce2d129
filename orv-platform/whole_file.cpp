/*
 * Reads and writes files through raw descriptors, looping until all bytes are moved and returning
 * the first failing call's errno as the error.
 */
#include "orv-platform/whole_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv-platform/fd.hpp"

namespace orv::platform {

IoResult<void> write_whole_file(const std::filesystem::path& path, std::string_view text, FileAccess access) {
  mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  // O_TRUNC empties an existing file at once, so a later failure leaves it empty or partly
  // written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  // An older file keeps its rights through O_CREAT: narrow them before the
  // secret goes in.
  if (access == FileAccess::OwnerOnly && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // One write may take only part of the text; the loop drops what was taken and offers the rest.
  // An interrupted call is simply repeated.
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand because close can report a late write error; release() first keeps the
  // destructor from closing the descriptor again.
  if (::close(fd.release()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Zero means end of file, so an empty file gives an empty string, not an error.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace orv::platform
