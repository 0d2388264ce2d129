#include "orv-platform/append_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::platform {

namespace {

IoResult<void> sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("open {}", dir.string())));
  UniqueFd owned(fd);
  if (::fsync(fd) != 0) return std::unexpected(IoError::from_errno(errno, fmt::format("sync {}", dir.string())));
  return {};
}

}  // namespace

IoResult<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = fd >= 0;
    // Another opener may have created it in between.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("open {}", path.string())));
  AppendFile file{UniqueFd(fd)};
  if (created) {
    if (auto ok = sync_folder_of(path); !ok) return std::unexpected(ok.error());
  }
  return file;
}

IoResult<void> AppendFile::write_all(std::span<const std::byte> data) { return writer_.write_all(data); }

IoResult<void> AppendFile::sync() {
  while (::fsync(fd_) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

IoResult<std::uint64_t> AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> AppendFile::truncate(std::uint64_t length) {
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace orv::platform
