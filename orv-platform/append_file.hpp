#pragma once
// An append-only file of records whose writes can be forced to the disk, for
// records that must survive a crash of the process or of the machine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "orv-platform/fd.hpp"
#include "orv-platform/io.hpp"

namespace orv::platform {

class AppendFile {
 public:
  // Opens the regular file at `path` for appending, creating it for the
  // current user alone (exactly 0600, whatever the umask) when it does not
  // exist. A newly created file also has its folder entry forced to the
  // disk, so the file itself survives a crash. Nothing but a regular file is
  // opened, and nothing is waited on: a symbolic link is refused as the
  // system refuses it ("too many levels of symbolic links"), a FIFO, a
  // folder or a device as kNotRegularFile. Errors begin "open PATH: ".
  static IoResult<AppendFile> open(const std::filesystem::path& path);

  // Takes the file's exclusive lock without waiting: false when another open
  // of the file holds it, in this process or in another. The lock belongs to
  // this open file, so it is let go when the file is closed or its process
  // ends, however it ends, and programs the process starts never hold it.
  IoResult<bool> try_lock();

  // Reads into `buf` from byte `offset` on; 0 at the end of the file.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buf) const;

  // Appends `data` whole or not at all. A write cut short (a full disk, the
  // file size limit) is cut away again, so that whatever is appended next
  // begins where this began and never joins what is left of it. When even
  // that cut fails, the next append makes it first, and fails while it
  // cannot.
  IoResult<void> append_record(std::span<const std::byte> data);

  // Forces what was written to the disk.
  IoResult<void> sync();

  IoResult<std::uint64_t> size() const;

  // Cuts the file back to `length` bytes.
  IoResult<void> truncate(std::uint64_t length);

 private:
  explicit AppendFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  // Where a record that failed began, while it is not yet cut away.
  std::optional<std::uint64_t> cut_to_;
};

}  // namespace orv::platform
