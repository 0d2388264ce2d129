#include "orv-platform/append_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv-platform/file_ops.hpp"

namespace orv::platform {

namespace {

constexpr mode_t kOwnerOnly = 0600;

IoResult<void> sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("open {}", dir.string())));
  UniqueFd owned(fd);
  if (::fsync(fd) != 0) return std::unexpected(IoError::from_errno(errno, fmt::format("sync {}", dir.string())));
  return {};
}

IoError not_regular(const std::filesystem::path& path) {
  return IoError{IoErrorKind::InvalidData, fmt::format("open {}: {}", path.string(), kNotRegularFile), 0};
}

// Whether `mode` is anything but a regular file; a link is left to the open,
// which refuses it with the system's own error.
bool other_than_regular(mode_t mode) { return !S_ISREG(mode) && !S_ISLNK(mode); }

}  // namespace

IoResult<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Opening a FIFO or a device can act on it (a FIFO's waiting writer goes
  // on, a terminal becomes ours), so one is refused before it is opened;
  // the check on the open file below covers a swap in between.
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && other_than_regular(st.st_mode)) {
    return std::unexpected(not_regular(path));
  }
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool created = false;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kOwnerOnly);
    created = fd >= 0;
    // Another opener may have created it in between.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("open {}", path.string())));
  AppendFile file{UniqueFd(fd)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno, fmt::format("open {}", path.string())));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  if (created) {
    // The umask may have taken bits the owner needs, never added any.
    if (::fchmod(fd, kOwnerOnly) != 0) {
      return std::unexpected(IoError::from_errno(errno, fmt::format("open {}", path.string())));
    }
    if (auto ok = sync_folder_of(path); !ok) return std::unexpected(ok.error());
  }
  return file;
}

IoResult<bool> AppendFile::try_lock() {
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(IoError::from_errno(errno));
  }
  return true;
}

IoResult<std::size_t> AppendFile::read_at(std::uint64_t offset, std::span<std::byte> buf) const {
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<void> AppendFile::append_record(std::span<const std::byte> data) {
  if (cut_to_) {
    if (auto ok = truncate(*cut_to_); !ok) return ok;
    cut_to_.reset();
  }
  auto start = size();
  if (!start) return std::unexpected(start.error());
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    IoError error = n < 0 ? IoError::from_errno(errno) : IoError::other("the file took no bytes");
    if (!truncate(*start)) cut_to_ = *start;
    return std::unexpected(std::move(error));
  }
  return {};
}

IoResult<void> AppendFile::sync() {
  while (::fsync(fd_.get()) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

IoResult<std::uint64_t> AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> AppendFile::truncate(std::uint64_t length) {
  while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace orv::platform
