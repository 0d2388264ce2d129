#include "orv-platform/file_ops.hpp"

#include <cerrno>
#include <limits>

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

IoError foreign(const std::filesystem::path& path) {
  return IoError{IoErrorKind::PermissionDenied, fmt::format("{} belongs to another user", path.string()), 0};
}

}  // namespace

std::string file_too_large(std::uint64_t limit) { return fmt::format("file larger than {} bytes", limit); }

IoError io_error_from(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError::other(ec.message());
}

namespace {

enum class Owner { Anyone, ThisUser };

// The whole regular file at `path`, of at most `limit` bytes. Opened
// without waiting, so that a FIFO returns at once instead of waiting for a
// writer; nothing is read before the type (and the owner) is known.
IoResult<std::string> read_whole(const std::filesystem::path& path, int extra_flags, std::uint64_t limit,
                                 Owner owner) {
  auto fd = open_retrying(path, O_RDONLY | O_NONBLOCK | extra_flags, 0);
  if (!fd) return std::unexpected(fd.error());
  auto st = stat_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(not_regular());
  if (owner == Owner::ThisUser && st->st_uid != ::geteuid()) return std::unexpected(foreign(path));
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

}  // namespace

IoResult<std::string> read_file(const std::filesystem::path& path) {
  return read_whole(path, 0, std::numeric_limits<std::uint64_t>::max(), Owner::Anyone);
}

IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  return read_whole(path, O_NOFOLLOW, limit, Owner::Anyone);
}

IoResult<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t limit) {
  return read_whole(path, O_NOFOLLOW, limit, Owner::ThisUser);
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
  auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kOwnerOnly);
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

IoResult<UniqueFd> open_private_file(const std::filesystem::path& path, bool create) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK;
  // Most opens find the file.
  auto fd = open_retrying(path, kFlags, 0);
  for (int attempt = 0; !fd && create && fd.error().os_code == ENOENT && attempt < 2; ++attempt) {
    fd = open_retrying(path, kFlags | O_CREAT | O_EXCL, kOwnerOnly);
    // Made by someone else meanwhile: opened as found.
    if (!fd && fd.error().os_code == EEXIST) fd = open_retrying(path, kFlags, 0);
  }
  if (!fd) return std::unexpected(fd.error());
  auto st = stat_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(not_regular());
  // Created here, the umask may have taken the owner's own bits; found
  // here, an earlier version may have left it open to others. Another
  // user's file (root working in that user's folder) keeps the mode its
  // owner gave it.
  if (st->st_uid == ::geteuid() && (st->st_mode & 0777) != kOwnerOnly && ::fchmod(fd->get(), kOwnerOnly) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return std::move(*fd);
}

IoResult<bool> make_private_file(const std::filesystem::path& path, bool create) {
  // Never opened here: closing any descriptor of a file lets go of every
  // fcntl() lock this process holds on it, and a database's connections in
  // this process hold theirs that way.
  bool created = false;
  if (create) {
    if (::mknod(path.c_str(), S_IFREG | kOwnerOnly, 0) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (!create && errno == ENOENT) return false;
    return std::unexpected(IoError::from_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  // As open_private_file(): the umask may have taken the owner's own bits, or an
  // earlier version left the file open to others.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != kOwnerOnly) {
    if (::chmod(path.c_str(), kOwnerOnly) != 0) return std::unexpected(IoError::from_errno(errno));
    return true;
  }
  return created;
}

IoResult<LockedFile> LockedFile::open(const std::filesystem::path& path, FileAccess access, LockWait wait) {
  const bool private_file = access == FileAccess::OwnerOnly;
  const mode_t mode = private_file ? kOwnerOnly : 0666;
  for (;;) {
    // Never truncated here: until the lock is granted, another writer may be
    // filling this very file.
    auto fd = open_retrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd) return std::unexpected(fd.error());
    // A private file left open to others (by a crash under an earlier,
    // looser mode) is closed to them before anyone waits for its lock.
    if (private_file) {
      auto st = stat_fd(fd->get());
      if (!st) return std::unexpected(st.error());
      if (S_ISREG(st->st_mode) && (st->st_mode & 077) != 0) (void)::fchmod(fd->get(), kOwnerOnly);
    }
    const int op = wait == LockWait::Wait ? LOCK_EX : LOCK_EX | LOCK_NB;
    while (::flock(fd->get(), op) != 0) {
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

IoResult<void> create_dir_with_mode(const std::filesystem::path& dir, unsigned mode) {
  // The umask can only take bits away from `mode`, so the folder is never
  // wider than asked, and set_mode() gives back what it took.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(IoError::from_errno(errno));
  return set_mode(dir, mode);
}

IoResult<void> set_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace orv::platform
