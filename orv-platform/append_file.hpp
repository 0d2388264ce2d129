#pragma once
// An append-only file whose writes can be forced to the disk, for records
// that must survive a crash of the process or of the machine.

#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <span>

#include "orv-platform/fd.hpp"
#include "orv-platform/fd_stream.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

class AppendFile {
 public:
  // Opens `path` for appending, creating it when it does not exist. A newly
  // created file also has its folder entry forced to the disk, so the file
  // itself survives a crash.
  static IoResult<AppendFile> open(const std::filesystem::path& path);

  // Appends the whole span with one system write when the system takes it
  // whole (it does for the short records this is meant for); a partial write
  // is continued.
  IoResult<void> write_all(std::span<const std::byte> data);

  // Forces what was written to the disk.
  IoResult<void> sync();

  IoResult<std::uint64_t> size() const;

  // Cuts the file back to `length` bytes.
  IoResult<void> truncate(std::uint64_t length);

 private:
  explicit AppendFile(UniqueFd fd) : fd_(fd.get()), writer_(std::move(fd)) {}
  int fd_;  // owned by writer_
  FdWriter writer_;
};

}  // namespace orv::platform
