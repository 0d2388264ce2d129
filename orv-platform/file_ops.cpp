#include "orv-platform/file_ops.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv-platform/fd.hpp"

namespace orv::platform {

namespace {

constexpr mode_t kOwnerOnly = 0600;

IoResult<UniqueFd> open_retrying(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

}  // namespace

IoError io_error_from(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError::other(ec.message());
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_retrying(path, O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

IoResult<void> write_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                          WriteOptions options) {
  const bool private_file = options.access == FileAccess::OwnerOnly;
  auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, private_file ? kOwnerOnly : 0666);
  if (!fd) return std::unexpected(fd.error());
  // The create mode does not apply to a file that already exists (a stale
  // temporary file, say), so the mode is set again before any byte goes in.
  if (private_file && ::fchmod(fd->get(), kOwnerOnly) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (options.durable) {
    while (::fsync(fd->get()) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
  }
  if (::close(fd->release()) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

void sync_directory(const std::filesystem::path& dir) noexcept {
  auto fd = open_retrying(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return;
  while (::fsync(fd->get()) != 0 && errno == EINTR) {
  }
}

IoResult<void> create_dirs_with_mode(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_dirs_with_mode(dir.parent_path(), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return std::unexpected(IoError::from_errno(err));
  }
  return set_mode(dir, mode);
}

IoResult<void> set_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace orv::platform
