#include "orv-platform/file_ops.hpp"

#include <cerrno>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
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

// Sets the mode a private file must have, then writes every byte and, when
// asked, forces them to stable storage.
IoResult<void> write_content(int fd, std::span<const std::byte> bytes, const WriteOptions& options) {
  // The create mode does not apply to a file that already exists (a stale
  // temporary file, say), so the mode is set again before any byte goes in.
  if (options.access == FileAccess::OwnerOnly && ::fchmod(fd, kOwnerOnly) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (options.durable) {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
  }
  return {};
}

IoResult<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return st;
}

IoError not_regular() { return IoError{IoErrorKind::InvalidData, std::string(kNotRegularFile), 0}; }

}  // namespace

std::string file_too_large(std::uint64_t limit) { return fmt::format("file larger than {} bytes", limit); }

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

IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting
  // for a writer; nothing is read before the type is known.
  auto fd = open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!fd) return std::unexpected(fd.error());
  auto st = stat_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(not_regular());
  if (static_cast<std::uint64_t>(st->st_size) > limit) {
    return std::unexpected(IoError{IoErrorKind::InvalidData, file_too_large(limit), 0});
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st->st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return out;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(IoError{IoErrorKind::InvalidData, file_too_large(limit), 0});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

IoResult<void> write_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                          WriteOptions options) {
  const bool private_file = options.access == FileAccess::OwnerOnly;
  auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK,
                         private_file ? kOwnerOnly : 0666);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = write_content(fd->get(), bytes, options); !written) return written;
  if (::close(fd->release()) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> leave_empty_file(const std::filesystem::path& path) {
  auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!fd) return std::unexpected(fd.error());
  struct statx st {};
  const bool empty = ::statx(fd->get(), "", AT_EMPTY_PATH, STATX_SIZE, &st) == 0 && st.stx_size == 0;
  if (!empty) {
    while (::ftruncate(fd->get(), 0) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
  }
  if (::close(fd->release()) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<LockedFile> LockedFile::open(const std::filesystem::path& path, FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? kOwnerOnly : 0666;
  for (;;) {
    // Never truncated here: until the lock is granted, another writer may be
    // filling this very file.
    auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd) return std::unexpected(fd.error());
    while (::flock(fd->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    auto held = stat_fd(fd->get());
    if (!held) return std::unexpected(held.error());
    struct stat at {};
    if (::lstat(path.c_str(), &at) != 0) {
      if (errno == ENOENT) continue;  // renamed away by the previous holder
      return std::unexpected(IoError::from_errno(errno));
    }
    if (at.st_dev != held->st_dev || at.st_ino != held->st_ino) continue;
    if (!S_ISREG(held->st_mode)) return std::unexpected(not_regular());
    return LockedFile(std::move(*fd), access);
  }
}

IoResult<void> LockedFile::write_all(std::span<const std::byte> bytes, bool durable) {
  if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
  // From the start again, should the same holder write twice.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return std::unexpected(IoError::from_errno(errno));
  return write_content(fd_.get(), bytes, WriteOptions{access_, durable});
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
