#pragma once
// Whole-file reads and writes with the guarantees the store's documents need:
// the system's error code kept in every failure, a file forced to stable
// storage before anyone relies on it, and files private to the current user
// that are never readable by others, not even for a moment.

#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "orv-platform/io.hpp"

namespace orv::platform {

// The I/O error of a failed std::filesystem call.
IoError io_error_from(const std::error_code& ec);

// The whole content of a regular file (a folder fails with its read error).
IoResult<std::string> read_file(const std::filesystem::path& path);

enum class FileAccess {
  Default,    // mode 0666 less the umask
  OwnerOnly,  // exactly 0600, set before the first byte is written
};

struct WriteOptions {
  FileAccess access = FileAccess::Default;
  // Force the bytes to stable storage before the file is closed.
  bool durable = false;
};

// Creates `path`, or truncates it when it exists, and writes every byte.
IoResult<void> write_file(const std::filesystem::path& path, std::span<const std::byte> bytes,
                          WriteOptions options = {});

// Forces a folder's entries (a rename into it, say) to stable storage. Best
// effort: some file systems cannot sync a folder, and nothing is lost by it
// beyond the guarantee itself.
void sync_directory(const std::filesystem::path& dir) noexcept;

// Creates `dir` and its missing ancestors. Folders created here get exactly
// `mode`, whatever the umask; folders that exist are left as they are.
IoResult<void> create_dirs_with_mode(const std::filesystem::path& dir, unsigned mode);

IoResult<void> set_mode(const std::filesystem::path& path, unsigned mode);

}  // namespace orv::platform
